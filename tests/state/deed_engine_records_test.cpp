// The deed engine's stored records and command bytes: the envelope and its acceptance rule, the
// markers, the exact sizes and byte positions the encoders promise, the faults of every nested
// enumeration, option and bool, and a round trip of every command variant over generated values.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/random_value.hpp"
#include "state/deed_fixtures.hpp"
#include "state/records/deeds/command.hpp"
#include "state/records/deeds/engine_records.hpp"

namespace tesmir::state {
namespace {
namespace deed_engine_records_cases {

using namespace records;
using deedtest::account;
using deedtest::filled32;

const std::string kState = "storage error: native reference M4 state: ";
const std::string kDecoding = kState + "decoding: ";

std::string text(const TesmirError& e) { return e.message(); }

// The first index at which two encodings differ: where the field that differs begins.
std::size_t first_difference(const Bytes& a, const Bytes& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

Bytes with_byte(Bytes b, std::size_t at, std::uint8_t v) {
  b.at(at) = v;
  return b;
}

IntentRecord sample_intent_record() {
  IntentRecord r;
  r.kind = IntentKind::Intent;
  r.slot = 77;
  r.tx_id = filled32(0x71);
  r.counterparty = account(0x72);
  r.htlc.htlc_profile = "p2wsh";
  r.cited = {{filled32(1), account(2), 77}};
  r.signers = {account(0x31)};
  return r;
}

DeliveryRecord sample_delivery() {
  DeliveryRecord d;
  d.deed_id = filled32(0x81);
  d.seq = 3;
  d.operation.inputs = {{filled32(0x82), 1}};
  d.operation.amount = 500;
  d.account = account(0x12);
  d.tx_id = filled32(0x83);
  return d;
}

CorpusRecord sample_corpus(std::size_t outputs) {
  CorpusRecord c;
  c.seq = 1;
  c.receipt.version = 1;
  for (std::size_t i = 0; i < outputs; ++i) c.receipt.outputs.push_back({filled32(0x90), 0, 1000});
  c.tx_id = filled32(0x91);
  c.signers = {account(0x31)};
  return c;
}

TEST(M4RecordsEnvelope, AcceptanceRuleAndMarkers) {
  // A record of exactly the whole budget, grown through its one text field.
  IntentRecord big = sample_intent_record();
  big.htlc.htlc_profile.clear();
  const std::size_t base = encode_intent_record(big)->size();
  big.htlc.htlc_profile.assign(kM4MaxValue - base, 'x');
  auto full = encode_intent_record(big);
  ASSERT_TRUE(full) << text(full.error());
  EXPECT_EQ(full->size(), kM4MaxValue);
  auto back = decode_m4_record<IntentRecord>(*full, M4Kind::IntentRecord);
  ASSERT_TRUE(back) << text(back.error());
  EXPECT_EQ(*back, big);
  big.htlc.htlc_profile.push_back('x');
  ASSERT_FALSE(encode_intent_record(big));
  EXPECT_EQ(text(encode_intent_record(big).error()), kState + "encoding: the size limit has been reached");

  const Bytes claim = encode_outpoint_claim(filled32(0xAA), true);
  Bytes trailing = claim;
  trailing.push_back(0);
  struct Case {
    std::string name;
    Bytes value;
    M4Kind kind;
    std::string want;  // empty: accepted
  };
  const std::string mismatch = kState + "record version, kind or canonical encoding mismatch";
  const Case cases[] = {
      {"empty", {}, M4Kind::OutpointClaim, kDecoding + "io error: unexpected end of file"},
      {"one byte", {4}, M4Kind::OutpointClaim, kDecoding + "io error: unexpected end of file"},
      {"two bytes", {4, 0}, M4Kind::OutpointClaim, kDecoding + "io error: unexpected end of file"},
      {"version 3 over a good body", with_byte(claim, 0, 3), M4Kind::OutpointClaim, mismatch},
      {"kind 2 over a good body", with_byte(claim, 2, 2), M4Kind::OutpointClaim, mismatch},
      {"read as another kind", claim, M4Kind::EvidenceMark, mismatch},
      {"version 3 over a bad body", with_byte(with_byte(claim, 0, 3), 35, 2), M4Kind::OutpointClaim,
       kDecoding + "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"flag 2", with_byte(claim, 35, 2), M4Kind::OutpointClaim,
       kDecoding + "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"a 37th byte", trailing, M4Kind::OutpointClaim,
       kDecoding + "Slice had bytes remaining after deserialization"},
      {"the claim itself", claim, M4Kind::OutpointClaim, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_m4_record<OutpointClaim>(c.value, c.kind);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << text(r.error());
      EXPECT_EQ(*r, (OutpointClaim{filled32(0xAA), true}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text(r.error()), c.want);
    }
  }

  Bytes mark{4, 0, 8};
  const Bytes32 applied = filled32(0x5C);
  mark.insert(mark.end(), applied.begin(), applied.end());
  EXPECT_EQ(encode_evidence_mark(applied), mark);
  for (bool reorged : {false, true}) {
    Bytes want{4, 0, 7};
    const Bytes32 deed = filled32(0x3D);
    want.insert(want.end(), deed.begin(), deed.end());
    want.push_back(reorged ? 1 : 0);
    EXPECT_EQ(encode_outpoint_claim(deed, reorged), want);
  }
}

StrategyCommandV2 command(OperationV2 op, std::uint8_t deed = 0xDD) {
  StrategyCommandV2 c;
  c.deed_id = filled32(deed);
  c.operation = std::move(op);
  return c;
}

DeedApproval approval(std::uint8_t who) {
  DeedApproval a;
  a.account = account(who);
  a.auth_scheme = auth_scheme::MultiSig{2, 3};
  a.signatures = {TaggedSignature{1, Bytes(5, who), Bytes(7, who)}};
  return a;
}

TEST(M4RecordsCommand, CanonicalBytesAndTheirBudget) {
  auto size_of = [](const OperationV2& op) { return encode_strategy_command_v2(command(op))->size(); };
  EXPECT_EQ(size_of(operation_v2::ReserveDeposit{9}), 54u);
  EXPECT_EQ(size_of(operation_v2::PostPlain{}), 158u);
  for (std::size_t n : {0u, 1u, 3u}) {
    operation_v2::Fill fill;
    fill.cited.assign(n, CitedSample{filled32(1), account(2), 5});
    EXPECT_EQ(size_of(fill), 58 + 72 * n) << n << " samples";
  }
  // The valuation's two samples carry no count: 144 bytes follow the slot.
  operation_v2::Valuation valuation{12, {CitedSample{filled32(1), account(2), 12}, CitedSample{filled32(3), account(4), 12}}};
  const Bytes vbytes = *encode_strategy_command_v2(command(valuation));
  EXPECT_EQ(vbytes.size(), 190u);
  EXPECT_EQ(vbytes.size() - (2 + 32 + 4 + 8), 144u);
  EXPECT_EQ(vbytes[2 + 32 + 4 + 8], 1) << "the first sample's entry follows the slot at once";

  // Hand-laid bytes of a ReserveDeposit decode and re-encode identically; one more byte is refused.
  Bytes laid{2, 0};
  const Bytes32 deed = filled32(0xDD);
  laid.insert(laid.end(), deed.begin(), deed.end());
  laid.insert(laid.end(), {1, 0, 0, 0});
  for (int i = 0; i < 16; ++i) laid.push_back(static_cast<std::uint8_t>(i == 0 ? 0x2A : 0));
  auto decoded = decode_strategy_command_v2(laid);
  ASSERT_TRUE(decoded) << decoded.error().detail;
  ASSERT_TRUE(std::holds_alternative<operation_v2::ReserveDeposit>(decoded->operation));
  EXPECT_EQ(std::get<operation_v2::ReserveDeposit>(decoded->operation).amount, u128{0x2A});
  EXPECT_EQ(*encode_strategy_command_v2(*decoded), laid);
  laid.push_back(0);
  ASSERT_FALSE(decode_strategy_command_v2(laid));
  EXPECT_EQ(decode_strategy_command_v2(laid).error().detail, "Slice had bytes remaining after deserialization");
  laid[2 + 32] = 12;  // a tag past the twelve variants
  EXPECT_EQ(decode_strategy_command_v2(laid).error().detail,
            "invalid value: integer `12`, expected variant index 0 <= i < 12");

  // An intent grown past the budget by its swap profile.
  operation_v2::Intent intent;
  intent.approvals = {approval(0x31), approval(0x32)};
  StrategyCommandV2 c = command(intent);
  const std::size_t small = encode_strategy_command_v2(c)->size();
  std::get<operation_v2::Intent>(c.operation).htlc.htlc_profile.assign(kStrategyCommandMaxBytes - small, 'p');
  EXPECT_EQ(encode_strategy_command_v2(c)->size(), kStrategyCommandMaxBytes);
  std::get<operation_v2::Intent>(c.operation).htlc.htlc_profile.push_back('p');
  ASSERT_FALSE(encode_strategy_command_v2(c));
  EXPECT_EQ(encode_strategy_command_v2(c).error().detail, "the size limit has been reached");

  // Emptying the approvals changes only the approval list, the command's last field.
  StrategyCommandV2 signed_cmd = command(intent);
  StrategyCommandV2 unsigned_cmd = signed_cmd;
  command_approvals(unsigned_cmd)->clear();
  const Bytes with = *encode_strategy_command_v2(signed_cmd);
  const Bytes without = *encode_strategy_command_v2(unsigned_cmd);
  const Bytes approvals_bytes = wire::encode(std::get<operation_v2::Intent>(signed_cmd.operation).approvals);
  ASSERT_EQ(with.size() - approvals_bytes.size() + 8, without.size());
  EXPECT_TRUE(std::equal(without.begin(), without.end() - 8, with.begin()));
  EXPECT_EQ(Bytes(without.end() - 8, without.end()), Bytes(8, 0));
  EXPECT_EQ(Bytes(with.end() - static_cast<std::ptrdiff_t>(approvals_bytes.size()), with.end()), approvals_bytes);
  EXPECT_EQ(command_approvals(signed_cmd)->size(), 2u);
  StrategyCommandV2 deposit = command(operation_v2::ReserveDeposit{1});
  EXPECT_EQ(command_approvals(deposit), nullptr);
}

TEST(M4RecordsCommand, EveryVariantRoundTripsThroughItsCanonicalBytes) {
  tesmir::test::Rng rng(0x4D34);
  for (std::size_t index = 0; index < std::variant_size_v<OperationV2>; ++index) {
    for (int i = 0; i < 40; ++i) {
      StrategyCommandV2 c;
      c.deed_id = tesmir::test::random_value<Bytes32>(rng);
      tesmir::test::fill_alternative(rng, c.operation, index, 0);
      auto bytes = encode_strategy_command_v2(c);
      ASSERT_TRUE(bytes);
      auto back = decode_strategy_command_v2(*bytes);
      ASSERT_TRUE(back) << "variant " << index << ": " << back.error().detail;
      ASSERT_EQ(back->operation.index(), index);
      EXPECT_TRUE(*back == c) << "variant " << index;
      EXPECT_EQ(*encode_strategy_command_v2(*back), *bytes) << "variant " << index;
      // The body reader after the version marker reads the same command.
      auto body = decode_strategy_command_v2_body(2, std::span<const std::uint8_t>(*bytes).subspan(2));
      ASSERT_TRUE(body);
      EXPECT_TRUE(*body == c);
    }
  }
}

TEST(M4RecordsSubRecords, FaultsOfNestedTagsOptionsAndBools) {
  using Decode = std::function<std::optional<std::string>(const Bytes&)>;
  auto as_codec = [](auto tag) -> Decode {
    using T = typename decltype(tag)::type;
    return [](const Bytes& b) -> std::optional<std::string> {
      auto r = decode_record_exact<T>(b);
      if (r) return std::nullopt;
      return r.error().detail;
    };
  };
  auto as_m4 = [](auto tag, M4Kind kind) -> Decode {
    using T = typename decltype(tag)::type;
    return [kind](const Bytes& b) -> std::optional<std::string> {
      auto r = decode_m4_record<T>(b, kind);
      if (r) return std::nullopt;
      return r.error().message();
    };
  };
  // A field's offset is where two encodings that differ only in it part.
  const IntentRecord fresh = sample_intent_record();
  IntentRecord settled = fresh, released = fresh, lost = fresh;
  settled.status = IntentStatus::Settled;
  released.authority_released_at = 5;
  lost.loss_reported = true;
  const Bytes ir = *encode_intent_record(fresh);
  const std::size_t status_at = first_difference(ir, *encode_intent_record(settled));
  const std::size_t option_at = first_difference(ir, *encode_intent_record(released));
  const std::size_t loss_at = first_difference(ir, *encode_intent_record(lost));

  DeliveryRecord d = sample_delivery(), evm = sample_delivery(), testnet = sample_delivery();
  evm.operation.destination = delivery_route::Evm{};
  testnet.operation.ltc_network = LtcNetwork::Testnet;
  DeliveryRecord delivered = sample_delivery(), expired = sample_delivery();
  delivered.outcome = DeliveryOutcomeRecord{};
  expired.outcome = DeliveryOutcomeRecord{delivery_outcome::Expired{}, {}, 0, {}, {}};
  const Bytes dr = *encode_delivery_record(d);
  const Bytes dr_out = *encode_delivery_record(delivered);
  const std::size_t route_at = first_difference(dr, *encode_delivery_record(evm));
  const std::size_t network_at = first_difference(dr, *encode_delivery_record(testnet));
  const std::size_t outcome_at = first_difference(dr_out, *encode_delivery_record(expired));

  CorpusRecord c = sample_corpus(1), qualified = sample_corpus(1), attached = sample_corpus(1);
  qualified.receipt.stage = CorpusStage::Qualified;
  attached.effect = corpus_effect::Attached{1};
  const Bytes cr = *encode_corpus_record(c);
  const std::size_t stage_at = first_difference(cr, *encode_corpus_record(qualified));
  const std::size_t effect_at = first_difference(cr, *encode_corpus_record(attached));

  const Bytes approval_bytes = wire::encode(approval(0x31));
  const Bytes fact = wire::encode(LegEvidence{LegReceipt{}});

  struct Case {
    std::string name;
    Bytes value;
    Decode decode;
    std::string want;
  };
  auto variant_text = [](int n, int k) {
    return "invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < " + std::to_string(k);
  };
  const Case cases[] = {
      {"AuthScheme tag 3", with_byte(approval_bytes, 32, 3), as_codec(std::type_identity<DeedApproval>{}),
       variant_text(3, 3)},
      {"LegEvidence tag 4", with_byte(fact, 0, 4), as_codec(std::type_identity<LegEvidence>{}), variant_text(4, 4)},
      {"LegOutcome tag 6", with_byte(fact, 4, 6), as_codec(std::type_identity<LegEvidence>{}), variant_text(6, 6)},
      {"IntentStatus tag 6", with_byte(ir, status_at, 6), as_m4(std::type_identity<IntentRecord>{}, M4Kind::IntentRecord),
       kDecoding + variant_text(6, 6)},
      {"option tag 2", with_byte(ir, option_at, 2), as_m4(std::type_identity<IntentRecord>{}, M4Kind::IntentRecord),
       kDecoding + "tag for enum is not valid, found 2"},
      {"loss_reported 2", with_byte(ir, loss_at, 2), as_m4(std::type_identity<IntentRecord>{}, M4Kind::IntentRecord),
       kDecoding + "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"DeliveryRoute tag 3", with_byte(dr, route_at, 3),
       as_m4(std::type_identity<DeliveryRecord>{}, M4Kind::DeliveryRecord), kDecoding + variant_text(3, 3)},
      {"LtcNetwork tag 2", with_byte(dr, network_at, 2),
       as_m4(std::type_identity<DeliveryRecord>{}, M4Kind::DeliveryRecord), kDecoding + variant_text(2, 2)},
      {"DeliveryOutcome tag 2", with_byte(dr_out, outcome_at, 2),
       as_m4(std::type_identity<DeliveryRecord>{}, M4Kind::DeliveryRecord), kDecoding + variant_text(2, 2)},
      {"CorpusStage tag 3", with_byte(cr, stage_at, 3), as_m4(std::type_identity<CorpusRecord>{}, M4Kind::CorpusRecord),
       kDecoding + variant_text(3, 3)},
      {"CorpusEffect tag 5", with_byte(cr, effect_at, 5),
       as_m4(std::type_identity<CorpusRecord>{}, M4Kind::CorpusRecord), kDecoding + variant_text(5, 5)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = k.decode(k.value);
    ASSERT_TRUE(got.has_value()) << "decoded";
    EXPECT_EQ(*got, k.want);
  }
  // Each position found above is the field's own: the unchanged values read back.
  EXPECT_TRUE(decode_m4_record<IntentRecord>(ir, M4Kind::IntentRecord));
  EXPECT_TRUE(decode_m4_record<DeliveryRecord>(dr_out, M4Kind::DeliveryRecord));
  EXPECT_TRUE(decode_m4_record<CorpusRecord>(cr, M4Kind::CorpusRecord));
}

TEST(M4RecordsSubRecords, SizesAndBytePositions) {
  EXPECT_EQ(wire::encode(CitedSample{}).size(), 72u);
  EXPECT_EQ(wire::encode(deeds::FeeSplit{}).size(), 68u);
  EXPECT_EQ(wire::encode(PlainIntent{}).size(), 120u);
  EXPECT_EQ(wire::encode(LegEvidence{leg_evidence::AuthorityReleased{}}).size(), 36u);
  EXPECT_EQ(wire::encode(LegEvidence{leg_evidence::BroadcastObserved{}}).size(), 68u);
  EXPECT_EQ(wire::encode(LegEvidence{leg_evidence::Expired{}}).size(), 36u);

  // A receipt's cause: one 0 byte when absent, 1 and the digest when present.
  LegReceipt leg;
  const Bytes no_cause = wire::encode(leg);
  EXPECT_EQ(no_cause.size(), 169u);
  EXPECT_EQ(no_cause.back(), 0);
  leg.cause = filled32(0xCA);
  const Bytes with_cause = wire::encode(leg);
  EXPECT_EQ(with_cause.size(), 201u);
  EXPECT_EQ(with_cause[168], 1);
  EXPECT_EQ(Bytes(with_cause.begin() + 169, with_cause.end()), Bytes(32, 0xCA));
  EXPECT_EQ(wire::encode(LegEvidence{leg}).size(), 205u);

  // The five optional fields of an intent record.
  IntentRecord r = sample_intent_record();
  const std::size_t bare = encode_intent_record(r)->size();
  r.authority_released_at = 1;
  r.recovery_descriptor = filled32(2);
  r.broadcast_observed_at = 3;
  r.out_leg = LegOutcome::Paid;
  r.in_leg = LegOutcome::Failed;
  EXPECT_EQ(encode_intent_record(r)->size(), bare + 8 + 32 + 8 + 4 + 4);
  EXPECT_EQ(wire::encode(IntentRecord{}.events), Bytes(8, 0));

  // A delivery's outcome replaces the last byte of the fresh record and nothing before it.
  DeliveryRecord d = sample_delivery();
  const Bytes fresh = *encode_delivery_record(d);
  EXPECT_EQ(fresh.back(), 0);
  EXPECT_EQ(wire::encode(d.operation).size(), 104u + 36 + 4);
  d.outcome = DeliveryOutcomeRecord{delivery_outcome::Delivered{filled32(1), 2, 3, 4, filled32(5)}, filled32(6), 7,
                                    {account(0x31)}, {}};
  const Bytes recorded = *encode_delivery_record(d);
  Bytes want(fresh.begin(), fresh.end() - 1);
  want.push_back(1);
  const Bytes outcome = wire::encode(*d.outcome);
  want.insert(want.end(), outcome.begin(), outcome.end());
  EXPECT_EQ(recorded, want);
  EXPECT_EQ(wire::encode(d.outcome->outcome).size(), 104u);
  EXPECT_EQ(wire::encode(DeliveryRoute{delivery_route::LitecoinScript{}}), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // A corpus receipt: 88 + 44 per output; a Seen effect is its tag alone; an output writes its
  // index before its amount.
  for (std::size_t n : {0u, 2u}) EXPECT_EQ(wire::encode(sample_corpus(n).receipt).size(), 88 + 44 * n);
  const Bytes seen = *encode_corpus_record(sample_corpus(1));
  const std::size_t effect_at = 3 + 4 + 88 + 44;
  EXPECT_EQ(Bytes(seen.begin() + effect_at, seen.begin() + effect_at + 4), Bytes(4, 0));
  EXPECT_EQ(Bytes(seen.begin() + effect_at + 4, seen.begin() + effect_at + 36), Bytes(32, 0x91));
  Bytes output(32, 0x7A);
  output.insert(output.end(), {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(wire::encode(CorpusOutput{filled32(0x7A), 1, 5}), output);

  // Funding a posted plain intent sets its last byte and appends the deed.
  PostedPlain p{filled32(0xA1), 1'700'000'000, PlainIntent{filled32(0xC1), account(0x11), account(0x12), 9, 100}, {}};
  const Bytes unfunded = *encode_posted_plain(p);
  ASSERT_EQ(unfunded.size(), 164u);
  EXPECT_EQ(unfunded.back(), 0);
  p.funded_deed = filled32(0xB2);
  const Bytes funded = *encode_posted_plain(p);
  ASSERT_EQ(funded.size(), 196u);
  EXPECT_TRUE(std::equal(unfunded.begin(), unfunded.end() - 1, funded.begin()));
  EXPECT_EQ(funded[163], 1);
  EXPECT_EQ(Bytes(funded.begin() + 164, funded.end()), Bytes(32, 0xB2));
  auto reread = decode_m4_record<PostedPlain>(funded, M4Kind::PostedPlain);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->id, p.id);
  EXPECT_EQ(reread->posted_at, p.posted_at);
  EXPECT_EQ(reread->intent, p.intent);
  Bytes stray = unfunded;
  stray.push_back(0);
  EXPECT_EQ(decode_m4_record<PostedPlain>(stray, M4Kind::PostedPlain).error().message(),
            kDecoding + "Slice had bytes remaining after deserialization");

  // A funding intent posted and read back, inside its posting and inside a Post command.
  PostedIntent posted{filled32(0xA2), 5, deedtest::valid_intent(), filled32(0xA3), {}};
  const Bytes pi = *encode_posted_intent(posted);
  EXPECT_EQ(pi[2], 1);
  EXPECT_EQ(decode_m4_record<PostedIntent>(pi, M4Kind::PostedIntent).value(), posted);
  const Bytes intent_bytes = wire::encode(posted.intent);
  const Bytes post = *encode_strategy_command_v2(command(operation_v2::Post{posted.intent}, 0));
  EXPECT_EQ(Bytes(post.begin() + 38, post.end()), intent_bytes);
}

TEST(M4RecordsSubRecords, CustodianSignersKeepSignerOrder) {
  const AccountId e = account(0x31), w = account(0x32), a = account(0x41), s = account(0x51);
  struct Case {
    std::vector<AccountId> signers, want;
  };
  const Case cases[] = {
      {{e, a, w}, {e, w}},  // the sender is the executor
      {{s, w, a, e}, {w, e}},
      {{s, a}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(custodian_signers(c.signers, e, w), c.want);
}

}  // namespace deed_engine_records_cases
}  // namespace
}  // namespace tesmir::state
