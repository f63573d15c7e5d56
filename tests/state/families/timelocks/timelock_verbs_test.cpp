// The lock exits, the sale and the escort against a scratch store: each verb's refusals in
// their order, in the older arms and under the lock transition model, what each exit writes,
// and that a lock moved since it was read is a lost race that credits nothing.
#include <gtest/gtest.h>

#include "core/actions/timelocks.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/merge.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/records/timelocks/lock_terms.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {
namespace {
namespace timelock_verbs_cases {

namespace st = records::timelock_status;
using records::TimeLockContract;
using testing::b32;
using testing::text;

constexpr Timestamp kNow = 1'800'000'000;
// Relative to kNow a plain lock was created 1,000 seconds ago and matured 100 seconds ago, so
// tests that need an immature one, such as listings, move unlock_at forward themselves.
constexpr Timestamp kCreated = kNow - 1'000, kUnlock = kNow - 100;

Bytes key_of(std::uint8_t fill) { return Bytes(1312, fill); }
// The account id is the hash of the same key that keyed() puts in the auth policy and lock() puts
// in recipient_key. One fill byte therefore ties an account, its key and its locks together.
AccountId id_of(std::uint8_t fill) { return AccountId{crypto::blake3(std::span<const std::uint8_t>(key_of(fill)))}; }

// Big-endian: the lowest byte goes to index 7 and v shifts right on each step, so 0x0102 ends as
// six zero bytes, then 01, 02. The model latch is stored in this form.
Bytes be64(std::uint64_t v) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

// Funder 1 locks value for recipient 2; 3 is a bystander, 4 a buyer.
struct LockRig : testing::DispatchDb {
  records::Account funder = keyed(1, 1'000'000), recipient = keyed(2, 500), buyer = keyed(4, 1'000'000);
  // Binds the database while the fixture is being constructed, so the base must already hold an
  // open one by then; SetUp would be too late.
  testing::VerbRig rig{*db};
  const TxId tx_id{b32(0xAB)};
  // Moves up on each run, so several actions of one transaction share tx_id but have distinct
  // positions in it.
  std::uint32_t index = 0;

  void SetUp() override {
    for (const auto* a : {&funder, &recipient, &buyer}) store(*a);
  }

  // Builds an account without storing it. Tests that need it in the database call store(); others
  // hand it to run() as a working copy only.
  static records::Account keyed(std::uint8_t fill, Balance balance) {
    records::Account a;
    a.account_id = id_of(fill);
    a.balance = balance;
    a.auth_policy = auth_policy::SingleSig{key_of(fill)};
    return a;
  }
  // The latch holds the time from which locks fall under the transition model. The value 1 lies
  // far before kCreated, so each lock built by lock() with its default creation time counts as
  // created under the model.
  void activate_model() { meta_bytes("lock_model_activated_at", be64(1)); }

  // A pending lock with no claim window, cancellation window or transfer flag set here. By itself
  // it can be claimed at kNow but cannot be cancelled, reclaimed or listed, and each case adds
  // just the term it tests.
  static TimeLockContract lock(std::uint8_t id, Balance amount = 1'000) {
    TimeLockContract l;
    l.id = TxId{b32(id)};
    l.sender = id_of(1);
    l.recipient_key = key_of(2);
    l.recipient_account_id = id_of(2);
    l.amount = amount;
    l.created_at = kCreated;
    l.unlock_at = kUnlock;
    l.status = st::Pending{};
    return l;
  }
  void put(const TimeLockContract& l) { ASSERT_TRUE(state::put_timelock(*db, l).has_value()); }
  TimeLockContract stored(std::uint8_t id) {
    auto l = state::get_timelock(*db, b32(id));
    EXPECT_TRUE(l && *l);
    // Falls back to an empty lock after the failed expectation, so a missing record shows up as a
    // test failure and not as a dereference of nothing.
    return l && *l ? **l : TimeLockContract{};
  }
  // The acting account is changed in place, so payouts to and debits from the actor are read from
  // `as`; credits to other accounts are found through staged(). The same time fills both clock
  // fields of the site.
  Result<void> run(records::Account& as, const Action& a, Timestamp now = kNow) {
    return rig.run(as, a, VerbSite{tx_id, index++, now, now});
  }
  // Returns the first staged copy of the account, or null if there is none. Where a transaction
  // stages several copies of one account, this is not the merged total; merge_staged_accounts
  // gives that.
  const records::Account* staged(const AccountId& id) {
    for (const auto& a : rig.staged())
      if (a.account_id == id) return &a;
    return nullptr;
  }
  std::span<const TimeLockContract> staged_locks() const { return rig.staged_records<TimeLockContract>(); }
};

Action claim(std::uint8_t id) { return Action(TimeLockClaim{TimeLockId{TxId{b32(id)}}}); }
Action cancel(std::uint8_t id) { return Action(CancelTimeLock{TimeLockId{TxId{b32(id)}}}); }
Action reclaim(std::uint8_t id) { return Action(ReclaimExpiredLock{TimeLockId{TxId{b32(id)}}}); }
Action sell(std::uint8_t id, Balance price) { return Action(TimeLockSell{TimeLockId{TxId{b32(id)}}, price}); }
// The key is the buyer's as declared in the action, independent of the account that runs it, which
// lets a test make the two disagree.
Action buy(std::uint8_t id, std::uint8_t key) { return Action(TimeLockBuy{TimeLockId{TxId{b32(id)}}, key_of(key)}); }

// ---------------------------------------------------------------- both regimes

struct LockVerbs : LockRig, ::testing::WithParamInterface<bool> {
  void SetUp() override {
    LockRig::SetUp();
    if (GetParam()) activate_model();
  }
  bool model() const { return GetParam(); }
};

TEST_P(LockVerbs, ClaimRefusalsAndPayout) {
  struct Case {
    const char* name;
    void (*edit)(TimeLockContract&);
    Timestamp now;
    std::uint8_t as;  // 2: the recipient
    std::optional<TesmirError> refused;
  };
  // Both ends are inclusive. The claim window counts from creation: with 5,000 seconds, kCreated +
  // 5,000 still pays and one second more is refused. The acceptance window counts from maturity:
  // with 50 seconds, kUnlock + 51 is refused. In the open-window case the claim comes 4,100
  // seconds after maturity, far past an acceptance window of 1, and still pays.
  const Case cases[] = {
      {"at maturity", [](TimeLockContract&) {}, kUnlock, 2, std::nullopt},
      {"a second early", [](TimeLockContract&) {}, kUnlock - 1, 2, TesmirError::TimeLockNotMatured(kUnlock)},
      {"not the recipient", [](TimeLockContract&) {}, kNow, 3, TesmirError::AuthPolicyViolation()},
      {"listed", [](TimeLockContract& l) { l.status = st::ForSale{5, kCreated}; }, kNow, 2, std::nullopt},
      {"claimed", [](TimeLockContract& l) { l.status = st::Claimed{kCreated}; }, kNow, 2,
       TesmirError::TimeLockAlreadyClaimed()},
      {"claims framework", [](TimeLockContract& l) { l.claim_policy = 9, l.lock_version = 2; }, kNow, 2,
       TesmirError::LockRequiresClaimsFramework()},
      // The claim window decides alone, even after the acceptance window closed.
      {"claim window open",
       [](TimeLockContract& l) { l.claim_window_secs = 5'000, l.maturity_acceptance_window_secs = 1; },
       kCreated + 5'000, 2, std::nullopt},
      {"claim window shut", [](TimeLockContract& l) { l.claim_window_secs = 5'000; }, kCreated + 5'001, 2,
       TesmirError::ClaimWindowExpired()},
      {"acceptance window shut", [](TimeLockContract& l) { l.maturity_acceptance_window_secs = 50; }, kUnlock + 51, 2,
       TesmirError::MaturityAcceptanceWindowExpired()},
  };
  std::uint8_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case: the cases share one transaction, and a lock settled earlier in it
    // would be refused for that reason and not for the one under test.
    TimeLockContract l = lock(++id);
    c.edit(l);
    put(l);
    records::Account as = c.as == 2 ? recipient : keyed(c.as, 0);
    const Balance before = as.balance;
    auto r = run(as, claim(id), c.now);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refused) << r.error().message();
      // A refusal must leave the stored status as the case set it up.
      EXPECT_EQ(stored(id).status, l.status);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(as.balance, before + 1'000);
    EXPECT_TRUE(std::holds_alternative<st::Claimed>(stored(id).status));
    // The staged records pile up over the cases, so the last one belongs to the claim just run,
    // and it must carry that claim's own time.
    EXPECT_EQ(std::get<st::Claimed>(staged_locks().back().status).claimed_at, c.now);
  }
}

TEST_P(LockVerbs, ALockSettledEarlierInTheTransactionIsRefusedBeforeItIsRead) {
  put(lock(1));
  ASSERT_TRUE(run(recipient, claim(1)));
  const Balance after_claim = recipient.balance;
  // The recipient runs all five verbs, although cancel and reclaim belong to the funder and the
  // purchase names key 4. Each still gets the same error, which shows that the settled check comes
  // before the checks on who is acting.
  for (const Action& again : {claim(1), sell(1, 5), buy(1, 4), cancel(1), reclaim(1)}) {
    auto r = run(recipient, again);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TesmirError::TimeLockAlreadyClaimed());
  }
  EXPECT_EQ(recipient.balance, after_claim);
  // A later transaction reads the claimed lock and refuses it by its status.
  rig.next_transaction();
  auto later = run(recipient, claim(1));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), TesmirError::TimeLockAlreadyClaimed());
  auto unknown = run(recipient, claim(0x77));
  ASSERT_FALSE(unknown);
  // An id with no record gets its own text, with the prefix TL: and the id in hex, so it can be
  // told apart from a settled lock.
  EXPECT_EQ(text(unknown.error()), "time-lock not found: TL:" + crypto::hex_encode(b32(0x77)));
}

TEST_P(LockVerbs, CancelInsideTheWindowOrByNoticeOnARollingLock) {
  struct Case {
    const char* name;
    void (*edit)(TimeLockContract&);
    Timestamp now;
    std::uint8_t as;
    std::optional<TesmirError> refused;
    bool pays;
  };
  // The cancellation window counts from creation and includes its last second: with 1,000 seconds,
  // kCreated + 1,000 pays and kCreated + 1,001 does not. The paying edge equals kNow, 100 seconds
  // after maturity, so maturity alone does not end the right to cancel. A rolling lock needs no
  // window: without notice it pays at once, with notice it only records the notice.
  const Case cases[] = {
      {"irrevocable", [](TimeLockContract&) {}, kNow, 1, TesmirError::TimeLockIrrevocable(), false},
      {"window edge", [](TimeLockContract& l) { l.cancellation_window_secs = 1'000; }, kCreated + 1'000, 1,
       std::nullopt, true},
      {"window shut", [](TimeLockContract& l) { l.cancellation_window_secs = 1'000; }, kCreated + 1'001, 1,
       TesmirError::CancellationWindowExpired(), false},
      {"not the funder", [](TimeLockContract& l) { l.cancellation_window_secs = 1'000; }, kCreated, 2,
       TesmirError::CancelNotBySender(), false},
      {"cancelled", [](TimeLockContract& l) { l.status = st::Cancelled{kCreated}, l.cancellation_window_secs = 9; },
       kCreated, 1, TesmirError::InvalidClaimStateTransition(), false},
      {"rolling without notice, outside any window",
       [](TimeLockContract& l) { l.auto_renew = true, l.term_seconds = 60; }, kNow, 1, std::nullopt, true},
      {"rolling with notice", [](TimeLockContract& l) { l.auto_renew = true, l.term_seconds = 60, l.notice_seconds = 86'400; },
       kNow, 1, std::nullopt, false},
  };
  std::uint8_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeLockContract l = lock(++id);
    c.edit(l);
    put(l);
    // Works on a copy, so the funder and recipient members keep their starting balances from case
    // to case.
    records::Account as = c.as == 1 ? funder : recipient;
    const Balance before = as.balance;
    auto r = run(as, cancel(id), c.now);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refused) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // A cancel that pays returns the full 1,000 to the funder; a notice must leave the balance
    // untouched.
    EXPECT_EQ(as.balance, before + (c.pays ? 1'000 : 0));
    if (c.pays) {
      EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::Cancelled{c.now}));
    } else {
      // Notice moves nothing and leaves the amount in the lock for its sweep.
      EXPECT_EQ(stored(id).status, records::TimeLockStatus(st::CancelNoticeGiven{c.now, c.now + 86'400}));
      EXPECT_EQ(stored(id).amount, 1'000u);
    }
  }
}

TEST_P(LockVerbs, ReclaimAfterTheClaimWindowToTheFunderOrItsForwardTarget) {
  const auto windowed = [](std::uint8_t id) {
    TimeLockContract l = lock(id);
    l.claim_window_secs = 5'000;
    return l;
  };
  // The last second of the claim window. A claim at this moment is still accepted, so a reclaim
  // must be refused here and start one second later; otherwise both parties could be entitled in
  // the same second.
  const Timestamp open_end = kCreated + 5'000;
  put(windowed(31));
  auto early = run(funder, reclaim(31), open_end);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), TesmirError::ClaimWindowNotExpired());
  auto stranger = run(recipient, reclaim(31), open_end + 1);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), TesmirError::ReclaimNotBySender());
  put(lock(32));
  // Without a claim window there is no moment at which the funder's right would begin, so the
  // reclaim is refused even though the lock has matured.
  auto windowless = run(funder, reclaim(32), kNow);
  ASSERT_FALSE(windowless);
  EXPECT_EQ(windowless.error(), TesmirError::NoClaimWindow());

  const Balance before = funder.balance;
  // The same lock was refused twice above, to the funder for being early and to the recipient for
  // not being the sender. Neither refusal marks it as settled, so the proper reclaim still goes
  // through.
  ASSERT_TRUE(run(funder, reclaim(31), open_end + 1));
  EXPECT_EQ(funder.balance, before + 1'000);
  EXPECT_EQ(stored(31).status, records::TimeLockStatus(st::Reverted{open_end + 1}));

  // A releasable forward target is credited through a staged copy; a zero-key one never
  // receives, and the funder is paid instead.
  records::Account target = keyed(5, 70), dead = keyed(6, 0);
  // Only the key is replaced; the account keeps the id derived from key 6, so the forward target
  // does exist and is turned down for its key.
  dead.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(target);
  store(dead);
  TimeLockContract forward = windowed(33), to_dead = windowed(34);
  forward.unclaimed_action = unclaimed_action::ForwardTo{target.account_id};
  to_dead.unclaimed_action = unclaimed_action::ForwardTo{dead.account_id};
  put(forward);
  put(to_dead);
  ASSERT_TRUE(run(funder, reclaim(33), open_end + 1));
  ASSERT_NE(staged(target.account_id), nullptr);
  // The target held 70 and receives the lock's 1,000.
  EXPECT_EQ(staged(target.account_id)->balance, 1'070u);
  ASSERT_TRUE(run(funder, reclaim(34), open_end + 1));
  // Locks 31 and 34 each paid the funder 1,000. Lock 33 went to its forward target, so the
  // funder's total is 2,000 above the start and not 3,000.
  EXPECT_EQ(funder.balance, before + 2'000);
  EXPECT_EQ(staged(dead.account_id), nullptr);
}

TEST_P(LockVerbs, ListingNeedsAFreeTransferFlagAndAPrice) {
  struct Case {
    const char* name;
    void (*edit)(TimeLockContract&);
    std::uint8_t as;
    Balance price;
    // `older` is the expected text in the older arms. `model` is filled in only where the
    // transition model words the refusal differently; left empty, both regimes must give the same
    // text.
    std::string older, model;  // empty: listed
  };
  const std::string reason = "time-lock is not transferable: ";
  // The transfer date is inclusive: a lock transferable from kNow can be listed at kNow, while one
  // from kNow + 1 is refused with 1800000001 in the text. Only the older arm adds the current time
  // to that message.
  const Case cases[] = {
      {"no flag", [](TimeLockContract&) {}, 2, 5,
       reason + "the lock declares no transferable flag, and an absent flag means not transferable", ""},
      {"restricted", [](TimeLockContract& l) { l.transferable = transfer_flag::Restricted{}; }, 2, 5,
       reason + "the lock is Restricted and no reader evaluates its transfer conditions, so the sale cannot be shown "
                "to satisfy them",
       reason + "the lock is Restricted and no reader evaluates its transfer conditions"},
      {"locked", [](TimeLockContract& l) { l.transferable = transfer_flag::Locked{}; }, 2, 5,
       reason + "the lock is explicitly Locked", ""},
      {"a second too early",
       [](TimeLockContract& l) { l.transferable = transfer_flag::Free{}, l.earliest_transfer_date = kNow + 1; }, 2, 5,
       reason + "the lock is not transferable until 1800000001; now is 1800000000",
       reason + "the lock is not transferable until 1800000001"},
      {"not the recipient", [](TimeLockContract& l) { l.transferable = transfer_flag::Free{}; }, 3, 5,
       "Only the recipient_key owner may list a timelock for sale", ""},
      {"no price", [](TimeLockContract& l) { l.transferable = transfer_flag::Free{}; }, 2, 0,
       "Ask price must be greater than zero", ""},
      {"listed already", [](TimeLockContract& l) { l.transferable = transfer_flag::Free{}, l.status = st::ForSale{2, 3}; },
       2, 5, "TimeLock status is ForSale { ask_price: 2, listed_at: 3 }, must be Pending to list for sale", ""},
      {"on the transfer date",
       [](TimeLockContract& l) { l.transferable = transfer_flag::Free{}, l.earliest_transfer_date = kNow; }, 2, 5, "",
       ""},
  };
  std::uint8_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeLockContract l = lock(++id);
    l.unlock_at = kNow + 1'000;  // a listing lives until maturity
    c.edit(l);
    put(l);
    records::Account as = c.as == 2 ? recipient : keyed(c.as, 0);
    auto r = run(as, sell(id, c.price));
    // The model text applies when the model is active and the case supplies one; otherwise the
    // older text stands, and an empty result means the listing must succeed.
    const std::string& want = model() && !c.model.empty() ? c.model : c.older;
    if (!want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(text(r.error()), want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // Listing moves no value. The seller is paid when a buyer purchases.
    EXPECT_EQ(as.balance, recipient.balance);
    EXPECT_EQ(staged_locks().back().status, records::TimeLockStatus(st::ForSale{5, kNow}));
  }
}

TEST_P(LockVerbs, PurchasePaysTheSellerAndHandsOverTheClaimRight) {
  TimeLockContract l = lock(51);
  l.unlock_at = kNow + 1'000;
  l.transferable = transfer_flag::Free{};
  l.status = st::ForSale{300, kNow - 5};
  put(l);
  // The buyer's account runs a purchase that names key 3. The declared key must hash to the acting
  // account, because the claim right is handed to that key.
  auto mismatch = run(buyer, buy(51, 3));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(text(mismatch.error()), "Buyer pubkey " + id_of(3).to_b58() + " does not match sender account " +
                                        buyer.account_id.to_b58());
  auto self = run(recipient, buy(51, 2));
  ASSERT_FALSE(self);
  EXPECT_EQ(text(self.error()), "Buyer cannot be the seller (self-purchase refused)");

  const Balance buyer_before = buyer.balance;
  ASSERT_TRUE(run(buyer, buy(51, 4))) << "purchase";
  EXPECT_EQ(buyer.balance, buyer_before - 300);
  ASSERT_NE(staged(recipient.account_id), nullptr);
  // The seller started with 500 and gets the price of 300 through a staged copy, since only the
  // acting buyer is changed in place.
  EXPECT_EQ(staged(recipient.account_id)->balance, 800u);
  // The purchase replaces the recipient key and account id together and returns the status to
  // Pending. The locked 1,000 stays in the lock; the price passes between the two accounts alone.
  const TimeLockContract& after = staged_locks().back();
  EXPECT_EQ(after.status, records::TimeLockStatus(st::Pending{}));
  EXPECT_EQ(after.recipient_key, key_of(4));
  EXPECT_EQ(after.recipient_account_id, buyer.account_id);
  EXPECT_EQ(after.amount, 1'000u);

  // The bought lock is pending again.
  put(after);
  rig.next_transaction();
  auto again = run(buyer, buy(51, 4));
  ASSERT_FALSE(again);
  EXPECT_EQ(text(again.error()), "TimeLock status is Pending, must be ForSale to purchase");
}

TEST_P(LockVerbs, PurchaseRefusalsInTheirOrder) {
  struct Case {
    const char* name;
    Balance price;
    std::uint8_t seller_key;
    bool seller_exists;
    std::string older, model;
  };
  // The buyer holds 1,000,000, so a price of 2,000,000 cannot be met. That case leaves both texts
  // empty, which tells the loop below to compare the kind of error and not its wording.
  const Case cases[] = {
      {"seller without account", 300, 8, false, "unknown account: " + id_of(8).to_b58(), ""},
      {"zero price", 0, 2, true, "Ask price is zero, invalid sale", "Ask price must be greater than zero"},
      {"unreleasable seller", 300, 0, true, "timelock sale seller is unreleasable: " + id_of(0).to_b58(), ""},
      {"buyer short of the price", 2'000'000, 2, true, "", ""},
  };
  std::uint8_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeLockContract l = lock(++id);
    l.unlock_at = kNow + 1'000;
    l.transferable = transfer_flag::Free{};
    l.status = st::ForSale{c.price, kNow - 5};
    // Only the key changes; recipient_account_id still names account 2. The expected texts name
    // the id derived from this key, so the seller is found through the key and not through the
    // stored id.
    l.recipient_key = key_of(c.seller_key);
    put(l);
    // Account 2 is already stored by SetUp. Any other seller is stored only if the case wants it
    // to exist; key 8 is left out to reach the unknown-account refusal.
    if (c.seller_exists && c.seller_key != 2) store(keyed(c.seller_key, 0));
    records::Account as = buyer;
    auto r = run(as, buy(id, 4));
    ASSERT_FALSE(r);
    if (c.older.empty()) {
      // The zeros are placeholders: only the kind is compared, so the amounts inside the error do
      // not matter.
      EXPECT_EQ(r.error().kind(), TesmirError::InsufficientBalance(0, 0).kind()) << r.error().message();
      continue;
    }
    EXPECT_EQ(text(r.error()), model() && !c.model.empty() ? c.model : c.older);
  }
}

// Bool() yields false and true, so each test runs once per regime, with Older or Model at the end
// of its name.
INSTANTIATE_TEST_SUITE_P(LockVerbs, LockVerbs, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Model" : "Older"; });

// ---------------------------------------------------------------- escort and pool credits

using EscortSettlement = LockVerbs;

TEST_P(EscortSettlement, AnEscortedLockOfFivePaysFourAndReturnsOneVelkin) {
  // With GroupFaucetClaim live the velkin goes back to the faucet's pool; with it disabled,
  // to the residue destination.
  records::GroupFaucet f;
  f.faucet_id = b32(0xFA);
  f.pool_balance_velkins = 10;
  records::FaucetEngine engine;
  engine.put(f);
  ASSERT_TRUE(state::put_faucet_engine(*db, engine));
  // The marker is 33 bytes: 0xE5 first, then the faucet's id. It is what ties the two locks to the
  // faucet stored above.
  Bytes marker(33, 0xFA);
  marker[0] = 0xE5;
  TimeLockContract to_pool = lock(71, 5), to_residue = lock(72, 5);
  to_pool.lock_marker = to_residue.lock_marker = marker;
  put(to_pool);
  put(to_residue);
  records::Account pool = keyed(9, 40);
  pool.account_id = state::node_rewards_pool_account();
  store(pool);

  const Balance before = recipient.balance;
  ASSERT_TRUE(run(recipient, claim(71)));
  EXPECT_EQ(recipient.balance, before + 4);
  auto faucets = state::load_faucet_engine(*db);
  ASSERT_TRUE(faucets);
  // The lock of 5 splits into 4 for the recipient and 1 for the faucet, whose pool goes from 10 to
  // 11. This credit is read back from the store, unlike the residue credit below, which is a
  // staged account copy.
  EXPECT_EQ(faucets->find(b32(0xFA))->pool_balance_velkins, 11u);

  meta("verb_disabled:GroupFaucetClaim", "1");
  rig.next_transaction();
  ASSERT_TRUE(run(recipient, claim(72)));
  // The recipient again gets 4, making 8 over both claims. The destination of the fifth velkin
  // does not change what the claimant receives.
  EXPECT_EQ(recipient.balance, before + 8);
  ASSERT_NE(staged(pool.account_id), nullptr);
  // With the faucet verb disabled, the returned velkin raises the node rewards pool from 40 to 41.
  EXPECT_EQ(staged(pool.account_id)->balance, 41u);
}

// The pool credit is a staged copy like every other credit: after a copy of the pool staged
// by an earlier action of the transaction (a transfer to it), both credits count in the merge.
TEST_P(EscortSettlement, ThePoolCreditAddsToWhatTheTransactionAlreadyStaged) {
  const AccountId& pool_id = state::node_rewards_pool_account();
  records::Account sender = recipient;
  // No pool account yet: the credit starts from a zero-key account.
  ASSERT_TRUE(rig.staging().credit_node_rewards_pool(sender, 0, "fee"));
  EXPECT_TRUE(rig.staged().empty());
  ASSERT_TRUE(rig.staging().credit_node_rewards_pool(sender, 7, "fee"));
  ASSERT_NE(staged(pool_id), nullptr);
  EXPECT_EQ(staged(pool_id)->balance, 7u);
  EXPECT_EQ(staged(pool_id)->auth_policy, AuthPolicy(auth_policy::SingleSig{Bytes(1312, 0)}));

  records::Account pool = keyed(9, 40);
  pool.account_id = pool_id;
  store(pool);
  // Drops the credit of 7 staged above. Left in place, it would be part of the merge below, which
  // must see only this transaction's two credits.
  rig.next_transaction();
  records::Account transferred = pool;
  transferred.balance += 25;  // an earlier transfer of 25 to the pool
  rig.staging().stage_account_at_end(transferred);
  ASSERT_TRUE(rig.staging().credit_node_rewards_pool(sender, 5, "slash"));
  // The call credits the pool and does not charge the sender.
  EXPECT_EQ(sender.balance, recipient.balance);
  auto merged = merge_staged_accounts(*db, rig.staged());
  ASSERT_TRUE(merged) << merged.error().message();
  // 40 stored, 25 from the transfer and 5 from the credit make 70. Letting one staged copy simply
  // replace the other could lose a credit.
  EXPECT_EQ(merged->at(pool_id).balance, 70u);

  // The pool as sender is credited in its working copy.
  records::Account as_pool = pool;
  // When the pool itself is acting, its balance lives in the working copy, so the 3 is added
  // there, 40 to 43, and no second copy is staged.
  rig.next_transaction();
  ASSERT_TRUE(rig.staging().credit_node_rewards_pool(as_pool, 3, "fee"));
  EXPECT_EQ(as_pool.balance, 43u);
  EXPECT_TRUE(rig.staged().empty());
  as_pool.balance = std::numeric_limits<Balance>::max();
  auto overflow = rig.staging().credit_node_rewards_pool(as_pool, 1, "slash");
  ASSERT_FALSE(overflow);
  // A sum past the largest balance is refused, and the error carries the label the caller passed
  // in.
  EXPECT_EQ(overflow.error(), TesmirError::ArithmeticOverflow(ErrorText("slash")));
}

// The alias gives these tests a suite name of their own, so the instantiation under LockVerbs does
// not cover them.
INSTANTIATE_TEST_SUITE_P(EscortSettlement, EscortSettlement, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Model" : "Older"; });

// ---------------------------------------------------------------- the model only

using LockTransitionRig = LockRig;

TEST_F(LockTransitionRig, OnlyTheOlderArmRefusesAListedLocksReclaim) {
  TimeLockContract l = lock(81);
  // The window ends 10 seconds after creation, 990 seconds before kNow, so timing cannot be the
  // reason for the refusal in the older arm.
  l.claim_window_secs = 10;
  l.status = st::ForSale{5, kCreated};
  put(l);
  auto older = run(funder, reclaim(81));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), TesmirError::TimeLockAlreadyClaimed());
  activate_model();
  rig.next_transaction();
  EXPECT_TRUE(run(funder, reclaim(81)));
}

TEST_F(LockTransitionRig, ALockChangedSinceItWasPlannedIsALostRaceThatCreditsNothing) {
  activate_model();
  TimeLockContract l = lock(82);
  put(l);
  // The test runs the stages of a claim by hand (view, plan, proof of destinations, execution) so
  // that the store can be changed between planning and execution.
  const VerbCtx ctx{*db, recipient, rig.staging(), VerbSite{tx_id, 0, kNow, kNow}, nullptr, nullptr,
                    Transaction{}, claim(82)};
  const lock::LockTransitionView view = *lock::lock_transition_view(*db, l);
  auto plan = lock::plan_lock_transition(view, lock::TransitionRequest::by(lock::RequestKind::OrdinaryClaim, id_of(2)),
                                         kNow, kNow);
  ASSERT_TRUE(plan);
  auto proven = lock::prove_settlement_destinations(*db, l, *plan, recipient.account_id);
  ASSERT_TRUE(proven);
  // Someone else moved the lock between the plan and its execution.
  TimeLockContract moved = l;
  // Only the memo differs; status, amount and parties are the same. That is enough to lose the
  // race, so execution must match the whole record it planned on, not just the status.
  moved.memo = "changed";
  put(moved);
  const Balance before = recipient.balance;
  // The last argument is the refusal to report for a lost race, chosen by the caller; the same
  // error comes back below.
  auto r = lock::execute_lock_transition(ctx, l, *plan, *proven, kNow, true, std::nullopt,
                                         TesmirError::TimeLockAlreadyClaimed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TesmirError::TimeLockAlreadyClaimed());
  EXPECT_EQ(recipient.balance, before);
  EXPECT_EQ(stored(82), moved);
  EXPECT_TRUE(staged_locks().empty());
  // A lost race does not count as a settlement: the same transaction can claim the lock again, now
  // from its current record, and is paid once.
  EXPECT_TRUE(run(recipient, claim(82)));
  EXPECT_EQ(recipient.balance, before + 1'000);
}

// The listing is relisted at another price between the purchase's read of the lock and its
// swap (the seller's account read in between is where the store is moved): the purchase
// refuses with its own text and neither rewrites the lock nor records it.
TEST_F(LockTransitionRig, APurchaseWhoseListingMovedUnderItLandsNothing) {
  activate_model();
  TimeLockContract l = lock(86);
  l.unlock_at = kNow + 1'000;
  l.transferable = transfer_flag::Free{};
  l.status = st::ForSale{300, kNow - 5};
  put(l);
  TimeLockContract relisted = l;
  relisted.status = st::ForSale{900, kNow - 1};
  bool moved = false;
  // The fault hook serves here as a callback on store access: it returns no fault, so every access
  // goes ahead normally. `moved` is set before the write so that the relisting happens once, at
  // the first access to the seller's account.
  db->set_store_fault(state::StoreFault({}, [&](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    if (t == state::Tree::accounts && !moved && std::ranges::equal(key, recipient.account_id.bytes)) {
      moved = true;
      EXPECT_TRUE(state::put_timelock(*db, relisted).has_value());
    }
    return std::nullopt;
  }));
  auto r = run(buyer, buy(86, 4));
  // Removed before the checks, so that later reads no longer pass through the hook.
  db->set_store_fault({});
  // If the hook had not fired, the refusal below would say nothing about a moved listing.
  ASSERT_TRUE(moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r.error()), "the listing changed before the purchase landed");
  EXPECT_EQ(stored(86), relisted);
  EXPECT_TRUE(staged_locks().empty());
  // The relisted lock is not settled by the failed purchase: a purchase at its new price lands.
  rig.next_transaction();
  // A fresh copy of account 4, so the balance check does not depend on what the failed purchase
  // did to `buyer`. At the new price it ends at 999,100.
  records::Account fresh = keyed(4, 1'000'000);
  ASSERT_TRUE(run(fresh, buy(86, 4)));
  EXPECT_EQ(fresh.balance, 1'000'000u - 900);
  EXPECT_EQ(staged_locks().back().recipient_key, key_of(4));
}

TEST_F(LockTransitionRig, ModelLocksHoldTheEscortVelkinOnlyWhenCreatedUnderTheModel) {
  meta("verb_disabled:GroupFaucetClaim", "1");
  records::Account pool = keyed(9, 0);
  pool.account_id = state::node_rewards_pool_account();
  store(pool);
  Bytes marker(33, 0xFA);
  marker[0] = 0xE5;
  TimeLockContract before_model = lock(83, 5), under_model = lock(84, 5);
  before_model.lock_marker = under_model.lock_marker = marker;
  put(before_model);
  put(under_model);
  // The latch is set to kCreated exactly. The boundary is inclusive: a lock created in that second
  // is under TransitionV1, one created a second earlier is Legacy.
  meta_bytes("lock_model_activated_at", be64(static_cast<std::uint64_t>(kCreated)));
  before_model.created_at = kCreated - 1;
  // Writes the lock again with its earlier creation time; the stored record decides its regime.
  put(before_model);
  // Both exits run the host; the older lock's view keeps its Legacy regime, whose claim
  // still returns the escort velkin.
  ASSERT_EQ(*lock::lock_model_at(*db, kCreated - 1), lock::LockModel::Legacy);
  ASSERT_EQ(*lock::lock_model_at(*db, kCreated), lock::LockModel::TransitionV1);
  const Balance start = recipient.balance;
  ASSERT_TRUE(run(recipient, claim(83)));
  ASSERT_TRUE(run(recipient, claim(84)));
  // Two locks of 5 pay 8 in all, so each regime keeps the escort velkin out of the recipient's
  // payout.
  EXPECT_EQ(recipient.balance, start + 8);
  ASSERT_NE(staged(pool.account_id), nullptr);
}

TEST_F(LockTransitionRig, ModelRecordsAreReadStrictly) {
  struct Case {
    const char* name;
    std::string key;
    Bytes value;
  };
  const std::string terms = records::lock_terms_key(b32(85));
  // Version and kind are the only parts that vary, so a refusal turns on them and not on the other
  // two fields.
  const auto terms_bytes = [](std::uint8_t version, std::uint8_t kind) {
    return wire::encode(records::AdmittedLockTerms{version, kind, 0x0F, 7});
  };
  // A malformed record must stop the claim with a storage error. Reading a latch of the wrong
  // length as absent would silently send the lock down the older arm. Each refused claim leaves
  // lock 85 pending, so one lock serves every case.
  const Case cases[] = {
      {"a latch of 7 bytes", "lock_model_activated_at", Bytes(7, 0)},
      {"a latch of 9 bytes", "lock_model_activated_at", Bytes(9, 0)},
      {"terms of version 2", terms, terms_bytes(2, 2)},
      {"terms of kind 0", terms, terms_bytes(1, 0)},
      {"terms of kind 3", terms, terms_bytes(1, 3)},
      {"terms of 12 bytes", terms, Bytes(12, 1)},
  };
  activate_model();
  put(lock(85));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meta_bytes(c.key, c.value);
    auto r = run(recipient, claim(85));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TesmirError::Storage(ErrorText("")).kind()) << r.error().message();
    // Clears the bad record so it cannot affect the next case. When that record was the latch
    // itself, the model has to be switched on again, which the next line does in every case.
    drop_meta(c.key);
    activate_model();
  }
  // A consent record is 48 bytes or unreadable.
  meta_bytes(lock::executor_consent_key(b32(85)), Bytes(47, 0));
  auto consent = lock::executor_consent(*db, b32(85));
  ASSERT_FALSE(consent);
  EXPECT_EQ(text(consent.error()), "storage error: " + lock::executor_consent_key(b32(85)) +
                                       ": unreadable executor consent state (47 bytes)");
}

}  // namespace timelock_verbs_cases
}  // namespace
}  // namespace tesmir::engine
