// Stated lengths of the loan-servicing to faucet-donation verbs and the native deeds.
#include <gtest/gtest.h>

#include "core/stated_sizes.hpp"

namespace tesmir::stated_sizes {
namespace {

// ---------------------------------------------------------------------------------------
// Loan servicing to faucet donations and the native deeds: the minimal lengths the layouts
// list (every number zero, every option absent, every text and list empty).

void servicing_minimal_rows(Table& t) {
  // Each pair is a verb tag and the full length of that tag's zero value, the 4-byte tag included.
  // Tag 77 at 12 bytes therefore has 8 bytes of fields, and tag 99 at 5 bytes has a single one.
  // Tag 86 is missing here because it gets its own row below.
  const std::vector<std::pair<std::uint32_t, std::size_t>> minimal_lengths = {
      {46, 80}, {47, 53}, {48, 53}, {49, 45}, {50, 64}, {51, 84}, {52, 78}, {53, 85}, {54, 44}, {55, 30},
      {56, 21}, {57, 20}, {58, 17}, {59, 55}, {60, 15}, {61, 34}, {62, 14}, {63, 23}, {64, 29}, {65, 22},
      {66, 99}, {67, 44}, {68, 21}, {69, 141}, {70, 88}, {71, 77}, {72, 72}, {73, 72}, {74, 44}, {75, 44},
      {76, 29}, {77, 12}, {78, 12}, {79, 36}, {80, 37}, {81, 76}, {82, 52}, {83, 36}, {84, 56}, {85, 37},
      {87, 66}, {88, 125}, {89, 47}, {90, 47}, {91, 53}, {92, 69}, {96, 209}, {99, 5}, {100, 149}, {101, 36},
      {102, 44}, {103, 36}, {104, 36}, {105, 139}, {106, 44}, {110, 36}, {111, 20}, {112, 45}, {113, 12},
      {229, 92}, {230, 76}, {231, 12},
  };
  for (const auto& [tag, n] : minimal_lengths) t.add({minimal(tag, n)});
  // TimeLockExtend's index 0 is LenderOffer; the listed minimum is with OracleCondition.
  t.add({minimal(86, 98)});
  // This pins content as well as length. 57 is 0x39, written low byte first, and 16 zero bytes
  // follow, which makes the 20 bytes of the {57, 20} pair above. A length check alone would also
  // accept a tag written in the wrong byte order.
  EXPECT_EQ(wire::encode(test::zero_action(57)), hex("39000000 00000000 00000000 00000000 00000000"));
}

void servicing_to_faucet_rows(Table& t) {
  // A row holds a length that has already been worked out, not the value it came from, so nothing
  // in this function is decoded back. The text is a plain pointer, which is fine for the string
  // literals used below.
  struct Row {
    const char* what;
    std::size_t got;
    std::size_t stated;
  };
  // Encodes the bare payload, so the tag is added by hand to match lengths that include it.
  // ChildChainDeregister with "abcde" shows the sum: 8 bytes of text length, 5 of text and 4 of
  // tag give 17.
  auto len = [](const auto& v) { return wire::encode(v).size() + kTag; };

  LoanReinstatement reinstated;
  reinstated.new_stages.resize(2);
  // A present but empty ext is not the same as an absent one. Absent costs one flag byte; present
  // and empty costs the flag plus an 8-byte length, so the verb grows by 8 bytes with no content
  // in it.
  ChannelOpen channel_ext;
  channel_ext.ext = Bytes{};
  AuthorityGrantAction grant_expiring;
  grant_expiring.effective_until = 1;
  grant_expiring.memo = "";
  ObligationTranche tranche3;
  tranche3.claim_types = {ClaimType::Whole, ClaimType::YieldOnly, ClaimType::PrincipalOnly};

  // The three trigger kinds differ in size: 45 bytes for LenderOffer, 37 for BorrowerRequest and
  // 20 for an OracleCondition with two empty texts. From the 98-byte minimum that gives 98 - 45 +
  // 20 = 73 and 98 - 45 + 37 = 90.
  TimeLockExtend extend_oracle;
  extend_oracle.trigger = extension_trigger::OracleCondition{};
  TimeLockExtend extend_borrower;
  extend_borrower.trigger = extension_trigger::BorrowerRequest{};
  TimeLockExtend extend_signed;
  extend_signed.signature = sig(2420);
  LoanChargeOff charge_off;
  charge_off.reason = charge_off_reason::Other{"abc"};
  charge_off.lender_signature = sig(2420);
  // Assigning 0 makes the option present, so the notice is encoded although its value is zero.
  // Moving to Other with an empty text then adds just the 8-byte text length, from 61 to 69.
  CreditFacilityTerminate terminate_notice;
  terminate_notice.notice_seconds = 0;
  CreditFacilityTerminate terminate_other;
  terminate_other.reason = termination_reason::Other{};
  terminate_other.notice_seconds = 0;
  // All five options get zero or empty values on purpose: the length depends on an option being
  // present, so a zero here still costs its full width.
  CreditFacilityCreate facility_full;
  facility_full.peld_badge_id = "";
  facility_full.extension_right = false;
  facility_full.max_extensions = 0;
  facility_full.memo = "";
  facility_full.ext = Bytes{};
  FriendlyLoanCreate friendly_full;
  friendly_full.borrower_wallet = AccountId{};
  friendly_full.memo = "";
  friendly_full.loan_currency = LoanCurrency::Usdc;
  friendly_full.claim_token = "";

  // The base of the relic rows. The ones below start as copies of it, so their stated lengths read
  // as 92 with a part taken out and another put in: ForeignAnchored drops the 4-byte Unbacked
  // index and writes 37 bytes instead.
  RelicMintAction relic;
  relic.backing = relic_backing::Unbacked{};
  RelicMintAction relic_backed = relic;
  relic_backed.backing = relic_backing::Backed{};
  relic_backed.denomination = "abc";
  RelicMintAction relic_foreign = relic;
  relic_foreign.backing = relic_backing::ForeignAnchored{};
  RelicMintAction relic_media = relic;
  relic_media.media.resize(3);
  RelicMintAction relic_committed = relic;
  relic_committed.mutation_policy = MutationPolicy{mutation_formula::Committed{}, MutatorAuth::Holder, {}, 0};
  RelicMintAction relic_kernel = relic;
  relic_kernel.mutation_policy = MutationPolicy{mutation_formula::Kernel{KernelSpec{{1, 2}}}, MutatorAuth::Holder, 7u, 0};
  RelicMintAction relic_combo = relic;
  relic_combo.combo_terms = ComboTerms{{Bytes32{}}, 0, AccountId{}, {}};

  ChildChainRegister ns;
  ns.owner_pubkey = sig(1312);
  ns.applicant_signature = sig(2420);
  // Applies one change to a fresh copy of the keyed registration, so no case sees another's
  // change. That is why its rows start from 3,813. An optional that becomes present is written as
  // minus 1 for the old flag byte, plus the whole optional: 3813 - 1 + 13 for Until.
  auto ns_with = [&](auto set) {
    ChildChainRegister v = ns;
    set(v);
    return len(v);
  };
  ChildChainDeregister deregister{"abcde"};

  BoundAnchorCreate anchor;
  anchor.creator_pubkey = sig(1312);
  anchor.pq_binding_sig = sig(2420);
  // Taking the curve as the variant type makes a bare alternative convert first, so its 4-byte
  // index is counted. No tag is added, because a curve is not a verb.
  auto curve_len = [&](ReleaseCurveMirror c) { return wire::encoded_size(c); };
  // The default release condition takes 12 bytes and an empty Conditional takes 25, so 209 - 12 +
  // 25 = 222. One 10-byte key then adds its own 8-byte length and 10 bytes, for 240.
  BoundAnchorCreate anchor_conditional;
  anchor_conditional.release_condition = release_condition::Conditional{};
  BoundAnchorCreate anchor_one_key;
  anchor_one_key.release_condition = release_condition::Conditional{{sig(10)}, 0, 0, {}};
  BoundAnchorReshare reshare;
  BoundAnchorReshare reshare_one;
  reshare_one.new_verifier_set = {"abc"};
  BoundAnchorRelease release;
  release.revealed_s = sig(32);

  GrantCreate grant_texts;
  grant_texts.grantor_legal_identity = {"ab", "c"};
  grant_texts.payout_curve.params = {1, 2};
  // The default metric takes 8 bytes. ClassB takes 16 plus 32 for each seat, so two seats give 149
  // - 8 + 16 + 64 = 221.
  GrantCreate grant_class_b;
  grant_class_b.metric_spec = metric_spec::ClassB{{AccountId{}, AccountId{}}, 0};

  BindingOfferCreate offer;
  offer.offeror_pubkey = sig(1312);
  // Unlike ns_with, this starts from a default value and not from the keyed offer above, so its
  // rows are sums on 139 and not on 1,451. The difference between the two is the 1,312-byte key.
  auto offer_with = [&](auto set) {
    BindingOfferCreate v;
    set(v);
    return len(v);
  };
  BindingOfferAccept accept;
  accept.counterparty_signature = sig(2420);
  BindingOfferReject reject;
  reject.counterparty_signature = sig(2420);
  BindingOfferReveal reveal;
  reveal.bidder_signature = sig(2420);
  PuzzleClaim puzzle_ext;
  puzzle_ext.ext = Bytes{};

  const std::vector<Row> rows = {
      {"LoanReinstatement, two stages", len(reinstated), 109},
      {"ChannelOpen, ext present and empty", len(channel_ext), 86},
      {"AuthorityGrant, expiry and empty memo", len(grant_expiring), 115},
      {"ObligationTranche, three claim types", len(tranche3), 100},
      {"TimeLockExtend, OracleCondition", len(extend_oracle), 73},
      {"TimeLockExtend, BorrowerRequest", len(extend_borrower), 90},
      {"TimeLockExtend, LenderOffer, 2,420-byte signature", len(extend_signed), 98 + 2420},
      {"LoanChargeOff, Other(abc), 2,420-byte signature", len(charge_off), 2497},
      {"CreditFacilityTerminate, notice", len(terminate_notice), 61},
      {"CreditFacilityTerminate, Other, notice", len(terminate_other), 69},
      {"CreditFacilityCreate, every option", len(facility_full), 154},
      {"FriendlyLoanCreate, every option", len(friendly_full), 128},
      {"RelicMint, Unbacked", len(relic), 92},
      {"RelicMint, Backed, 3-byte denomination", len(relic_backed), 111},
      {"RelicMint, ForeignAnchored", len(relic_foreign), 92 - 4 + 37},
      {"RelicMint, three media", len(relic_media), 92 + 3 * 48},
      {"RelicMint, Committed mutation", len(relic_committed), 92 - 1 + 50},
      {"RelicMint, Kernel of two with a count", len(relic_kernel), 92 - 1 + 46},
      {"RelicMint, combo of one", len(relic_combo), 92 - 1 + 90},
      {"ChildChainRegister, key and signature", len(ns), 3813},
      {"ChildChainRegister, max_record_bytes", ns_with([](auto& v) { v.max_record_bytes = 0; }), 3813 + 4},
      {"ChildChainRegister, reserved_message_count", ns_with([](auto& v) { v.reserved_message_count = 0; }), 3813 + 8},
      {"ChildChainRegister, edit_rights_waived", ns_with([](auto& v) { v.edit_rights_waived = true; }), 3813 + 1},
      {"retention Until", ns_with([](auto& v) { v.retention = namespace_retention::Until{}; }), 3813 - 1 + 13},
      {"retention Permanent", ns_with([](auto& v) { v.retention = namespace_retention::Permanent{}; }), 3813 - 1 + 5},
      {"retention Compact", ns_with([](auto& v) { v.retention = namespace_retention::Compact{}; }), 3813 - 1 + 11},
      {"retention PerWriterLatest", ns_with([](auto& v) { v.retention = namespace_retention::PerWriterLatest{}; }),
       3813 - 1 + 10},
      {"writer Open", ns_with([](auto& v) { v.writer_policy = namespace_writer_policy::Open{}; }), 3813 - 1 + 5},
      {"writer Group", ns_with([](auto& v) { v.writer_policy = namespace_writer_policy::Group{}; }), 3813 - 1 + 37},
      {"ChildChainDeregister, 5-byte namespace", len(deregister), 17},
      {"BoundAnchorCreate, key and signature", len(anchor), 3941},
      {"curve Harmonic", 2 + curve_len(release_curve_mirror::Harmonic{}), 2 + 4},
      {"curve Bell", curve_len(release_curve_mirror::Bell{}), 20},
      {"curve Bathtub", curve_len(release_curve_mirror::Bathtub{}), 56},
      {"curve Linear", curve_len(release_curve_mirror::Linear{}), 56},
      {"curve Geometric", curve_len(release_curve_mirror::Geometric{}), 36},
      {"curve Explicit", curve_len(release_curve_mirror::Explicit{}), 6},
      {"BoundAnchorCreate, Conditional", len(anchor_conditional), 209 - 12 + 25},
      {"BoundAnchorCreate, Conditional with a 10-byte key", len(anchor_one_key), 209 - 12 + 25 + 8 + 10},
      {"BoundAnchorReshare, empty", len(reshare), 56},
      {"BoundAnchorReshare, one 3-byte id", len(reshare_one), 56 + 8 + 3},
      {"BoundAnchorRelease, 32-byte secret", len(release), 108},
      {"GrantCreate, texts of 3 bytes, two parameters", len(grant_texts), 149 + 3 + 16},
      {"GrantCreate, ClassB of two seats", len(grant_class_b), 149 - 8 + 16 + 64},
      {"BindingOfferCreate, 1,312-byte key", len(offer), 1451},
      {"escrow_dag_asset", offer_with([](auto& v) { v.escrow_dag_asset = DagAssetRef{}; }), 139 - 1 + 37},
      {"escrow_foreign", offer_with([](auto& v) { v.escrow_foreign = ForeignEscrow{}; }), 139 - 1 + 57},
      {"anti_snipe", offer_with([](auto& v) { v.anti_snipe = AntiSnipeConfig{}; }), 139 - 1 + 10},
      {"one BidCondition", offer_with([](auto& v) { v.bid_conditions.resize(1); }), 139 + 12},
      {"flat FeeSplit", offer_with([](auto& v) { v.fee_splits = {FeeSplit{{}, fee_amount::Flat{}}}; }), 139 + 44},
      {"bps FeeSplit", offer_with([](auto& v) { v.fee_splits = {FeeSplit{{}, fee_amount::Bps{}}}; }), 139 + 38},
      {"BindingOfferAccept, 2,420-byte signature", len(accept), 2472},
      {"BindingOfferReject, 2,420-byte signature", len(reject), 2472},
      {"BindingOfferReveal, 2,420-byte signature", len(reveal), 2544},
      {"PuzzleClaim, ext present and empty", len(puzzle_ext), 53},
  };
  // These rows compare a computed length with the stated one. They say nothing about whether the
  // value can be read back.
  for (const auto& r : rows) t.add_length(r.what, r.got, r.stated);
}

// The minimal rows have a test of their own, apart from the built-up values below, so a failure
// shows at once whether a zero value or a filled one is off.
TEST(StatedSizes, LoanServicingToFaucetMinimal) {
  Table table;
  servicing_minimal_rows(table);
  expect_as_stated(table);
}

TEST(StatedSizes, LoanServicingToFaucet) {
  Table table;
  servicing_to_faucet_rows(table);
  expect_as_stated(table);
}

}  // namespace
}  // namespace tesmir::stated_sizes
