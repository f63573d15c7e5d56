// Locks that fall due but cannot be settled, created through signed transactions on the
// development genesis (the older sweeps' regime): once the sweeps have met them, the next
// transaction's sweeps read none of them, however many there are, and a write of what held
// them back settles them as the sweeps that retry every transaction do. Beside them, the
// executor sweep on a store that cannot answer or holds a damaged row.
#include <gtest/gtest.h>

#include "core/actions/timelocks.hpp"
#include "core/actions/transfer.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/families/timelocks/sweeps.hpp"
#include "state/pool_accounts.hpp"
#include "state/stores/parked.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace hostile_lock_cases {

namespace st = records::timelock_status;

// A key no account was ever opened for, and the account a receipt would open for it.
Bytes fresh_key(std::uint32_t n) {
  Bytes k(1312, 0x3C);
  for (int i = 0; i < 4; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return k;
}

class HostileLocks : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 20;
  std::optional<std::vector<TxId>> parents;
  std::uint8_t jumps = 0;

  void SetUp() override { ASSERT_GE(w.keys.size(), 4u); }

  void jump(Timestamp t) {
    Transaction tx;
    tx.tx_id = TxId{crypto::blake3(std::string_view("hostile lock jump"))};
    tx.tx_id.bytes[0] = ++jumps;
    tx.timestamp = t;
    tx.parents = parents ? *parents : w.tips();
    dag::Vertex v;
    v.transaction = tx;
    ASSERT_TRUE(w.db->put_vertex(v));
    parents = std::vector<TxId>{tx.tx_id};
    now = t;
  }
  void ok(const DevKey& from, std::vector<Action> actions, Timestamp step = 3) {
    now += step;
    const Transaction tx = w.tx(from, std::move(actions), now, parents);
    auto r = apply_transaction(*w.engine, tx);
    ASSERT_TRUE(r) << r.error().message();
    parents = std::vector<TxId>{tx.tx_id};
  }
  // The records the sweeps read for one ordinary transfer.
  std::uint64_t transfer_work() {
    const std::uint64_t before = w.engine->sweep_records_read;
    ok(w.keys[2], {transfer(w.keys[3].id, 1)});
    return w.engine->sweep_records_read - before;
  }

  // `n` locks whose unclaimed value goes to `forward` (no account) once their windows close,
  // and `n` wallet locks to fresh keys, due at once, whose window stays open for 1,000 s.
  void create_stuck(int n, const AccountId& forward) {
    const Timestamp t0 = now + 1;
    std::vector<Action> batch;
    for (int i = 0; i < n; ++i) {
      TimeLockCreate f;
      f.recipient = w.keys[1].public_key;
      f.amount = 500 + static_cast<Balance>(i);
      f.unlock_at = t0 + 10;
      f.claim_window_secs = 20;
      f.maturity_acceptance_window_secs = 15;
      f.unclaimed_action = unclaimed_action::ForwardTo{forward};
      TimeLockCreate fresh;
      fresh.recipient = fresh_key(static_cast<std::uint32_t>(i));
      fresh.amount = 700;
      fresh.unlock_at = t0 + 10;
      fresh.maturity_acceptance_window_secs = 1'000;
      batch.push_back(Action(f));
      batch.push_back(Action(fresh));
      if (batch.size() >= 20 || i + 1 == n) {
        ok(w.keys[0], std::move(batch), 1);
        if (HasFatalFailure()) return;
        batch.clear();
      }
    }
  }
  std::vector<records::TimeLockContract> locks() {
    auto all = state::iter_all_timelocks(*w.db);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<records::TimeLockContract>{};
  }
};

class HostileRecordsLocks : public HostileLocks {};

TEST_F(HostileRecordsLocks, StuckLocksCostTheNextTransferNothingWhateverTheirNumber) {
  const AccountId forward{crypto::blake3(std::string_view("forward target with no account"))};
  create_stuck(30, forward);
  ASSERT_FALSE(HasFatalFailure());
  jump(now + 40);  // every forwarding lock's windows have closed; every wallet lock is due
  EXPECT_GE(transfer_work(), 60u) << "the first transfer meets each stuck lock";
  EXPECT_EQ(transfer_work(), 0u);
  EXPECT_EQ(transfer_work(), 0u);
  auto parked = state::parked_entries(*w.db);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->size(), 60u);

  // The forward target's account opens with a receipt: every forwarding lock settles at the
  // next transaction, the fresh keys' locks still wait.
  const Balance before = w.balance_of(forward);
  ok(w.keys[2], {transfer(forward, 1)});
  EXPECT_EQ(transfer_work(), 30u);
  Balance forwarded = 0;
  int reverted = 0, pending = 0;
  for (const auto& l : locks()) {
    if (l.sender != w.keys[0].id || l.created_at < kGenesisTs + 20) continue;  // the genesis's own
    if (std::holds_alternative<st::Reverted>(l.status)) ++reverted, forwarded += l.amount;
    if (std::holds_alternative<st::Pending>(l.status)) ++pending;
  }
  EXPECT_EQ(reverted, 30);
  EXPECT_EQ(pending, 30);
  EXPECT_EQ(w.balance_of(forward), before + 1 + forwarded);
  EXPECT_EQ(transfer_work(), 0u);

  // One fresh key's account opens: its lock is delivered, the others still wait.
  const AccountId first_fresh = AccountId{crypto::blake3(fresh_key(0))};
  ok(w.keys[2], {transfer(first_fresh, 1)});
  EXPECT_EQ(transfer_work(), 2u) << "read by the window sweep and by the delivery that pays it";
  EXPECT_EQ(w.balance_of(first_fresh), 701u);

  // The clock alone closes the wallet locks' windows: they go back to their funder as the
  // window return says, at the first transaction after it.
  const Balance funder = w.balance_of(w.keys[0].id);
  jump(now + 1'100);
  EXPECT_EQ(transfer_work(), 29u);
  EXPECT_EQ(w.balance_of(w.keys[0].id), funder + 29 * 700);
  EXPECT_EQ(transfer_work(), 0u);
  parked = state::parked_entries(*w.db);
  ASSERT_TRUE(parked);
  EXPECT_TRUE(parked->empty());
}

TEST_F(HostileRecordsLocks, TheRetryingEngineReadsEveryStuckLockOnEveryTransaction) {
  w.engine->sweep_retry_blocked = true;
  const AccountId forward{crypto::blake3(std::string_view("forward target with no account"))};
  create_stuck(10, forward);
  ASSERT_FALSE(HasFatalFailure());
  jump(now + 40);
  // Four sweeps read the due filing: each of them reads all twenty again.
  EXPECT_EQ(transfer_work(), 80u);
  EXPECT_EQ(transfer_work(), 80u);
}

// E-mail locks whose claim window has closed credit their unclaimed value to its target: one
// with no account, or one that could never release it, holds each back until the target's
// account is written, and meanwhile no transaction reads them.
TEST_F(HostileRecordsLocks, EmailLocksWaitForTheirCreditTarget) {
  ASSERT_TRUE(w.db->remove_meta("verb_disabled:TimeLockClaimWithSecret"));
  w.engine->supply_tracker.forget();
  for (bool unreleasable : {false, true}) {
    SCOPED_TRACE(unreleasable ? "an unreleasable target" : "a target with no account");
    const Bytes target_key = fresh_key(unreleasable ? 900 : 800);
    const AccountId target{crypto::blake3(target_key)};
    std::vector<Action> batch;
    for (int i = 0; i < 10; ++i) {
      TimeLockCreate e;
      e.recipient = w.keys[1].public_key;
      e.amount = 300 + static_cast<Balance>(i);
      e.unlock_at = now + 5;
      Bytes marker(33, static_cast<std::uint8_t>(i + (unreleasable ? 40 : 0)));
      marker[0] = 0xC5;
      e.lock_marker = marker;
      e.claim_window_secs = 20;
      e.unclaimed_action = unclaimed_action::ForwardTo{target};
      batch.push_back(Action(e));
    }
    ok(w.keys[0], std::move(batch), 1);
    ASSERT_FALSE(HasFatalFailure());
    if (unreleasable) {  // after the creation, which refuses such a target
      records::Account a;
      a.account_id = target;
      a.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
      ASSERT_TRUE(w.db->put_account(a));
      w.engine->supply_tracker.forget();
    }
    jump(now + 40);
    EXPECT_GE(transfer_work(), 10u);
    EXPECT_EQ(transfer_work(), 0u);
    auto parked = state::parked_entries(*w.db);
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->size(), 10u);

    const Balance before = w.balance_of(target);
    if (unreleasable) {
      records::Account a = **w.db->get_account(target);
      a.auth_policy = auth_policy::SingleSig{target_key};
      ASSERT_TRUE(w.db->put_account(a));
      w.engine->supply_tracker.forget();
    } else {
      ok(w.keys[2], {transfer(target, 1)});
    }
    EXPECT_GE(transfer_work(), 10u);
    EXPECT_EQ(w.balance_of(target), before + (unreleasable ? 0 : 1) + 10 * 300 + 45);
    EXPECT_EQ(transfer_work(), 0u);
    parked = state::parked_entries(*w.db);
    ASSERT_TRUE(parked);
    EXPECT_TRUE(parked->empty());
  }
}

// A rollback of the transaction that parked them takes the parking back with it.
TEST_F(HostileRecordsLocks, AFailedTransactionLeavesNothingParked) {
  const AccountId forward{crypto::blake3(std::string_view("forward target with no account"))};
  create_stuck(3, forward);
  ASSERT_FALSE(HasFatalFailure());
  jump(now + 40);
  now += 3;
  // A transfer beyond the sender's balance fails after the sweeps ran.
  const Transaction tx = w.tx(w.keys[2], {transfer(w.keys[3].id, w.balance_of(w.keys[2].id) + 1)}, now, parents);
  ASSERT_FALSE(apply_transaction(*w.engine, tx));
  auto parked = state::parked_entries(*w.db);
  ASSERT_TRUE(parked);
  EXPECT_TRUE(parked->empty());
  transfer_work();
  parked = state::parked_entries(*w.db);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->size(), 6u);
}

// ---------------------------------------------------------------- executor withdrawals

class HostileRecordsExecutor : public HostileLocks {
 protected:
  // A managed lock pending its executor's withdrawal to `destination`, due now.
  Bytes32 plant_withdrawal(const AccountId& destination) {
    records::TimeLockContract l;
    l.id.bytes = crypto::blake3(std::string_view("executor lock"));
    l.sender = w.keys[0].id;
    l.recipient_key = w.keys[1].public_key;
    l.recipient_account_id = w.keys[1].id;
    l.amount = 5'000;
    l.created_at = now - 100;
    l.unlock_at = now + 10'000;
    l.lock_type = "M";
    l.status = st::PendingExecutor{now - 50, now - 1};
    auto a = w.db->get_account(w.keys[0].id);
    if (!a || !*a) {
      ADD_FAILURE() << "the sender has no account to pay the lock from";
      return l.id.bytes;
    }
    records::Account acc = **a;
    acc.balance -= l.amount;
    EXPECT_TRUE(w.db->put_account(acc));
    EXPECT_TRUE(state::put_timelock(*w.db, l));
    records::ExecutorWithdrawalRecord r;
    r.lock_id = crypto::hex_encode(l.id.bytes);
    r.destination = destination.to_b58();
    r.amount_velkins = 5'000;
    r.submitted_at = now - 50;
    r.finalize_at = now - 1;
    r.status = "PendingExecutor";
    const Bytes key(r.lock_id.begin(), r.lock_id.end());
    EXPECT_TRUE(state::put_executor_withdrawal(*w.db, key, r));
    w.engine->supply_tracker.forget();
    return l.id.bytes;
  }
};

TEST_F(HostileRecordsExecutor, AStoreThatCannotReadTheDestinationEndsThePass) {
  const AccountId destination = w.keys[3].id;
  const Bytes32 id = plant_withdrawal(destination);
  ASSERT_TRUE(w.db->begin_atomic());
  state::StoreFault fault;
  fault.inject_read = [&](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    if (t == state::Tree::accounts && std::equal(key.begin(), key.end(), destination.bytes.begin(), destination.bytes.end()))
      return std::string("disk gone");
    return std::nullopt;
  };
  w.db->set_store_fault(fault);
  auto r = sweep_executor_withdrawals(*w.engine, now);
  w.db->set_store_fault({});
  ASSERT_TRUE(w.db->rollback_atomic());
  ASSERT_FALSE(r) << "a destination the store could not read was taken for one that cannot be paid";
  EXPECT_NE(r.error().message().find("disk gone"), std::string::npos) << r.error().message();
  auto l = state::get_timelock(*w.db, id);
  ASSERT_TRUE(l && *l);
  EXPECT_TRUE(std::holds_alternative<st::PendingExecutor>((*l)->status));
}

// A withdrawal row that does not decode stops the indexed pass as it stops the walk of the
// whole tree: the index built from the tree files it.
TEST_F(HostileRecordsExecutor, AnUndecodableRowStopsBothPassesAlike) {
  plant_withdrawal(w.keys[3].id);
  const std::string key = crypto::hex_encode(crypto::blake3(std::string_view("damaged withdrawal")));
  const state::ByteView k(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  ASSERT_TRUE(state::raw_store(*w.db).insert(state::Tree::executor_withdrawals, k, Bytes{0xFF, 0x01}));
  // A store whose index predates the damage: built again from the tree.
  std::vector<Bytes> filed;
  ASSERT_TRUE(w.db->scan_prefix(state::Tree::executor_withdrawal_due, {}, [&](state::ByteView f, state::ByteView) {
    filed.emplace_back(f.begin(), f.end());
    return true;
  }));
  for (const Bytes& f : filed) ASSERT_TRUE(state::raw_store(*w.db).remove(state::Tree::executor_withdrawal_due, f));

  std::string messages[2];
  for (bool full : {false, true}) {
    w.engine->sweep_full_walks = full;
    ASSERT_TRUE(w.db->begin_atomic());
    auto r = sweep_executor_withdrawals(*w.engine, now);
    ASSERT_TRUE(w.db->rollback_atomic());
    ASSERT_FALSE(r) << (full ? "full walk" : "indexed");
    messages[full] = r.error().message();
  }
  EXPECT_EQ(messages[0], messages[1]);
}

}  // namespace hostile_lock_cases
}  // namespace
}  // namespace tesmir::engine::testing
