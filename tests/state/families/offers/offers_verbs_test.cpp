// The offer verbs and the lapse sweep against a scratch store: windows and refusals, the
// decline routes a marker selects, open-offer gates, waterfall chains, and which offers a
// lapse touches.
#include <gtest/gtest.h>

#include "core/actions/authority.hpp"
#include "core/actions/offers.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/offers/offer_markers.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/offers/offers_settings.hpp"

namespace tesmir::engine {
namespace {

using records::OfferRecord;
using records::OfferStatus;
using testing::acct;
using testing::b32;
using testing::text;

constexpr Timestamp kOffersTs = 1789040036 + 5000;
// The same moment as an unsigned number, the type offer records use for their times.
constexpr std::uint64_t kOffersNow = static_cast<std::uint64_t>(kOffersTs);

// Runs one verb at a time without signing or applying a transaction. Offers and accounts a verb
// changes collect in the rig, while markers go to the scratch store. The sweeps instead run
// through an engine over that same store and write their results there, so verb tests look in made
// and rig.staged(), and sweep tests in stored and load.
struct Offers : testing::DispatchDb {
  // Account 1 acts in each verb run. The verbs change this object directly, so tests read its
  // balance here and not from the store.
  records::Account sender = account(1, 10'000);
  testing::VerbRig rig{*db};
  // An alias into the rig's transaction: assigning it changes the key that the following verbs
  // see.
  std::optional<Bytes>& sender_key = rig.tx.sender_public_key;
  const TxId tx_id{b32(0xAB)};
  // The 3 is the action index that new offer ids are derived from, and the site's time is the
  // verbs' notion of now.
  VerbSite site{tx_id, 3, kOffersTs, kOffersTs};
  std::unique_ptr<StateEngine> engine = testing::engine_over(*db);

  // The site is the same for each run, so two successful creations of one kind in a single test
  // would get the same offer id.
  template <class A>
  Result<void> run(const A& action) {
    return rig.run(sender, Action(action), site);
  }
  // Runs the lapse sweep alone at a time the test picks, so no transaction is needed to move the
  // clock.
  Result<void> lapse(Timestamp now) { return testing::run_sweep_row(*engine, "lapse_receive_consent_offers", now); }

  // Puts an offer in the store as if made earlier. No balance is debited for it, so tests count
  // the amount only when it is paid out. The returned copy can be altered and stored again.
  OfferRecord pending(std::uint8_t id, std::uint8_t from, std::uint8_t to, Balance amount,
                      std::uint64_t expires = kOffersNow + 100) {
    OfferRecord o;
    o.offer_id = b32(id);
    o.sender = acct(from);
    o.recipient = acct(to);
    o.amount_velkins = amount;
    o.created_at = kOffersNow - 10;
    o.expires_at = expires;
    EXPECT_TRUE(state::put_receive_consent_offer(*db, o).has_value());
    return o;
  }
  OfferRecord stored(const Bytes32& id) {
    auto o = state::get_receive_consent_offer(*db, id);
    EXPECT_TRUE(o && *o);
    return o && *o ? **o : OfferRecord{};
  }
  std::string meta_text(const std::string& key) {
    auto m = db->get_meta(key);
    EXPECT_TRUE(m && *m) << key;
    return m && *m ? std::string((*m)->begin(), (*m)->end()) : std::string{};
  }
  // Looks among the offers the verbs recorded in the rig, not in the store, and gives null when
  // there is none with this id.
  const OfferRecord* made(const Bytes32& id) {
    for (const auto& o : rig.offers())
      if (o.offer_id == id) return &o;
    return nullptr;
  }
};

TEST_F(Offers, OfferValueWindowAndRecipientRules) {
  struct Case {
    std::uint64_t expires_at;
    // The window length the error must report; empty when the offer is to be accepted.
    std::optional<std::uint64_t> refused_secs;
  };
  // An expiry at or before now counts as a window of 0, even one second in the past, where plain
  // unsigned subtraction would wrap to a huge number. The upper limit of 31'536'000 is itself
  // allowed, and one second more is not.
  for (const Case& c : {Case{kOffersNow, 0}, Case{kOffersNow - 1, 0}, Case{kOffersNow + 31'536'000, std::nullopt},
                        Case{kOffersNow + 31'536'001, 31'536'001}}) {
    auto r = run(OfferValue{acct(2), 5, c.expires_at, std::nullopt});
    if (!c.refused_secs) {
      EXPECT_TRUE(r.has_value()) << c.expires_at;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TesmirError::OfferWindowOutOfRange(*c.refused_secs, 1, 31'536'000));
  }
  // The one accepted offer: the unknown recipient is opened with nothing, the value is in the offer.
  EXPECT_EQ(sender.balance, 9'995u);
  ASSERT_EQ(rig.offers().size(), 1u);
  EXPECT_EQ(rig.offers()[0].offer_id, receive_consent_offer_id(site.tx_id, 3));
  ASSERT_EQ(rig.staged().size(), 1u);
  EXPECT_EQ(rig.staged()[0].account_id, acct(2));
  EXPECT_EQ(rig.staged()[0].balance, 0u);

  records::Account invoice_only = account(4);
  invoice_only.receive_policy = 3;
  store(invoice_only);
  auto r = run(OfferValue{acct(4), 5, kOffersNow + 10, std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TesmirError::ReceivePolicyInvoiceOnly());
  // The refusal comes without a debit: the balance is what the first offer left.
  EXPECT_EQ(sender.balance, 9'995u);
  EXPECT_EQ(run(OfferValue{acct(1), 5, kOffersNow + 10, std::nullopt}).error(),
            TesmirError::SelfTransfer());
  EXPECT_EQ(run(OfferValue{acct(2), 0, kOffersNow + 10, std::nullopt}).error(),
            TesmirError::ZeroAmount());
}

TEST_F(Offers, AcceptanceConsumesAMatchingReferenceAndIgnoresExpiry) {
  OfferRecord o = pending(0x10, 2, 1, 70, kOffersNow - 500);  // past its time, not yet swept
  // The reference is added to the copy, which is then stored over the first version, because
  // pending does not set one.
  o.payment_reference = b32(0x33);
  ASSERT_TRUE(state::put_receive_consent_offer(*db, o).has_value());
  sender.expected_reference = b32(0x33);
  ASSERT_TRUE(run(AcceptOffer{o.offer_id}).has_value());
  // The offer expired 500 seconds ago but still pays its 70: until a sweep marks it lapsed, it can
  // be accepted.
  EXPECT_EQ(sender.balance, 10'070u);
  // A match uses the reference up: it is cleared and the exhausted flag set, so the same reference
  // is not expected again.
  EXPECT_FALSE(sender.expected_reference);
  EXPECT_TRUE(sender.reference_exhausted);
  EXPECT_EQ(made(o.offer_id)->status, OfferStatus::Accepted);

  OfferRecord other = pending(0x11, 2, 1, 5);
  other.payment_reference = b32(0x44);
  ASSERT_TRUE(state::put_receive_consent_offer(*db, other).has_value());
  // The offer carries 0x44 while the account expects 0x55. The accept still succeeds, but the
  // expectation must stay open for the payment it was meant for.
  sender.expected_reference = b32(0x55);
  sender.reference_exhausted = false;
  ASSERT_TRUE(run(AcceptOffer{other.offer_id}).has_value());
  EXPECT_EQ(sender.expected_reference, b32(0x55));
  EXPECT_FALSE(sender.reference_exhausted);

  // The offer was accepted earlier in this same rig, and a decline counts as acting on it again,
  // so the one-action rule covers both answers together.
  auto again = run(DeclineOffer{o.offer_id, std::nullopt});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(text(again.error()),
            "Offer " + crypto::hex_encode(o.offer_id) + " already acted on in this transaction");
  EXPECT_EQ(run(AcceptOffer{b32(0x99)}).error(),
            TesmirError::OfferNotFound(ErrorText(crypto::hex_encode(b32(0x99)))));
}

TEST_F(Offers, DeclineFollowsTheMarkerOrPaysTheSenderBack) {
  // No marker, and a marker that does not read: the plain return to the sender.
  store(account(2, 100));
  pending(0x20, 2, 1, 30);
  pending(0x21, 2, 1, 40);
  meta(records::waterfall_marker_key(b32(0x21)), "{not json");
  ASSERT_TRUE(run(DeclineOffer{b32(0x20), std::nullopt}).has_value());
  ASSERT_TRUE(run(DeclineOffer{b32(0x21), std::nullopt}).has_value());
  ASSERT_EQ(rig.staged().size(), 2u);
  // Account 2 held 100: 100 + 30 = 130 for the first return, then 100 + 40 = 140 for the second.
  // Staged values do not build on each other here, or the second would be 170.
  EXPECT_EQ(rig.staged()[0].balance, 130u);
  EXPECT_EQ(rig.staged()[1].balance, 140u);  // each return read the stored account
  // The decliner gains nothing; both amounts went back to the offers' sender.
  EXPECT_EQ(sender.balance, 10'000u);

  // A bequest cascades to the residuary beneficiary for a year.
  pending(0x22, 9, 1, 50);
  // The marker names the estate, the kind of share and the residuary beneficiary, which is what
  // the decline needs to choose the next recipient.
  const records::SuccessionOfferMeta bequest{acct(9).bytes, records::SuccessionOfferType::Bequest, acct(7).bytes};
  meta(records::succession_marker_key(b32(0x22)), bequest.to_json());
  ASSERT_TRUE(run(DeclineOffer{b32(0x22), std::nullopt}).has_value());
  const Bytes32 cascaded = cascade_offer_id(b32(0x22));
  const OfferRecord* c = made(cascaded);
  ASSERT_TRUE(c);
  // The estate remains the sender after the cascade, so the new offer still belongs to its
  // succession.
  EXPECT_EQ(c->sender, acct(9));
  EXPECT_EQ(c->recipient, acct(7));
  EXPECT_EQ(c->amount_velkins, 50u);
  EXPECT_EQ(c->expires_at, kOffersNow + 31'536'000);
  auto next = records::SuccessionOfferMeta::from_json(*db->get_meta(records::succession_marker_key(cascaded)).value());
  ASSERT_TRUE(next);
  // The follow-up offer is marked as residue, so declining it parks the value instead of cascading
  // to the same beneficiary again.
  EXPECT_EQ(next->offer_type, records::SuccessionOfferType::Residuary);
  EXPECT_EQ(rig.staged().back().account_id, acct(7));

  // A residue is parked for the estate and credits nobody.
  pending(0x23, 9, 1, 60);
  const records::SuccessionOfferMeta residue{acct(9).bytes, records::SuccessionOfferType::Residuary, acct(7).bytes};
  meta(records::succession_marker_key(b32(0x23)), residue.to_json());
  // Counted beforehand, because the bequest above has already staged accounts in this rig.
  const std::size_t staged = rig.staged().size();
  ASSERT_TRUE(run(DeclineOffer{b32(0x23), std::nullopt}).has_value());
  EXPECT_EQ(rig.staged().size(), staged);
  // The whole text is compared, so key order and types are fixed: the amount is a quoted string,
  // the time a bare number.
  EXPECT_EQ(meta_text("inheritance_lapsed:" + crypto::hex_encode(b32(0x23))),
            "{\"amount\":\"60\",\"estate_account\":\"" + acct(9).to_b58() + "\",\"lapsed_at\":" + std::to_string(kOffersTs) +
                ",\"offer_id\":\"" + crypto::hex_encode(b32(0x23)) + "\"}");
}

TEST_F(Offers, DeclinedWaterfallHopsAdvanceThenReturnToThePoster) {
  store(account(5, 1'000));
  pending(0x30, 5, 1, 80);
  // One recipient is still to come, each with a window of 400 seconds.
  records::WaterfallMeta w{acct(5).bytes, {acct(6).bytes}, 400};
  meta(records::waterfall_marker_key(b32(0x30)), w.to_json());
  ASSERT_TRUE(run(DeclineOffer{b32(0x30), std::nullopt}).has_value());
  const Bytes32 hop = waterfall_advance_id(b32(0x30));
  const OfferRecord* h = made(hop);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->recipient, acct(6));
  EXPECT_EQ(h->sender, acct(5));
  EXPECT_EQ(h->expires_at, kOffersNow + 400);
  EXPECT_TRUE(rig.staged().empty()) << "the next recipient is neither read nor staged";
  // The next hop's marker keeps the poster and the window but has an empty chain, since account 6
  // has moved from the list into the offer.
  const records::WaterfallMeta last_hop{acct(5).bytes, {}, 400};
  EXPECT_EQ(meta_text(records::waterfall_marker_key(hop)), last_hop.to_json());

  // The last hop goes home.
  pending(0x31, 5, 1, 80);
  meta(records::waterfall_marker_key(b32(0x31)), last_hop.to_json());
  ASSERT_TRUE(run(DeclineOffer{b32(0x31), std::nullopt}).has_value());
  ASSERT_EQ(rig.staged().size(), 1u);
  // With the chain empty, the 80 goes back to the poster: 1'000 + 80 = 1'080.
  EXPECT_EQ(rig.staged()[0].balance, 1'080u);
  EXPECT_FALSE(made(waterfall_advance_id(b32(0x31))));
}

TEST_F(Offers, ReturnsToAnAbsentOrUnreleasableAccountAreRefused) {
  pending(0x40, 2, 1, 30);
  // Account 2 has not been stored yet. The decline must fail rather than open an account for the
  // refund.
  EXPECT_EQ(run(DeclineOffer{b32(0x40), std::nullopt}).error(),
            TesmirError::UnknownAccount(ErrorText(acct(2).to_b58())));
  records::Account dead = account(2, 0);
  dead.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(dead);
  // The same offer can be tried again, so the refusal above did not mark it as acted on.
  auto r = run(DeclineOffer{b32(0x40), std::nullopt});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()), "offer decline return is unreleasable: " + acct(2).to_b58());
  // Neither attempt recorded a change to the offer.
  EXPECT_TRUE(rig.offers().empty());
}

TEST_F(Offers, OpenOfferCreationAndItsGroupGate) {
  // An explicit window of 0 is refused, whereas an absent one takes the default of 2'592'000
  // seconds checked below.
  auto zero = run(CreateOpenOffer{5, 0, false, std::nullopt, std::nullopt});
  EXPECT_EQ(zero.error(), TesmirError::OfferWindowOutOfRange(0, 1, 31'536'000));
  // Group 0x77 is stored only later in this test, so here the lookup fails and nothing is created.
  EXPECT_EQ(text(run(CreateOpenOffer{5, std::nullopt, false, b32(0x77), std::nullopt}).error()),
            "claimant_group not found");
  ASSERT_TRUE(run(CreateOpenOffer{5, std::nullopt, false, std::nullopt, b32(0x12)}).has_value());
  const OfferRecord& o = rig.offers().back();
  EXPECT_EQ(o.offer_id, derived_id(site.tx_id.bytes, "open_offer", 3));
  EXPECT_EQ(o.expires_at, kOffersNow + 2'592'000);
  EXPECT_TRUE(o.open_offer);
  // With no claimant yet, the sender's own id fills the recipient field until a claim replaces it.
  EXPECT_EQ(o.sender, o.recipient);
  EXPECT_EQ(o.condition_commitment, b32(0x12));
  EXPECT_EQ(sender.balance, 9'995u);

  // A gated offer: key required first, then the sender's authority, then membership.
  records::GroupRecord g;
  g.group_id = b32(0x77);
  g.members = {Bytes(1312, 1), Bytes(1312, 9)};
  ASSERT_TRUE(state::put_group(*db, g).has_value());
  OfferRecord gated = pending(0x50, 3, 3, 40);
  gated.open_offer = true;
  gated.claimant_group = b32(0x77);
  ASSERT_TRUE(state::put_receive_consent_offer(*db, gated).has_value());
  auto claim = [&] { return run(ClaimOpenOffer{b32(0x50)}); };
  EXPECT_EQ(text(claim().error()), "sender_public_key required for group-gated claim");
  sender_key = Bytes(1312, 9);  // a member, but not the sender's key
  // This key passes the membership test, so the refusal can only come from the check that the key
  // has authority over the sender's account.
  EXPECT_EQ(claim().error().kind(), ErrorKind::AuthPolicyViolation);
  // Now the reverse: the sender's own key is presented but the group no longer lists it, so
  // membership alone decides.
  g.members = {Bytes(1312, 9)};
  ASSERT_TRUE(state::put_group(*db, g).has_value());
  sender_key = Bytes(1312, 1);
  EXPECT_EQ(claim().error(), TesmirError::OpenOfferNonMemberRejected());
  g.members = {Bytes(1312, 1)};
  ASSERT_TRUE(state::put_group(*db, g).has_value());
  ASSERT_TRUE(claim().has_value());
  // 10'000, less the 5 put into the open offer above, plus the 40 claimed. The refused claims
  // added nothing.
  EXPECT_EQ(sender.balance, 10'035u);
  EXPECT_EQ(made(b32(0x50))->recipient, acct(1));
}

TEST_F(Offers, AwardingOpensTheWinnerUnlessItCanNeverRelease) {
  // Account 1 is the poster as well as the acting account, which an award requires.
  OfferRecord o = pending(0x60, 1, 1, 40);
  o.open_offer = true;
  o.adjudicated = true;
  ASSERT_TRUE(state::put_receive_consent_offer(*db, o).has_value());
  records::Account dead = account(8);
  dead.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(dead);
  // Paying a winner that can never sign would strand the value, so the award is refused.
  EXPECT_EQ(text(run(AwardOpenOffer{b32(0x60), acct(8)}).error()),
            "open offer award winner is unreleasable: " + acct(8).to_b58());
  // The minimum of 50 is above the offer's 40, so the award cannot open account 9, which does not
  // exist yet.
  slot("reserved_u64_03", "account_creation_min_velkins_v1", 50);
  EXPECT_EQ(run(AwardOpenOffer{b32(0x60), acct(9)}).error().kind(),
            ErrorKind::Other);  // below the minimum for a new account
  // Both entries are removed so that the minimum no longer applies, and the same offer, still
  // pending, can be awarded.
  drop_meta("reserved_u64_03");
  drop_meta("reserved_u64_03_claim");
  ASSERT_TRUE(run(AwardOpenOffer{b32(0x60), acct(9)}).has_value());
  ASSERT_EQ(rig.staged().size(), 1u);
  EXPECT_EQ(rig.staged()[0].account_id, acct(9));
  // The winner is opened with the full 40.
  EXPECT_EQ(rig.staged()[0].balance, 40u);
  // The poster's balance stays put, because the award pays from the value the offer already holds.
  EXPECT_EQ(sender.balance, 10'000u);
}

TEST_F(Offers, WaterfallChainBounds) {
  std::vector<AccountId> chain;
  // Accounts 20 to 36, one more than the 16 a chain may have.
  for (std::uint8_t i = 0; i < 17; ++i) chain.push_back(acct(static_cast<std::uint8_t>(20 + i)));
  EXPECT_EQ(run(CreateWaterfallOffer{5, chain, std::nullopt}).error(),
            TesmirError::WaterfallChainTooLong(17, 16));
  EXPECT_EQ(run(CreateWaterfallOffer{5, {}, std::nullopt}).error(),
            TesmirError::WaterfallChainEmpty());
  EXPECT_EQ(run(CreateWaterfallOffer{5, {acct(2)}, 31'536'001}).error(),
            TesmirError::WindowSecondsOutOfRange(31'536'001, 1, 31'536'000));
  // Dropping the last entry leaves exactly 16, the longest chain allowed.
  chain.pop_back();
  ASSERT_TRUE(run(CreateWaterfallOffer{5, chain, std::nullopt}));
  const Bytes32 id = derived_id(site.tx_id.bytes, "waterfall_offer", 3);
  auto marker = records::WaterfallMeta::from_json(*db->get_meta(records::waterfall_marker_key(id)).value());
  ASSERT_TRUE(marker);
  // Of the 16, account 20 becomes the first recipient, so the marker keeps 15, starting with
  // account 21.
  EXPECT_EQ(marker->remaining_chain.size(), 15u);
  EXPECT_EQ(marker->remaining_chain.front(), acct(21).bytes);
  EXPECT_EQ(marker->per_hop_window_secs, 2'592'000u);
  EXPECT_EQ(made(id)->recipient, acct(20));
  // Ids are arrays of 32 integers in the stored text.
  const records::WaterfallMeta small{b32(1), {}, 7};
  const std::string text_form = small.to_json();
  // The first 14 characters reach just into the id's list, enough to show it is written as numbers
  // and not as hex text.
  EXPECT_EQ(text_form.substr(0, 14), "{\"poster\":[1,1");
  EXPECT_NE(text_form.find("\"remaining_chain\":[],\"per_hop_window_secs\":7}"), std::string::npos);
}

TEST_F(Offers, LapseTouchesOnlyPendingOffersAtOrPastTheirTime) {
  store(account(2, 100));
  store(account(5, 1'000));
  pending(0x70, 2, 1, 10, kOffersNow);      // exactly due: lapses
  pending(0x71, 2, 1, 20, kOffersNow + 1);  // not yet
  OfferRecord done = pending(0x72, 2, 1, 30, kOffersNow - 50);
  // Long past its time but already accepted: lapsing it would pay the 30 out a second time.
  done.status = OfferStatus::Accepted;
  ASSERT_TRUE(state::put_receive_consent_offer(*db, done).has_value());
  pending(0x73, 2, 1, 40, kOffersNow - 1);  // an unreadable marker: the plain refund
  // Well-formed JSON that is not a marker, unlike the broken text in the decline test; both end in
  // the plain refund.
  meta(records::waterfall_marker_key(b32(0x73)), "[]");
  pending(0x74, 5, 1, 50, kOffersNow - 1);  // a hop with one recipient to come
  const records::WaterfallMeta one_more{acct(5).bytes, {acct(6).bytes}, 90};
  meta(records::waterfall_marker_key(b32(0x74)), one_more.to_json());

  ASSERT_TRUE(lapse(kOffersTs));
  EXPECT_EQ(stored(b32(0x70)).status, OfferStatus::Lapsed);
  EXPECT_EQ(stored(b32(0x71)).status, OfferStatus::Pending);
  EXPECT_EQ(stored(b32(0x72)).status, OfferStatus::Accepted);
  EXPECT_EQ(stored(b32(0x73)).status, OfferStatus::Lapsed);
  // 100 + 10 from the offer due now + 40 from the one with the unreadable marker. The offers of 20
  // and 30 paid nothing.
  EXPECT_EQ(load(acct(2))->balance, 150u);
  // The 50 moved on into the next hop, so the poster is not refunded yet.
  EXPECT_EQ(load(acct(5))->balance, 1'000u);
  // The next hop has the id a decline would have given it.
  const OfferRecord hop = stored(waterfall_advance_id(b32(0x74)));
  EXPECT_EQ(hop.recipient, acct(6));
  EXPECT_EQ(hop.expires_at, kOffersNow + 90);
  EXPECT_EQ(hop.amount_velkins, 50u);

  // The exhausted hop lapses home at its own time.
  ASSERT_TRUE(lapse(kOffersTs + 90));
  EXPECT_EQ(stored(hop.offer_id).status, OfferStatus::Lapsed);
  EXPECT_EQ(load(acct(5))->balance, 1'050u);
  EXPECT_EQ(stored(b32(0x71)).status, OfferStatus::Lapsed);
  // The earlier 150 plus the 20 from the offer that was not yet due in the first sweep.
  EXPECT_EQ(load(acct(2))->balance, 170u);
}

TEST_F(Offers, AnUnreleasablePayeeIsSkippedAndLaterOffersStillLapse) {
  records::Account dead = account(2, 100);
  dead.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(dead);
  store(account(3, 100));
  // The two offers expire at the same time and differ only in whether their sender can be
  // refunded.
  pending(0x80, 2, 1, 10, kOffersNow - 5);
  pending(0x81, 3, 1, 10, kOffersNow - 5);
  ASSERT_TRUE(lapse(kOffersTs));
  // A skipped offer stays pending with its value inside, so the 10 is neither paid nor lost.
  EXPECT_EQ(stored(b32(0x80)).status, OfferStatus::Pending);
  EXPECT_EQ(load(acct(2))->balance, 100u);
  EXPECT_EQ(stored(b32(0x81)).status, OfferStatus::Lapsed);
  EXPECT_EQ(load(acct(3))->balance, 110u);
  // A sender that does not exist is still a fault the sweep reports.
  pending(0x82, 4, 1, 10, kOffersNow - 5);
  // The sweep skips an account that can never release funds but stops on one that is missing, so
  // the caller sees an error naming account 4.
  EXPECT_EQ(lapse(kOffersTs).error(), TesmirError::UnknownAccount(ErrorText(acct(4).to_b58())));
}

TEST_F(Offers, ReactivationReturnsOnlyTheEstatesSuccessionOffers) {
  store(account(9, 0));
  // The markers come first, as the verbs that make succession offers write them.
  for (std::uint8_t id : {0x90, 0x91, 0x93}) meta(records::succession_marker_key(b32(id)), "anything");
  pending(0x90, 9, 1, 5);
  pending(0x91, 9, 2, 7);
  pending(0x92, 9, 3, 11);  // an ordinary offer of the same sender
  OfferRecord accepted = pending(0x93, 9, 3, 13);
  accepted.status = OfferStatus::Accepted;
  ASSERT_TRUE(state::put_receive_consent_offer(*db, accepted).has_value());
  // This sweep takes the account that became active again and looks at that account's offers.
  ASSERT_TRUE(testing::run_sweep_row(*engine, "return_voided_succession_offers", kOffersTs, acct(9)));
  // 5 + 7 = 12. The ordinary 11 stays in its offer and the 13 was already paid to its recipient.
  EXPECT_EQ(load(acct(9))->balance, 12u);
  EXPECT_EQ(stored(b32(0x90)).status, OfferStatus::Returned);
  EXPECT_EQ(stored(b32(0x91)).status, OfferStatus::Returned);
  EXPECT_EQ(stored(b32(0x92)).status, OfferStatus::Pending);
  EXPECT_EQ(stored(b32(0x93)).status, OfferStatus::Accepted);
  EXPECT_TRUE(db->get_meta(records::succession_marker_key(b32(0x90))).value()) << "the marker stays";
}

}  // namespace
}  // namespace tesmir::engine
