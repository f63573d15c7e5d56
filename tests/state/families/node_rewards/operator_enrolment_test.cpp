// Enrolling for node rewards and leaving again, and the genesis seat's matured release locks
// claimed into the node-rewards pool, as signed transactions on the development genesis.
#include <gtest/gtest.h>

#include "core/actions/node_rewards.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/pool_accounts.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine::testing {
namespace enrolment_cases {
namespace {

struct OperatorEnrolmentChain : ChildChainWorld {
  static Action enroll(Balance bond, Bytes32 commitment = {}) { return Action(EnrollOperator{bond, commitment}); }
  static Action withdraw() { return Action(WithdrawOperatorEnrollment{}); }
  // A failed store read counts as not enrolled here, so a true result also proves that the read
  // worked.
  bool enrolled(const DevKey& k) const { return state::is_node_rewards_enrolled(*w.db, k.id).value_or(false); }
};

TEST_F(OperatorEnrolmentChain, TheBondFloorAndOneEnrolmentPerAccount) {
  const DevKey& k = keys[1];
  const Balance b0 = w.balance_of(k.id);
  // One velkin under the floor, the closest bond that must be refused.
  EXPECT_EQ(outcome(send(k, {enroll(999'999'999)})),
            "EnrollOperator: bond 999999999 is below the node_reward_enrollment_bond_velkins floor of 1000000000");
  EXPECT_FALSE(enrolled(k));
  // One velkin more than the account holds: the bond clears the floor, so it is the balance that
  // refuses it.
  EXPECT_EQ(outcome(send(k, {enroll(w.balance_of(k.id) + 1)})),
            TesmirError::InsufficientBalance(w.balance_of(k.id) + 1, w.balance_of(k.id)).message());
  EXPECT_FALSE(meta_text("enrollment_bond:" + k.id.to_b58()));

  ASSERT_EQ(outcome(send(k, {enroll(1'000'000'000)})), "ok");
  EXPECT_TRUE(enrolled(k));
  // Exactly the bond has left the account since the start, so neither the two refusals nor the
  // enrolment itself cost the sender anything else.
  EXPECT_EQ(w.balance_of(k.id), b0 - 1'000'000'000);
  EXPECT_FALSE(meta_text("enrollment_node_commitment:" + k.id.to_b58()));  // all zero: none declared
  // A different commitment does not make this a new enrolment: the account may hold one at a time,
  // and has to withdraw first.
  EXPECT_EQ(outcome(send(k, {enroll(1'000'000'000, b32(7))})), TesmirError::OperatorAlreadyEnrolled().message());

  ASSERT_EQ(outcome(send(k, {withdraw()})), "ok");
  EXPECT_FALSE(enrolled(k));
  EXPECT_EQ(w.balance_of(k.id), b0);
  EXPECT_FALSE(meta_text("enrollment_bond:" + k.id.to_b58()));
  EXPECT_EQ(outcome(send(k, {withdraw()})), TesmirError::OperatorNotEnrolled().message());
}

TEST_F(OperatorEnrolmentChain, ACommitmentIsRecordedAndRemovedWithTheEnrolment) {
  const DevKey& k = keys[1];
  ASSERT_EQ(outcome(send(k, {enroll(2'000'000'000, b32(7))})), "ok");
  const Bytes32 c = b32(7);
  // The commitment is kept as its 32 raw bytes, not as hex.
  EXPECT_EQ(meta_text("enrollment_node_commitment:" + k.id.to_b58()), std::string(c.begin(), c.end()));
  // A withdrawal without a bond on record refunds nothing and still succeeds.
  ASSERT_TRUE(w.db->remove_meta("enrollment_bond:" + k.id.to_b58()));
  // Read after the bond was taken, so an unchanged balance means that the 2,000,000,000 did not
  // come back.
  const Balance before = w.balance_of(k.id);
  ASSERT_EQ(outcome(send(k, {withdraw()})), "ok");
  EXPECT_EQ(w.balance_of(k.id), before);
  EXPECT_FALSE(meta_text("enrollment_node_commitment:" + k.id.to_b58()));
}

TEST_F(OperatorEnrolmentChain, MaturedSeatLocksFlowIntoThePool) {
  auto seat_raw = w.db->get_meta("node_rewards_seat_account_id");
  ASSERT_TRUE(seat_raw && *seat_raw && (*seat_raw)->size() == 32);
  AccountId seat{};
  std::copy((*seat_raw)->begin(), (*seat_raw)->end(), seat.bytes.begin());
  // The time the next send is expected to give its transaction; the locks are placed around it,
  // and claimed_at is compared with it below.
  const Timestamp at = now + 7;
  const auto seat_lock = [&](std::uint8_t tag, Timestamp unlock, Balance amount) {
    auto l = bond_lock(rich(), amount, tag, unlock);
    l.recipient_account_id = seat;
    store_lock(l);
    return l;
  };
  // Unlocking at the very second of the transaction already counts as matured, while one second
  // later does not.
  const auto due = seat_lock(1, at, 500);
  const auto due_too = seat_lock(2, at - 100, 700);
  const auto later = seat_lock(3, at + 1, 900);
  auto other = bond_lock(rich(), 300, 4, at - 100);  // matured, but not the seat's
  store_lock(other);
  const Balance pool0 = w.balance_of(state::node_rewards_pool_account()), seat0 = w.balance_of(seat);
  ASSERT_EQ(outcome(send(keys[1], {transfer(keys[2].id, 1)})), "ok");
  // 500 + 700 from the seat's two matured locks; the 900 is not due yet and the 300 has another
  // recipient.
  EXPECT_EQ(w.balance_of(state::node_rewards_pool_account()), pool0 + 1200);
  EXPECT_EQ(w.balance_of(seat), seat0);
  // Reads the lock back from the store, since the local copies still carry the status they were
  // stored with.
  const auto status_of = [&](const records::TimeLockContract& l) {
    auto s = state::get_timelock(*w.db, l.id.bytes);
    EXPECT_TRUE(s && *s);
    return (*s)->status;
  };
  for (const auto* l : {&due, &due_too}) {
    const auto s = status_of(*l);
    const auto* claimed = std::get_if<records::timelock_status::Claimed>(&s);
    ASSERT_TRUE(claimed);
    // The claim bears the transaction's time, not the lock's own: the second lock matured 100
    // seconds earlier and still shows this one.
    EXPECT_EQ(claimed->claimed_at, at);
  }
  EXPECT_TRUE(std::holds_alternative<records::timelock_status::Pending>(status_of(later)));
  // By this later transaction the third lock has matured too. Its 900 brings the total to 2100,
  // which also shows that the first two are not claimed again.
  ASSERT_EQ(outcome(send(keys[1], {transfer(keys[2].id, 1)})), "ok");
  EXPECT_EQ(w.balance_of(state::node_rewards_pool_account()), pool0 + 2100);
}

}  // namespace
}  // namespace enrolment_cases
}  // namespace tesmir::engine::testing
