// The store's atomic transition (a record and the balances it moves, or nothing), the faucet
// engine map and the text form of a lock's status.
#include <gtest/gtest.h>

#include "core/wire_fixtures.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/records/timelocks/timelock_status_text.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::state {
namespace {
namespace timelock_store_cases {

using tesmir::test::acct;
using tesmir::test::b32;

// Runs the store's combined record-and-balance write against a database in a temporary directory,
// then checks the faucet map's encoding and storage and the wording of lock statuses. The fixture
// seeds one lock and three accounts; its tests call run() with chosen balance deltas, and compare
// snapshot() before and after to show that a refused attempt left the stored bytes unchanged. The
// faucet and status tests use no seeded state and call the codecs, the store and the text
// functions directly.
struct AtomicTransition : ::testing::Test {
  dbtest::TempDir dir;
  std::unique_ptr<StateDb> db = dbtest::open_ok(dir.path);
  const Bytes32 lock_id = b32(0x10);
  records::TimeLockContract lock;

  records::Account account(const AccountId& id, Balance balance, Bytes key) {
    records::Account a;
    a.account_id = id;
    a.balance = balance;
    a.auth_policy = auth_policy::SingleSig{std::move(key)};
    return a;
  }
  void SetUp() override {
    lock.id = TxId{lock_id};
    lock.sender = acct(1);
    lock.amount = 100;
    ASSERT_TRUE(put_timelock(*db, lock));
    ASSERT_TRUE(db->put_account(account(acct(1), 100, Bytes(1312, 1))));
    ASSERT_TRUE(db->put_account(account(acct(2), 5, Bytes(1312, 0))));
    // The pool has an all-zero key just like acct(2), yet the transfer test credits it
    // successfully, so the refusal of zero-key destinations does not reach this account.
    ASSERT_TRUE(db->put_account(account(node_rewards_pool_account(), 0, Bytes(1312, 0))));
  }
  // Every byte the transition may touch.
  std::vector<std::optional<Bytes>> snapshot() {
    std::vector<std::optional<Bytes>> out{*db->get(Tree::timelocks, lock_id)};
    for (const AccountId& id : {acct(1), acct(2), node_rewards_pool_account()})
      out.push_back(*db->get(Tree::accounts, id.bytes));
    return out;
  }
  // The replacement row is handed back whatever kind is asked for, so even the refusing kinds
  // carry bytes that would change the stored lock if the store wrote them.
  Result<bool> run(std::vector<AtomicDelta> deltas, AtomicRewrite::Kind kind = AtomicRewrite::Kind::Rewrite) {
    records::TimeLockContract next = lock;
    next.status = records::timelock_status::Claimed{9};
    const Bytes bytes = records::encode_timelock_contract(next);
    return db->atomic_transition(Tree::timelocks, lock_id, [&](ByteView) { return AtomicRewrite{kind, bytes}; },
                                 deltas);
  }
  Balance balance(const AccountId& id) { return (*db->get_account(id))->balance; }
};

TEST_F(AtomicTransition, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<AtomicDelta> deltas;
    AtomicRewrite::Kind kind;
    std::string error;  // empty: answers "not swapped"
  };
  // acct(1) holds 100, so a debit of 101 is one too many, and acct(3) was not seeded. The last two
  // rows use a debit the balance covers, leaving the callback's answer as the cause: Unreadable is
  // an error, while NoLongerApplicable is a successful call that yields false.
  const Case cases[] = {
      {"debit past the balance", {{acct(1), -101}}, AtomicRewrite::Kind::Rewrite,
       TesmirError::ArithmeticOverflow(ErrorText("atomic debit")).message()},
      // The debit before it would pass: the refusal is found before anything is written.
      {"credit to a zero key", {{acct(1), -50}, {acct(2), 50}}, AtomicRewrite::Kind::Rewrite,
       "atomic credit destination is unreleasable: " + acct(2).to_b58()},
      {"account absent", {{acct(3), 1}}, AtomicRewrite::Kind::Rewrite,
       "storage error: account not found in atomic transition"},
      {"record undecodable", {{acct(1), -1}}, AtomicRewrite::Kind::Unreadable, "storage error: status row " +
       crypto::hex_encode(b32(0x10)) + " could not be DECODED, so its transition can never run and the value it "
       "holds can never be released. Reporting this rather than the `Ok(false)` a lost race produces"},
      {"record moved on", {{acct(1), -1}}, AtomicRewrite::Kind::NoLongerApplicable, ""},
  };
  // The cases share one database, which works because each must leave the balances at 100, 5 and 0
  // for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    auto r = run(c.deltas, c.kind);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(snapshot(), before);
  }
  // No row is stored under this key and no deltas are passed, so the absent record alone accounts
  // for the error.
  auto missing = db->atomic_transition(Tree::timelocks, b32(0x11), [](ByteView) { return AtomicRewrite{}; }, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "storage error: status key not found in atomic transition");
}

TEST_F(AtomicTransition, TheRecordAndItsBalancesMoveTogether) {
  // The deltas sum to zero: 100 leaves acct(1), emptying it exactly, and the pool receives 60 and
  // then 40. The second credit must build on the first; applied to the starting balance of 0 it
  // would leave 40, not 100.
  auto r = run({{acct(1), -100}, {node_rewards_pool_account(), 60}, {node_rewards_pool_account(), 40}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(balance(acct(1)), 0u);
  EXPECT_EQ(balance(node_rewards_pool_account()), 100u);
  auto stored = get_timelock(*db, lock_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, records::TimeLockStatus(records::timelock_status::Claimed{9}));
  // The position index follows the rewritten row.
  EXPECT_EQ(db->account_positions(PositionKind::TimeLock, acct(1)).value(), std::vector<Bytes>{Bytes(lock_id.begin(), lock_id.end())});
}

TEST_F(AtomicTransition, BalancesAreNotMovedWhileActionsRun) {
  db->set_account_writes_sealed(true);
  const auto before = snapshot();
  // acct(1) can afford this debit and the lock is present, which leaves the seal as the reason to
  // refuse.
  auto r = run({{acct(1), -1}});
  // Lifted before the assertions, because a fatal one returns from the test at once and would skip
  // it.
  db->set_account_writes_sealed(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(snapshot(), before);
}

TEST(FaucetEngine, TheMapEncodesInKeyOrderAndReadsBackAsAMap) {
  EXPECT_EQ(records::encode_faucet_engine({}), Bytes(8, 0));
  EXPECT_EQ(records::decode_faucet_engine(Bytes(8, 0)).value().faucets.size(), 0u);

  records::GroupFaucet high, low;
  high.faucet_id = b32(0x90);
  high.pool_balance_velkins = 7;
  high.member_claims = {{b32(3), {1, 2}}};
  low.faucet_id = b32(0x20);
  low.membership_group = b32(5);
  records::FaucetEngine e;
  // The larger key goes in first, so finding 0x20 at the front shows that put() places entries by
  // key and not by arrival.
  e.put(high);
  e.put(low);
  ASSERT_EQ(e.faucets.front().first, b32(0x20));
  const auto back = records::decode_faucet_engine(records::encode_faucet_engine(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  // Entries written out of order, with a repeated key, read back sorted with the later one.
  records::FaucetEngine raw;
  records::GroupFaucet again = high;
  again.pool_balance_velkins = 8;
  // Assigning the vector directly bypasses the ordering put() keeps. Of the two entries under
  // 0x90, the one holding 8 follows the one holding 7 and wins, so three entries come back as two.
  raw.faucets = {{b32(0x90), high}, {b32(0x20), low}, {b32(0x90), again}};
  const auto normalised = records::decode_faucet_engine(records::encode_faucet_engine(raw));
  ASSERT_TRUE(normalised);
  ASSERT_EQ(normalised->faucets.size(), 2u);
  EXPECT_EQ(normalised->faucets[0].first, b32(0x20));
  EXPECT_EQ(normalised->faucets[1].second.pool_balance_velkins, 8u);
}

TEST(FaucetEngine, TheStoreReadsAbsentAsEmptyAndRefusesGarbage) {
  dbtest::TempDir dir;
  auto db = dbtest::open_ok(dir.path);
  EXPECT_TRUE(load_faucet_engine(*db).value().faucets.empty());
  records::FaucetEngine e;
  records::GroupFaucet f;
  f.faucet_id = b32(1);
  e.put(f);
  ASSERT_TRUE(put_faucet_engine(*db, e));
  EXPECT_EQ(load_faucet_engine(*db).value(), e);
  // Two bytes are shorter than even the eight-byte empty map, so decoding must fail. The failure
  // also shows that this is the entry the loader reads.
  ASSERT_TRUE(db->put_meta("faucet_engine", Bytes{1, 2}));
  auto bad = load_faucet_engine(*db);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("faucet_engine deserialize: ")) << bad.error().message();
}

TEST(LockTransitionStatusText, VariantNameThenFields) {
  namespace st = records::timelock_status;
  struct Case {
    records::TimeLockStatus status;
    std::string text;
  };
  // The rows cover a variant without fields, an enum printed by name, quoted strings, optionals as
  // None or Some(...), integers, and floating-point values that keep a decimal point even when
  // whole, as 2.0 does.
  const Case cases[] = {
      {st::Pending{}, "Pending"},
      {st::ClaimSlashed{records::SlashReason::RevealHashMismatch, 7},
       "ClaimSlashed { reason: RevealHashMismatch, slashed_at: 7 }"},
      {st::AttestorFailed{"g1", std::nullopt}, "AttestorFailed { failed_group_id: \"g1\", escalated_to: None }"},
      {st::AttestorFailed{"g1", "g2"}, "AttestorFailed { failed_group_id: \"g1\", escalated_to: Some(\"g2\") }"},
      {st::OracleTriggered{2.0, 3}, "OracleTriggered { price_at_trigger: 2.0, triggered_at: 3 }"},
      {st::OracleExpiredClean{0.1}, "OracleExpiredClean { expiry_price: 0.1 }"},
      {st::ForSale{5, 6}, "ForSale { ask_price: 5, listed_at: 6 }"},
      {st::CancelNoticeGiven{1, 2}, "CancelNoticeGiven { cancelled_at: 1, release_at: 2 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(records::status_text(c.status), c.text);
  // In the pretty form the last field also ends in a comma, and no newline follows the closing
  // brace.
  EXPECT_EQ(records::status_text_pretty(st::CancelNoticeGiven{1, 2}),
            "CancelNoticeGiven {\n    cancelled_at: 1,\n    release_at: 2,\n}");
}

}  // namespace timelock_store_cases
}  // namespace
}  // namespace tesmir::state
