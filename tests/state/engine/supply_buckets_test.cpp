// The supply walk's buckets over the records the child-chain, storage and node-reward verbs
// write, in the layouts they write them, and a random run of those verbs that keeps the total.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "core/actions/node_rewards.hpp"
#include "core/json/value.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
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

  // A provider's stake as the storage yield reads it (nothing keeps one yet): 16 bytes,
  // little-endian, its value taken from k.
  const u128 stakes0 = bucket("storage_stake");
  constexpr u128 kStake = 1'000'003;
  std::string stake(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) stake[i] = static_cast<char>(static_cast<std::uint8_t>(kStake >> (8 * i)));
  acct = w.db->get_account(k.id);
  ASSERT_TRUE(acct && *acct);
  (*acct)->balance -= kStake;
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(w.db->put_account(**acct));
  ASSERT_TRUE(w.db->put_meta("storage_stake:" + k.id.to_b58(), Bytes(stake.begin(), stake.end())));
  ASSERT_TRUE(w.db->commit_atomic());
  EXPECT_EQ(bucket("storage_stake"), stakes0 + kStake);
  EXPECT_EQ(total(), start);

  // Accepting it moves it from the bucket into the payee's balance.
  const std::string accept = "{\"reward_id\":\"" + crypto::hex_encode(b32(0x71)) + "\"}";
  ASSERT_EQ(outcome(send(k, {record("reward_accept", "a", accept)})), "ok");
  EXPECT_EQ(bucket("pending_rewards"), 0u);
  EXPECT_EQ(total(), start);
}

// Every step must be applied or refused for its own reason: a transaction the conservation
// check refused would be rolled back and leave the total unchanged, so the total alone proves
// nothing.
TEST_F(SupplyBucketsChain, RandomRunsKeepTheTotal) {
  std::mt19937_64 rng(4848);
  // A tenant namespace for each sender, so that its records pay the tariff into the pool.
  auto approved = json::parse(*meta_text("child_chain_approved_namespaces"));
  ASSERT_TRUE(approved && approved->is_array());
  for (std::size_t i = 1; i <= 3; ++i) {
    json::Object e;
    e.set("namespace", "t" + std::to_string(i));
    e.set("status", "active");
    e.set("protocol_owned", false);
    e.set("owner_pubkey", crypto::hex_encode(keys[i].public_key));
    e.set("bond_lock_id", crypto::hex_encode(b32(static_cast<std::uint8_t>(0x60 + i))));
    approved->as_array().push_back(json::Value(std::move(e)));
  }
  meta("child_chain_approved_namespaces", json::to_string(*approved, json::Order::Sorted));
  // Locks of the node-rewards seat that mature along the run and flow into the pool.
  auto seat_raw = w.db->get_meta("node_rewards_seat_account_id");
  ASSERT_TRUE(seat_raw && *seat_raw && (*seat_raw)->size() == 32);
  AccountId seat{};
  std::copy((*seat_raw)->begin(), (*seat_raw)->end(), seat.bytes.begin());
  std::vector<Bytes32> seat_locks;
  for (std::uint8_t i = 0; i < 6; ++i) {
    auto l = bond_lock(rich(), 1'000'000 + rng() % 1'000'000, static_cast<std::uint8_t>(0xC0 + i),
                       now + 86'400 * (1 + i) + static_cast<Timestamp>(rng() % 3'600));
    l.recipient_account_id = seat;
    if (i % 2) l.claim_window_secs = 86'400;  // claimed into the pool whatever its other terms
    store_lock(l);
    seat_locks.push_back(l.id.bytes);
  }
  const u128 start = total();
  std::set<std::uint64_t> days;
  std::map<std::string, int> applied;
  for (int step = 0; step < 90; ++step) {
    const std::size_t who = 1 + rng() % 3;
    const DevKey& k = keys[who];
    std::string kind, got, allowed = "ok";
    switch (rng() % 6) {
      case 0:
        kind = "enrol";
        got = outcome(send(k, {Action(EnrollOperator{1'000'000'000 + rng() % 1000, {}})}));
        allowed = TesmirError::OperatorAlreadyEnrolled().message();
        break;
      case 1:
        kind = "withdraw";
        got = outcome(send(k, {Action(WithdrawOperatorEnrollment{})}));
        allowed = TesmirError::OperatorNotEnrolled().message();
        break;
      case 2: {
        kind = "heartbeat";
        records::HeartbeatRecord hb;
        hb.operator_wallet = k.id.bytes;
        hb.epoch = static_cast<std::uint64_t>(step);
        got = outcome(send(k, {record("heartbeat", "hb" + std::to_string(step), json::encode(hb))}));
        break;
      }
      case 3:
        kind = "storage";
        got = outcome(send(k, {storage_create(static_cast<std::uint8_t>(step), 1 + rng() % 5000)}));
        break;
      case 4:
        kind = "tariff";
        got = outcome(send(k, {record("t" + std::to_string(who), "r" + std::to_string(step),
                                      std::string(1 + rng() % 3000, 'p'))}));
        break;
      default:
        // A day boundary: the first transaction of the day pays the active set.
        kind = "day";
        now = static_cast<Timestamp>((static_cast<std::uint64_t>(now) / 86'400 + 1) * 86'400 + 1);
        days.insert(static_cast<std::uint64_t>(now) / 86'400);
        got = outcome(send(k, {transfer(keys[0].id, 1 + rng() % 100)}));
        break;
    }
    ASSERT_TRUE(got == "ok" || got == allowed) << "step " << step << " " << kind << ": " << got;
    if (got == "ok") ++applied[kind];
    ASSERT_EQ(total(), start) << "step " << step;
  }
  for (const char* kind : {"enrol", "withdraw", "heartbeat", "storage", "tariff", "day"})
    EXPECT_GT(applied[kind], 0) << kind;
  std::size_t paid = 0;
  for (std::uint64_t d : days) paid += state::node_rewards_distributed(*w.db, d).value_or(false) ? 1 : 0;
  EXPECT_GT(paid, 0u) << "no day paid the active set";
  std::size_t claimed = 0;
  for (const Bytes32& id : seat_locks) {
    auto l = state::get_timelock(*w.db, id);
    ASSERT_TRUE(l && *l);
    claimed += std::holds_alternative<records::timelock_status::Claimed>((*l)->status) ? 1 : 0;
  }
  EXPECT_EQ(claimed, seat_locks.size());
}

}  // namespace
}  // namespace supply_cases
}  // namespace tesmir::engine::testing
