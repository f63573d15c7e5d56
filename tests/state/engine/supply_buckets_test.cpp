// The supply walk's buckets over the records the child-chain, storage and node-reward verbs
// write, in the layouts they write them, and a random run of those verbs that keeps the total.
#include <gtest/gtest.h>

#include <random>

#include "core/actions/succession_authority.hpp"
#include "core/json/value.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/pending_reward.hpp"
#include "state/stores/storage_rewards.hpp"
#include "state/supply.hpp"

namespace tesmir::engine::testing {
namespace supply_cases {
namespace {

struct SupplyBucketsChain : ChildChainWorld {
  u128 bucket(std::string_view label) const {
    auto b = state::compute_qv_supply_breakdown(*w.db);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    if (!b) return 0;
    for (const auto& x : b->buckets)
      if (x.label == label) return x.amount;
    ADD_FAILURE() << "no bucket " << label;
    return 0;
  }
  u128 total() const {
    auto b = state::compute_qv_supply_breakdown(*w.db);
    EXPECT_TRUE(b);
    return b ? b->total : 0;
  }
  static Action storage_create(std::uint8_t fill, std::uint64_t escrow) {
    const std::string s = crypto::hex_encode(b32(fill));
    json::Object o;
    o.set("subject_id", s);
    o.set("mode", "SAFETY");
    o.set("funding", "TERM");
    o.set("size_ceiling_bytes", json::Value(std::uint64_t{100}));
    o.set("content_root", crypto::hex_encode(b32(0xcc)));
    o.set("escrow_velkins", json::Value(escrow));
    o.set("funding_term_years", json::Value(std::uint64_t{1}));
    return record("storage_commitment", s, json::to_string(json::Value(std::move(o))));
  }
};

TEST_F(SupplyBucketsChain, EachBucketReadsTheLayoutItsWriterUses) {
  const DevKey& k = keys[1];
  const u128 start = total();
  const u128 bonds0 = bucket("enrollment_bonds"), escrow0 = bucket("storage_commitment_escrow");
  ASSERT_EQ(outcome(send(k, {Action(EnrollOperator{1'234'567'890, {}})})), "ok");
  ASSERT_EQ(outcome(send(k, {storage_create(0x61, 777)})), "ok");
  EXPECT_EQ(bucket("enrollment_bonds"), bonds0 + 1'234'567'890);
  EXPECT_EQ(bucket("storage_commitment_escrow"), escrow0 + 777);

  // A pending reward as its store keeps it (nothing parks one yet), its value taken from k.
  records::PendingReward r;
  r.amount_velkins = 4242;
  r.payee = k.id;
  r.attributed_by = keys[2].id;
  r.source = records::RewardSource::NodeRewards;
  r.reward_id = b32(0x71);
  auto acct = w.db->get_account(k.id);
  ASSERT_TRUE(acct && *acct);
  (*acct)->balance -= 4242;
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(w.db->put_account(**acct));
  ASSERT_TRUE(state::put_pending_reward(*w.db, r));
  ASSERT_TRUE(w.db->commit_atomic());
  EXPECT_EQ(bucket("pending_rewards"), 4242u);
  EXPECT_EQ(total(), start);

  // Accepting it moves it from the bucket into the payee's balance.
  const std::string accept = "{\"reward_id\":\"" + crypto::hex_encode(b32(0x71)) + "\"}";
  ASSERT_EQ(outcome(send(k, {record("reward_accept", "a", accept)})), "ok");
  EXPECT_EQ(bucket("pending_rewards"), 0u);
  EXPECT_EQ(total(), start);
}

TEST_F(SupplyBucketsChain, RandomRunsKeepTheTotal) {
  std::mt19937_64 rng(4848);
  const u128 start = total();
  std::vector<bool> enrolled(4, false);
  for (int step = 0; step < 60; ++step) {
    const std::size_t who = 1 + rng() % 3;
    const DevKey& k = keys[who];
    Result<void> r;
    switch (rng() % 5) {
      case 0:
        r = send(k, {Action(EnrollOperator{1'000'000'000 + rng() % 1000, {}})});
        if (r) enrolled[who] = true;
        break;
      case 1:
        r = send(k, {Action(WithdrawOperatorEnrollment{})});
        if (r) enrolled[who] = false;
        break;
      case 2: {
        records::HeartbeatRecord hb;
        hb.operator_wallet = k.id.bytes;
        hb.epoch = static_cast<std::uint64_t>(step);
        r = send(k, {record("heartbeat", "hb" + std::to_string(step), json::encode(hb))});
        break;
      }
      case 3: r = send(k, {storage_create(static_cast<std::uint8_t>(step), 1 + rng() % 5000)}); break;
      default: {
        // A day boundary: the first transaction of the day pays the active set.
        now = static_cast<Timestamp>((static_cast<std::uint64_t>(now) / 86'400 + 1) * 86'400 + 1);
        r = send(k, {transfer(keys[0].id, 1 + rng() % 100)});
        break;
      }
    }
    (void)r;
    ASSERT_EQ(total(), start) << "step " << step;
  }
}

}  // namespace
}  // namespace supply_cases
}  // namespace tesmir::engine::testing
