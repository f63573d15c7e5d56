// The node-rewards payout: the period amount and the bond-weighted shares as one table, the
// active set's tests, and both roads as signed transactions on the development genesis (the
// sweep by the first transaction of a day, all or nothing, and DistributeToActiveSet).
#include <gtest/gtest.h>

#include "core/actions/node_rewards.hpp"
#include "core/reserved_slots.hpp"
#include "state/db_trees.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/engine/meta_read_fault.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/families/node_rewards/payouts.hpp"
#include "state/pool_accounts.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine::testing {
namespace node_reward_cases {
namespace {

std::string le16(u128 v) {
  std::string out(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

struct NodeRewardsChain : ChildChainWorld {
  Balance pool() const { return w.balance_of(state::node_rewards_pool_account()); }
  static Action enroll(Balance bond) { return Action(EnrollOperator{bond, {}}); }
  std::uint64_t day() const { return static_cast<std::uint64_t>(now) / 86'400; }
  Timestamp next_day() const { return static_cast<Timestamp>((day() + 1) * 86'400 + 30); }
};

TEST(NodeRewardsAmounts, ThePeriodAmount) {
  const struct {
    u128 pool, period;
  } cases[] = {
      {0, 0},
      {364, 364},
      {365, 1},
      {kNodeRewardsResidueCap + kNodeRewardsResidueCap / 10, kNodeRewardsResidueCap / 10},
      {kNodeRewardsResidueCap, kNodeRewardsResidueCap / 365},
  };
  for (const auto& c : cases) EXPECT_EQ(node_reward_period_amount(c.pool), c.period) << to_decimal(c.pool);
}

TEST_F(NodeRewardsChain, SharesAreBondWeightedWithTheDustByRemainder) {
  // Three fixed operators, their weights written as enrolment leaves them.
  std::vector<AccountId> ops = {keys[0].id, keys[1].id, keys[2].id};
  std::vector<AccountId> by_name = ops;
  std::sort(by_name.begin(), by_name.end(), [](const AccountId& a, const AccountId& b) { return a.to_b58() < b.to_b58(); });
  const auto bond = [&](const AccountId& a, u128 v) { meta("enrollment_bond:" + a.to_b58(), le16(v)); };
  const auto shares = [&](u128 period, const std::vector<AccountId>& active) {
    auto r = compute_node_reward_shares(*w.db, period, active);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::map<std::string, u128> out;
    for (const auto& e : r ? r->first : std::vector<ShareEntry>{}) out[e.recipient.to_b58()] = e.amount;
    return std::pair{out, r ? r->second : u128{0}};
  };
  for (const auto& a : ops) bond(a, 1'000'000'000);
  auto [equal, total] = shares(10, ops);
  EXPECT_EQ(total, 10u);
  EXPECT_EQ(equal[by_name[0].to_b58()], 4u);  // the extra velkin to the first in Base58 order
  EXPECT_EQ(equal[by_name[1].to_b58()], 3u);
  EXPECT_EQ(equal[by_name[2].to_b58()], 3u);

  bond(ops[1], 2'000'000'000);
  auto [weighted, t2] = shares(10, {ops[0], ops[1]});
  EXPECT_EQ(weighted[ops[0].to_b58()], 3u);
  EXPECT_EQ(weighted[ops[1].to_b58()], 7u);  // remainder two thirds: the dust is its
  EXPECT_EQ(t2, 10u);

  // A missing bond record weighs the governed floor.
  ASSERT_TRUE(w.db->remove_meta("enrollment_bond:" + ops[2].to_b58()));
  EXPECT_EQ(node_reward_bond_weight(*w.db, ops[2]).value_or(0), 1'000'000'000u);

  meta("node_reward_per_wallet_share_cap_bps", "5000");
  auto [capped, t3] = shares(1000, {ops[0]});
  EXPECT_EQ(capped[ops[0].to_b58()], 500u);
  EXPECT_EQ(t3, 500u);
}

TEST_F(NodeRewardsChain, TheActiveSetTests) {
  const DevKey& op = keys[1];
  ASSERT_EQ(outcome(send(op, {enroll(1'000'000'000)})), "ok");
  const std::uint64_t e = day();
  auto set = [&](std::uint64_t epoch) {
    auto s = select_node_reward_active_set(*w.db, epoch);
    EXPECT_TRUE(s);
    return s ? std::find(s->begin(), s->end(), op.id) != s->end() : false;
  };
  EXPECT_TRUE(set(e));
  // The account's day of last activity is today's; seven days on it still counts, eight not.
  EXPECT_TRUE(set(e + 7));
  EXPECT_FALSE(set(e + 8));
  // Proof of service once a floor is set: the epoch's heartbeat with the invariant holding,
  // from an allowed binary compared byte for byte.
  meta("min_heartbeats_per_epoch", "1");
  EXPECT_FALSE(set(e));
  records::HeartbeatRecord hb;
  hb.operator_wallet = op.id.bytes;
  hb.invariant_holds = true;
  hb.binary_sha256 = "ABCD";
  meta("hb_payload:" + std::to_string(e) + ":" + op.id.to_b58(), json::encode(hb));
  EXPECT_TRUE(set(e));
  meta("node_reward_binary_allowlist", "[\"abcd\"]");
  EXPECT_FALSE(set(e));
  meta("node_reward_binary_allowlist", "not json");
  EXPECT_TRUE(set(e));
  meta("min_heartbeats_per_epoch", "2");
  EXPECT_FALSE(set(e));
}

TEST_F(NodeRewardsChain, TheFirstTransactionOfADayPaysItOnce) {
  const DevKey& a = keys[1];
  const DevKey& b = keys[2];
  ASSERT_EQ(outcome(send(a, {enroll(1'000'000'000)})), "ok");
  ASSERT_EQ(outcome(send(b, {enroll(2'000'000'000)})), "ok");
  set_pool(3650);
  const Balance a0 = w.balance_of(a.id), b0 = w.balance_of(b.id);
  now = next_day();
  ASSERT_EQ(outcome(send_at(rich(), {transfer(keys[3].id, 1)}, now)), "ok");
  EXPECT_EQ(w.balance_of(a.id), a0 + 3);
  EXPECT_EQ(w.balance_of(b.id), b0 + 7);
  EXPECT_EQ(pool(), 3640u);
  EXPECT_TRUE(state::node_rewards_distributed(*w.db, day()).value_or(false));
  // The rest of the day pays nothing more.
  ASSERT_EQ(outcome(send(rich(), {transfer(keys[3].id, 1)})), "ok");
  EXPECT_EQ(pool(), 3640u);
}

TEST_F(NodeRewardsChain, APayoutInterruptedByAFailedWriteLeavesNoCreditAndNoDebit) {
  const DevKey& a = keys[1];
  const DevKey& b = keys[2];
  ASSERT_EQ(outcome(send(a, {enroll(1'000'000'000)})), "ok");
  ASSERT_EQ(outcome(send(b, {enroll(1'000'000'000)})), "ok");
  set_pool(3650);
  const Balance a0 = w.balance_of(a.id), b0 = w.balance_of(b.id);
  // Whichever recipient is written second fails to be written.
  int account_puts = 0;
  w.db->set_store_fault(state::StoreFault(
      [&](state::StoreFault::Op o, std::optional<state::Tree> t, state::ByteView key) -> std::optional<std::string> {
        if (o != state::StoreFault::Op::Put || t != state::Tree::accounts || key.size() != 32) return std::nullopt;
        const bool recipient = std::equal(key.begin(), key.end(), a.id.bytes.begin()) ||
                               std::equal(key.begin(), key.end(), b.id.bytes.begin());
        if (recipient && ++account_puts == 2) return "disk full";
        return std::nullopt;
      }));
  now = next_day();
  EXPECT_NE(outcome(send_at(rich(), {transfer(keys[3].id, 1)}, now)), "ok");
  w.db->set_store_fault(state::StoreFault());
  EXPECT_EQ(w.balance_of(a.id), a0);
  EXPECT_EQ(w.balance_of(b.id), b0);
  EXPECT_EQ(pool(), 3650u);
  EXPECT_FALSE(state::node_rewards_distributed(*w.db, day()).value_or(true));
  ASSERT_EQ(outcome(send_at(rich(), {transfer(keys[3].id, 1)}, now + 5)), "ok");
  EXPECT_EQ(pool(), 3640u);
}

TEST_F(NodeRewardsChain, DistributeToActiveSet) {
  ASSERT_TRUE(w.db->remove_meta("verb_disabled:DistributeToActiveSet"));
  const DevKey& a = keys[1];
  const DevKey& b = keys[2];
  const auto distribute = [&](std::uint64_t epoch, Bytes proof = {1}) {
    return Action(DistributeToActiveSet{std::move(proof), epoch});
  };
  ASSERT_EQ(outcome(send(a, {enroll(1'000'000'000)})), "ok");
  ASSERT_EQ(outcome(send(b, {enroll(1'000'000'000)})), "ok");
  now = next_day();
  // The pool is empty: the action is refused as exhausted.
  EXPECT_EQ(outcome(send_at(a, {distribute(day())}, now)), TesmirError::NodeRewardsPoolExhausted().message());
  set_pool(3650);
  meta("min_heartbeats_per_epoch", "2");  // nobody qualifies
  EXPECT_EQ(outcome(send(a, {distribute(day() - 1)})), TesmirError::NodeRewardsEpochMismatch(day() - 1, day()).message());
  EXPECT_EQ(outcome(send(a, {distribute(day(), {})})), "DistributeToActiveSet: eligibility_proof required (proof_of_service_v1)");
  EXPECT_EQ(outcome(send(keys[3], {distribute(day())})), "DistributeToActiveSet: sender must be an enrolled operator");
  ASSERT_EQ(outcome(send(a, {distribute(day())})), "ok");
  EXPECT_EQ(pool(), 3650u);
  EXPECT_FALSE(state::node_rewards_distributed(*w.db, day()).value_or(true));

  meta("min_heartbeats_per_epoch", "0");
  const Balance a0 = w.balance_of(a.id), b0 = w.balance_of(b.id);
  ASSERT_EQ(outcome(send(a, {distribute(day())})), "ok");
  // The sender is among the recipients: its working copy is credited, once.
  EXPECT_EQ(w.balance_of(a.id) + w.balance_of(b.id), a0 + b0 + 10);
  EXPECT_EQ(pool(), 3640u);
  EXPECT_TRUE(meta_text("node_reward_dist_epoch:" + std::to_string(day())));
  EXPECT_EQ(outcome(send(b, {distribute(day())})), TesmirError::NodeRewardsEpochAlreadyDistributed(day()).message());
}

// The per-wallet cap of a payout whose slot the store cannot read fails the payout with the
// store's error, where the default cap once stood in for the slot and the day was paid.
struct ReadErrorsNodeRewards : NodeRewardsChain {};

TEST_F(ReadErrorsNodeRewards, APayoutWhoseCapCannotBeReadFailsWithTheStoresError) {
  ASSERT_TRUE(w.db->remove_meta("verb_disabled:DistributeToActiveSet"));
  const DevKey& a = keys[1];
  ASSERT_EQ(outcome(send(a, {enroll(1'000'000'000)})), "ok");
  ASSERT_EQ(outcome(send(keys[2], {enroll(1'000'000'000)})), "ok");
  now = next_day();
  // The operator is active on the day (its first transaction runs the day's sweeps, with
  // nothing in the pool to pay), so that it qualifies.
  ASSERT_EQ(outcome(send(a, {transfer(keys[3].id, 1)})), "ok");
  set_pool(3650);
  meta("min_heartbeats_per_epoch", "0");
  const Timestamp ts = now += 7;
  Transaction t = w.tx(a, {Action(DistributeToActiveSet{Bytes{1}, day()})}, ts, parents_for(w, ts));
  MetaReadFault claim_read{std::string(reserved::node_reward_per_wallet_share_cap_bps.slot) + "_claim",
                           "cap slot read failed"};
  auto r = apply_failing_after_admission(*w.engine, claim_read, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
  EXPECT_NE(r.error().message().find("cap slot read failed"), std::string::npos) << r.error().message();
  EXPECT_EQ(pool(), 3650u);
  EXPECT_FALSE(state::node_rewards_distributed(*w.db, day()).value_or(true));
}

}  // namespace
}  // namespace node_reward_cases
}  // namespace tesmir::engine::testing
