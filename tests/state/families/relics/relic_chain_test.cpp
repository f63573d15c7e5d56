// Relics end to end on the development genesis: signed transactions through the driver, whose
// conservation check runs after every one, and the stored records they leave.
#include "state/families/relics/relic_world.hpp"
#include "state/families/verifiers/verifiers.hpp"
#include "state/engine/accreditation_fixture.hpp"

namespace tesmir::engine::testing {
namespace {
namespace relic_chain_cases {

// ---------------------------------------------------------------------------------------

class RelicMint : public RelicWorld {};

// Both mints travel in one transaction, so the single balance check covers the pair: the unbacked
// one locks nothing, and the whole fall of 5,000 belongs to the backed one. No other charge shows
// in the minter's balance.
TEST_F(RelicMint, BackedAndUnbackedMintsRecordTheRelicAndLockTheValue) {
  const Balance before = w.balance_of(a().id);
  ok(a(), {Action(unbacked(id_of(1))), Action(backed(id_of(2), 5'000))});
  const auto u = relic(id_of(1)), v = relic(id_of(2));
  EXPECT_EQ(u.holder, a().id.to_b58());
  EXPECT_EQ(u.minter, a().id.to_b58());
  // Only a backed mint names a funder. It is the account that a clawback repays, so an unbacked
  // relic leaves the field unset instead of copying the minter.
  EXPECT_FALSE(u.funder);
  EXPECT_EQ(u.tx_id, crypto::hex_encode(last.tx_id.bytes));
  EXPECT_EQ(u.minted_at, static_cast<std::uint64_t>(now));
  EXPECT_TRUE(std::holds_alternative<rs::Live>(u.status));
  EXPECT_EQ(v.funder, a().id.to_b58());
  EXPECT_EQ(v.media_chain_hash, Bytes32{});
  EXPECT_EQ(w.balance_of(a().id), before - 5'000);
  expect_supply_whole();
}

// Each case makes one edit to a mint that would otherwise pass, so the error can only come from
// that edit. Id 9 is minted first because the duplicate case needs an id already taken.
TEST_F(RelicMint, RefusalsLeaveNothingBehind) {
  ok(a(), {Action(unbacked(id_of(9)))});
  struct Case {
    const char* what;
    std::function<void(RelicMintAction&)> edit;
    TesmirError want;
  };
  // Where one broken rule could hide behind another, the edit fills in the rest: the royalty of
  // 2,501 comes with a recipient so that the cap refuses it, and the foreign atom maker comes with
  // a backing, since an unbacked relic accepts any. Errors are compared whole, so the sealed
  // labels must stand in the engine's own order.
  const std::vector<Case> cases = {
      {"label too long", [](auto& m) { m.denomination = std::string(65, 'a'); },
       TesmirError::RelicDenominationTooLong(64)},
      {"label charset", [](auto& m) { m.denomination = "Testnet"; },
       TesmirError::RelicDenominationCharset(ErrorText("Testnet"))},
      {"label not sealed", [](auto& m) { m.denomination = "other"; },
       TesmirError::RelicDenominationNotSealed(
           ErrorText("other"), std::vector<std::string>{"testnet", "parity-test-relic", "assembly-test"})},
      {"expiry in the past", [](auto& m) { m.expiry_at = kGenesisTs; }, TesmirError::RelicBadExpiry()},
      {"royalty without recipient", [](auto& m) { m.royalty_bps = 100; }, TesmirError::RelicRoyaltyMissingRecipient()},
      {"duplicate id", [](auto& m) { m.relic_id = id_of(9); },
       TesmirError::RelicDuplicate(ErrorText(crypto::hex_encode(id_of(9))))},
      {"bearer claim", [](auto& m) { m.pending_claim_commitment = Bytes32{}; },
       TesmirError::RelicBearerClaimNotActivated()},
      {"roll forward", [](auto& m) { m.on_expiry_policy = on_expiry_policy::RollForward{60, 1}; },
       TesmirError::RelicOnExpiryPolicyNotActivated()},
      {"foreign anchored", [](auto& m) { m.backing = relic_backing::ForeignAnchored{"x", "y", 1, {}}; },
       TesmirError::RelicForeignAnchoredNotActivated()},
      {"nothing entombed", [](auto& m) { m.backing = relic_backing::Backed{0}; }, TesmirError::RelicEntombedTooLow()},
      {"parent unknown", [](auto& m) { m.parent_relic_id = id_of(77); }, TesmirError::RelicParentInvalid()},
      {"royalty above the cap", [this](auto& m) { m.royalty_bps = 2'501; m.royalty_recipient = b().id; },
       TesmirError::RelicRoyaltyExceedsMax()},
      {"issuer approval", [](auto& m) { m.transfer_policy = RelicTransferPolicy::IssuerApproval; },
       TesmirError::RelicIssuerApprovalTombstoned()},
      {"edition zero", [](auto& m) { m.edition = Edition{0, 5}; }, TesmirError::RelicEditionInvalid()},
      {"edition past its run", [](auto& m) { m.edition = Edition{3, 2}; }, TesmirError::RelicEditionInvalid()},
      {"edition run too long", [](auto& m) { m.edition = Edition{1, 1'000'001}; }, TesmirError::RelicEditionInvalid()},
      {"hash scheme unknown", [](auto& m) { m.content_hash = SchemeTaggedHash{2, id_of(5)}; },
       TesmirError::UnknownHashScheme()},
      {"combo terms", [](auto& m) { m.combo_terms = ComboTerms{}; }, TesmirError::RelicComboTermsNotActivated()},
      {"another funder", [this](auto& m) { m.backing = relic_backing::Backed{10}; m.atom_maker = b().id.to_b58(); },
       TesmirError::RelicFunderNotAuthorized()},
  };
  // All cases share id 10. That works only because a refused mint writes nothing; had one gone
  // through, the assertion would stop the loop before a later case could meet a false duplicate.
  for (const auto& k : cases) {
    RelicMintAction m = unbacked(id_of(10));
    k.edit(m);
    auto r = send(a(), {Action(m)});
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error(), k.want) << k.what << ": " << r.error().message();
  }
  // The star opens the store's result and the expectation then tests the optional inside it: the
  // read itself succeeded and found no relic.
  EXPECT_FALSE(*state::get_relic(*w.db, id_of(10)));

  // The edges that pass: no expiry, the longest edition run, a zero royalty without a
  // recipient, any atom maker on an unbacked relic.
  RelicMintAction edge = unbacked(id_of(11));
  // One more than this run, 1,000,001, is refused in the table above, so the two together fix the
  // limit at 1,000,000 inclusive.
  edge.edition = Edition{1, 1'000'000};
  edge.royalty_bps = 0;
  edge.atom_maker = b().id.to_b58();
  // Read before the mint to show that an unbacked relic costs its minter nothing, even with
  // another account named as atom maker.
  const Balance before = w.balance_of(a().id);
  ok(a(), {Action(edge)});
  EXPECT_EQ(w.balance_of(a().id), before);
}

TEST_F(RelicMint, DeliveryFollowsTheRecipientsPolicy) {
  // Policy 1 takes the relic at once; an offers policy parks it behind a mint offer.
  RelicMintAction to_b = unbacked(id_of(1));
  to_b.recipient = b().id;
  ok(a(), {Action(to_b)});
  EXPECT_EQ(relic(id_of(1)).holder, b().id.to_b58());

  // The policy must be in place before the mint, because the mint itself decides between delivery
  // and an offer.
  policy(c(), 2);
  RelicMintAction to_c = unbacked(id_of(2));
  to_c.recipient = c().id;
  ok(a(), {Action(to_c)});
  // The offer id is derived from the minting transaction, so it has to be computed before the next
  // transaction replaces the last one.
  const Bytes32 oid = relic_mint_offer_id(last.tx_id, id_of(2));
  {
    // The id is rebuilt by hand to fix its byte layout: transaction id, then the tag, then the
    // relic id. The tag sits in the middle here, unlike the digests that open with theirs.
    crypto::Blake3Hasher h;
    h.update(last.tx_id.bytes).update(std::string_view("relic_mint_offer")).update(id_of(2));
    EXPECT_EQ(oid, h.finalize());
  }
  // Until the recipient accepts, the minter is the holder on record; the offer alone points at the
  // recipient.
  EXPECT_EQ(relic(id_of(2)).holder, a().id.to_b58());
  // The mint names no window, so the offer gets the default of 30 days: 30 * 86,400 = 2,592,000
  // seconds from the transaction's own time.
  EXPECT_EQ(offer(oid).expires_at, static_cast<std::uint64_t>(now) + 2'592'000);
  ok(c(), {Action(AcceptRelicTransfer{oid})});
  EXPECT_EQ(relic(id_of(2)).holder, c().id.to_b58());
  EXPECT_EQ(offer(oid).status, RelicOfferStatus::Accepted);
}

// The list is encoded and hashed first, and that digest goes into an outer hash after the tag and
// 32 zero bytes. An empty list skips all this and gives plain zeros, which is what a mint without
// media stores.
TEST_F(RelicMint, MediaChainHashIsTheTaggedDigestOfTheList) {
  MediaRef m;
  m.media_scheme = 1;
  m.digest = SchemeTaggedHash{1, id_of(3)};
  m.byte_len = 1024;
  const std::vector<MediaRef> list{m};
  const Bytes encoded = wire::encode(list);
  crypto::Blake3Hasher h;
  const Bytes32 zeros{};
  h.update(std::string_view("tesmir/relic-media-chain/v1")).update(zeros).update(crypto::blake3(encoded));
  EXPECT_EQ(relic_media_chain_hash(list), h.finalize());
  EXPECT_EQ(relic_media_chain_hash({}), Bytes32{});
}

// ---------------------------------------------------------------------------------------

class RelicOffers : public RelicWorld {};

TEST_F(RelicOffers, OfferAcceptDeclineAndOneAtATime) {
  policy(b(), 2);
  ok(a(), {Action(unbacked(id_of(1)))});
  ok(a(), {offer_to(id_of(1), b().id)});
  // Offer ids take in the transaction id, so the same relic offered again to the same account gets
  // a new id. The declined offer and the later accepted one therefore never share a record.
  const Bytes32 first = relic_transfer_offer_id(last.tx_id, id_of(1));
  EXPECT_EQ(offer(first).status, RelicOfferStatus::Pending);
  // While one offer waits the relic moves no other way.
  auto second = send(a(), {offer_to(id_of(1), c().id)});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), TesmirError::RelicTransferAlreadyPending());
  // The third account is a real signer but not the one the offer names, so the refusal rests on
  // the recipient check and leaves the offer pending for the decline below.
  auto stranger = send(c(), {Action(AcceptRelicTransfer{first})});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), TesmirError::RelicOfferNotRecipient());

  ok(b(), {Action(DeclineRelicTransfer{first})});
  EXPECT_EQ(offer(first).status, RelicOfferStatus::Declined);
  EXPECT_EQ(relic(id_of(1)).holder, a().id.to_b58());
  ok(a(), {offer_to(id_of(1), b().id)});
  const Bytes32 again = relic_transfer_offer_id(last.tx_id, id_of(1));
  ok(b(), {Action(AcceptRelicTransfer{again})});
  EXPECT_EQ(relic(id_of(1)).holder, b().id.to_b58());
  // The accepted offer keeps its record with a final status, so a second acceptance fails as not
  // pending even though the signer is the rightful recipient.
  auto twice = send(b(), {Action(AcceptRelicTransfer{again})});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), TesmirError::RelicOfferNotPending());
  // The holder index must follow the move: the old holder's list is read back and has to be empty,
  // not merely lack a current record.
  EXPECT_TRUE(*state::relics_by_holder(*w.db, a().id.to_b58()) == std::vector<records::RelicRecord>{});
}

// The window is half open. An offer opened at second t for 100 seconds is still pending at t + 99,
// while an acceptance at t + 100 is refused.
TEST_F(RelicOffers, AnOfferLapsesAtTheEndOfItsWindow) {
  policy(b(), 2);
  ok(a(), {Action(unbacked(id_of(1)))});
  ok(a(), {offer_to(id_of(1), b().id, 100)});
  // Taken right after the offer, since each later transaction moves the clock and the window is
  // measured from this moment.
  const Timestamp opened = now;
  const Bytes32 oid = relic_transfer_offer_id(last.tx_id, id_of(1));
  tick(99);
  EXPECT_EQ(offer(oid).status, RelicOfferStatus::Pending);
  auto late = send_at(b(), {Action(AcceptRelicTransfer{oid})}, opened + 100);
  ASSERT_FALSE(late);
  tick(1);
  EXPECT_EQ(offer(oid).status, RelicOfferStatus::Lapsed);
  EXPECT_EQ(relic(id_of(1)).holder, a().id.to_b58());
  // The two values lie just outside the range on either side. The upper bound is 365 * 86,400 =
  // 31,536,000 seconds, and the offer made after the loop shows that the bound itself is allowed.
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{31'536'001}}) {
    auto window = send(a(), {offer_to(id_of(1), b().id, bad)});
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), TesmirError::OfferWindowOutOfRange(bad, 1, 31'536'000));
  }
  // A new offer after the lapse, taken one second before its window closes.
  ok(a(), {offer_to(id_of(1), b().id, 31'536'000)});
  const Bytes32 longest = relic_transfer_offer_id(last.tx_id, id_of(1));
  // Declining clears the way: a relic carries one pending offer at a time, so the 50-second offer
  // would otherwise be refused.
  ok(b(), {Action(DeclineRelicTransfer{longest})});
  ok(a(), {offer_to(id_of(1), b().id, 50)});
  const Bytes32 last_second = relic_transfer_offer_id(last.tx_id, id_of(1));
  ok(b(), {Action(AcceptRelicTransfer{last_second})}, 49);
  EXPECT_EQ(relic(id_of(1)).holder, b().id.to_b58());
}

TEST_F(RelicOffers, IssuerApprovalHoldsForThirtyDays) {
  // The genesis is set back before anything is sent, and by more than the 31 days subtracted from
  // today further down.
  shifted_days = 100;
  genesis_days_ago(shifted_days);
  policy(c(), 2);
  RelicMintAction m = unbacked(id_of(1));
  m.recipient = b().id;
  ok(a(), {Action(m)});
  records::RelicRecord fixture = relic(id_of(1));  // no mint makes one any more
  // The record is edited after delivery because a mint asking for this policy is refused.
  // Everything else in it stays as the mint left it, with the first account as minter and the
  // second as holder.
  fixture.transfer_policy = RelicTransferPolicy::IssuerApproval;
  ASSERT_TRUE(state::put_relic(*w.db, fixture));
  ok(b(), {offer_to(id_of(1), c().id)});
  const Bytes32 oid = relic_transfer_offer_id(last.tx_id, id_of(1));
  auto unapproved = send(c(), {Action(AcceptRelicTransfer{oid})});
  ASSERT_FALSE(unapproved);
  EXPECT_EQ(unapproved.error(), TesmirError::RelicApprovalRequired());
  // The signer here holds the relic and made the offer, yet approval belongs to the minter, so the
  // holder cannot wave through its own transfer.
  auto not_minter = send(b(), {Action(RelicApproveTransfer{oid})});
  ASSERT_FALSE(not_minter);
  ok(a(), {Action(RelicApproveTransfer{oid})});
  // Approval is kept outside the offer, under a key built from the offer id, as the day number in
  // eight little-endian bytes. It covers this one offer, not the relic as a whole.
  const auto day = meta(records::relic_approval_key(oid));
  ASSERT_TRUE(day);
  EXPECT_EQ(Bytes(day->begin(), day->end()), records::encode_le64(today()));
  // The approval of day d holds on day d + 30 and not on d + 31.
  const auto approved_on = [&](std::uint64_t d) {
    // The stored day is moved instead of the clock, so the age of the approval is the only thing
    // that changes between the two attempts and the offer's own window plays no part.
    const Bytes v = records::encode_le64(d);
    put_meta(records::relic_approval_key(oid), std::string(v.begin(), v.end()));
  };
  approved_on(today() - 31);
  auto stale = send(c(), {Action(AcceptRelicTransfer{oid})});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), TesmirError::RelicApprovalRequired());
  approved_on(today() - 30);
  ok(c(), {Action(AcceptRelicTransfer{oid})});
  EXPECT_EQ(relic(id_of(1)).holder, c().id.to_b58());
}

// ---------------------------------------------------------------------------------------

class RelicMeltChain : public RelicWorld {};

// The first account pays for the relic and the second ends up holding it. That split lets the test
// show that melting asks for the holder and pays the holder, whoever funded the value.
TEST_F(RelicMeltChain, HolderMeltsToAStubAndGetsTheValueBack) {
  ok(a(), {Action(backed(id_of(1), 7'000))});
  ok(a(), {offer_to(id_of(1), b().id)});
  // Backed with a small value on purpose: an unbacked sealed relic could be refused for having
  // nothing to pay out, which would hide the seal check.
  RelicMintAction sealed = backed(id_of(4), 10);
  sealed.sealed = true;
  ok(b(), {Action(unbacked(id_of(3))), Action(sealed)});
  const std::vector<std::pair<Action, TesmirError>> refusals = {
      {Action(RelicMelt{id_of(3)}), TesmirError::RelicMeltNotBacked()},
      {Action(RelicMelt{id_of(4)}), TesmirError::RelicSealed()},
      {Action(RelicMelt{id_of(2)}), TesmirError::RelicNotFound(ErrorText(crypto::hex_encode(id_of(2))))},
  };
  for (const auto& [act, want] : refusals) {
    auto r = send(b(), {act});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want) << r.error().message();
  }
  // Having funded the relic gives no right to melt it once it has been handed on.
  auto not_holder = send(a(), {Action(RelicMelt{id_of(1)})});
  ASSERT_FALSE(not_holder);
  EXPECT_EQ(not_holder.error(), TesmirError::RelicMeltNotHolder());
  // Read after this account's own mint has locked 10, so the only change left to see is the 7,000
  // from the melt.
  const Balance holder_before = w.balance_of(b().id);
  ok(b(), {Action(RelicMelt{id_of(1)})});
  EXPECT_EQ(w.balance_of(b().id), holder_before + 7'000);
  const auto stub = relic(id_of(1));
  // The pointer reaches into the local copy of the record, which must therefore outlive every
  // check made through it.
  const auto* s = std::get_if<rs::TerminalStub>(&stub.status);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->was_melted);
  EXPECT_EQ(s->compacted_at, static_cast<std::uint64_t>(now));
  EXPECT_EQ(s->amount_paid, u128{7'000});
  EXPECT_EQ(stub.holder, "");
  EXPECT_EQ(stub.minter, "");
  // The value has been paid out, so the record must stop claiming a backing; otherwise a count of
  // entombed value would include it a second time. The amount survives only in the stub's status.
  EXPECT_TRUE(std::holds_alternative<relic_backing::Unbacked>(stub.backing));
  EXPECT_EQ(s->final_holder, b().id.to_b58());
  // This account still holds two other relics, so its list is not empty and has to be searched for
  // the melted id.
  const auto held = state::relics_by_holder(*w.db, b().id.to_b58());
  ASSERT_TRUE(held);
  for (const auto& r : *held) EXPECT_NE(r.relic_id, id_of(1));
  // The stub stays under its id, so a second melt is told that the relic is not live, not that it
  // is unknown. The status is judged before the holder, who is no longer on record.
  auto again = send(b(), {Action(RelicMelt{id_of(1)})});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TesmirError::RelicNotLive());
  expect_supply_whole();
}

// ---------------------------------------------------------------------------------------

class RelicExpiry : public RelicWorld {};

TEST_F(RelicExpiry, GiftPaysTheHolderClawbackTheFunderOneSecondPastExpiry) {
  // Counted from before the mint. The later tick subtracts the clock as it then stands, so it
  // lands on the expiry second however far the mint moved time.
  const std::uint64_t e = static_cast<std::uint64_t>(now) + 250;
  RelicMintAction gift = backed(id_of(1), 3'000, e);
  gift.expiry_payee = ExpiryPayee::Gift;
  gift.recipient = b().id;
  RelicMintAction claw = backed(id_of(2), 4'000, e);
  claw.expiry_payee = ExpiryPayee::Clawback;
  claw.recipient = b().id;
  ok(a(), {Action(gift), Action(claw)});
  // Taken after the mint, when the 7,000 is already locked. The funder gets 4,000 of it back by
  // clawback, and the 3,000 of the gift goes to the holder for good.
  const Balance a_before = w.balance_of(a().id), b_before = w.balance_of(b().id);
  // At the expiry second itself the relic is still live; the sweep takes it only when the time is
  // strictly greater. This differs from offers, which end on their last second.
  tick(static_cast<Timestamp>(e) - now);
  EXPECT_TRUE(std::holds_alternative<rs::Live>(relic(id_of(1)).status));
  tick(1);
  const records::RelicRecord gone = relic(id_of(1));
  const auto* stub = std::get_if<rs::TerminalStub>(&gone.status);
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->compacted_at, e + 1);
  EXPECT_FALSE(stub->was_melted);
  EXPECT_TRUE(std::holds_alternative<rs::TerminalStub>(relic(id_of(2)).status));
  EXPECT_EQ(w.balance_of(b().id), b_before + 3'000);
  EXPECT_EQ(w.balance_of(a().id), a_before + 4'000);
  expect_supply_whole();
}

// ---------------------------------------------------------------------------------------

class RelicMarket : public RelicWorld {};

TEST_F(RelicMarket, RoyaltySplitsAndEveryCreditLands) {
  struct Case {
    std::optional<std::uint16_t> bps;
    std::uint64_t ask;
    // Worked at 250 basis points: 41 * 250 / 10,000 = 1.025, so the royalty is 1 and the seller
    // keeps 40; 39 * 250 / 10,000 = 0.975 rounds down to 0 and the seller keeps all 39. The two
    // gains add up to the ask in every row.
    Balance seller_gain, royalty_gain;
  };
  // The remainder of the division stays with the seller; a royalty below one velkin is none.
  const Case cases[] = {
      {std::nullopt, 1'000, 1'000, 0}, {250, 41, 40, 1}, {250, 39, 39, 0}, {250, 1'000'000, 975'000, 25'000}};
  std::uint8_t n = 1;
  for (const Case& k : cases) {
    RelicMintAction m = unbacked(id_of(n));
    m.royalty_bps = k.bps;
    // The recipient is set only along with a rate, because a positive rate without one is refused
    // at the mint.
    if (k.bps) m.royalty_recipient = c().id;
    ok(a(), {Action(m), Action(RelicListForSale{id_of(n), k.ask, std::nullopt, std::nullopt})});
    // A sale id comes from the listing's transaction and the position of the action in it. The
    // mint is action 0 and the listing action 1; reversing them would change the id, and the
    // listing would find no relic.
    const Bytes32 sale = records::relic_sale_id(last.tx_id, 1);
    const Balance seller = w.balance_of(a().id), roy = w.balance_of(c().id), buyer = w.balance_of(b().id);
    ok(b(), {Action(RelicBuy{sale, std::nullopt})});
    EXPECT_EQ(w.balance_of(a().id), seller + k.seller_gain) << k.ask;
    EXPECT_EQ(w.balance_of(c().id), roy + k.royalty_gain) << k.ask;
    EXPECT_EQ(w.balance_of(b().id), buyer - k.ask) << k.ask;
    EXPECT_EQ(relic(id_of(n)).holder, b().id.to_b58());
    // The custody entry is filed under the purchase, so this lookup must come before another
    // transaction is sent.
    const auto custody = meta(records::relic_custody_key(last.tx_id.bytes, 0));
    ASSERT_TRUE(custody);
    auto v = json::parse(*custody);
    ASSERT_TRUE(v && v->is_object());
    EXPECT_EQ(v->as_object().find("reason")->as_string(), "sale");
    EXPECT_EQ(v->as_object().find("previous_holder")->as_string(), a().id.to_b58());
    // Each round needs a fresh id, since the relic of the round before now belongs to the buyer.
    ++n;
  }
  expect_supply_whole();
}

// Both purchases pay the same seller within one transaction. If the second credit started from the
// balance as it stood before the first, one payment would be lost and the gain would be 400 or 600
// instead of 1,000.
TEST_F(RelicMarket, TwoPurchasesInOneTransactionCreditTheSellerTwice) {
  ok(a(), {Action(unbacked(id_of(1))), Action(unbacked(id_of(2))),
           Action(RelicListForSale{id_of(1), 400, std::nullopt, std::nullopt}),
           Action(RelicListForSale{id_of(2), 600, std::nullopt, std::nullopt})});
  // The two mints take positions 0 and 1, so the listings sit at 2 and 3.
  const Bytes32 s1 = records::relic_sale_id(last.tx_id, 2), s2 = records::relic_sale_id(last.tx_id, 3);
  {
    crypto::Blake3Hasher h;
    // The position enters the hash as eight little-endian bytes, here 2, after the tag and the
    // transaction id.
    const std::uint8_t index[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    h.update(std::string_view("tesmir/relic-sale/v1")).update(last.tx_id.bytes).update(index);
    EXPECT_EQ(s1, h.finalize());
    EXPECT_NE(s1, s2);
  }
  const Balance seller = w.balance_of(a().id);
  ok(b(), {Action(RelicBuy{s1, std::nullopt}), Action(RelicBuy{s2, std::nullopt})});
  EXPECT_EQ(w.balance_of(a().id), seller + 1'000);
  // The third account neither sold nor now holds the relic, so the refusal cannot come from the
  // rule against buying from oneself.
  auto again = send(c(), {Action(RelicBuy{s1, std::nullopt})});
  ASSERT_FALSE(again);
  expect_supply_whole();
}

TEST_F(RelicMarket, AListingEncumbersUntilCancelled) {
  ok(a(), {Action(unbacked(id_of(1)))});
  // The expiry named equals the time at which the transaction runs, so a listing that ends at the
  // present moment already counts as expired.
  auto at_now = send(a(), {Action(RelicListForSale{id_of(1), 10, static_cast<std::uint64_t>(now + 7), std::nullopt})});
  ASSERT_FALSE(at_now);
  EXPECT_EQ(at_now.error(), TesmirError::RelicSaleExpired());
  ok(a(), {Action(RelicListForSale{id_of(1), 10, std::nullopt, std::nullopt})});
  const Bytes32 sale = records::relic_sale_id(last.tx_id, 0);
  auto offered = send(a(), {offer_to(id_of(1), b().id)});
  ASSERT_FALSE(offered);
  EXPECT_EQ(offered.error(), TesmirError::RelicSaleExists());
  auto self = send(a(), {Action(RelicBuy{sale, std::nullopt})});
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), TesmirError::RelicSelfBuy());
  auto other = send(b(), {Action(RelicCancelSale{sale})});
  ASSERT_FALSE(other);
  ok(a(), {Action(RelicCancelSale{sale})});
  // The same offer that the listing blocked now goes through, and at once, because the recipient's
  // policy was never changed to wait for acceptance.
  ok(a(), {offer_to(id_of(1), b().id)});
  EXPECT_EQ(relic(id_of(1)).holder, b().id.to_b58());
  auto gone = send(c(), {Action(RelicBuy{sale, std::nullopt})});
  ASSERT_FALSE(gone);
}

// ---------------------------------------------------------------------------------------

class RelicPledges : public RelicWorld {};

TEST_F(RelicPledges, PledgeBlocksMovesUntilReleasedOrSeized) {
  ok(a(), {Action(unbacked(id_of(1))), Action(unbacked(id_of(2)))});
  // A pledge leaves the relic with its holder but hands the decision to the third party it names:
  // that account alone may release or seize below, and the holder can neither move the relic nor
  // pledge it again.
  ok(a(), {Action(RelicPledge{id_of(1), id_of(50), b().id, std::nullopt}),
           Action(RelicPledge{id_of(2), id_of(51), b().id, std::nullopt})});
  auto moved = send(a(), {offer_to(id_of(1), c().id)});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), TesmirError::RelicPledged());
  auto twice = send(a(), {Action(RelicPledge{id_of(1), id_of(52), c().id, std::nullopt})});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), TesmirError::RelicAlreadyPledged());
  auto by_holder = send(a(), {Action(RelicPledgeRelease{id_of(1)})});
  ASSERT_FALSE(by_holder);
  EXPECT_EQ(by_holder.error(), TesmirError::InvalidSignature());
  auto stranger = send(c(), {Action(RelicPledgeSeize{id_of(1), std::nullopt})});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), TesmirError::InvalidSignature());

  ok(b(), {Action(RelicPledgeRelease{id_of(1)})});
  EXPECT_FALSE(relic(id_of(1)).pledge);
  // The pledge's terms are not the ledger's: a Locked relic is seized all the same.
  records::RelicRecord locked = relic(id_of(2));
  // The whole record is read, changed in one field and written back, so the pledge made earlier is
  // still in it when the seizure runs.
  locked.transfer_policy = RelicTransferPolicy::Locked;
  ASSERT_TRUE(state::put_relic(*w.db, locked));
  ok(b(), {Action(RelicPledgeSeize{id_of(2), std::nullopt})});
  EXPECT_EQ(relic(id_of(2)).holder, b().id.to_b58());
  EXPECT_FALSE(relic(id_of(2)).pledge);
  const auto custody = meta(records::relic_custody_key(last.tx_id.bytes, 0));
  ASSERT_TRUE(custody);
  EXPECT_NE(custody->find("\"pledge-seizure\""), std::string::npos);
  // The signer was the pledgee and is now the holder, yet there is nothing to release: the seizure
  // removed the pledge along with moving the relic.
  auto unpledged = send(b(), {Action(RelicPledgeRelease{id_of(2)})});
  ASSERT_FALSE(unpledged);
}

// ---------------------------------------------------------------------------------------

class RelicCustody : public RelicWorld {};

// The same action does two jobs. The first call stores the day and the reason and leaves the relic
// where it is; a later call with the same reason, at least 365 days on, moves it to the revoker.
TEST_F(RelicCustody, RevocationArmsThenExecutesAYearLater) {
  // More than the 365 days subtracted from today below, and set before the first transaction.
  shifted_days = 400;
  genesis_days_ago(shifted_days);
  RelicMintAction m = unbacked(id_of(1));
  m.revocable = true;
  ok(a(), {Action(m)});
  const Bytes32 reason = id_of(99);
  auto unaccredited = send(b(), {Action(RelicRevoke{id_of(1), reason, std::nullopt, std::nullopt, std::nullopt})});
  ASSERT_FALSE(unaccredited);
  EXPECT_NE(unaccredited.error().message().find("NoAttestation"), std::string::npos) << unaccredited.error().message();

  // The attestation is written straight into the store. The identical revocation failed just
  // above, so accreditation for this scope is what makes the difference.
  attest_for_scope(*w.db, b().id, AccreditationScope::Custody, 1, 0x30);
  ok(b(), {Action(RelicRevoke{id_of(1), reason, std::nullopt, std::nullopt, std::nullopt})});
  const auto armed = meta(records::relic_revocation_armed_key(id_of(1)));
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->size(), records::kRelicRevocationArmedLen);
  EXPECT_TRUE(std::holds_alternative<rs::Live>(relic(id_of(1)).status));
  // Armed, the relic is not listed; asked again too soon, nothing changes.
  auto listed = send(a(), {Action(RelicListForSale{id_of(1), 5, std::nullopt, std::nullopt})});
  ASSERT_FALSE(listed);
  const std::uint64_t d = today();
  EXPECT_EQ(records::ArmedRevocation::decode(Bytes(armed->begin(), armed->end()))->armed_epoch, d);
  // Sent on the day of arming, when it is also too early. The mismatch is the error that comes
  // back, so the reason is compared before the waiting time.
  auto other = send(b(), {Action(RelicRevoke{id_of(1), id_of(98), std::nullopt, std::nullopt, std::nullopt})});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TesmirError::RelicRevokeReasonMismatch());
  // Armed 364 days ago it is too soon; 365 days ago it executes.
  const auto armed_on = [&](std::uint64_t day) {
    const Bytes v = records::ArmedRevocation{day, reason}.encode();
    put_meta(records::relic_revocation_armed_key(id_of(1)), std::string(v.begin(), v.end()));
  };
  armed_on(d - 364);
  auto soon = send(b(), {Action(RelicRevoke{id_of(1), reason, std::nullopt, std::nullopt, std::nullopt})});
  ASSERT_FALSE(soon);
  // The error carries the armed day, the first day allowed and today: d - 364 + 365 = d + 1, one
  // day short.
  EXPECT_EQ(soon.error(), TesmirError::RelicRevokeTooSoon(d - 364, d + 1, d));
  armed_on(d - 365);
  ok(b(), {Action(RelicRevoke{id_of(1), reason, std::nullopt, std::nullopt, std::nullopt})});
  EXPECT_EQ(relic(id_of(1)).holder, b().id.to_b58());
  EXPECT_EQ(meta(records::relic_revocation_armed_key(id_of(1))), "");
  EXPECT_TRUE(*state::relics_by_holder(*w.db, a().id.to_b58()) == std::vector<records::RelicRecord>{});
  // The new holder can list the relic, which the old one could not while it was armed, so
  // execution has lifted that block as well.
  ok(b(), {Action(RelicListForSale{id_of(1), 5, std::nullopt, std::nullopt})});
}

// Random mints, hand-offs, sales, melts and expiries among three accounts: every transaction
// passes the driver's conservation check, the walk's relic bucket follows the live funded
// relics after each one, and the full walk agrees at the end.
TEST_F(RelicMarket, RandomHistoriesConserveTheSupply) {
  // The fixed seed makes every run the same history. Adding, removing or reordering a draw
  // anywhere in the loop changes all the steps after it.
  std::mt19937_64 rng(46);
  std::vector<Bytes32> minted;
  std::vector<Bytes32> sales;
  const DevKey* keys[] = {&a(), &b(), &c()};
  for (std::uint8_t step = 1; step <= 40; ++step) {
    const DevKey& who = *keys[rng() % 3];
    const DevKey& other = *keys[rng() % 3];
    std::vector<Action> acts;
    // Five equal outcomes: two mint, one offers, one melts and one trades, so mints come often
    // enough to feed the others. The two accounts drawn above may be the same, which is left in as
    // one more case.
    switch (rng() % 5) {
      case 0:
      case 1: {
        // Expiries fall 20 to 79 seconds ahead while each transaction moves the clock by 1 to 20,
        // so many relics expire during the run and the sweep mixes with the other moves.
        const std::uint64_t expiry = rng() % 2 ? static_cast<std::uint64_t>(now) + 20 + rng() % 60 : 0;
        RelicMintAction m = backed(id_of(step), 1 + rng() % 5'000, expiry);
        m.expiry_payee = rng() % 2 ? ExpiryPayee::Gift : ExpiryPayee::Clawback;
        m.recipient = other.id;
        acts.push_back(Action(m));
        // The id is kept whether or not the mint succeeds; later actions on it are then refused,
        // which the loop allows for.
        minted.push_back(id_of(step));
        break;
      }
      case 2:
        if (minted.empty()) continue;
        acts.push_back(offer_to(minted[rng() % minted.size()], other.id));
        break;
      case 3:
        if (minted.empty()) continue;
        acts.push_back(Action(RelicMelt{minted[rng() % minted.size()]}));
        break;
      default:
        if (!sales.empty() && rng() % 2) {
          acts.push_back(Action(RelicBuy{sales[rng() % sales.size()], std::nullopt}));
        } else {
          if (minted.empty()) continue;
          acts.push_back(Action(RelicListForSale{minted[rng() % minted.size()], rng() % 3'000, std::nullopt, std::nullopt}));
        }
        break;
    }
    // This must be read before the actions are moved into the send. Index 0 exists because every
    // branch either adds one action or skips the step.
    const bool listing = acts[0].holds<RelicListForSale>();
    auto r = send(who, std::move(acts), 1 + static_cast<Timestamp>(rng() % 20));
    // Only an accepted listing yields a sale id, and its position is 0 because each transaction
    // here holds a single action.
    if (r && listing) sales.push_back(records::relic_sale_id(last.tx_id, 0));
    // Refusals are expected (not the holder, already melted); a broken total is not.
    if (!r) {
      for (std::string_view broken : {"ConservationViolation", "AbsoluteSupplyViolation"}) {
        EXPECT_NE(r.error().name(), broken) << r.error().message();
      }
    }
    // The walk counts exactly the value entombed in live relics that an account paid for.
    ASSERT_EQ(live_relic_bucket(), entombed_in_live_funded_relics()) << "step " << int(step);
  }
  expect_supply_whole();
}

// ---------------------------------------------------------------------------------------

class RelicSecrets : public RelicWorld {};

TEST_F(RelicSecrets, VerbsNotBuiltRefuseWithTheirOwnErrors) {
  ok(a(), {Action(unbacked(id_of(1)))});
  // Several of these actions are left with default fields and still return the verb's own error,
  // so the refusal does not depend on their contents.
  const std::vector<std::pair<Action, TesmirError>> cases = {
      {Action(RelicSecretCommit{}), TesmirError::RelicSecretCommitNotActivated()},
      {Action(RelicSecretReveal{}), TesmirError::RelicSecretRevealNotActivated()},
      {Action(RelicAssertClaim{}), TesmirError::RelicAssertClaimNotActivated()},
      {Action(RelicReclaimStranded{}), TesmirError::RelicReclaimStrandedTombstoned()},
      {Action(RelicFossilize{id_of(1), id_of(2), std::nullopt, std::nullopt}), TesmirError::RelicNotYetImplemented()},
      {Action(RelicDeploy{id_of(1), b().id, 10, std::nullopt}), TesmirError::RelicNotYetImplemented()},
  };
  for (const auto& [act, want] : cases) {
    auto r = send(a(), {act});
    ASSERT_FALSE(r) << act.verb_name();
    EXPECT_EQ(r.error(), want) << act.verb_name() << ": " << r.error().message();
  }
  // The same deploy with an extension attached fails differently, so a reserved verb's extension
  // is rejected before the verb itself is reported as not implemented.
  auto ext = send(a(), {Action(RelicDeploy{id_of(1), b().id, 10, Bytes{3}})});
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().name(), "ReservedVerbExtensionForbidden") << ext.error().message();
  EXPECT_TRUE(std::holds_alternative<rs::Live>(relic(id_of(1)).status));
}

// ---------------------------------------------------------------------------------------

class RelicDenominations : public RelicWorld {};

TEST_F(RelicDenominations, TheSeatWritesASortedRegistry) {
  // The governing seat is read from stored metadata, so writing the account here is enough to let
  // it sign registry changes.
  put_meta("governance_authority", a().id.to_b58());
  auto stranger = send(b(), {Action(GovernanceRelicDenominationSet{"collection/v1", true})});
  ASSERT_FALSE(stranger);
  ok(a(), {Action(GovernanceRelicDenominationSet{"collection/v1", true})});
  // The registry is rewritten in sorted order, with the new label placed among the sealed ones
  // instead of at the end.
  EXPECT_EQ(meta("relic_denominations"), R"(["assembly-test","collection/v1","parity-test-relic","testnet"])");
  ok(a(), {Action(GovernanceRelicDenominationSet{"testnet", false})});
  // Removal takes effect for the next mint: the label that the plain mint carries was accepted in
  // the earlier tests and is now refused.
  auto gone = send(a(), {Action(unbacked(id_of(1)))});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().name(), "RelicDenominationNotSealed");
  for (const char* bad : {"", "Upper", "a b"}) {
    auto r = send(a(), {Action(GovernanceRelicDenominationSet{bad, true})});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().name(), "RelicDenominationRegistryCharset") << bad;
  }
}

// The two readers treat a damaged registry differently. A mint only has to check a label and can
// use the sealed list, while the writer builds the new list from the stored one and stops with a
// storage error instead of replacing what it could not read.
TEST_F(RelicDenominations, AnUnreadableRegistryFailsTheWriterAndFallsBackForMints) {
  put_meta("relic_denominations", "not json");
  put_meta("governance_authority", a().id.to_b58());
  ok(a(), {Action(unbacked(id_of(1)))});  // the sealed list
  auto r = send(a(), {Action(GovernanceRelicDenominationSet{"collection/v1", true})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().name(), "Storage") << r.error().message();
}

}  // namespace relic_chain_cases
}  // namespace
}  // namespace tesmir::engine::testing
