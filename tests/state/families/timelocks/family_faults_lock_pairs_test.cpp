// Two lock verbs on one lock in one signed transaction, through the driver on the development
// chain, before the lock transition model. The later action sees what the earlier one made
// of the lock: a lock an earlier action settled is refused by every later lock verb, and
// where the earlier action leaves the lock open (a veto of an executor withdrawal) the later
// one builds on the lock as the veto left it, never on the stored row under it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/actions/timelocks.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/records/timelocks/sign_of_life.hpp"
#include "state/records/timelocks/timelock_status_text.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace family_faults_lock_pairs {

namespace st = records::timelock_status;
constexpr std::string_view kExecutorKeyText = "executor key text";
constexpr Balance kAmount = 1'000'000, kAsk = 50'000;
constexpr std::uint8_t kThreshold = 3;
constexpr std::uint64_t kUntil = 4'000'000'000;

// The lock verbs a lock can meet, each sent by the one account that is the lock's funder,
// recipient, grantor, guardian and the sealed executor (or, for a purchase, its buyer); and
// the guardianship operations that change only the lock's sign-of-life record.
enum class Verb {
  Claim, Cancel, Reclaim, Sell, Buy, Withdraw, Veto, GuardianClaim, Threshold,
  Primary, Alternate, Until, Resign
};

const char* name(Verb v) {
  switch (v) {
    case Verb::Claim: return "TimeLockClaim";
    case Verb::Cancel: return "CancelTimeLock";
    case Verb::Reclaim: return "ReclaimExpiredLock";
    case Verb::Sell: return "TimeLockSell";
    case Verb::Buy: return "TimeLockBuy";
    case Verb::Withdraw: return "ExecutorWithdraw";
    case Verb::Veto: return "CancelExecutorWithdraw";
    case Verb::GuardianClaim: return "GuardianClaim";
    case Verb::Threshold: return "GuardianRotate(SetExecutorThreshold)";
    case Verb::Primary: return "GuardianRotate(SetPrimary)";
    case Verb::Alternate: return "GuardianRotate(SetAlternate)";
    case Verb::Until: return "GuardianRotate(SetGuardianUntil)";
    case Verb::Resign: return "GuardianRotate(Resign)";
  }
  return "?";
}

struct Pair {
  Verb first, second;
  std::string_view refused;  // the transaction's refusal (its text holds this), or empty when both apply
  std::string_view status;   // the lock's stored status after both applied
};

bool record_only(Verb v) { return v == Verb::Primary || v == Verb::Alternate || v == Verb::Until || v == Verb::Resign; }

class FamilyFaultsLockPairs : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 20;
  std::optional<std::vector<TxId>> parents;
  std::uint8_t jumps = 0, planted = 0;

  const DevKey& me() { return w.keys[0]; }
  const DevKey& seller() { return w.keys[1]; }

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 2u);
    const std::string wallet = me().id.to_b58();
    ASSERT_TRUE(w.db->put_meta("kerta_executor_wallet", Bytes(wallet.begin(), wallet.end())));
    ASSERT_TRUE(w.db->put_meta("kerta_executor_pubkey", Bytes(kExecutorKeyText.begin(), kExecutorKeyText.end())));
  }

  // The lock the first verb of a pair can act on: matured; listed for a purchase (by another
  // seller), awaiting its executor for a veto; its claim window run out for a reclaim; its
  // grantor's sign of life overdue past the grace for a guardian claim.
  Bytes32 plant(Verb first) {
    now += 90'000;  // a day and more: no withdrawal of an earlier case counts in the rate window
    records::TimeLockContract l;
    l.id.bytes = crypto::blake3(std::string_view("paired lock"));
    l.id.bytes[0] = ++planted;
    l.sender = me().id;
    const DevKey& recipient = first == Verb::Buy ? seller() : me();
    l.recipient_key = recipient.public_key;
    l.recipient_account_id = recipient.id;
    l.amount = kAmount;
    l.created_at = now - 100;
    l.unlock_at = now - 50;
    l.claim_window_secs = first == Verb::Reclaim ? 10 : 30 * 86'400;
    l.cancellation_window_secs = 30 * 86'400;
    l.transferable = transfer_flag::Free{};
    l.lock_type = "M";
    l.lock_metadata = "sealed";
    l.investable_basis_points = 2'500;
    l.guardian_pubkey = me().public_key;
    l.status = st::Pending{};
    if (first == Verb::Buy) l.status = st::ForSale{kAsk, now - 10};
    const std::string hex = crypto::hex_encode(l.id.bytes);
    if (first == Verb::Veto) {
      l.status = st::PendingExecutor{now - 10, now + 86'400};
      const records::ExecutorWithdrawalRecord r{hex, me().id.to_b58(), 1'000, now - 10, now + 86'400, "PendingExecutor"};
      EXPECT_TRUE(state::put_executor_withdrawal(*w.db, Bytes(hex.begin(), hex.end()), r));
    }
    records::SignOfLifeRecord s;
    s.lock_id = hex;
    s.grantor_pubkey = me().public_key;
    s.guardian_pubkey = me().public_key;
    s.interval_days = 1;
    s.grace_days = 1;
    s.last_attestation = static_cast<std::uint64_t>(now - 100);
    s.next_due = static_cast<std::uint64_t>(first == Verb::GuardianClaim ? now - 3 * 86'400 : now + 86'400);
    s.responsible = "Grantor";
    s.created_at = static_cast<std::uint64_t>(now - 100);
    EXPECT_TRUE(state::put_sign_of_life(*w.db, Bytes(hex.begin(), hex.end()), s));
    records::Account a = **w.db->get_account(me().id);
    a.balance -= l.amount;
    EXPECT_TRUE(w.db->put_account(a));
    EXPECT_TRUE(state::put_timelock(*w.db, l));
    w.engine->supply_tracker.forget();
    return l.id.bytes;
  }

  Action act(Verb v, const Bytes32& id) {
    const TimeLockId lock{TxId{id}};
    switch (v) {
      case Verb::Claim: return Action(TimeLockClaim{lock});
      case Verb::Cancel: return Action(CancelTimeLock{lock});
      case Verb::Reclaim: return Action(ReclaimExpiredLock{lock});
      case Verb::Sell: return Action(TimeLockSell{lock, kAsk});
      case Verb::Buy: return Action(TimeLockBuy{lock, me().public_key});
      case Verb::Withdraw:
        return Action(ExecutorWithdraw{lock, me().id, std::string(kExecutorKeyText), std::nullopt, 1'000});
      case Verb::Veto: return Action(CancelExecutorWithdraw{lock});
      case Verb::GuardianClaim: return Action(GuardianClaim{lock});
      case Verb::Threshold:
        return Action(GuardianRotate{lock, GuardianRotationOp(guardian_rotation_op::SetExecutorThreshold{kThreshold})});
      case Verb::Primary:
        return Action(GuardianRotate{lock, GuardianRotationOp(guardian_rotation_op::SetPrimary{seller().public_key})});
      case Verb::Alternate:
        return Action(GuardianRotate{lock, GuardianRotationOp(guardian_rotation_op::SetAlternate{seller().public_key})});
      case Verb::Until:
        return Action(GuardianRotate{lock, GuardianRotationOp(guardian_rotation_op::SetGuardianUntil{kUntil})});
      case Verb::Resign: return Action(GuardianRotate{lock, GuardianRotationOp(guardian_rotation_op::Resign{})});
    }
    return Action(TimeLockClaim{lock});
  }

  // The actions in one transaction of mine, stamped on a vertex of the same time.
  Result<void> send(std::vector<Action> actions) {
    Transaction v;
    v.tx_id = TxId{crypto::blake3(std::string_view("pair jump"))};
    v.tx_id.bytes[0] = ++jumps;
    v.timestamp = now;
    v.parents = parents ? *parents : w.tips();
    dag::Vertex vertex;
    vertex.transaction = v;
    EXPECT_TRUE(w.db->put_vertex(vertex));
    parents = std::vector<TxId>{v.tx_id};
    const Transaction tx = w.tx(me(), std::move(actions), now, parents);
    auto r = apply_transaction(*w.engine, tx);
    if (r) parents = std::vector<TxId>{tx.tx_id};
    return r;
  }

  records::TimeLockContract lock(const Bytes32& id) { return **state::get_timelock(*w.db, id); }
  records::SignOfLifeRecord sign_of_life(const Bytes32& id) {
    const std::string key = crypto::hex_encode(id);
    return **state::get_sign_of_life(*w.db, Bytes(key.begin(), key.end()));
  }
  // The sign-of-life record shows what the guardianship operation `op` set.
  void expect_record_changed_by(Verb op, const Bytes32& id) {
    const records::SignOfLifeRecord r = sign_of_life(id);
    switch (op) {
      case Verb::Primary: EXPECT_TRUE(r.guardian_pubkey && *r.guardian_pubkey == seller().public_key); break;
      case Verb::Alternate: EXPECT_TRUE(r.alt_guardian_pubkey && *r.alt_guardian_pubkey == seller().public_key); break;
      case Verb::Until: EXPECT_EQ(r.guardian_until, std::optional<std::uint64_t>(kUntil)); break;
      case Verb::Resign: EXPECT_FALSE(r.guardian_pubkey.has_value()); break;
      default: break;
    }
  }
  std::string record_status(const Bytes32& id) {
    const std::string key = crypto::hex_encode(id);
    auto r = state::get_executor_withdrawal(*w.db, Bytes(key.begin(), key.end()));
    return r && *r ? (*r)->status : std::string("none");
  }

  // Each pair in one transaction, on a lock planted for its first verb.
  void run_pairs(const std::vector<Pair>& pairs) {
    for (const Pair& p : pairs) {
      SCOPED_TRACE(std::string(name(p.first)) + " then " + name(p.second));
      const Bytes32 id = plant(p.first);
      const Bytes before = records::encode_timelock_contract(lock(id));
      const Balance mine = w.balance_of(me().id);
      auto r = send({act(p.first, id), act(p.second, id)});
      // Each row is judged on its own, so that every wrong answer of the table is reported.
      if (!p.refused.empty()) {
        if (r) {
          ADD_FAILURE() << "both applied; the lock is " << records::status_text(lock(id).status);
          continue;
        }
        EXPECT_NE(r.error().message().find(p.refused), std::string::npos) << r.error().message();
        EXPECT_EQ(records::encode_timelock_contract(lock(id)), before);
        EXPECT_EQ(w.balance_of(me().id), mine);
        continue;
      }
      if (!r) {
        ADD_FAILURE() << "refused: " << r.error().message();
        continue;
      }
      const std::string text = records::status_text(lock(id).status);
      EXPECT_EQ(text.substr(0, text.find(' ')), p.status) << text;
      if (p.second == Verb::Threshold) {
        EXPECT_EQ(lock(id).executor_threshold, std::optional<std::uint8_t>(kThreshold));
      }
      for (Verb v : {p.first, p.second})
        if (record_only(v)) expect_record_changed_by(v, id);
      // The withdrawal's record says what became of the lock: vetoed, unless a withdrawal
      // after the veto submitted it again.
      if (p.second == Verb::Veto || p.first == Verb::Veto) {
        EXPECT_EQ(record_status(id), p.status == "PendingExecutor" ? "PendingExecutor" : "Cancelled");
      }
    }
  }
};

constexpr std::string_view kSettled = "time-lock already claimed";

// Both from today's node: the later action wrote a copy of the stored row over what the
// earlier one had made of the lock.
TEST_F(FamilyFaultsLockPairs, AThresholdRotationNeverWritesAStaleLockOverAnEarlierAction) {
  // The veto returned the lock to Pending and marked its withdrawal Cancelled; the rotation
  // changes that lock, not the PendingExecutor row under it.
  const Bytes32 vetoed = plant(Verb::Veto);
  ASSERT_TRUE(send({act(Verb::Veto, vetoed), act(Verb::Threshold, vetoed)}));
  EXPECT_TRUE(std::holds_alternative<st::Pending>(lock(vetoed).status)) << records::status_text(lock(vetoed).status);
  EXPECT_EQ(lock(vetoed).executor_threshold, std::optional<std::uint8_t>(kThreshold));
  EXPECT_EQ(record_status(vetoed), "Cancelled");

  // A purchase settles the lock: the grantor who bought it cannot rotate its threshold in the
  // same transaction, so the seller is not paid for a listing that stays up.
  const Bytes32 listed = plant(Verb::Buy);
  const Balance seller_before = w.balance_of(seller().id), mine_before = w.balance_of(me().id);
  auto r = send({act(Verb::Buy, listed), act(Verb::Threshold, listed)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kSettled);
  EXPECT_EQ(w.balance_of(seller().id), seller_before);
  EXPECT_EQ(w.balance_of(me().id), mine_before);
  EXPECT_TRUE(std::holds_alternative<st::ForSale>(lock(listed).status));
  EXPECT_EQ(lock(listed).recipient_account_id, seller().id);
}

// Every ordered pair of the lock verbs on one lock in one transaction.
TEST_F(FamilyFaultsLockPairs, EveryOrderedPairOfLockVerbsOnOneLock) {
  using V = Verb;
  constexpr std::string_view kVetoNotPending = "cancel executor withdraw requires lock in PendingExecutor status";
  const std::vector<Pair> pairs = {
      // A lock settled by the first action is refused by every later lock verb, before the
      // later verb reads it; a veto, which does not ask, finds the lock no longer awaiting
      // its executor.
      {V::Claim, V::Claim, kSettled, ""},
      {V::Claim, V::Cancel, kSettled, ""},
      {V::Claim, V::Reclaim, kSettled, ""},
      {V::Claim, V::Sell, kSettled, ""},
      {V::Claim, V::Buy, kSettled, ""},
      {V::Claim, V::Withdraw, kSettled, ""},
      {V::Claim, V::Veto, kVetoNotPending, ""},
      {V::Claim, V::GuardianClaim, kSettled, ""},
      {V::Claim, V::Threshold, kSettled, ""},
      {V::Cancel, V::Claim, kSettled, ""},
      {V::Cancel, V::Cancel, kSettled, ""},
      {V::Cancel, V::Reclaim, kSettled, ""},
      {V::Cancel, V::Sell, kSettled, ""},
      {V::Cancel, V::Buy, kSettled, ""},
      {V::Cancel, V::Withdraw, kSettled, ""},
      {V::Cancel, V::Veto, kVetoNotPending, ""},
      {V::Cancel, V::GuardianClaim, kSettled, ""},
      {V::Cancel, V::Threshold, kSettled, ""},
      {V::Reclaim, V::Claim, kSettled, ""},
      {V::Reclaim, V::Cancel, kSettled, ""},
      {V::Reclaim, V::Reclaim, kSettled, ""},
      {V::Reclaim, V::Sell, kSettled, ""},
      {V::Reclaim, V::Buy, kSettled, ""},
      {V::Reclaim, V::Withdraw, kSettled, ""},
      {V::Reclaim, V::Veto, kVetoNotPending, ""},
      {V::Reclaim, V::GuardianClaim, kSettled, ""},
      {V::Reclaim, V::Threshold, kSettled, ""},
      {V::Sell, V::Claim, kSettled, ""},
      {V::Sell, V::Cancel, kSettled, ""},
      {V::Sell, V::Reclaim, kSettled, ""},
      {V::Sell, V::Sell, kSettled, ""},
      {V::Sell, V::Buy, kSettled, ""},
      {V::Sell, V::Withdraw, kSettled, ""},
      {V::Sell, V::Veto, kVetoNotPending, ""},
      {V::Sell, V::GuardianClaim, kSettled, ""},
      {V::Sell, V::Threshold, kSettled, ""},
      {V::Buy, V::Claim, kSettled, ""},
      {V::Buy, V::Cancel, kSettled, ""},
      {V::Buy, V::Reclaim, kSettled, ""},
      {V::Buy, V::Sell, kSettled, ""},
      {V::Buy, V::Buy, kSettled, ""},
      {V::Buy, V::Withdraw, kSettled, ""},
      {V::Buy, V::Veto, kVetoNotPending, ""},
      {V::Buy, V::GuardianClaim, kSettled, ""},
      {V::Buy, V::Threshold, kSettled, ""},
      {V::Withdraw, V::Claim, kSettled, ""},
      {V::Withdraw, V::Cancel, kSettled, ""},
      {V::Withdraw, V::Reclaim, kSettled, ""},
      {V::Withdraw, V::Sell, kSettled, ""},
      {V::Withdraw, V::Buy, kSettled, ""},
      {V::Withdraw, V::Withdraw, kSettled, ""},
      {V::Withdraw, V::GuardianClaim, kSettled, ""},
      {V::Withdraw, V::Threshold, kSettled, ""},
      {V::GuardianClaim, V::Claim, kSettled, ""},
      {V::GuardianClaim, V::Cancel, kSettled, ""},
      {V::GuardianClaim, V::Reclaim, kSettled, ""},
      {V::GuardianClaim, V::Sell, kSettled, ""},
      {V::GuardianClaim, V::Buy, kSettled, ""},
      {V::GuardianClaim, V::Withdraw, kSettled, ""},
      {V::GuardianClaim, V::Veto, kVetoNotPending, ""},
      {V::GuardianClaim, V::GuardianClaim, kSettled, ""},
      {V::GuardianClaim, V::Threshold, kSettled, ""},
      {V::Threshold, V::Claim, kSettled, ""},
      {V::Threshold, V::Cancel, kSettled, ""},
      {V::Threshold, V::Reclaim, kSettled, ""},
      {V::Threshold, V::Sell, kSettled, ""},
      {V::Threshold, V::Buy, kSettled, ""},
      {V::Threshold, V::Withdraw, kSettled, ""},
      {V::Threshold, V::Veto, kVetoNotPending, ""},
      {V::Threshold, V::GuardianClaim, kSettled, ""},
      {V::Threshold, V::Threshold, kSettled, ""},
      // The veto of a withdrawal submitted earlier in the transaction vetoes it.
      {V::Withdraw, V::Veto, "", "Pending"},
      // A veto leaves the lock open, and the later action reads the lock it left: one that
      // moves value swaps the stored row, which still awaits its executor, and so refuses.
      {V::Veto, V::Claim, kSettled, ""},
      {V::Veto, V::Cancel, "invalid claim state transition", ""},
      {V::Veto, V::Buy, "TimeLock status is Pending, must be ForSale to purchase", ""},
      {V::Veto, V::Veto, kVetoNotPending, ""},
      // Or the later verb's own checks, on the lock the veto left, refuse it first.
      {V::Veto, V::Reclaim, "claim window has not expired yet", ""},
      {V::Veto, V::GuardianClaim, "has not transitioned: the grace period ends at", ""},
      // One that only rewrites the lock builds on the veto.
      {V::Veto, V::Sell, "", "ForSale"},
      {V::Veto, V::Withdraw, "", "PendingExecutor"},
      {V::Veto, V::Threshold, "", "Pending"},
  };
  run_pairs(pairs);
}

// A guardianship operation other than the threshold changes only the sign-of-life record and
// never reads the lock, so beside a lock verb both apply in either order and the lock ends as
// the lock verb leaves it; beside another verb that opens the record (a guardian claim, any
// rotation) the later one is refused, since a lock's record opens once per transaction.
TEST_F(FamilyFaultsLockPairs, EveryOrderedPairOfAGuardianshipOperationWithTheLockVerbs) {
  using V = Verb;
  constexpr std::string_view kVetoNotPending = "cancel executor withdraw requires lock in PendingExecutor status";
  struct Beside {
    Verb verb;
    std::string_view refused_after, status_after;  // the verb second, on a lock planted for the operation
    std::string_view status_before;                // the verb first (the operation applies after it), or empty
  };
  const Beside verbs[] = {
      {V::Claim, "", "Claimed", "Claimed"},
      {V::Cancel, "", "Cancelled", "Cancelled"},
      {V::Reclaim, "claim window has not expired yet", "", "Reverted"},
      {V::Sell, "", "ForSale", "ForSale"},
      {V::Buy, "TimeLock status is Pending, must be ForSale to purchase", "", "Pending"},
      {V::Withdraw, "", "PendingExecutor", "PendingExecutor"},
      {V::Veto, kVetoNotPending, "", "Pending"},
      {V::GuardianClaim, kSettled, "", ""},
      {V::Threshold, kSettled, "", ""},
  };
  std::vector<Pair> pairs;
  for (Verb op : {V::Primary, V::Alternate, V::Until, V::Resign}) {
    for (const Beside& b : verbs) {
      pairs.push_back({op, b.verb, b.refused_after, b.status_after});
      pairs.push_back({b.verb, op, b.status_before.empty() ? kSettled : "", b.status_before});
    }
    for (Verb other : {V::Primary, V::Alternate, V::Until, V::Resign}) pairs.push_back({op, other, kSettled, ""});
  }
  run_pairs(pairs);
}

}  // namespace family_faults_lock_pairs
}  // namespace
}  // namespace tesmir::engine::testing
