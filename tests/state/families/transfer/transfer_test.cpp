// Transfer against a real store: the four receive policies, offers, require-match
// references, tithe splits, the unreleasable rule, Protected Send and the account-creation
// minimum.
#include <gtest/gtest.h>

#include "core/actions/shared.hpp"
#include "core/actions/transfer.hpp"
#include "crypto/blake3.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::engine {
namespace {

using testing::acct;
using testing::b32;
using testing::text;

// The site passes this time and one seven seconds later. Offers are checked against this one and
// the Protected Send settlement against site.chain_now, so a verb that read the wrong clock would
// miss by 7.
constexpr Timestamp kTransferTs = 1789040036 + 5000;

// Drives a Transfer through the verb rig. The sender lives in memory and is debited in place, so
// tests read sender.balance directly, while recipients must be written with store() before the
// verb can find them. Staged accounts and offers pile up over successive run() calls in one test
// until rig.next_transaction() starts afresh.
struct TransferTest : testing::DispatchDb {
  records::Account sender = account(1, 1'000);
  testing::VerbRig rig{*db};
  // Bound to the rig's own transaction, so assigning it in a test changes the key that the next
  // run sees. It must stay declared after rig, since members initialise in declaration order.
  std::optional<Bytes>& sender_key = rig.tx.sender_public_key;
  const TxId tx_id{b32(0xAB)};
  // The action index 2 goes into the ids derived from this site: the offer id and the delayed-send
  // record id are both recomputed from it below.
  VerbSite site{tx_id, 2, kTransferTs, kTransferTs + 7};

  Transfer to(std::uint8_t fill, Balance amount) {
    Transfer t;
    t.to = acct(fill);
    t.amount = amount;
    return t;
  }
  Result<void> run(const Transfer& t) { return rig.run(sender, Action(t), site); }
  // Stores an account holding 10, which is why a later credit of 50 shows as 60. The returned copy
  // lets a test compare the staged row with what was stored.
  records::Account recipient(std::uint8_t fill, std::uint32_t policy) {
    records::Account r = account(fill, 10);
    r.receive_policy = policy;
    store(r);
    return r;
  }
  // The ASSERT returns from this helper only, so the calling test carries on after a transfer that
  // unexpectedly succeeds. It compares the kind alone; tests that care about the wording check the
  // text themselves.
  void expect_refused(const Transfer& t, ErrorKind kind) {
    auto r = run(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind) << text(r.error());
  }
};

// Account 2 is never stored here, yet the first two refusals concern the transfer's own fields.
// Adding the denomination is the only change between the refused cents transfer and the accepted
// one.
TEST_F(TransferTest, FrameRefusalsComeBeforeAnyRead) {
  expect_refused(to(2, 0), ErrorKind::ZeroAmount);
  Transfer cents = to(2, 5);
  cents.pay_as_amount_cents = 100;
  expect_refused(cents, ErrorKind::PayAsAmountWithoutDenomination);
  cents.pay_as = PayAsDenomination::FixedQV;
  EXPECT_TRUE(run(cents).has_value());
  expect_refused(to(1, 5), ErrorKind::SelfTransfer);
}

// An absent recipient is opened by the credit itself with policy 1 and an empty public key. The
// sender goes from 1'000 to 700.
TEST_F(TransferTest, PolicyOneCreditsAndOpensAnAbsentAccount) {
  ASSERT_TRUE(run(to(2, 300)).has_value());
  EXPECT_EQ(sender.balance, 700u);
  ASSERT_EQ(rig.staged().size(), 1u);
  const records::Account& opened = rig.staged()[0];
  EXPECT_EQ(opened.account_id, acct(2));
  EXPECT_EQ(opened.balance, 300u);
  EXPECT_EQ(opened.receive_policy, 1u);
  EXPECT_TRUE(std::get<auth_policy::SingleSig>(opened.auth_policy).public_key.empty());
  EXPECT_TRUE(rig.offers().empty());

  recipient(3, 1);
  ASSERT_TRUE(run(to(3, 50)).has_value());
  // The row for account 2 is still staged from the first run, so the new credit is read from the
  // back: 10 + 50 = 60.
  EXPECT_EQ(rig.staged().back().balance, 60u);
}

// The sender is debited at once, 1'000 - 40 = 960, but the recipient's balance does not move: the
// value sits in the offer.
TEST_F(TransferTest, PolicyTwoHoldsTheValueAsAnOffer) {
  const records::Account r = recipient(3, 2);
  ASSERT_TRUE(run(to(3, 40)).has_value());
  EXPECT_EQ(sender.balance, 960u);
  ASSERT_EQ(rig.staged().size(), 1u);
  EXPECT_EQ(rig.staged()[0], r);  // staged unchanged
  ASSERT_EQ(rig.offers().size(), 1u);
  const records::OfferRecord& o = rig.offers()[0];
  // The action index 2 as four little-endian bytes. The id is the hash of transaction id, "offer"
  // and this index, in that order.
  const std::uint8_t idx[4] = {2, 0, 0, 0};
  crypto::Blake3Hasher h;
  h.update(b32(0xAB)).update("offer").update(idx);
  EXPECT_EQ(o.offer_id, h.finalize());
  EXPECT_EQ(o.sender, acct(1));
  EXPECT_EQ(o.recipient, acct(3));
  EXPECT_EQ(o.amount_velkins, 40u);
  EXPECT_EQ(o.created_at, static_cast<std::uint64_t>(kTransferTs));
  // Without a window in the transfer the offer lasts 30 days: 30 * 86'400 = 2'592'000 seconds.
  EXPECT_EQ(o.expires_at, static_cast<std::uint64_t>(kTransferTs) + 2'592'000);
  EXPECT_EQ(o.status, records::OfferStatus::Pending);
  EXPECT_FALSE(o.payment_reference || o.open_offer || o.adjudicated || o.claimant_group || o.condition_commitment);

  Transfer windowed = to(3, 1);
  windowed.offer_window_secs = 31'536'000;
  // The offer id is hashed from the transaction id and the index, so the second offer needs
  // another index to get an id of its own.
  site.action_index = 3;
  ASSERT_TRUE(run(windowed).has_value());
  EXPECT_EQ(rig.offers()[1].expires_at, static_cast<std::uint64_t>(kTransferTs) + 31'536'000);
}

TEST_F(TransferTest, PolicyThreeAndUnknownPoliciesRefuseBeforeTheDebit) {
  recipient(3, 3);
  expect_refused(to(3, 5), ErrorKind::ReceivePolicyInvoiceOnly);
  // Even a Protected Send sender, whose debit would otherwise defer everything after it.
  sender.type_k_enabled = true;
  sender.type_k_delay_secs = 3600;
  expect_refused(to(3, 5), ErrorKind::ReceivePolicyInvoiceOnly);
  // An untouched balance and an empty queue show that the recipient's policy was looked at before
  // the debit, even for a sender whose transfers are deferred.
  EXPECT_EQ(sender.balance, 1'000u);
  EXPECT_TRUE(rig.type_k_sends().empty());
  recipient(4, 7);
  auto r = run(to(4, 5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()), "invalid receive_policy value 7: must be a key in the receive_policies registry");
}

// Account 2 is absent and would be opened under policy 1, which makes no offer, yet the window is
// still checked. Both ends are inclusive: 1 and 31'536'000 pass, 0 and 31'536'001 do not.
TEST_F(TransferTest, OfferWindowIsRangeCheckedForEveryPolicy) {
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{31'536'001}}) {
    Transfer t = to(2, 5);
    t.offer_window_secs = bad;
    auto r = run(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text(r.error()),
              fmt::format("offer window {} seconds is outside sealed bounds [1, 31536000]", bad));
  }
  Transfer one = to(2, 5);
  one.offer_window_secs = 1;
  EXPECT_TRUE(run(one).has_value());
}

// The recipient is built here but not stored, so each test can set the expected reference,
// disposition or group first and then call store(r).
struct RequireMatch : TransferTest {
  records::Account r = [this] {
    records::Account a = account(3, 10);
    a.receive_policy = 4;
    return a;
  }();
  Transfer with_ref(std::uint8_t ref) {
    Transfer t = to(3, 20);
    t.payment_reference = b32(ref);
    return t;
  }
};

// The match clears expected_reference and sets reference_exhausted. The flag is needed as well: an
// account with neither set accepts any reference, as the next test shows. The credit is 10 + 20 =
// 30.
TEST_F(RequireMatch, ExpectedReferenceCreditsOnceAndIsThenExhausted) {
  r.expected_reference = b32(0x55);
  store(r);
  expect_refused(to(3, 20), ErrorKind::RequireMatchMissingReference);
  expect_refused(with_ref(0x56), ErrorKind::RequireMatchReferenceMismatch);
  ASSERT_TRUE(run(with_ref(0x55)).has_value());
  const records::Account& credited = rig.staged().back();
  EXPECT_EQ(credited.balance, 30u);
  EXPECT_FALSE(credited.expected_reference);
  EXPECT_TRUE(credited.reference_exhausted);
  // The same reference again in this transaction.
  expect_refused(with_ref(0x55), ErrorKind::RequireMatchReferenceExhausted);
  // A later transaction sees the stored exhaustion.
  store(credited);
  // The exhausted row had to be stored before this point, because a new transaction does not carry
  // over what was only staged.
  rig.next_transaction();
  auto again = run(with_ref(0x55));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::RequireMatchReferenceExhausted);
}

// With no expected reference, a reference is spent only for the current transaction: a second use
// of 1 is refused, 2 passes, and the account is not marked exhausted.
TEST_F(RequireMatch, AnyReferenceOncePerTransactionAndParkingMakesAnOffer) {
  store(r);
  ASSERT_TRUE(run(with_ref(1)).has_value());
  EXPECT_FALSE(rig.staged().back().reference_exhausted);
  expect_refused(with_ref(1), ErrorKind::RequireMatchReferenceExhausted);
  ASSERT_TRUE(run(with_ref(2)).has_value());

  // Disposition 1 parks a matched transfer. The recipient stays at 10 and the 20 velkins go into
  // an offer that carries the reference.
  r.matched_disposition = 1;
  store(r);
  rig.next_transaction();
  ASSERT_TRUE(run(with_ref(3)).has_value());
  ASSERT_EQ(rig.staged().size(), 1u);
  EXPECT_EQ(rig.staged()[0].balance, 10u);
  ASSERT_EQ(rig.offers().size(), 1u);
  EXPECT_EQ(rig.offers()[0].payment_reference, b32(3));
}

TEST_F(RequireMatch, GroupGateNeedsAMemberKeyAdmittedBySender) {
  r.match_sender_group = b32(0x77);
  store(r);
  auto no_key = run(with_ref(1));
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(text(no_key.error()), "sender_public_key required for group-gated transfer");
  sender_key = Bytes(1312, 1);  // the sender's own key
  // This test has not stored the group yet, so a missing group reads as the sender not being a
  // member.
  expect_refused(with_ref(1), ErrorKind::RequireMatchSenderNotInGroup);
  records::GroupRecord g;
  g.group_id = b32(0x77);
  g.members = {Bytes(1312, 1)};
  ASSERT_TRUE(state::put_group(*db, g).has_value());
  EXPECT_TRUE(run(with_ref(1)).has_value());
  // A key the sender's authority does not hold is refused before the match.
  sender_key = Bytes(1312, 9);
  // Reference 2 is fresh, so the refusal can only come from the key and not from an exhausted
  // reference.
  expect_refused(with_ref(2), ErrorKind::AuthPolicyViolation);
}

// The recipient starts at 0, so its staged balance is exactly what it keeps after the splits.
struct Tithes : TransferTest {
  records::Account r = account(3, 0);
  // Destinations start with a balance of 1. With create false the split names an account that is
  // not in the store.
  void split(std::uint8_t dest, std::uint16_t bps, bool create = true) {
    if (create) store(account(dest, 1));
    r.tithe_splits.push_back(TitheSplit{acct(dest), bps});
  }
  // Returns nullptr when no row was staged for the account, which is how a dropped share shows.
  const records::Account* staged(std::uint8_t fill) {
    for (const auto& a : rig.staged())
      if (a.account_id == acct(fill)) return &a;
    return nullptr;
  }
};

TEST_F(Tithes, HundredVelkinsAtTheStatedSplits) {
  struct Case {
    std::vector<std::uint16_t> bps;
    std::vector<Balance> shares;  // credited to destinations 10, 11, ...
    Balance kept;
  };
  // Each share rounds down and the remainder stays with the recipient: 3'333 basis points of 100
  // is 33.33, so 33 are credited and 67 kept. 50 basis points is 0.5 and 1 is 0.01, so both give
  // nothing.
  const Case cases[] = {
      {{3'333}, {33}, 67},
      {{2'500, 1'000}, {25, 10}, 65},
      {{5'000, 5'000}, {50, 50}, 0},
      {{10'000}, {100}, 0},
      {{50, 1}, {0, 0}, 100},  // shares rounding to zero are dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bps.size());
    r.tithe_splits.clear();
    // Drops the rows staged by the previous case, which the row count at the end of the loop
    // depends on.
    rig.next_transaction();
    for (std::size_t i = 0; i < c.bps.size(); ++i) split(static_cast<std::uint8_t>(10 + i), c.bps[i]);
    store(r);
    ASSERT_TRUE(run(to(3, 100)).has_value());
    EXPECT_EQ(staged(3)->balance, c.kept);
    std::size_t credited = 0;
    for (std::size_t i = 0; i < c.shares.size(); ++i) {
      const auto* d = staged(static_cast<std::uint8_t>(10 + i));
      if (c.shares[i] == 0) {
        EXPECT_EQ(d, nullptr);
        continue;
      }
      ++credited;
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->balance, 1 + c.shares[i]);
    }
    // One row for the recipient and one for each non-zero share; for 2'500 and 1'000 that makes
    // three.
    EXPECT_EQ(rig.staged().size(), credited + 1);
  }
}

TEST_F(Tithes, RefusalsLeaveNothingStaged) {
  // 60 + 41 = 101 velkins of a credit of 100, so the splits ask for more than arrived.
  split(10, 6'000);
  split(11, 4'100);
  store(r);
  auto over = run(to(3, 100));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(text(over.error()), "arithmetic overflow: tithe split (splits exceeded the credit) would overflow");
  EXPECT_TRUE(rig.staged().empty());

  r.tithe_splits.clear();
  split(12, 1'000, /*create=*/false);
  store(r);
  auto missing = run(to(3, 100));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(text(missing.error()), "Tithe destination account " + acct(12).to_b58() + " does not exist");
  EXPECT_TRUE(rig.staged().empty());

  // A recipient with Type-K on keeps the whole amount.
  r.type_k_enabled = true;
  store(r);
  // The split still names absent account 12, which was refused a moment ago, so success also shows
  // that the splits are not consulted.
  ASSERT_TRUE(run(to(3, 100)).has_value());
  EXPECT_EQ(staged(3)->balance, 100u);
}

TEST_F(Tithes, UnreleasableHoldersAreRefusedButThePoolsAreNot) {
  records::Account dead = account(3, 0);
  dead.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(dead);
  auto r1 = run(to(3, 10));
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(text(r1.error()), "inbound credit holder is unreleasable: " + acct(3).to_b58());

  // A copy of the refused account with only its id changed, so the id alone makes the difference.
  records::Account pool = dead;
  pool.account_id = AccountId{crypto::blake3(std::string_view("tesmir:node_rewards_pool:v1"))};
  store(pool);
  Transfer t;
  t.to = pool.account_id;
  t.amount = 10;
  EXPECT_TRUE(run(t).has_value());

  records::Account dead_dest = account(12, 0);
  dead_dest.auth_policy = auth_policy::SingleSig{Bytes(32, 0)};
  store(dead_dest);
  r.tithe_splits = {TitheSplit{acct(12), 1'000}};
  store(r);
  auto r2 = run(to(3, 100));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(text(r2.error()), "tithe destination is unreleasable: " + acct(12).to_b58());
}

// The value leaves the sender at once, 1'000 - 250 = 750, and waits in a delayed-send record.
// Neither the missing reference nor the zero window stops it, whereas an invoice-only recipient is
// still refused, as tested above.
TEST_F(TransferTest, ProtectedSendQueuesADelayedSendAndStopsThere) {
  sender.type_k_enabled = true;
  sender.type_k_delay_secs = 3'600;
  recipient(3, 4);  // require match: not evaluated for a deferred transfer
  Transfer t = to(3, 250);
  t.offer_window_secs = 0;  // nor is the window
  ASSERT_TRUE(run(t).has_value());
  EXPECT_EQ(sender.balance, 750u);
  EXPECT_TRUE(rig.staged().empty());
  EXPECT_TRUE(rig.offers().empty());
  ASSERT_EQ(rig.type_k_sends().size(), 1u);
  const records::TypeKRecord& k = rig.type_k_sends()[0];
  EXPECT_EQ(k.record_id, state::type_k_record_id(site.tx_id, 2));
  EXPECT_EQ(k.recipient, acct(3));
  EXPECT_EQ(k.amount_velkins, 250u);
  EXPECT_EQ(k.settle_at, static_cast<std::uint64_t>(site.chain_now) + 3'600);
}

// 1'001 is one more than the sender holds. The second transfer of 1 would be covered, so only the
// lock marker can refuse it.
TEST_F(TransferTest, SpendLockAndShortBalanceRefuseTheDebit) {
  expect_refused(to(2, 1'001), ErrorKind::InsufficientBalance);
  sender.lock_marker = Bytes{1};
  auto r = run(to(2, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()), "account is spend-locked; all value-out operations are blocked");
}

TEST_F(TransferTest, AccountCreationMinimumGuardsOnlyNewAccounts) {
  slot("reserved_u64_03", "account_creation_min_velkins_v1", 100);
  EXPECT_TRUE(run(to(2, 100)).has_value());
  auto r = run(to(4, 99));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()), "existential minimum: " + acct(4).to_b58() +
                                 " has no account, and creating one by receipt needs at least 100 velkins; this "
                                 "vertex sends it 99. Nothing was moved.");
  // Only the first 100 has left the sender; the refused 99 was not debited. The account stored
  // next takes 99 because it already exists.
  EXPECT_EQ(sender.balance, 900u);
  recipient(5, 1);
  EXPECT_TRUE(run(to(5, 99)).has_value());
}

}  // namespace
}  // namespace tesmir::engine
