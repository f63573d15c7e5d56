// The time-driven lock exits on copies of the development genesis: locks planted in the store
// (their funder debited, so the conservation check after every transaction still holds), then
// settled by the sweeps of an ordinary signed transaction, before the lock transition model and
// under it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/actions/timelocks.hpp"
#include "dag/vertex.hpp"
#include "state/db_test_util.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/families/governance/governance.hpp"
#include "state/families/timelocks/sweeps.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/stores/raw_values.hpp"
#include "state/stores/timelocks/lock_due.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace lock_sweeps_cases {

namespace st = records::timelock_status;
using records::TimeLockContract;
using Tweak = std::function<void(TimeLockContract&)>;

// Big-endian: the lowest byte goes to index 7 and v shifts right by 8 each turn, so 258 ends in
// the bytes 1, 2 after six zeros. The model's activation time is stored in this form as well as in
// decimal text.
Bytes be64(std::uint64_t v) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}
// The first byte tells the sweeps what kind of lock they have; the cases below use 0xC5 for an
// e-mail lock, 0xC6 for a hash-locked one and 0xE5 for an escorted one. The other 32 bytes are
// filler that no case here reads back.
Bytes marker(std::uint8_t first) {
  Bytes m(33, 0x11);
  m[0] = first;
  return m;
}

// Shared fixture of the sweep suites, which are aliases of it so that each group of cases reports
// under its own suite name. A test plants locks straight into the store, moves the chain with tick
// or ok_at, then reads the records back. Both `now` and `parents` carry over from one tick to the
// next, so times in a test must be taken relative to the current `now`.
class SweepChain : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 20;
  // Unset until the first tick, which then builds on the world's own tips; later ticks build on
  // what the previous one left here.
  std::optional<std::vector<TxId>> parents;
  // Second id byte of each planted lock. It keeps ids distinct when cases reuse a tag, but it is
  // one byte wide, so a test that plants more than 256 locks under one tag would start to
  // overwrite earlier ones.
  std::uint8_t planted = 0;
  // First id byte of the jump vertices, incremented before use; more than 256 ticks in one test
  // would repeat an id.
  std::uint8_t jumps = 0;

  void SetUp() override {
    // The helpers and cases index keys 0 to 3. A fatal failure in SetUp keeps the test body from
    // running, so those accesses need no check of their own.
    ASSERT_GE(w.keys.size(), 4u);
    // The genesis release locks due at genesis are delivered by the first transaction; every
    // case here starts after it.
    tick(now);
  }

  // Writes the three meta rows that put the chain under the lock transition model from time t.
  // Their encodings differ: the claim is the model's name with its quotation marks, the slot is t
  // in decimal, and the last row is t as eight big-endian bytes.
  void activate_model(Timestamp t) {
    ASSERT_TRUE(w.db->put_meta("reserved_activation_ts_40_claim", text("\"lock_transition_model_v1\"")));
    ASSERT_TRUE(w.db->put_meta("reserved_activation_ts_40", text(std::to_string(t))));
    ASSERT_TRUE(w.db->put_meta("lock_model_activated_at", be64(static_cast<std::uint64_t>(t))));
    // The rows were written past the engine, so its running supply figures are dropped, as after
    // the other direct writes of this fixture.
    w.engine->supply_tracker.forget();
  }
  static Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

  // A lock of `amount` from `from` to `to`, with id byte `tag` first (so tests choose the key
  // order), stored as the tweak leaves it.
  Bytes32 plant(const DevKey& from, const AccountId& to, Balance amount, Timestamp unlock_at, std::uint8_t tag,
                const Tweak& tweak = {}) {
    TimeLockContract l;
    l.id.bytes = crypto::blake3(std::string_view("planted lock"));
    l.id.bytes[0] = tag;
    // Incremented before use, so the first lock of a test gets 1 here. The tag in byte 0 still
    // decides the key order between locks with different tags.
    l.id.bytes[1] = ++planted;
    l.sender = from.id;
    // Filler of 1312 bytes that belongs to none of the test keys. A case in which the recipient
    // signs a claim has to replace it with that recipient's public key through the tweak.
    l.recipient_key = Bytes(1312, 0x42);
    l.recipient_account_id = to;
    l.amount = amount;
    l.unlock_at = unlock_at;
    l.created_at = now;
    l.status = st::Pending{};
    // Runs after the defaults and before the debit, so a tweak may override any field, and a
    // changed amount would still be what the funder pays.
    if (tweak) tweak(l);
    auto a = w.db->get_account(from.id);
    EXPECT_TRUE(a && *a);
    records::Account acc = **a;
    // The value moves from the funder's balance into the lock, which leaves the total supply as it
    // was. Balances that a test wants to compare must therefore be read after planting. The
    // funder's balance is not checked here.
    acc.balance -= l.amount;
    EXPECT_TRUE(w.db->put_account(acc));
    EXPECT_TRUE(state::put_timelock(*w.db, l));
    w.engine->supply_tracker.forget();
    return l.id.bytes;
  }

  // One signed transaction at exactly chain time `t`.
  Result<void> tick(Timestamp t, std::vector<Action> actions = {}, const DevKey* from = nullptr) {
    // An idle tick moves 1 velkin from key 2 to key 3. A case that measures the balance of either
    // key has to count it.
    if (actions.empty()) actions.push_back(transfer(w.keys[3].id, 1));
    // The jump is a bare vertex dated t, stored without being applied. The signed transaction
    // names it as its only parent, so parent and child carry the same timestamp and the chain can
    // leap any distance in one step.
    Transaction jump;
    jump.tx_id = TxId{crypto::blake3(std::string_view("sweep jump"))};
    jump.tx_id.bytes[0] = ++jumps;
    jump.timestamp = t;
    jump.parents = parents ? *parents : w.tips();
    dag::Vertex v;
    v.transaction = jump;
    EXPECT_TRUE(w.db->put_vertex(v));
    // Set before the transaction is applied: if that is refused, the next tick builds on the jump,
    // which is in the store, and not on a transaction that did not take effect.
    parents = std::vector<TxId>{jump.tx_id};
    // Moves even when the transaction is refused, so after ok_at(x) the tests can use `now` for x,
    // the time the sweeps write into the records.
    now = t;
    const Transaction tx = w.tx(from ? *from : w.keys[2], std::move(actions), t, parents);
    auto r = apply_transaction(*w.engine, tx);
    if (r) parents = std::vector<TxId>{tx.tx_id};
    return r;
  }
  // The tick that must succeed. The ASSERT leaves only this helper, so after a refused transaction
  // the test is marked as failed but its body goes on.
  void ok_at(Timestamp t, std::vector<Action> actions = {}, const DevKey* from = nullptr) {
    auto r = tick(t, std::move(actions), from);
    ASSERT_TRUE(r) << r.error().message();
  }

  // A lock that is missing or cannot be read fails the test and yields a default record, so the
  // caller's comparison still runs and nothing empty is dereferenced.
  TimeLockContract stored(const Bytes32& id) {
    auto l = state::get_timelock(*w.db, id);
    EXPECT_TRUE(l && *l);
    return l && *l ? **l : TimeLockContract{};
  }
  // Recounts the supply from the stored records and does not ask the engine's tracker, so value
  // lost or created by a sweep shows up here even if the running figures agree with it.
  void expect_supply_whole() {
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
  }
  // An account whose single key is all zero: it exists and can never sign.
  AccountId unreleasable_account() {
    records::Account a;
    a.account_id.bytes.fill(0x5A);
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
    EXPECT_TRUE(w.db->put_account(a));
    return a.account_id;
  }
  // Only builds an id and stores no account for it. The cases use it as a destination that does
  // not exist, in contrast to unreleasable_account, which exists but has an all-zero key.
  static AccountId fresh_account(std::uint8_t b) {
    AccountId id;
    id.bytes.fill(b);
    return id;
  }
};

// ---------------------------------------------------------------- the genesis release locks

TEST(WalletLockSweepGenesis, FirstTransactionDeliversTheFirstTrancheOfEachSchedule) {
  // A bare World and not the SweepChain fixture: the tick in that fixture's SetUp would already
  // have delivered the locks this test wants to watch.
  World w;
  ASSERT_GE(w.keys.size(), 4u);
  auto all = state::iter_all_timelocks(*w.db);
  ASSERT_TRUE(all);
  const Timestamp at = kGenesisTs + 20;
  // Collected before the transaction, since the same locks are looked up by id afterwards to see
  // what became of them.
  std::vector<TimeLockContract> due;
  for (const auto& l : *all)
    if (l.unlock_at <= at) due.push_back(l);
  // The first tranche of each release schedule, and a genesis lock that matured before genesis.
  std::vector<Balance> amounts;
  for (const auto& l : due) amounts.push_back(l.amount);
  // The locks come in the order of their keys, not of their amounts, so the amounts are sorted
  // before they are compared with the expected list.
  std::ranges::sort(amounts);
  EXPECT_EQ(amounts, (std::vector<Balance>{1'400'390'252'637, 1'979'084'346'915, 10'000'000'000'000}));
  // A lock addressed to the node-rewards seat is claimed into the node-rewards pool instead.
  auto seat_raw = w.db->get_meta("node_rewards_seat_account_id");
  ASSERT_TRUE(seat_raw && *seat_raw && (*seat_raw)->size() == 32);
  AccountId node_seat;
  std::copy((*seat_raw)->begin(), (*seat_raw)->end(), node_seat.bytes.begin());
  // Keyed by the account that is really paid, so two due locks with one destination add up to a
  // single debt. No balance changes in this loop, hence reading the starting balance again for a
  // second lock stores the same value.
  std::map<AccountId, std::pair<Balance, Balance>> seats;  // balance before, what is owed
  for (const auto& l : due) {
    const AccountId to =
        l.recipient_account_id == node_seat ? state::node_rewards_pool_account() : l.recipient_account_id;
    seats[to].first = w.balance_of(to);
    seats[to].second += l.amount;
  }

  const Transaction tx = w.tx(w.keys[2], {transfer(w.keys[3].id, 1)}, at);
  auto r = apply_transaction(*w.engine, tx);
  ASSERT_TRUE(r) << r.error().message();

  for (const auto& [seat, owed] : seats) EXPECT_EQ(w.balance_of(seat), owed.first + owed.second);
  for (std::size_t i = 0; i < due.size(); ++i) {
    auto l = state::get_timelock(*w.db, due[i].id.bytes);
    ASSERT_TRUE(l && *l);
    // Compares the whole status, so the claim must also carry the time of the transaction that
    // triggered it.
    EXPECT_EQ((*l)->status, records::TimeLockStatus(st::Claimed{at}));
  }
  auto after = state::iter_all_timelocks(*w.db);
  ASSERT_TRUE(after);
  std::size_t pending = 0;
  for (const auto& l : *after) pending += std::holds_alternative<st::Pending>(l.status);
  // Claimed locks stay in the store and are still listed. The pending ones must therefore be the
  // full list less those that were due, which shows that the first transaction touched no later
  // tranche.
  EXPECT_EQ(pending, after->size() - due.size());
  auto full = walk_supply_totals(*w.db);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
}

// ---------------------------------------------------------------- wallet-lock delivery and roll

using WalletLockSweepChain = SweepChain;

// Each case plants one lock and ticks once at unlock_at plus swept_at. A claim window of 0 counts
// as none and is delivered, one of 5 seconds holds the lock back, and an acceptance window of 5
// does not: that lock is delivered at second 4, with the window still open.
TEST_F(WalletLockSweepChain, DeliversAtMaturityAndOnlyWhatTheSweepOwns) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  struct Case {
    const char* name;
    Tweak tweak;
    Timestamp swept_at;  // relative to unlock_at
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"at unlock_at", {}, 0, true},
      {"claim window 0", [](TimeLockContract& l) { l.claim_window_secs = 0; }, 0, true},
      {"claim window 5", [](TimeLockContract& l) { l.claim_window_secs = 5; }, 0, false},
      {"claim policy", [](TimeLockContract& l) { l.claim_policy = 7; }, 0, false},
      {"e-mail lock", [](TimeLockContract& l) { l.lock_marker = marker(0xC5); }, 0, false},
      {"inside its acceptance window", [](TimeLockContract& l) { l.maturity_acceptance_window_secs = 5; }, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `now` has moved on with the previous case, so this maturity always lies ahead. Locks that
    // earlier cases left pending are still in the store, which is why b's balance is read afresh
    // for each case.
    const Timestamp unlock = now + 50;
    const Bytes32 id = plant(a, b.id, 7'000, unlock, 0x30, c.tweak);
    const Balance b0 = w.balance_of(b.id);
    ok_at(unlock + c.swept_at);
    EXPECT_EQ(w.balance_of(b.id), b0 + (c.delivered ? 7'000 : 0));
    if (c.delivered) {
      EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::Claimed{now}));
    } else {
      EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(id).status));
    }
  }
  // The exact edge: one second before unlock_at nothing happens, and at unlock_at itself the lock
  // is paid and stamped with that second.
  const Timestamp unlock = now + 50;
  const Bytes32 id = plant(a, b.id, 8'000, unlock, 0x30);
  const Balance b0 = w.balance_of(b.id);
  ok_at(unlock - 1);
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(id).status));
  ok_at(unlock);
  EXPECT_EQ(w.balance_of(b.id), b0 + 8'000);
  EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::Claimed{unlock}));
  expect_supply_whole();
}

// A PAY_AS currency the delivery reports is named in its line; every lock is delivered whole.
TEST_F(WalletLockSweepChain, APayAsIntentIsReportedWithItsCurrencyAndDeliveredWhole) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  struct Case {
    const char* currency;
    const char* reported;  // empty: no PAY_AS line
  };
  for (const Case& c : {Case{"USDC", "convert_to=USDC amount_velkins=7000"}, Case{"usd", "convert_to=usd"}, Case{"eur", ""}}) {
    SCOPED_TRACE(c.currency);
    const Timestamp unlock = now + 10;
    const Bytes32 id = plant(a, b.id, 7'000, unlock, 0x38);
    const std::string_view currency(c.currency);
    // The suggestion is stored beside the lock under the lock's id, as the bare characters of the
    // currency without a terminator.
    ASSERT_TRUE(state::put_convert_to_suggestion(
        *w.db, id, state::ByteView(reinterpret_cast<const std::uint8_t*>(currency.data()), currency.size())));
    const Balance b0 = w.balance_of(b.id);
    // Capturing starts after the planting, so only lines written during the delivering transaction
    // are searched.
    state::dbtest::LogCapture logs;
    ok_at(unlock);
    EXPECT_EQ(w.balance_of(b.id), b0 + 7'000);
    const std::vector<std::string> lines = logs.lines();
    const auto line = std::ranges::find_if(lines, [](const std::string& l) { return l.find("[PAY_AS]") != std::string::npos; });
    // An empty string marks the currency for which no line may appear. The other two must be named
    // with the case they were stored in.
    if (*c.reported) {
      ASSERT_NE(line, lines.end());
      EXPECT_NE(line->find(c.reported), std::string::npos) << *line;
    } else {
      EXPECT_EQ(line, lines.end());
    }
  }
}

// The new maturity is the first multiple of the term strictly after the chain time. With a term of
// 10, a sweep at unlock gives unlock + 10; the next, at unlock + 25, is 15 seconds past that, so
// 15 / 10 + 1 = 2 terms are added at once and it lands on unlock + 30. The lock stays pending and
// the recipient gets nothing.
TEST_F(WalletLockSweepChain, RollingLockMovesToTheFirstBoundaryAfterTheChainTimeInOneStep) {
  const Timestamp unlock = now + 100;
  const Bytes32 id = plant(w.keys[0], w.keys[1].id, 5'000, unlock, 0x31, [](TimeLockContract& l) {
    l.auto_renew = true;
    l.term_seconds = 10;
  });
  const Balance b0 = w.balance_of(w.keys[1].id);
  ok_at(unlock);
  EXPECT_EQ(stored(id).unlock_at, unlock + 10);
  ok_at(unlock + 25);
  EXPECT_EQ(stored(id).unlock_at, unlock + 30);
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(id).status));
  EXPECT_EQ(w.balance_of(w.keys[1].id), b0);

  // The same closed form on the bare numbers.
  const Bytes32 bare = plant(w.keys[0], w.keys[1].id, 5'000, 1'000, 0x32, [](TimeLockContract& l) {
    l.auto_renew = true;
    l.term_seconds = 10;
  });
  // The second pair continues from the first: the sweep at 1,000 leaves 1,010 in the store, and
  // the one at 1,025 adds two terms to that and reaches 1,030. This is why each turn commits.
  for (auto [at, want] : {std::pair<Timestamp, Timestamp>{1'000, 1'010}, {1'025, 1'030}}) {
    ASSERT_TRUE(w.db->begin_atomic());
    auto n = sweep_matured_wallet_locks(*w.engine, at, {});
    // Closed before the result is checked, so a failed assertion cannot leave the atomic batch
    // open.
    ASSERT_TRUE(w.db->commit_atomic());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(stored(bare).unlock_at, want);
  }
}

// The tags 0x20 to 0x22 put both unpayable locks ahead of the payable one in key order. If the
// sweep stopped at the first lock it cannot pay, the last one would stay pending.
TEST_F(WalletLockSweepChain, AnUnpayableRecipientIsSkippedAndTheLocksAfterItAreStillDelivered) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const Timestamp unlock = now + 30;
  const Bytes32 fresh = plant(a, fresh_account(0x77), 1'000, unlock, 0x20);
  const Bytes32 zero_key = plant(a, unreleasable_account(), 1'500, unlock, 0x21);
  const Bytes32 later = plant(a, b.id, 2'000, unlock, 0x22);
  const Balance b0 = w.balance_of(b.id);
  ok_at(unlock);
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(fresh).status));
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(zero_key).status));
  EXPECT_EQ(stored(later).status, records::TimeLockStatus(st::Claimed{unlock}));
  EXPECT_EQ(w.balance_of(b.id), b0 + 2'000);
  // Passing over a lock is an ordinary outcome; it must not raise the latch that records a failed
  // sweep pass.
  EXPECT_FALSE(w.engine->latches().sweep_pass_failed.load());
  expect_supply_whole();
}

TEST_F(WalletLockSweepChain, ALockTheTransactionClaimsIsLeftToTheClaim) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const Timestamp unlock = now + 30;
  // The claim is signed by b, so the lock has to hold b's real public key in place of the filler.
  const Bytes32 id = plant(a, b.id, 3'000, unlock, 0x23, [&](TimeLockContract& l) { l.recipient_key = b.public_key; });
  const Balance b0 = w.balance_of(b.id);
  // Had the sweep delivered it first, the claim would be refused as already claimed.
  ok_at(unlock, {Action(TimeLockClaim{TimeLockId{TxId{id}}})}, &b);
  EXPECT_EQ(w.balance_of(b.id), b0 + 3'000);
  EXPECT_TRUE(std::holds_alternative<st::Claimed>(stored(id).status));
}

// ---------------------------------------------------------------- acceptance-window credit

using LockSweepWindowCredit = SweepChain;

// A lock left unclaimed goes back to its sender once both of its windows have closed. The
// acceptance window counts from unlock_at, the claim window from created_at. In the second case
// they end at unlock_at + 40 and at unlock_at - 60 + 130 = unlock_at + 70, so it settles at 70; in
// the hash-locked case the claim window ends at maturity itself and 40 decides.
TEST_F(LockSweepWindowCredit, SettlesWhenTheLaterWindowClosesAndOnlyWhatItOwns) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const auto window = [](std::uint64_t secs) { return [secs](TimeLockContract& l) { l.maturity_acceptance_window_secs = secs; }; };
  struct Case {
    const char* name;
    Tweak tweak;
    Timestamp settles_at;  // relative to unlock_at; 0: never here
  };
  const std::vector<Case> cases = {
      {"acceptance window 40", window(40), 40},
      {"claim window ends later",
       [&](TimeLockContract& l) {
         l.maturity_acceptance_window_secs = 40;
         l.claim_window_secs = 130;  // created 60 s before maturity: ends at unlock_at + 70
       },
       70},
      {"hash-locked",
       [&](TimeLockContract& l) {
         l.maturity_acceptance_window_secs = 40;
         l.lock_marker = marker(0xC6);
         l.claim_window_secs = 60;
       },
       40},
      {"e-mail lock",
       [&](TimeLockContract& l) {
         l.maturity_acceptance_window_secs = 40;
         l.lock_marker = marker(0xC5);
       },
       0},
      {"rolling",
       [&](TimeLockContract& l) {
         l.maturity_acceptance_window_secs = 40;
         l.auto_renew = true;
       },
       0},
      {"no acceptance window", [](TimeLockContract&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Timestamp unlock = now + 60;
    // Under a claim policy, so that nothing delivers it at maturity; the window sweep does
    // not read the policy.
    const Bytes32 id = plant(a, b.id, 9'000, unlock, 0x40, [&](TimeLockContract& l) {
      // Set ahead of the case's own tweak, which could still override it.
      l.claim_policy = 3;
      c.tweak(l);
    });
    const Balance a0 = w.balance_of(a.id);
    // Locks that must not settle are probed at 499 and 500 seconds after maturity, well beyond the
    // windows used here, so that a pending status there does not merely mean too early.
    const Timestamp probe = c.settles_at ? unlock + c.settles_at : unlock + 500;
    ok_at(probe - 1);
    EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(id).status));
    ok_at(probe);
    if (c.settles_at) {
      // The closing second itself already settles the lock: at probe - 1 it was pending, and
      // Reverted carries probe.
      EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::Reverted{probe}));
      EXPECT_EQ(w.balance_of(a.id), a0 + 9'000);
    } else {
      EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(id).status));
      EXPECT_EQ(w.balance_of(a.id), a0);
    }
  }
  expect_supply_whole();
}

// The lock with the missing target has the lower tag and is met first, so the second one settles
// only if the sweep goes on past it.
TEST_F(LockSweepWindowCredit, AMissingForwardTargetStaysPendingAndTheNextLockIsSettled) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const Timestamp unlock = now + 20;
  const auto windowed = [](std::optional<AccountId> forward) {
    return [forward](TimeLockContract& l) {
      l.maturity_acceptance_window_secs = 10;
      l.claim_policy = 2;
      if (forward) l.unclaimed_action = unclaimed_action::ForwardTo{*forward};
    };
  };
  const Bytes32 lost = plant(a, b.id, 1'000, unlock, 0x41, windowed(fresh_account(0x66)));
  const Bytes32 forwarded = plant(a, b.id, 2'000, unlock, 0x42, windowed(w.keys[3].id));
  const Balance d0 = w.balance_of(w.keys[3].id);
  ok_at(unlock + 10);
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(lost).status));
  // The status is Reverted although the value went to the forward target and not to the sender;
  // the balance check below tells the two apart.
  EXPECT_TRUE(std::holds_alternative<st::Reverted>(stored(forwarded).status));
  EXPECT_EQ(w.balance_of(w.keys[3].id), d0 + 2'000 + 1);  // and the tick's own transfer of 1
  expect_supply_whole();
}

// The escort velkin goes back to the residue destination in the settlement that reverts the
// lock; the funder gets the rest, nothing when the lock held only that velkin.
TEST_F(LockSweepWindowCredit, AnEscortedLockReturnsItsVelkinWithTheSettlement) {
  // With 1 velkin in the lock the sender gets 1 - 1 = 0, and with 9,000 it gets 8,999. In both
  // cases exactly one velkin goes to the residue account, so the whole amount is accounted for.
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const AccountId& residue = state::node_rewards_pool_account();
  for (const Balance amount : {Balance{1}, Balance{9'000}}) {
    SCOPED_TRACE(fmt::to_string(amount));
    const Timestamp unlock = now + 20;
    const Bytes32 id = plant(a, b.id, amount, unlock, 0x43, [](TimeLockContract& l) {
      l.maturity_acceptance_window_secs = 10;
      l.claim_policy = 2;
      l.lock_marker = marker(0xE5);
    });
    // Taken before the idle tick at unlock + 9, so that r1 - r0 is what a transaction brings into
    // the pool when no lock settles. The settling tick must bring the same and 1 more. The two
    // ticks span 29 seconds and 1 second, so the comparison relies on that inflow not depending on
    // the time passed.
    const Balance a0 = w.balance_of(a.id), r0 = w.balance_of(residue);
    ok_at(unlock + 9);
    EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(id).status));
    const Balance a1 = w.balance_of(a.id), r1 = w.balance_of(residue);
    EXPECT_EQ(a1, a0);
    ok_at(unlock + 10);
    EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::Reverted{unlock + 10}));
    EXPECT_EQ(w.balance_of(a.id), a1 + amount - 1);
    // What an idle transaction moves into the pool, and the escort velkin.
    EXPECT_EQ(w.balance_of(residue) - r1, (r1 - r0) + 1);
    expect_supply_whole();
  }
}

// ---------------------------------------------------------------- e-mail lock credit

using EmailLockSweepChain = SweepChain;

// The claim window includes its last second: with 30 seconds the lock is still pending at created
// + 30 and is credited at created + 31. The acceptance-window credit differs here, as it settles
// in the closing second itself. A lock without an unclaimed action is not credited at all.
TEST_F(EmailLockSweepChain, CreditsTheTargetOnlyAfterTheClaimWindow) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const auto email = [](std::uint64_t window, std::optional<UnclaimedAction> action) {
    return [window, action](TimeLockContract& l) {
      l.lock_marker = marker(0xC5);
      l.claim_window_secs = window;
      l.unclaimed_action = action;
    };
  };
  struct Case {
    const char* name;
    std::uint64_t window;
    std::optional<UnclaimedAction> action;
    bool credited;
  };
  const std::vector<Case> cases = {
      {"revert", 30, unclaimed_action::RevertToSender{}, true},
      {"escheat credits the sender", 30, unclaimed_action::Escheat{}, true},
      {"window 0", 0, unclaimed_action::RevertToSender{}, true},
      {"no unclaimed action", 30, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Timestamp created = now;
    // Matures at the moment it is created, so only the claim window holds the credit back. For a
    // window of 0 the first tick below runs at the same second as the planting and must not settle
    // it yet.
    const Bytes32 id = plant(a, b.id, 4'000, created, 0x50, email(c.window, c.action));
    const Balance a0 = w.balance_of(a.id);
    ok_at(created + static_cast<Timestamp>(c.window));
    EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(id).status));
    ok_at(now + 1);
    EXPECT_EQ(w.balance_of(a.id), a0 + (c.credited ? 4'000 : 0));
    if (c.credited) {
      EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::Reverted{now}));
    }
  }
  // Its window has passed as well, so only the target with the all-zero key can keep this lock
  // pending.
  const Bytes32 stuck = plant(a, b.id, 4'000, now, 0x51,
                              email(0, unclaimed_action::ForwardTo{unreleasable_account()}));
  ok_at(now + 1);
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(stuck).status));
  expect_supply_whole();
}

// ---------------------------------------------------------------- cancellation notices

using CancelNoticeSweepChain = SweepChain;

// Once a notice is given, the release time decides and not the maturity, which lies 1,000 seconds
// back. The lock also has a renewal term, yet it must neither roll nor be paid to its recipient in
// the meantime.
TEST_F(CancelNoticeSweepChain, SettlesAtReleaseAtWithTheNoticesCancelledAt) {
  const DevKey& a = w.keys[0];
  const Timestamp given = now, release = now + 90;
  const Bytes32 id = plant(a, w.keys[1].id, 6'000, now - 1'000, 0x60, [&](TimeLockContract& l) {
    l.auto_renew = true;
    l.term_seconds = 30;
    l.status = st::CancelNoticeGiven{given, release};
  });
  const Balance a0 = w.balance_of(a.id);
  ok_at(release - 1);
  EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::CancelNoticeGiven{given, release}));
  ok_at(release);
  // The stored time is when the notice was given, not when the value was returned; taking it from
  // the chain time would change the record.
  EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::Cancelled{given}));
  EXPECT_EQ(w.balance_of(a.id), a0 + 6'000);
  expect_supply_whole();
}

// ---------------------------------------------------------------- what a skip reports

using LockSweepSkips = SweepChain;

// A lock (or withdrawal) a sweep passes over with its value in place is met again by every
// later transaction; it is reported the first time, not on each of them.
TEST_F(LockSweepSkips, APassedOverRecordIsReportedOnce) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const AccountId stuck = unreleasable_account();
  struct Case {
    const char* name;
    // A function and not a ready lock: `now` is read when the case runs, after earlier cases have
    // moved the chain, so each record is due at that point.
    std::function<Bytes32()> plant_skipped;
  };
  const std::vector<Case> cases = {
      {"wallet-lock delivery to a fresh key", [&] { return plant(a, fresh_account(0x31), 1'000, now, 0x30); }},
      {"window credit to a missing forward target",
       [&] {
         // Matured 20 seconds ago with a window of 10, so the window closed 10 seconds before the
         // case starts.
         return plant(a, b.id, 1'000, now - 20, 0x31, [](TimeLockContract& l) {
           l.maturity_acceptance_window_secs = 10;
           l.claim_policy = 2;
           l.unclaimed_action = unclaimed_action::ForwardTo{fresh_account(0x32)};
         });
       }},
      {"e-mail credit to an unreleasable target",
       [&] {
         return plant(a, b.id, 1'000, now - 5, 0x32, [&](TimeLockContract& l) {
           l.lock_marker = marker(0xC5);
           // Measured from the planting, this window is over at now + 1, which is the time of the
           // first tick below.
           l.claim_window_secs = 0;
           l.unclaimed_action = unclaimed_action::ForwardTo{stuck};
         });
       }},
      {"executor withdrawal to a fresh key",
       [&] {
         // The lock and its withdrawal record name the same finalize time, `now`, so the payment
         // is due at once. The lock's own maturity is pushed far ahead, which leaves the
         // withdrawal as the only thing that can act on it.
         const Bytes32 id = plant(a, a.id, 1'000, now, 0x33, [&](TimeLockContract& l) {
           l.lock_type = "M";
           l.unlock_at = now + 100'000;
           l.status = st::PendingExecutor{now - 10, now};
         });
         records::ExecutorWithdrawalRecord r;
         r.lock_id = crypto::hex_encode(id);
         r.destination = fresh_account(0x34).to_b58();
         r.amount_velkins = 500;
         r.submitted_at = now - 10;
         r.finalize_at = now;
         r.status = "PendingExecutor";
         EXPECT_TRUE(state::put_executor_withdrawal(*w.db, text(r.lock_id), r));
         return id;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes32 id = c.plant_skipped();
    const TimeLockContract before = stored(id);
    state::dbtest::LogCapture logs;
    // Two senders, so that the cases stay inside the per-wallet daily allowance.
    for (const DevKey* from : std::initializer_list<const DevKey*>{&w.keys[1], &w.keys[2], &w.keys[1]}) ok_at(now + 1, {}, from);
    const std::string hex_id = crypto::hex_encode(id);
    // Locks stuck since earlier cases are met by these transactions too, so lines are counted by
    // this lock's id. The withdrawal record refers to its lock by the same hex text, so one search
    // fits all four cases.
    EXPECT_EQ(std::ranges::count_if(logs.lines(), [&](const std::string& l) { return l.find(hex_id) != std::string::npos; }),
              1);
    // Compares the whole record and not just the status: passing over a lock must leave no trace
    // in it.
    EXPECT_EQ(stored(id), before);
  }
  expect_supply_whole();
}

// ---------------------------------------------------------------- halts

using LockSweepHalt = SweepChain;

// While a halt is in force the older sweeps that move value return at once; the first
// transaction after it settles what fell due meanwhile.
TEST_F(LockSweepHalt, NothingMovesWhileAHaltIsInForce) {
  // Both records are due at now + 100, the e-mail lock because its window of 0 is over and the
  // notice because it releases at now + 5. A count of 0 from the sweeps can therefore only come
  // from the halt.
  const DevKey& a = w.keys[0];
  const Bytes32 email = plant(a, w.keys[1].id, 4'000, now, 0x50, [](TimeLockContract& l) {
    l.lock_marker = marker(0xC5);
    l.claim_window_secs = 0;
    l.unclaimed_action = unclaimed_action::RevertToSender{};
  });
  const Timestamp given = now, release = now + 5;
  const Bytes32 notice = plant(a, w.keys[1].id, 6'000, now - 1'000, 0x60, [&](TimeLockContract& l) {
    l.auto_renew = true;
    l.term_seconds = 30;
    l.status = st::CancelNoticeGiven{given, release};
  });
  // Left without a resume time, the interval is open and covers whatever time the sweeps are run
  // at.
  records::HaltInterval halt;
  halt.halt_order_id = std::string(64, '0');
  halt.halt_ts = now;
  halt.ordered_by = a.id.to_b58();
  ASSERT_TRUE(w.db->put_meta(kHaltIntervalsKey, *encode_halt_intervals({halt})));
  const Balance a0 = w.balance_of(a.id);
  struct Sweep {
    const char* name;
    std::function<Result<std::uint32_t>(Timestamp)> run;
  };
  const std::vector<Sweep> sweeps = {
      {"e-mail lock credit", [&](Timestamp t) { return sweep_email_lock_credits(*w.engine, t); }},
      {"cancellation notices", [&](Timestamp t) { return sweep_rolling_cancel_notices(*w.engine, t); }},
  };
  for (const Sweep& s : sweeps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(w.db->begin_atomic());
    auto moved = s.run(now + 100);
    // The sweeps are called directly and then rolled back, so `now` and the stored locks stay as
    // they were for the transaction that follows.
    ASSERT_TRUE(w.db->rollback_atomic());
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, 0u);
  }
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(email).status));
  EXPECT_EQ(stored(notice).status, records::TimeLockStatus(st::CancelNoticeGiven{given, release}));
  // Overwrites the stored list with the same halt, now closed at now + 100. The transaction one
  // second later is outside it and returns both amounts, 4,000 + 6,000, to the sender.
  halt.resume_ts = now + 100;
  ASSERT_TRUE(w.db->put_meta(kHaltIntervalsKey, *encode_halt_intervals({halt})));
  ok_at(now + 101);
  EXPECT_TRUE(std::holds_alternative<st::Reverted>(stored(email).status));
  EXPECT_EQ(stored(notice).status, records::TimeLockStatus(st::Cancelled{given}));
  EXPECT_EQ(w.balance_of(a.id), a0 + 10'000);
  expect_supply_whole();
}

// ---------------------------------------------------------------- executor withdrawals

using ExecutorSweepChain = SweepChain;

// A withdrawal is driven by its own record, keyed by the lock's id in hex. Paying 10,000 of 10,000
// ends the lock as ExecutorWithdrawn; paying 4,000 leaves 6,000 in a lock that is pending again.
// Together the executor receives 14,000.
TEST_F(ExecutorSweepChain, PaysDueWithdrawalsWholeOrInPartAndCancelsVetoedOnes) {
  const DevKey &a = w.keys[0], &exec = w.keys[1];
  const Timestamp finalize = now + 200;
  const auto pending_for = [&](TimeLockContract& l) {
    l.lock_type = "M";
    // Overrides the maturity passed to plant, so a lock that returns to pending with its remainder
    // is not delivered as a matured one in the same test.
    l.unlock_at = now + 100'000;
    l.status = st::PendingExecutor{now, finalize};
  };
  const auto record = [&](const Bytes32& id, std::uint64_t amount, const AccountId& to) {
    records::ExecutorWithdrawalRecord r;
    r.lock_id = crypto::hex_encode(id);
    r.destination = to.to_b58();
    r.amount_velkins = amount;
    r.submitted_at = now;
    r.finalize_at = finalize;
    r.status = "PendingExecutor";
    EXPECT_TRUE(state::put_executor_withdrawal(*w.db, text(r.lock_id), r));
  };
  const auto status_of = [&](const Bytes32& id) {
    auto r = state::get_executor_withdrawal(*w.db, text(crypto::hex_encode(id)));
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->status : std::string();
  };
  const Bytes32 whole = plant(a, a.id, 10'000, now, 0x70, pending_for);
  const Bytes32 part = plant(a, a.id, 10'000, now, 0x71, pending_for);
  // The owner's cancel already put it back.
  const Bytes32 vetoed = plant(a, a.id, 10'000, now + 100'000, 0x72);
  // Its destination has no account, so the record stays PendingExecutor; coming first, it also
  // shows that the withdrawals behind it are still paid.
  const Bytes32 nowhere = plant(a, a.id, 10'000, now, 0x6F, pending_for);  // first in key order
  record(nowhere, 1'000, fresh_account(0x55));
  record(whole, 10'000, exec.id);
  record(part, 4'000, exec.id);
  record(vetoed, 2'000, exec.id);
  const Balance e0 = w.balance_of(exec.id);
  ok_at(finalize - 1);
  EXPECT_EQ(w.balance_of(exec.id), e0);
  ok_at(finalize);
  EXPECT_EQ(w.balance_of(exec.id), e0 + 14'000);
  EXPECT_EQ(stored(whole).status, records::TimeLockStatus(st::ExecutorWithdrawn{finalize}));
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(part).status));
  EXPECT_EQ(stored(part).amount, Balance{6'000});
  EXPECT_EQ(status_of(whole), "Finalized");
  EXPECT_EQ(status_of(part), "Finalized");
  EXPECT_EQ(status_of(vetoed), "Cancelled");
  EXPECT_EQ(status_of(nowhere), "PendingExecutor");
  expect_supply_whole();
}

// ---------------------------------------------------------------- the lock sweep under the model

class LockSweepModel : public SweepChain {
 protected:
  // The model is switched on only after the base fixture's first tick, so the locks due at genesis
  // are already settled by the older sweeps when these cases begin.
  void SetUp() override {
    SweepChain::SetUp();
    activate_model(now);
  }
  // The page test takes positions in this list as positions in the sweep, so it depends on the
  // locks being listed in key order.
  std::vector<Bytes32> lock_keys() {
    std::vector<Bytes32> out;
    auto all = state::iter_all_timelocks(*w.db);
    EXPECT_TRUE(all);
    for (const auto& l : *all) out.push_back(l.id.bytes);
    return out;
  }
  // No row means that the next sweep starts from the first lock. A failed read is reported as a
  // failure and not taken for that state.
  std::optional<Bytes> cursor() {
    auto c = w.db->get_meta("lock_sweep_cursor:v1");
    EXPECT_TRUE(c);
    return c ? *c : std::nullopt;
  }
  void set_cursor(const Bytes& v) { ASSERT_TRUE(w.db->put_meta("lock_sweep_cursor:v1", v)); }
};

TEST_F(LockSweepModel, PagesOf512ResumeAtTheCursorAndWrap) {
  // Enough locks that are never due for a page of 512 and more.
  for (int i = 0; i < 240; ++i) plant(w.keys[0], w.keys[1].id, 1, now + 1'000'000, static_cast<std::uint8_t>(i));
  const std::vector<Bytes32> keys = lock_keys();
  // The test reaches back to the key at size - 514, so there must be at least that many locks.
  ASSERT_GT(keys.size(), 514u);
  const auto bytes = [](const Bytes32& id) { return Bytes(id.begin(), id.end()); };

  // With 600 locks this is index 87, and 88 to 599 are the 512 that follow. The page reaches the
  // end, so the cursor is removed and the next sweep wraps to the start.
  set_cursor(bytes(keys[keys.size() - 513]));  // exactly 512 after it
  ok_at(now + 3);
  EXPECT_EQ(cursor(), std::nullopt);

  // One key further back, index 86 of 600: the page covers 87 to 598 and one lock is left over.
  // The cursor must then hold the last key visited, 86 + 512 = 598, not the next one to visit.
  set_cursor(bytes(keys[keys.size() - 514]));  // 513 after it
  ok_at(now + 3);
  EXPECT_EQ(cursor(), bytes(keys[keys.size() - 514 + 512]));

  Bytes32 last;
  last.fill(0xFF);
  set_cursor(bytes(last));  // nothing after it: a stale cursor
  ok_at(now + 3);
  EXPECT_EQ(cursor(), std::nullopt);

  // A cursor of the wrong length refuses the whole transaction with a storage error; it is not
  // taken as a reason to start over from the first lock.
  set_cursor(Bytes(31, 1));
  auto r = tick(now + 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: lock_sweep_cursor:v1 is 31 bytes, not 32");
}

TEST_F(LockSweepModel, SettlesMaturedLocksAndLeavesTheTransactionsOwnAlone) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const Timestamp unlock = now + 30;
  const Bytes32 plain = plant(a, b.id, 2'000, unlock, 0x01);
  // Tag 0x00 puts the unpayable lock at the front of the three, so the plain one is settled only
  // if the sweep carries on.
  const Bytes32 unpayable = plant(a, unreleasable_account(), 3'000, unlock, 0x00);
  const Bytes32 skipped = plant(a, b.id, 4'000, unlock, 0x02);
  const Balance b0 = w.balance_of(b.id);
  ASSERT_TRUE(w.db->begin_atomic());
  const Id32 skip[] = {skipped};
  auto n = sweep_locks(*w.engine, unlock, skip);
  ASSERT_TRUE(w.db->commit_atomic());
  ASSERT_TRUE(n) << n.error().message();
  // Counts settled locks only: neither the one that cannot be paid nor the one named in the skip
  // list adds to it.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(stored(plain).status, records::TimeLockStatus(st::Claimed{unlock}));
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(unpayable).status));
  EXPECT_TRUE(std::holds_alternative<st::Pending>(stored(skipped).status));
  EXPECT_EQ(w.balance_of(b.id), b0 + 2'000);
  // The direct sweep changed balances outside a transaction, so the tracker must drop its figures
  // before the next tick checks the supply.
  w.engine->supply_tracker.forget();

  // Through a transaction: the lock its own TimeLockClaim names is left to the claim.
  const Bytes32 claimed = plant(a, b.id, 5'000, unlock, 0x03, [&](TimeLockContract& l) { l.recipient_key = b.public_key; });
  // Only the claimed lock is checked, not b's balance: the lock skipped above is mature as well
  // and is not named by this transaction, so it may be paid in the same step.
  ok_at(unlock + 3, {Action(TimeLockClaim{TimeLockId{TxId{claimed}}})}, &b);
  EXPECT_TRUE(std::holds_alternative<st::Claimed>(stored(claimed).status));
  expect_supply_whole();
}

TEST_F(LockSweepModel, ADueExecutorWithdrawalIsPaidAndItsRecordFinalized) {
  const DevKey &a = w.keys[0], &exec = w.keys[1];
  const Timestamp finalize = now + 100;
  // Already mature when planted, yet nothing is paid before the finalize time, because the pending
  // withdrawal governs the lock and not its maturity.
  const Bytes32 id = plant(a, a.id, 10'000, now, 0x04, [&](TimeLockContract& l) {
    l.lock_type = "M";
    l.status = st::PendingExecutor{now, finalize};
  });
  records::ExecutorWithdrawalRecord r;
  r.lock_id = crypto::hex_encode(id);
  r.destination = exec.id.to_b58();
  r.amount_velkins = 2'500;
  r.submitted_at = now;
  r.finalize_at = finalize;
  r.status = "PendingExecutor";
  ASSERT_TRUE(state::put_executor_withdrawal(*w.db, text(r.lock_id), r));
  const Balance e0 = w.balance_of(exec.id);
  ok_at(finalize - 1);
  EXPECT_EQ(w.balance_of(exec.id), e0);
  ok_at(finalize);
  EXPECT_EQ(w.balance_of(exec.id), e0 + 2'500);
  auto after = state::get_executor_withdrawal(*w.db, text(r.lock_id));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->status, "Finalized");
  // What the withdrawal did not take stays in the lock: 10,000 - 2,500.
  EXPECT_EQ(stored(id).amount, Balance{7'500});
  expect_supply_whole();
}

}  // namespace lock_sweeps_cases
}  // namespace
}  // namespace tesmir::engine::testing
