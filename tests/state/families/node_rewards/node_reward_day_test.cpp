// The node-reward day's selection as the engine keeps it, against the walk of every enrolled
// operator on every transaction: operators that cannot qualify today cost a transaction
// nothing, and random days of enrolments, withdrawals, heartbeats, activity, governed values,
// pool top-ups and transactions rolled back leave every stored byte and every credit exactly
// as the walk leaves them.
#include <gtest/gtest.h>

#include <random>

#include "core/actions/node_rewards.hpp"
#include "state/db_trees.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/families/node_rewards/payouts.hpp"
#include "state/pool_accounts.hpp"
#include "state/engine/twin_chains.hpp"

namespace tesmir::engine::testing {
namespace node_reward_day_cases {
namespace {

constexpr Balance kBond = 1'000'000'000;

// A key no genesis account holds, from a 16-bit seed.
DevKey operator_key(std::uint16_t seed) {
  std::array<std::uint8_t, 32> s{};
  s[0] = 0x5A;
  s[1] = static_cast<std::uint8_t>(seed);
  s[2] = static_cast<std::uint8_t>(seed >> 8);
  auto kp = crypto::mldsa44::keygen(s);
  EXPECT_TRUE(kp.has_value());
  DevKey k;
  k.seat = "operator";
  k.public_key = Bytes(kp->public_key.begin(), kp->public_key.end());
  k.id = AccountId{crypto::blake3(k.public_key)};
  k.secret_key = kp->secret_key;
  return k;
}

Action enroll() { return Action(EnrollOperator{kBond, {}}); }
Action withdraw() { return Action(WithdrawOperatorEnrollment{}); }

Action heartbeat(const DevKey& k, std::uint64_t epoch, bool holds) {
  records::HeartbeatRecord hb;
  hb.operator_wallet = k.id.bytes;
  hb.peer_id = "peer";
  hb.epoch = epoch;
  hb.binary_sha256 = "sha";
  hb.version = "9.5.0";
  hb.invariant_holds = holds;
  return ChildChainWorld::record("heartbeat", "hb", json::encode(hb));
}

struct HostileRecordsNodeRewardChain : ChildChainWorld {
  std::uint64_t day() const { return static_cast<std::uint64_t>(now) / 86'400; }
  Timestamp next_day() const { return static_cast<Timestamp>((day() + 1) * 86'400 + 30); }

  // Every point read of a tree and every row a walk delivers while `step` runs.
  template <class F>
  std::size_t reads_of(F&& step) {
    std::size_t reads = 0;
    w.db->set_store_fault(state::StoreFault({}, [&](state::Tree, state::ByteView) -> std::optional<std::string> {
      ++reads;

      return std::nullopt;
    }));
    step();
    w.db->set_store_fault({});
    return reads;
  }
  std::size_t reads_of_a_transfer() {
    return reads_of([&] { ASSERT_EQ(outcome(send(rich(), {transfer(keys[2].id, 1)})), "ok"); });
  }
};

TEST_F(HostileRecordsNodeRewardChain, OperatorsNobodyPaysCostATransferNothing) {
  // Nobody qualifies: the floor asks for a heartbeat and none is sent. The pool holds value,
  // so every transaction of the day looks for someone to pay.
  w.engine->supply_tracker.verify_with_walks = false;
  meta("min_heartbeats_per_epoch", "1");
  set_pool(1'000'000);
  reads_of_a_transfer();
  const std::size_t none = reads_of_a_transfer();

  constexpr std::size_t kOperators = 120;
  for (std::uint16_t i = 0; i < kOperators; ++i) {
    const DevKey op = operator_key(i);
    ASSERT_EQ(outcome(send(rich(), {transfer(op.id, 2 * kBond)})), "ok");
    ASSERT_EQ(outcome(send_with_key(op, {enroll()})), "ok");
  }
  // The first transaction of the next day looks at every operator once; it also rotates the
  // day's activity rows, which have every operator looked at once more by the next one.
  now = next_day();
  ASSERT_EQ(outcome(send_at(rich(), {transfer(keys[2].id, 1)}, now)), "ok");
  ASSERT_EQ(outcome(send(rich(), {transfer(keys[2].id, 1)})), "ok");
  const std::size_t beside = reads_of_a_transfer();
  EXPECT_EQ(beside, none);
  EXPECT_EQ(w.balance_of(state::node_rewards_pool_account()), 1'000'000u);

  // The walk reads each operator's enrolment and activity rows again.
  w.engine->literal_node_reward_selection = true;
  const std::size_t walked = reads_of_a_transfer();
  EXPECT_GE(walked, none + 2 * kOperators);
}

TEST(HostileRecordsNodeRewardDay, TheMemoSelectionMatchesTheWalkOnRandomDays) {
  Twin t([](StateEngine& e) { e.literal_node_reward_selection = true; });
  std::vector<DevKey> ops;
  for (std::uint16_t i = 0; i < 6; ++i) ops.push_back(operator_key(1000 + i));
  for (const DevKey& op : ops) ASSERT_EQ(t.send(t.rich(), {transfer(op.id, 6 * kBond)}), "ok");
  for (const DevKey& op : ops) ASSERT_EQ(t.send(op, {transfer(t.rich().id, 1)}, true), "ok");
  t.fund_pool(50'000'000);
  t.meta("min_heartbeats_per_epoch", "1");

  std::mt19937 rng(70);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t payouts = 0;
  Balance pool_before = t.kept.balance_of(state::node_rewards_pool_account());
  for (int step = 0; step < 500; ++step) {
    const DevKey& op = ops[pick(ops.size())];
    const std::uint64_t today = static_cast<std::uint64_t>(t.now) / 86'400;
    switch (pick(14)) {
      case 0: t.send(op, {enroll()}); break;
      case 1: t.send(op, {withdraw()}); break;
      case 2:
      case 3: t.send(op, {heartbeat(op, today, pick(4) != 0)}); break;
      case 4: t.send(op, {transfer(t.rich().id, 1)}); break;  // activity of its own
      case 5:
        // A transaction that enrols and then fails: the bracket takes the enrolment back.
        t.send(op, {enroll(), transfer(t.rich().id, Balance{1} << 100)});
        break;
      case 6: t.meta("min_heartbeats_per_epoch", std::to_string(pick(4) ? 1 : pick(3))); break;
      case 7: t.meta("node_reward_pos_recency_days", std::to_string(pick(3))); break;
      case 8:
        if (pick(2)) t.meta("node_reward_binary_allowlist", pick(2) ? "[\"sha\"]" : "[\"other\"]");
        else t.remove_meta("node_reward_binary_allowlist");
        break;
      case 9: t.fund_pool(1'000'000 + pick(1000)); break;
      case 11:
      case 12: {
        // A day's heartbeat that reaches the store by no transaction of its own sender.
        records::HeartbeatRecord hb;
        hb.operator_wallet = op.id.bytes;
        hb.peer_id = "peer";
        hb.epoch = today;
        hb.binary_sha256 = "sha";
        hb.version = "9.5.0";
        hb.invariant_holds = true;
        t.meta("hb_payload:" + std::to_string(today) + ":" + op.id.to_b58(), json::encode(hb));
        break;
      }
      case 10: t.now = static_cast<Timestamp>((today + 1 + pick(3)) * 86'400 + pick(600)); break;
      default: t.send(t.rich(), {transfer(t.keys[1].id, 1)}); break;
    }
    // The day's decision itself, as each chain would take it now.
    const std::uint64_t epoch = static_cast<std::uint64_t>(t.now) / 86'400;
    const StateEngine& kept = *t.kept.engine;
    auto kept_set = node_reward_active_set(kept.db(), node_reward_day_memo(kept.figures(), kept.memos()), epoch);
    auto walked_set = select_node_reward_active_set(*t.walked.db, epoch);
    ASSERT_TRUE(kept_set && walked_set) << "step " << step;
    ASSERT_EQ(*kept_set, *walked_set) << "step " << step;
    const Balance pool_now = t.kept.balance_of(state::node_rewards_pool_account());
    if (pool_now < pool_before) ++payouts;
    pool_before = pool_now;
    if (step % 25 == 24) t.expect_same_state("step " + std::to_string(step));
    if (::testing::Test::HasFatalFailure()) return;
  }
  t.expect_same_state("end");
  for (const DevKey& op : ops) EXPECT_EQ(t.kept.balance_of(op.id), t.walked.balance_of(op.id));
  // The sequence is of use only when days were paid, by transactions other than the first.
  EXPECT_GE(payouts, 3u);
}

}  // namespace
}  // namespace node_reward_day_cases
}  // namespace tesmir::engine::testing
