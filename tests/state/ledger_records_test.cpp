// Binary stored records of the ledger's contracts, credit, offers, loans, claims and registry:
// round trips of random and widest values, refusals at the element that carries them, and the
// preallocation caps of hostile counts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "state/records_fixture.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/json_amount.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/records/verifiers/certificates.hpp"

namespace tesmir::records {
namespace {

using namespace test;

// A contract with every enumeration-typed option present, so each tag has a place to be
// corrupted.
TimeLockContract tagged_lock() {
  TimeLockContract c;
  c.id = TxId{filled(1)};
  c.sender = acct(2);
  // Setting an option makes the encoder write a presence byte and then the u32 tag of the
  // alternative. An unset option would leave no tag for the refusal test to overwrite.
  c.expiry_policy = expiry_policy::ReturnToSender{};
  c.recurring = recurring_policy::None{};
  c.transferable = transfer_flag::Free{};
  c.unclaimed_action = unclaimed_action::RevertToSender{};
  c.condition_oracle = account::oracle_policy::AnyBondedAgent{};
  c.condition_precision = ConditionPrecision::Exact;
  c.condition_status = condition_status::Pending{};
  c.recipient_binding = RecipientBinding::AccountBound;
  c.authorized_claimants = authorized_set::Group{filled(3)};
  c.retirement_status = RetirementStatus::Active;
  c.pay_as = PayAsDenomination::FixedQV;
  c.pay_as_execution = pay_as_execution::Immediate{};
  return c;
}

TEST(StoredRecordRoundTrips, WidestValuesAndAcceptingEndings) {
  CreditFacilityRecord f;
  f.qv_collateral_velkins = U128_MAX;
  f.suspension_until = 5;
  const Bytes fb = encode_credit_facility_record(f);
  EXPECT_EQ(decode_credit_facility_record(appended(fb, 3)).value(), f);

  TimeLockContract lock = tagged_lock();
  lock.amount = U128_MAX;
  // Negative zero compares equal to zero, so record equality alone would miss a lost sign. The
  // sign bit is therefore checked separately further down.
  lock.status = timelock_status::OracleExpiredClean{-0.0};
  const Bytes lb = encode_timelock_contract(lock);
  const TimeLockContract back = decode_timelock_contract(appended(lb, 9)).value();
  EXPECT_EQ(back, lock);
  EXPECT_EQ(encode_timelock_contract(back), lb);  // the extra bytes are not written back
  EXPECT_TRUE(std::signbit(std::get<timelock_status::OracleExpiredClean>(back.status).expiry_price));

  AgentLoanRecord nan_fraction;
  // NaN is unequal even to itself, so the decoded record cannot be compared with the original.
  // Encoding it again and comparing the bytes shows that the value was kept.
  nan_fraction.investable_fraction = std::numeric_limits<double>::quiet_NaN();
  const Bytes nb = encode_agent_loan_record(nan_fraction);
  EXPECT_EQ(encode_agent_loan_record(decode_agent_loan_record(nb).value()), nb);

  // The minimal records decode to themselves with bytes appended.
  EXPECT_EQ(decode_conditional_record(appended(encode_conditional_record({}), 4)).value(), ConditionalRecord{});
  EXPECT_EQ(decode_credit_record(appended(encode_credit_record({}), 4)).value(), CreditRecord{});
  EXPECT_EQ(decode_offer_record(appended(encode_offer_record({}), 4)).value(), OfferRecord{});
  EXPECT_EQ(decode_binding_offer_record(appended(encode_binding_offer_record({}), 4)).value(), BindingOfferRecord{});
  EXPECT_EQ(decode_agent_loan_record(appended(encode_agent_loan_record({}), 4)).value(), AgentLoanRecord{});
  EXPECT_EQ(decode_verifier_record(appended(encode_verifier_record({}), 4)).value(), VerifierRecord{});
  EXPECT_EQ(decode_claim_state(appended(encode_claim_state({}), 4)).value(), ClaimState{});
  EXPECT_EQ(decode_provider_record(appended(encode_provider_record({}), 4)).value(), ProviderRecord{});
  EXPECT_EQ(decode_certificate_schema(appended(encode_certificate_schema({}), 4)).value(), CertificateSchema{});
}

TEST(StoredRecordRefusals, TimeLockTagsAndLayout) {
  const TimeLockContract c = tagged_lock();
  const Bytes b = encode_timelock_contract(c);
  // Reduces a decode to its error detail, so the checks below compare plain text.
  auto dec = [](const Bytes& v) { return detail_of(decode_timelock_contract(v)); };
  struct Tag {
    const char* what;
    std::size_t at;  // the enumeration's u32 tag
    unsigned count;
  };
  // Status is a plain field, so its tag lies right at the field offset. The other enumerations are
  // options, and the added 1 steps over the presence byte. Each count must match the number of
  // alternatives, so adding a variant means updating its row.
  const Tag tags[] = {
      {"status", field_offset<7>(c), 21},
      {"expiry policy", field_offset<17>(c) + 1, 2},
      {"recurring", field_offset<20>(c) + 1, 4},
      {"transferable", field_offset<26>(c) + 1, 3},
      {"unclaimed action", field_offset<33>(c) + 1, 3},
      {"condition oracle", field_offset<37>(c) + 1, 4},
      {"condition precision", field_offset<38>(c) + 1, 3},
      {"condition status", field_offset<39>(c) + 1, 5},
      {"recipient binding", field_offset<49>(c) + 1, 2},
      {"authorized claimants", field_offset<60>(c) + 1, 2},
      {"retirement status", field_offset<70>(c) + 1, 3},
      {"pay as", field_offset<72>(c) + 1, 1},
      {"pay as execution", field_offset<74>(c) + 1, 2},
  };
  for (const Tag& t : tags) {
    // Valid tags run from 0 to count - 1, so the count itself is the smallest one to be refused.
    // For status that is 21. Writing the low byte is enough, because the tag in the sample is
    // small and its upper bytes are zero.
    EXPECT_EQ(dec(patched(b, t.at, {static_cast<std::uint8_t>(t.count)})), variant_text(t.count, t.count)) << t.what;
  }
  TimeLockContract slashed = c;
  // The slash reason is an enumeration inside the status, so its own tag follows the 4 bytes of
  // the status tag. The offset taken from the other sample still applies, since the fields before
  // the status are the same in both.
  slashed.status = timelock_status::ClaimSlashed{SlashReason::AmbiguityTimeout, 5};
  EXPECT_EQ(dec(patched(encode_timelock_contract(slashed), field_offset<7>(c) + 4, {5})), variant_text(5, 5));
  // Presence bytes and booleans must be 0 or 1. A 2 is refused with a different text for each,
  // which tells a maintainer which of the two was being read.
  EXPECT_EQ(dec(patched(b, field_offset<8>(c), {2})), option_text(2));
  EXPECT_EQ(dec(patched(b, field_offset<14>(c), {2})), bool_text(2));
  // A value of the legacy nine-field layout ends early; it is never defaulted.
  EXPECT_EQ(dec(cut(b, field_offset<9>(c))), kEnd);
  EXPECT_EQ(dec(Bytes{}), kEnd);

  // The error shows the key in hexadecimal. The size of 10 is simply the argument passed in and
  // has nothing to do with this key's length.
  const Bytes key(b.begin(), b.begin() + 32);
  EXPECT_EQ(undecodable_timelock_error(key, 10, CodecError{std::string(kEnd)}).message(),
            "serialization error: timelock record " + crypto::hex_encode(key) +
                " is undecodable (10 bytes): io error: unexpected end of file. This row is counted by the "
                "conservation walk, so it refuses every apply until it is readable.");
  EXPECT_EQ(position_identity_error().message(), "storage error: position record identity differs from its stored key");
  // An anchor that is still held and a cancellation that has only been announced are not final
  // states; a released anchor is.
  EXPECT_TRUE(is_terminal(timelock_status::AnchorReleased{}));
  EXPECT_FALSE(is_terminal(timelock_status::AnchorHeld{}));
  EXPECT_FALSE(is_terminal(timelock_status::CancelNoticeGiven{}));
}

// Each binary registry record's refusals at the element that carries them.
TEST(StoredRecordRefusals, RegistryRecordTexts) {
  using Decode = std::function<std::string(const Bytes&)>;
  // The decoders return different types, so each one is wrapped to give its error detail as text.
  // That lets a single table hold the cases for all of the records.
  struct Case {
    const char* what;
    Bytes value;
    Decode decode;
    std::string text;
  };
  auto conditional = [](const Bytes& v) { return detail_of(decode_conditional_record(v)); };
  auto facility = [](const Bytes& v) { return detail_of(decode_credit_facility_record(v)); };
  auto credit = [](const Bytes& v) { return detail_of(decode_credit_record(v)); };
  auto offer = [](const Bytes& v) { return detail_of(decode_offer_record(v)); };
  auto binding = [](const Bytes& v) { return detail_of(decode_binding_offer_record(v)); };
  auto agent = [](const Bytes& v) { return detail_of(decode_agent_loan_record(v)); };
  auto verifier = [](const Bytes& v) { return detail_of(decode_verifier_record(v)); };
  auto claim = [](const Bytes& v) { return detail_of(decode_claim_state(v)); };
  auto provider = [](const Bytes& v) { return detail_of(decode_provider_record(v)); };
  auto schema = [](const Bytes& v) { return detail_of(decode_certificate_schema(v)); };

  const ConditionalRecord cr;
  const Bytes crb = encode_conditional_record(cr);
  CreditFacilityRecord fr;
  // The option is present so that its value byte exists: the table changes the presence byte at
  // the field offset and the boolean one byte after it.
  fr.extension_right = true;
  fr.suspension_until = 5;
  const Bytes frb = encode_credit_facility_record(fr);
  const CreditRecord cd;
  const Bytes cdb = encode_credit_record(cd);
  const OfferRecord of;
  const Bytes ofb = encode_offer_record(of);
  BindingOfferRecord bo;
  // These three fields are filled because an empty option or list has no inner tag to change. The
  // asset tag comes after a presence byte and 32 bytes of identifier, at 33. The bid condition's
  // tag follows the 8-byte list count. The fee tag follows the count and a 32-byte account, at 8 +
  // 32 = 40.
  bo.escrow_dag_asset = DagAssetRef{filled(1), AssetType::BoundAnchor};
  bo.bid_conditions = {bid_condition::BondEscrow{5}};
  bo.fee_splits = {FeeSplit{acct(1), fee_amount::Flat{3}}};
  const Bytes bob = encode_binding_offer_record(bo);
  const AgentLoanRecord al;
  const Bytes alb = encode_agent_loan_record(al);
  VerifierRecord vr;
  // With an epoch present, the record can be cut in the middle of the number as well as given a
  // bad presence byte.
  vr.exit_requested_epoch = 3;
  const Bytes vrb = encode_verifier_record(vr);
  const ClaimState cs;
  const Bytes csb = encode_claim_state(cs);
  const ProviderRecord pr;
  const Bytes prb = encode_provider_record(pr);
  const CertificateSchema sc;
  const Bytes scb = encode_certificate_schema(sc);
  AgentLoanRecord named;
  // A one-letter name gives a text byte to spoil; it comes after the 8-byte length, and 0xFF never
  // occurs in valid UTF-8.
  named.agent_name = "x";
  const Bytes namedb = encode_agent_loan_record(named);

  // A record that stops between two fields is refused just like one cut inside a value, so later
  // fields are never filled with defaults. A text whose length runs past the end is reported as
  // "io error: " with nothing after it, unlike the usual unexpected end. The revoked provider has
  // a valid tag but no time stored for it, so decoding takes the bytes of later fields for the
  // time and runs out.
  const Case cases[] = {
      {"conditional: status 6", patched(crb, field_offset<11>(cr), {6}), conditional, variant_text(6, 6)},
      {"conditional: one byte short", cut(crb, 129), conditional, std::string(kEnd)},
      {"facility: ends inside suspension_until", cut(frb, frb.size() - 3), facility, std::string(kEnd)},
      {"facility: extension_right byte 2", patched(frb, field_offset<11>(fr) + 1, {2}), facility, bool_text(2)},
      {"facility: extension_right tag 2", patched(frb, field_offset<11>(fr), {2}), facility, option_text(2)},
      {"facility: discharge byte 2", patched(frb, field_offset<18>(fr), {2}), facility, bool_text(2)},
      {"facility: text past the end", patched(frb, 32, {0xFF}), facility, "io error: "},
      {"credit: status 4", patched(cdb, field_offset<7>(cd), {4}), credit, variant_text(4, 4)},
      {"credit: stops after record_version", cut(cdb, field_offset<11>(cd)), credit, std::string(kEnd)},
      {"credit: 10 bytes", cut(cdb, 10), credit, std::string(kEnd)},
      {"credit: terms tag 2", patched(cdb, field_offset<8>(cd), {2}), credit, option_text(2)},
      {"offer: status 5", patched(ofb, field_offset<6>(of), {5}), offer, variant_text(5, 5)},
      {"offer: open_offer 2", patched(ofb, field_offset<8>(of), {2}), offer, bool_text(2)},
      {"offer: amount cut", cut(ofb, 32 * 3 + 15), offer, std::string(kEnd)},
      {"offer: stops after adjudicated", cut(ofb, field_offset<10>(of)), offer, std::string(kEnd)},
      {"offer: payment reference tag 2", patched(ofb, field_offset<7>(of), {2}), offer, option_text(2)},
      {"binding: asset type 1", patched(bob, field_offset<4>(bo) + 33, {1}), binding, variant_text(1, 1)},
      {"binding: selection rule 4", patched(bob, field_offset<9>(bo), {4}), binding, variant_text(4, 4)},
      {"binding: bid condition 1", patched(bob, field_offset<15>(bo) + 8, {1}), binding, variant_text(1, 1)},
      {"binding: bid privacy 2", patched(bob, field_offset<16>(bo), {2}), binding, variant_text(2, 2)},
      {"binding: fee amount 2", patched(bob, field_offset<19>(bo) + 8 + 32, {2}), binding, variant_text(2, 2)},
      {"binding: status 6", patched(bob, field_offset<21>(bo), {6}), binding, variant_text(6, 6)},
      {"binding: counterparty tag 2", patched(bob, field_offset<2>(bo), {2}), binding, option_text(2)},
      {"binding: stops after forfeited_total", cut(bob, field_offset<25>(bo)), binding, std::string(kEnd)},
      {"agent loan: package flag 2", patched(alb, field_offset<11>(al), {2}), agent, bool_text(2)},
      {"agent loan: fraction cut", cut(alb, field_offset<5>(al) + 7), agent, std::string(kEnd)},
      {"agent loan: name not UTF-8", patched(namedb, field_offset<2>(named) + 8, {0xFF}), agent,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"verifier: exit epoch tag 2", patched(vrb, field_offset<8>(vr), {2}), verifier, option_text(2)},
      {"verifier: exit epoch cut", cut(vrb, field_offset<8>(vr) + 5), verifier, std::string(kEnd)},
      {"claim: committed_at tag 2", patched(csb, field_offset<7>(cs), {2}), claim, option_text(2)},
      {"claim: one byte short", cut(csb, 98), claim, std::string(kEnd)},
      {"provider: status 2", patched(prb, field_offset<4>(pr), {2}), provider, variant_text(2, 2)},
      {"provider: revoked without its time", patched(prb, field_offset<4>(pr), {1}), provider, std::string(kEnd)},
      {"provider: identity flag 2", patched(prb, field_offset<7>(pr), {2}), provider, bool_text(2)},
      {"schema: stops inside signature rules", cut(scb, field_offset<5>(sc) + 4), schema, std::string(kEnd)},
      {"schema: active 2", patched(scb, field_offset<6>(sc), {2}), schema, bool_text(2)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.value), c.text) << c.what;

  // Status tags decode to the variants in declaration order.
  for (std::uint8_t t = 0; t < 6; ++t)
    EXPECT_EQ(static_cast<std::uint8_t>(decode_conditional_record(patched(crb, field_offset<11>(cr), {t}))->status), t);
  // 5 is the last valid status here, directly below the 6 that the table expects to be refused.
  EXPECT_EQ(decode_binding_offer_record(patched(bob, field_offset<21>(bo), {5}))->status, type_b::OfferStatus::Closed);
  // Any lane byte decodes unchanged.
  const ClaimState lane7 = decode_claim_state(patched(csb, 32, {7})).value();
  // The stored byte is kept as it is, and only claim_lane turns it into a lane: 7 counts as
  // Elevated and 1 as Standard. An unfamiliar byte is thus not a decoding error.
  EXPECT_EQ(lane7.lane, 7);
  EXPECT_EQ(claim_lane(lane7.lane), ClaimLane::Elevated);
  EXPECT_EQ(claim_lane(1), ClaimLane::Standard);
  VerifierRecord lower = vr;
  // The status is stored as text and compared with its case, so a record holding "active" decodes
  // well but does not count as active.
  lower.status = "active";
  EXPECT_FALSE(is_active(decode_verifier_record(encode_verifier_record(lower)).value()));
  lower.status = "Active";
  EXPECT_TRUE(is_active(lower));
}

// A hostile count reserves no more than the capped number of elements before the bytes exist.
template <class E>
void expect_capped(const char* what, std::size_t cap, const E& sample, int present) {
  Bytes in;
  wire::Writer w(in);
  // The count claims 2^40 elements, while only a few follow. A decoder that reserved memory for
  // the whole count would ask for far more than the input could ever fill.
  w.u64(std::uint64_t{1} << 40);
  for (int i = 0; i < present; ++i) wire::encode_into(w, sample);
  wire::Reader r(in);
  std::vector<E> out;
  wire::decode_from(r, out);
  EXPECT_FALSE(r.ok()) << what;
  // Decoding must fail because the bytes ran out, not because the count was judged too large.
  EXPECT_EQ(r.error(), kEnd) << what;
  // Capacity is checked as well as size, since the memory reserved in advance shows up only there.
  // The elements that were present must still have been decoded, which proves that reading began
  // before the refusal.
  EXPECT_LE(out.capacity(), cap) << what;
  EXPECT_GE(out.size(), static_cast<std::size_t>(present)) << what;
}

TEST(StoredRecordFrame, PreallocationCaps) {
  // The caps are fixed numbers for each kind of element and do not come from sizeof in this test,
  // so they do not change with the C++ layout of a type. Fills, public keys and jurisdictions
  // share 43,690 although their C++ types differ.
  expect_capped("mandate sources", 15'420, MandateSource{}, 1);
  expect_capped("ratchet rows", 131'072, RatchetRow{}, 1);
  expect_capped("attestors", 32'768, AccountId{}, 1);
  expect_capped("source health", 65'536, SourceHealth{}, 1);
  expect_capped("fills", 43'690, FillEntry{}, 1);
  expect_capped("certificates", 11'915, Certificate{1, acct(1), {}, {}}, 1);
  // Two elements are present here and three for the public keys, so decoding is also seen to go on
  // past the first element before it stops.
  expect_capped("bid conditions", 65'536, BidCondition{bid_condition::BondEscrow{1}}, 2);
  expect_capped("fee splits", 21'845, FeeSplit{acct(1), fee_amount::Bps{1}}, 1);
  expect_capped("transfer history", 10'082, TransferRecord{}, 1);
  expect_capped("public keys", 43'690, Bytes{1, 2}, 3);
  expect_capped("jurisdictions", 43'690, std::string("DE"), 1);
  expect_capped("attestations", 32'768, std::pair<Bytes, std::uint64_t>{{1}, 2}, 1);
  expect_capped("split recipients", 30'840, std::tuple<AccountId, std::uint16_t>{}, 1);
  // The record readers of the compound fields stop at the same place.
  Bytes certs;
  wire::Writer w(certs);
  w.u64(std::uint64_t{1} << 40);
  // One complete certificate with a long last field follows the false count, so the reader has to
  // get through a variable-length element before it meets the end.
  wire::encode_into(w, Certificate{1, acct(1), {}, Bytes(2420, 1)});
  wire::Reader r(certs);
  std::vector<Certificate> out;
  // This calls the certificate reader directly instead of the generic list decoder, and it must
  // keep to the same cap of 11,915.
  decode_certificates(r, out);
  EXPECT_EQ(r.error(), kEnd);
  EXPECT_LE(out.capacity(), 11'915u);
}

}  // namespace
}  // namespace tesmir::records
