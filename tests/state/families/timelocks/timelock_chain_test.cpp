// Time locks end to end on the development genesis: signed transactions through the driver,
// whose conservation check runs after every one, before and once the lock transition model
// is active.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/actions/shared.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/transfer.hpp"
#include "dag/vertex.hpp"
#include "genesis/ceremony/model_a.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/planted_parents.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/verbs.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/timelocks/lock_terms.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace timelock_chain_cases {

namespace st = records::timelock_status;
using records::TimeLockContract;

// The most significant byte comes first: b[7] takes the low byte and `v` shifts right by eight
// each round, so 258 becomes six zero bytes, then 1 and 2. The latch row is written and compared
// in this form.
Bytes be64(std::uint64_t v) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

// Sets recipient, amount and unlock time and leaves the rest at the type's defaults. Callers pass
// `now + n` before `send` advances the clock, so with the usual step the lock runs n - 3 seconds
// from its transaction.
TimeLockCreate create(const DevKey& to, Balance amount, Timestamp unlock_at) {
  TimeLockCreate c;
  c.recipient = to.public_key;
  c.amount = amount;
  c.unlock_at = unlock_at;
  return c;
}
TimeLockId lock_id(const Bytes32& id) { return TimeLockId{TxId{id}}; }
Action claim(const Bytes32& id) { return Action(TimeLockClaim{lock_id(id)}); }
Action cancel(const Bytes32& id) { return Action(CancelTimeLock{lock_id(id)}); }
Action reclaim(const Bytes32& id) { return Action(ReclaimExpiredLock{lock_id(id)}); }
Action sell(const Bytes32& id, Balance price) { return Action(TimeLockSell{lock_id(id), price}); }
// The buyer's key travels in the action apart from the transaction's sender, so a test can make
// the two disagree and reach the mismatch refusal.
Action buy(const Bytes32& id, const DevKey& as) { return Action(TimeLockBuy{lock_id(id), as.public_key}); }

// `send` is the one path for transactions: it moves `now`, builds `last` on `parents` and applies
// it, and `ok` and `refused` wrap it. A transaction's time is `now` after the call and its lock
// ids come from `last`, so read both before sending again.
class LockChainBase : public ::testing::Test, public PlantedParents {
 protected:
  LockChainBase() : PlantedParents("jump") {}
  World w;
  Timestamp now = kGenesisTs + 20;
  Transaction last;

  // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can index
  // `keys[0]` to `keys[3]` without checking.
  void SetUp() override { ASSERT_GE(w.keys.size(), 4u) << "four funded development seats are needed"; }

  // Slot 40 claimed for the lock transition model at `t`.
  void claim_slot_40(Timestamp t) {
    // The claim's value includes its own double quotes and the time below is decimal text, unlike
    // the latch, which holds eight binary bytes.
    ASSERT_TRUE(w.db->put_meta("reserved_activation_ts_40_claim", text_bytes("\"lock_transition_model_v1\"")));
    ASSERT_TRUE(w.db->put_meta("reserved_activation_ts_40", text_bytes(std::to_string(t))));
  }
  // The model active since `t`: the slot claimed and the latch written.
  void activate_model(Timestamp t) {
    claim_slot_40(t);
    ASSERT_TRUE(w.db->put_meta("lock_model_activated_at", be64(static_cast<std::uint64_t>(t))));
    // The rows above went straight into the store, not through a transaction, so totals the
    // tracker kept from before are dropped and not carried into the next check.
    w.engine->supply_tracker.forget();
  }
  static Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

  // The chain's clock moved to `t` by a vertex the later transactions name as their parent.
  void jump(Timestamp t) {
    plant_vertex(w, t);
    // The next `send` still adds its step, so by default the following transaction runs at t + 3;
    // a step of 0 hits `t` itself.
    now = t;
  }

  // The step is added before the transaction is built and stays added when it is refused, so
  // deadlines in the tests have to count refused transactions too.
  Result<void> send(const DevKey& from, std::vector<Action> actions, Timestamp step = 3) {
    now += step;
    last = w.tx(from, std::move(actions), now, parents);
    return apply_transaction(*w.engine, last);
  }
  // ASSERT_TRUE returns from this helper only: after an unexpected refusal the test is marked
  // failed but goes on, with `last` naming the refused transaction.
  void ok(const DevKey& from, std::vector<Action> actions, Timestamp step = 3) {
    auto r = send(from, std::move(actions), step);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Compares the whole message, so a right kind of refusal with wrong numbers fails too. Of the
  // balances only the sender's is checked; effects on other accounts need their own expectation.
  void refused(const DevKey& from, std::vector<Action> actions, const std::string& want) {
    const auto before = w.balance_of(from.id);
    auto r = send(from, std::move(actions));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(w.balance_of(from.id), before);
  }
  // A missing lock fails the test without ending it: the caller gets a default contract, so no
  // empty optional is dereferenced.
  TimeLockContract stored(const Bytes32& id) {
    auto l = state::get_timelock(*w.db, id);
    EXPECT_TRUE(l && *l) << crypto::hex_encode(id);
    return l && *l ? **l : TimeLockContract{};
  }
  // Walks the store afresh instead of reading the totals the engine keeps, so an error in those
  // cannot hide here.
  void expect_supply_whole() {
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
  }
};

// ---------------------------------------------------------------- creation

using LockCreate = LockChainBase;

TEST_F(LockCreate, IdsDebitAndStoredFields) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const Balance before = w.balance_of(a.id);
  TimeLockCreate plain = create(b, 1'000, now + 500);
  TimeLockCreate managed = create(b, 2'000, now + 500);
  managed.lock_type = "M";
  managed.memo = "rent";
  managed.notify_recipient = false;
  managed.maturity_acceptance_window_secs = 86'400;
  // Copies of `plain`, so the type letter is the one difference: "S" is stored as given, while
  // lowercase "m" ends up as "Y", the same as when no type is set.
  TimeLockCreate spot = plain, lower = plain;
  spot.lock_type = "S";
  lower.lock_type = "m";
  ok(a, {Action(plain), Action(managed), Action(spot), Action(lower)});
  // 1'000 + 2'000 + 1'000 + 1'000: the four amounts and nothing more leave the sender.
  EXPECT_EQ(w.balance_of(a.id), before - 5'000);

  const Bytes32 first = last.tx_id.bytes;
  // Index 0 uses the transaction id itself as the lock id, which is why tests with a single create
  // read `last.tx_id.bytes`. Index 3 hashes the transaction id followed by the index as four
  // little-endian bytes.
  EXPECT_EQ(time_lock_id(last.tx_id, 0), first);
  const std::uint8_t le[4] = {3, 0, 0, 0};
  crypto::Blake3Hasher h;
  h.update(last.tx_id.bytes).update(le);
  EXPECT_EQ(time_lock_id(last.tx_id, 3), h.finalize());

  const TimeLockContract l = stored(first);
  EXPECT_EQ(l.sender, a.id);
  EXPECT_EQ(l.recipient_key, b.public_key);
  EXPECT_EQ(l.recipient_account_id, b.id);
  EXPECT_EQ(l.amount, 1'000u);
  // `plain` took its unlock time before `ok` moved the clock by 3, so the 500 seconds count from
  // the earlier moment, while `created_at` is the transaction's own time.
  EXPECT_EQ(l.unlock_at, now - 3 + 500);
  EXPECT_EQ(l.created_at, now);
  EXPECT_EQ(l.status, records::TimeLockStatus(st::Pending{}));
  EXPECT_EQ(l.maturity_acceptance_window_secs, 2'592'000u);
  EXPECT_EQ(l.lock_type, "Y");
  EXPECT_TRUE(l.notify_recipient);
  EXPECT_EQ(l.lock_version, 0u);
  EXPECT_FALSE(l.lock_metadata.has_value());  // no descriptive field was given
  const TimeLockContract m = stored(time_lock_id(last.tx_id, 1));
  EXPECT_EQ(m.lock_type, "M");
  EXPECT_EQ(m.memo, "rent");
  EXPECT_FALSE(m.notify_recipient);
  EXPECT_EQ(m.maturity_acceptance_window_secs, 86'400u);
  EXPECT_EQ(stored(time_lock_id(last.tx_id, 2)).lock_type, "S");
  EXPECT_EQ(stored(time_lock_id(last.tx_id, 3)).lock_type, "Y");
  expect_supply_whole();
}

TEST_F(LockCreate, TermsAdmittedUnderTheModel) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  activate_model(kGenesisTs);
  TimeLockCreate forged = create(b, 1'000, now + 500);
  // Under the model a sender may not supply a marker of this shape, 33 bytes starting with 0xE5.
  // EscortChain creates a lock with one while the model is inactive.
  forged.lock_marker = Bytes(33, 7);
  (*forged.lock_marker)[0] = 0xE5;
  refused(a, {Action(forged)}, "time-lock terms refused at admission: ForgedEscortMarker");

  TimeLockCreate revocable = create(b, 1'000, now + 500);
  revocable.cancellation_window_secs = 600;
  const auto routes = [&](const Bytes32& id) {
    auto terms = admitted_lock_terms(*w.db, id);
    EXPECT_TRUE(terms && *terms);
    // 0xFFFF equals neither mask expected below, so absent terms fail the comparison as well.
    return terms && *terms ? (*terms)->admitted_routes : std::uint16_t{0xFFFF};
  };
  ok(a, {Action(revocable)});
  EXPECT_EQ(routes(last.tx_id.bytes), 0x01 | 0x04 | 0x08);
  auto terms = admitted_lock_terms(*w.db, last.tx_id.bytes);
  ASSERT_TRUE(terms && *terms);
  EXPECT_EQ((*terms)->kind, 2u);
  EXPECT_EQ((*terms)->admitted_at, static_cast<std::uint64_t>(now));
  // Routes depend on the verbs enabled when the lock is created: with CancelTimeLock switched off,
  // the same action loses bit 0x04 and its mask falls from 13 to 9.
  ASSERT_TRUE(w.db->put_meta("verb_disabled:CancelTimeLock", Bytes{'1'}));
  ok(a, {Action(revocable)});
  EXPECT_EQ(routes(last.tx_id.bytes), 0x01 | 0x08);
}

// ---------------------------------------------------------------- exits, both regimes

class LockChain : public LockChainBase, public ::testing::WithParamInterface<bool> {
 protected:
  // Activation at genesis time lies before the first `now`, so with the parameter true no lock
  // these tests create falls under the older rules.
  void SetUp() override {
    LockChainBase::SetUp();
    if (GetParam()) activate_model(kGenesisTs);
  }
};

TEST_P(LockChain, ClaimCancelAndReclaim) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  TimeLockCreate matures = create(b, 1'000, now + 30);
  TimeLockCreate revocable = create(b, 2'000, now + 1'000);
  revocable.cancellation_window_secs = 600;
  TimeLockCreate windowed = create(b, 4'000, now + 20);
  windowed.claim_window_secs = 100;
  ok(a, {Action(matures), Action(revocable), Action(windowed)});
  // Three seconds after the `now` used in the terms. Counted from here l1 matures at +27 and l3 at
  // +17, and l3's window of 100 ends at +100 if measured from creation or at +117 from maturity.
  const Timestamp created = now;
  const Bytes32 l1 = time_lock_id(last.tx_id, 0), l2 = time_lock_id(last.tx_id, 1), l3 = time_lock_id(last.tx_id, 2);
  // Read after the three debits, so later figures count only what comes back: 2'000 from the
  // cancel and 4'000 from the reclaim make a0 + 6'000.
  const Balance a0 = w.balance_of(a.id), b0 = w.balance_of(b.id);

  refused(b, {claim(l1)}, TesmirError::TimeLockNotMatured(created + 30 - 3).message());
  refused(b, {cancel(l2)}, TesmirError::CancelNotBySender().message());
  ok(a, {cancel(l2)});
  EXPECT_EQ(w.balance_of(a.id), a0 + 2'000);
  EXPECT_TRUE(std::holds_alternative<st::Cancelled>(stored(l2).status));

  jump(created + 40);
  // The second claim refuses the whole transaction, so the first one must leave no trace;
  // otherwise the single claim on the next line could not succeed.
  refused(b, {claim(l1), claim(l1)}, TesmirError::TimeLockAlreadyClaimed().message());
  ok(b, {claim(l1)});
  EXPECT_EQ(w.balance_of(b.id), b0 + 1'000);
  refused(b, {claim(l1)}, TesmirError::TimeLockAlreadyClaimed().message());

  refused(a, {reclaim(l3)}, TesmirError::ClaimWindowNotExpired().message());
  jump(created + 101);
  // The reclaim in this branch runs at +104, past the older deadline of +100 but still inside the
  // model's +117.
  if (GetParam()) {
    // Terms admitted under the model measure the window from maturity (created + 17).
    refused(a, {reclaim(l3)}, TesmirError::ClaimWindowNotExpired().message());
    jump(created + 118);
  }
  // A step of 0 keeps the reclaim at +101 or +118, one second past its regime's deadline; the
  // default step would let a deadline that is a second late go unnoticed.
  ok(a, {reclaim(l3)}, 0);
  EXPECT_EQ(w.balance_of(a.id), a0 + 6'000);
  EXPECT_EQ(stored(l3).status, records::TimeLockStatus(st::Reverted{now}));
  expect_supply_whole();
}

TEST_P(LockChain, SaleAndPurchase) {
  const DevKey &a = w.keys[0], &seller = w.keys[1], &buyer = w.keys[2];
  TimeLockCreate c = create(seller, 5'000, now + 250);
  c.transferable = transfer_flag::Free{};
  ok(a, {Action(c)});
  const Bytes32 id = last.tx_id.bytes;
  refused(buyer, {buy(id, buyer)}, "TimeLock status is Pending, must be ForSale to purchase");
  ok(seller, {sell(id, 300)});
  EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::ForSale{300, now}));
  refused(seller, {buy(id, seller)}, "Buyer cannot be the seller (self-purchase refused)");
  refused(buyer, {buy(id, seller)},
          "Buyer pubkey " + seller.id.to_b58() + " does not match sender account " + buyer.id.to_b58());

  const Balance s0 = w.balance_of(seller.id), b0 = w.balance_of(buyer.id);
  // The balances were read before this refusal, so the + 300 and - 300 below also show that its
  // first purchase moved no money.
  refused(buyer, {buy(id, buyer), buy(id, buyer)}, TesmirError::TimeLockAlreadyClaimed().message());
  ok(buyer, {buy(id, buyer)});
  EXPECT_EQ(w.balance_of(seller.id), s0 + 300);
  EXPECT_EQ(w.balance_of(buyer.id), b0 - 300);
  const TimeLockContract l = stored(id);
  // The recipient's key and account both change and the amount does not: the price passes between
  // the parties, outside the lock.
  EXPECT_EQ(l.status, records::TimeLockStatus(st::Pending{}));
  EXPECT_EQ(l.recipient_key, buyer.public_key);
  EXPECT_EQ(l.recipient_account_id, buyer.id);
  EXPECT_EQ(l.amount, 5'000u);

  // The claim right went with the sale.
  jump(now + 260);
  // The clock is already past maturity, so this refusal is about the party and not the date.
  refused(seller, {claim(id)}, TesmirError::AuthPolicyViolation().message());
  ok(buyer, {claim(id)});
  EXPECT_EQ(w.balance_of(buyer.id), b0 - 300 + 5'000);
  expect_supply_whole();
}

TEST_P(LockChain, TheTreasuryFirstTrancheGoesToItsSeatKey) {
  auto all = dev_keys(*w.db, 0);
  const auto seat = std::find_if(all.begin(), all.end(), [](const DevKey& k) { return k.seat == "treasury_key"; });
  ASSERT_NE(seat, all.end());
  // The first tranche is claimable from genesis; the second is not.
  const Bytes32 first = genesis::release_lock_id("treasury_release", 1);
  const Bytes32 second = genesis::release_lock_id("treasury_release", 2);
  refused(*seat, {claim(second)}, TesmirError::TimeLockNotMatured(stored(second).unlock_at).message());
  // The claim's own transaction delivers the seat's other matured genesis locks through the sweep.
  Balance swept = 0;
  // Summed before the claim, while the locks it will deliver are still Pending. The limit `now +
  // 3` is the time `ok` gives the claim, and the first tranche is left out because its amount is
  // added separately below.
  const auto genesis_locks = state::iter_all_timelocks(*w.db);
  ASSERT_TRUE(genesis_locks);
  for (const TimeLockContract& l : *genesis_locks)
    if (l.recipient_account_id == seat->id && l.id.bytes != first && l.unlock_at <= now + 3 &&
        std::holds_alternative<st::Pending>(l.status))
      swept += l.amount;
  const Balance before = w.balance_of(seat->id);
  ok(*seat, {claim(first)});
  EXPECT_EQ(w.balance_of(seat->id), before + 1'979'084'346'915u + swept);
  refused(*seat, {claim(first)}, TesmirError::TimeLockAlreadyClaimed().message());
  expect_supply_whole();
}

// Random exits over a few locks: whatever is applied or refused, the supply stays whole and
// the kept totals and the lock positions are what a full recomputation gives.
TEST_P(LockChain, RandomSequencesKeepSupplyTotalsAndPositionsTrue) {
  // One fixed seed per regime. Adding, removing or reordering a draw changes the rounds after it
  // and may leave an operation that never applies, which the counts at the end report.
  std::mt19937_64 rng(GetParam() ? 35 : 53);
  std::vector<Bytes32> locks;
  const std::vector<DevKey> keys(w.keys.begin(), w.keys.begin() + 4);
  // Returns a reference into the container, not a copy, because `from` below keeps the address of
  // the picked key.
  const auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  const auto key_of = [&](const AccountId& id) -> const DevKey& {
    for (const DevKey& k : keys)
      if (k.id == id) return k;
    return keys[0];
  };
  std::map<int, int> applied;  // by operation
  for (int i = 0; i < 150; ++i) {
    // Fifteen rounds take 45 seconds of steps plus this jump of 90, about 1'350 seconds over the
    // whole run, so short locks mature while long ones are still open.
    if (i % 15 == 14) jump(now + 90);
    // Mostly the party the operation needs, now and then anyone.
    const int op = locks.empty() ? 0 : static_cast<int>(rng() % 6);
    // Until a lock exists the operation is 0, a create, which does not use this id. The others are
    // 1 claim, 2 cancel, 3 reclaim, 4 sell and 5 buy.
    Bytes32 id = locks.empty() ? Bytes32{} : pick(locks);
    // A purchase mostly of a listed lock, a reclaim mostly of one with a claim window.
    if ((op == 5 || op == 3) && rng() % 5 != 0) {
      std::vector<Bytes32> fit;
      for (const Bytes32& l : locks) {
        const TimeLockContract c = stored(l);
        if (op == 5 ? std::holds_alternative<st::ForSale>(c.status) : c.claim_window_secs.has_value()) fit.push_back(l);
      }
      if (!fit.empty()) id = pick(fit);
    }
    const DevKey* from = &pick(keys);
    if (op != 0 && rng() % 5 != 0) {
      const TimeLockContract l = stored(id);
      if (op == 1 || op == 4) from = &key_of(l.recipient_account_id);
      if (op == 2 || op == 3) from = &key_of(l.sender);
      // A recipient cannot buy its own lock, so the next seat steps in, wrapping from the fourth
      // to the first. The subtraction needs `from` to point into `keys`.
      if (op == 5 && from->id == l.recipient_account_id) from = &keys[(from - keys.data() + 1) % keys.size()];
    }
    std::vector<Action> actions;
    switch (op) {
      case 0: {
        // Either 600 to 1'199 seconds or 4 to 123. With a span of 100 the lock matures 97 seconds
        // after creation and its claim window is at least 130, which ends at 130 by the older
        // count and at 227 by the model's.
        const Timestamp span = rng() % 3 == 0 ? 600 + static_cast<Timestamp>(rng() % 600) : 4 + static_cast<Timestamp>(rng() % 120);
        TimeLockCreate c = create(pick(keys), 1 + rng() % 9'000, now + span);
        if (rng() % 3) c.cancellation_window_secs = static_cast<std::uint32_t>(100 + rng() % 300);
        // Every lock has a claim window: one without is delivered at maturity by the sweep,
        // before its recipient could claim it.
        c.claim_window_secs = static_cast<std::uint64_t>(span) + 30 + rng() % 100;
        if (rng() % 3) c.transferable = transfer_flag::Free{};
        actions.emplace_back(c);
        break;
      }
      case 1: actions.push_back(claim(id)); break;
      case 2: actions.push_back(cancel(id)); break;
      case 3: actions.push_back(reclaim(id)); break;
      case 4: actions.push_back(sell(id, rng() % 700)); break;
      default: actions.push_back(buy(id, *from)); break;
    }
    // Now and then a second action on the same lock.
    if (op != 0 && rng() % 4 == 0) actions.push_back(rng() % 2 ? claim(id) : buy(id, *from));
    auto r = send(*from, std::move(actions));
    // The walk comes before the result is looked at, so a refused transaction is held to the full
    // supply too.
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->qv, TOTAL_SUPPLY_VELKINS) << i;
    if (!r) {
      // Refusals are expected, but not for conservation: that would mean an operation made or lost
      // value. Only the kinds are compared, so the zero arguments play no part.
      EXPECT_NE(r.error().kind(), TesmirError::ConservationViolation(0, 0, 0).kind()) << r.error().message();
      continue;
    }
    ++applied[op];
    // A create round carries a single action, so its lock has index 0 and the transaction's id.
    if (op == 0) locks.push_back(last.tx_id.bytes);
    ASSERT_TRUE(w.engine->applied_totals);
    EXPECT_EQ(*w.engine->applied_totals, *full) << i;
    auto kept = w.engine->supply_tracker.before(*w.db);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *full) << i;
  }
  for (int op = 0; op < 6; ++op) EXPECT_GT(applied[op], 0) << "operation " << op << " never applied";
  EXPECT_GT(locks.size(), 5u);
  std::vector<std::vector<Bytes>> filed;
  // The filed positions have to be read before the rebuild replaces them. Whole vectors are
  // compared, so their order counts as well.
  for (const DevKey& k : keys) filed.push_back(w.db->account_positions(state::PositionKind::TimeLock, k.id).value());
  ASSERT_TRUE(w.db->rebuild_position_index());
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(w.db->account_positions(state::PositionKind::TimeLock, keys[i].id).value(), filed[i]) << keys[i].seat;
}

INSTANTIATE_TEST_SUITE_P(LockChain, LockChain, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Model" : "Older"; });

using LockCreateChecks = LockChain;

// The checks hold alike before and under the lock transition model.
TEST_P(LockCreateChecks, InTheirOrderWithTheirBounds) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  // `edit` is a plain function pointer, so its lambdas cannot capture; the moment they need, the
  // time the transaction will have, comes in as `at`.
  struct Case {
    const char* name;
    void (*edit)(TimeLockCreate&, Timestamp at);
    std::string refused;  // empty: created
  };
  // Several bounds come in pairs, the last accepted value and the first refused one. 6'307'200'000
  // seconds is 200 years of 365 days, the 200 in the message, and 315'360'000 is ten such years.
  const Case cases[] = {
      {"longest lock", [](TimeLockCreate& c, Timestamp at) { c.unlock_at = at + 6'307'200'000; }, ""},
      {"a second longer", [](TimeLockCreate& c, Timestamp at) { c.unlock_at = at + 6'307'200'001; },
       TesmirError::LockDurationTooLong(200).message()},
      {"unlock now", [](TimeLockCreate& c, Timestamp at) { c.unlock_at = at; }, TesmirError::UnlockTimestampInPast().message()},
      {"zero amount", [](TimeLockCreate& c, Timestamp) { c.amount = 0; }, TesmirError::ZeroAmount().message()},
      {"challenge 1000", [](TimeLockCreate& c, Timestamp) { c.challenge_window_bps = 1'000; }, ""},
      {"challenge 40000", [](TimeLockCreate& c, Timestamp) { c.challenge_window_bps = 40'000; }, ""},
      {"challenge 999", [](TimeLockCreate& c, Timestamp) { c.challenge_window_bps = 999; },
       TesmirError::ChallengeWindowBpsOutOfRange(999, 1'000, 40'000).message()},
      {"challenge 40001", [](TimeLockCreate& c, Timestamp) { c.challenge_window_bps = 40'001; },
       TesmirError::ChallengeWindowBpsOutOfRange(40'001, 1'000, 40'000).message()},
      {"longest term",
       [](TimeLockCreate& c, Timestamp) { c.auto_renew = true, c.term_seconds = 315'360'000, c.notice_seconds = 60; },
       ""},
      {"term too long",
       [](TimeLockCreate& c, Timestamp) { c.auto_renew = true, c.term_seconds = 315'360'001, c.notice_seconds = 60; },
       TesmirError::RollingTermsInvalid(RollingTermsRejection::TermOutOfBounds).message()},
      {"no notice",
       [](TimeLockCreate& c, Timestamp) { c.auto_renew = true, c.term_seconds = 60, c.notice_seconds = 0; },
       TesmirError::RollingTermsInvalid(RollingTermsRejection::NoticeOutOfBounds).message()},
      // The rolling terms are judged before the amount.
      {"terms before amount", [](TimeLockCreate& c, Timestamp) { c.amount = 0, c.term_seconds = 60; },
       TesmirError::RollingTermsInvalid(RollingTermsRejection::RollingFieldsWithoutAutoRenew).message()},
      {"cancellation 604800", [](TimeLockCreate& c, Timestamp) { c.cancellation_window_secs = 604'800; }, ""},
      {"cancellation 604801", [](TimeLockCreate& c, Timestamp) { c.cancellation_window_secs = 604'801; },
       TesmirError::CancellationWindowTooLong(604'800).message()},
      {"claim window too long", [](TimeLockCreate& c, Timestamp) { c.claim_window_secs = 6'307'200'001; },
       "claim_window_secs must be 1..6307200000"},
      {"marker too long", [](TimeLockCreate& c, Timestamp) { c.lock_marker = Bytes(1'025, 1); },
       TesmirError::PersistedFieldTooLong("lock_marker", 1'024, 1'025).message()},
      {"redirect on expiry", [](TimeLockCreate& c, Timestamp) { c.expiry_policy = expiry_policy::RedirectTo{}; },
       "TimeLockCreate expiry_policy RedirectTo is refused: it names a payee in a field nothing reads, so it would "
       "redirect value the day a reader lands, without ever proving the destination can release. Use "
       "unclaimed_action ForwardTo, which is read and proved, or leave expiry_policy unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `send` will add 3, so `now + 3` is the transaction's exact time. With plain `now`, the lock
    // that is a second too long would fall two seconds inside the limit and be accepted.
    TimeLockCreate action = create(b, 1'000, now + 3 + 500);
    c.edit(action, now + 3);
    if (c.refused.empty()) {
      const Balance before = w.balance_of(a.id);
      ok(a, {Action(action)});
      EXPECT_EQ(w.balance_of(a.id), before - 1'000);
      EXPECT_EQ(stored(last.tx_id.bytes).amount, 1'000u);
    } else {
      refused(a, {Action(action)}, c.refused);
    }
  }
}

// The alias shares the fixture type, but TEST_P registers its tests under the alias's name, so
// they need an instantiation of their own.
INSTANTIATE_TEST_SUITE_P(LockCreateChecks, LockCreateChecks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Model" : "Older"; });

// ---------------------------------------------------------------- escort, older arm

using EscortChain = LockChainBase;

// A faucet nobody registered: the escort velkin goes to the residue destination, the
// node-rewards pool, in the same transaction as a transfer to that pool; the merge counts
// both and the transaction's supply check holds.
TEST_F(EscortChain, TheResidueAndATransferToThePoolBothLand) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const AccountId& pool = state::node_rewards_pool_account();
  // The account is added only when genesis made none, so an existing pool is not overwritten.
  if (!w.db->get_account(pool).value()) {
    records::Account p;
    p.account_id = pool;
    p.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
    ASSERT_TRUE(w.db->put_account(p));
  }
  TimeLockCreate escorted = create(b, 5, now + 20);
  escorted.lock_marker = Bytes(33, 0x5A);
  (*escorted.lock_marker)[0] = 0xE5;
  ok(a, {Action(escorted)});
  const Bytes32 id = last.tx_id.bytes;
  jump(now + 30);
  const Balance pool0 = w.balance_of(pool), b0 = w.balance_of(b.id);
  Transfer t;
  t.to = pool;
  t.amount = 10;
  ok(b, {Action(t), claim(id)});
  // 10 from the transfer and 1 from the escort. If one credit replaced the other, the pool would
  // be up by just 10 or 1. The claimant pays 10 and receives 5 - 1 = 4.
  EXPECT_EQ(w.balance_of(pool), pool0 + 11);
  EXPECT_EQ(w.balance_of(b.id), b0 - 10 + 4);
  EXPECT_TRUE(std::holds_alternative<st::Claimed>(stored(id).status));
  expect_supply_whole();
}

// ---------------------------------------------------------------- the latch

using LockTransitionLatch = LockChainBase;

TEST_F(LockTransitionLatch, SlotFortyDecidesTheRegimeAndEachLockKeepsItsOwn) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const Timestamp T = now + 30;
  claim_slot_40(T);
  // Terms are admitted only for locks created once the model is active.
  TimeLockCreate before_t = create(b, 1'000, now + 400);
  // The step is worked out so that the transaction lands on T - 1, the last second at which
  // nothing is latched.
  ok(a, {Action(before_t)}, T - 1 - now);
  ASSERT_EQ(now, T - 1);
  const Bytes32 old_lock = last.tx_id.bytes;
  EXPECT_FALSE(w.db->get_meta("lock_model_activated_at").value());
  EXPECT_FALSE(admitted_lock_terms(*w.db, old_lock).value());

  // One second later the time equals T, which already counts as active: this same transaction
  // writes the latch and has terms admitted for its own lock.
  ok(a, {Action(create(b, 1'000, now + 400))}, 1);
  ASSERT_EQ(now, T);
  const Bytes32 new_lock = last.tx_id.bytes;
  EXPECT_EQ(w.db->get_meta("lock_model_activated_at").value(), be64(static_cast<std::uint64_t>(T)));
  EXPECT_TRUE(admitted_lock_terms(*w.db, new_lock).value());

  // The latch holds the slot's time, not the transaction's, and the slot no longer matters.
  ok(a, {Action(create(b, 1'000, now + 400))}, 7);
  EXPECT_EQ(w.db->get_meta("lock_model_activated_at").value(), be64(static_cast<std::uint64_t>(T)));
  // Moves the slot far past `now`. A regime read from the slot would switch back here; the latch
  // keeps the model on.
  claim_slot_40(T + 100'000);
  EXPECT_TRUE(lock_transition_model_active(*w.db, now).value());
  EXPECT_EQ(lock::lock_transition_view(*w.db, stored(old_lock)).value().model, lock::LockModel::Legacy);
  EXPECT_EQ(lock::lock_transition_view(*w.db, stored(new_lock)).value().model, lock::LockModel::TransitionV1);
}

// The first transaction past the slot's time latches the slot's time, not its own.
TEST_F(LockTransitionLatch, TheLatchHoldsTheScheduledTimeWhenFirstSeenLater) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const Timestamp T = now + 10;
  claim_slot_40(T);
  // A step of 15 passes T by 5 seconds with no transaction between, so a latch holding the
  // transaction's time would show.
  ok(a, {Action(create(b, 1'000, now + 400))}, 15);
  ASSERT_GT(now, T);
  EXPECT_EQ(w.db->get_meta("lock_model_activated_at").value(), be64(static_cast<std::uint64_t>(T)));
  EXPECT_TRUE(admitted_lock_terms(*w.db, last.tx_id.bytes).value());
}

}  // namespace timelock_chain_cases
}  // namespace
}  // namespace tesmir::engine::testing
