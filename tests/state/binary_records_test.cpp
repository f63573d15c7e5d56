/*
 * Pins how state records look on disk and what their decoders say when they refuse bytes. Small
 * builders make fixed records; one test encodes them and compares length and chosen bytes with
 * literals, and others damage those same encodings at a known offset and compare the error text.
 * Further tests cover round trips over random values, storage keys, the prefix scan, claim
 * deadlines, display texts and parameter names. The builders are shared between the tests, so
 * changing a value in one moves expected sizes, offsets or messages elsewhere.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "state/records_fixture.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/bound_anchors/foreign_binding.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/grant.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/loans/loan.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/records/node_rewards/storage_commitment.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/production_params.hpp"
#include "state/records/promises/scheduled_promise.hpp"
#include "state/records/relics/relic_vow.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/records/verifiers/certificates.hpp"

namespace tesmir::records {
namespace {

using namespace test;

// Base for the ClassB size case and for the grant refusals. Its metric spec takes 8 bytes at
// offset 128: a four-byte tag 0 for ClassA, then a four-byte metric index, which is 2 for
// CumulativeQV.
GrantRecord minimal_grant() {
  GrantRecord g;
  g.grant_id = filled(1);
  g.grantor_seat = acct(2);
  g.grantee_seat = acct(3);
  g.metric_spec = metric_spec::ClassA{ClassAMetric::CumulativeQV};
  return g;
}

// A standing vow encodes to 142 bytes with its status tag at 138. Releasing it appends a 32-byte
// id and an 8-byte time after the tag, hence 182; nothing before the tag moves.
RelicVowRecord vow(bool released) {
  RelicVowRecord v{filled(1), filled(2), acct(3), 1, filled(4), 1'789'040'036, vow_status::Standing{}};
  if (released) v.status = vow_status::Released{filled(5), 1'789'050'000};
  return v;
}

// Three windows of 333 make 999, one short of the total of 1000, so the amounts deliberately do
// not divide evenly. The recipient and the tag stay unset, which gives the bare 160-byte form.
ScheduledPromiseRecord promise() {
  ScheduledPromiseRecord p;
  p.promise_id = filled(9);
  p.creator = acct(1);
  p.total_amount_velkins = 1000;
  p.held_velkins = 1000;
  p.per_window_velkins = 333;
  p.num_distributions = 3;
  p.period_secs = 86400;
  p.residual = acct(2);
  return p;
}

// Fields carry distinct values so that two swapped fields or a reversed integer show up in the
// bytes. `previous_record_id` keeps its default here; the round-trip test fills it with random
// bytes.
StorageCommitmentRecord commitment() {
  StorageCommitmentRecord c;
  c.escrow_velkins = (u128{1} << 64) + 5;  // past 64 bits, as top-ups can take it
  c.subject_id = filled(0x11);
  c.owner = acct(0x22);
  c.mode = CommitmentMode::Retain;
  c.funding = CommitmentFunding::Endowment;
  // Eight different bytes: big-endian output reads 01 to 08 in order, and any other byte order
  // would not match.
  c.size_ceiling_bytes = 0x0102030405060708;
  c.retention_depth = 3;
  c.content_root = filled(0x33);
  c.erasure_k = 4;
  c.erasure_n = 6;
  c.funding_term_years = 10;
  c.recorded_at = 1'789'040'036;
  c.protocol_owned = true;
  return c;
}

// Amount and time are both 1 because the record mixes byte orders: the amount's 01 comes first in
// its 16 bytes, the time's 01 comes last in its 8. The two accounts and the id differ, so the key
// test can tell which of them it sees.
PendingReward reward() {
  return PendingReward{1, acct(7), acct(8), 1, RewardSource::Other, filled(9)};
}

// Reads two digits per byte, so adjacent literals in the tables can be split by field. A trailing
// odd digit is dropped, and the bound written as `i + 1 < size` keeps an empty string from
// wrapping below zero. A pair that does not start with a hex digit makes `std::stoi` throw.
Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Every binary record's stated size, with the bytes that pin its layout.
TEST(StoredRecordSizes, StatedSizesAndExampleBytes) {
  Account key_account;
  // The key's length is an eight-byte little-endian count at offset 52, right after the policy
  // tag: 1312 is 0x0520, stored as 20 05 and six zeros. The empty-key account already contains
  // that count, so the size grows by exactly 1312, from 197 to 1509.
  key_account.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  GrantRecord class_b = minimal_grant();
  // ClassB needs 4 + 8 + 64 + 4 = 80 bytes where the ClassA spec took 8, which is where the extra
  // 72 in the expected size comes from.
  class_b.metric_spec = metric_spec::ClassB{{acct(4), acct(5)}, 2};
  ScheduledPromiseRecord with_recipient = promise();
  // The presence byte of an absent option is already part of the bare 160. The recipient adds 32
  // and the five-letter tag adds an 8-byte length plus 5, so 160 + 45 = 205.
  with_recipient.recipient = filled(3);
  with_recipient.set_tag = "tag05";

  TimeLockContract oracle_lock;
  // 0.25 is exact in binary, 0x3FD0000000000000, so its eight little-endian bytes can be written
  // down without rounding. The price and the number after it add 16 bytes behind the tag.
  oracle_lock.status = timelock_status::OracleTriggered{0.25, 1};
  TypeKRecord group_send;
  group_send.completion = type_k_completion::FundGroupFaucet{filled(6)};

  MandateV2 mandate;
  mandate.valuation_pair = {1, 0};
  // Copied before the lists are filled, so the two mandates differ in their lists alone: one
  // source and two rows account for the 84 bytes between 239 and 323.
  MandateV2 mandate_rows = mandate;
  mandate_rows.sources = {MandateSource{filled(1), acct(2), 3}};
  mandate_rows.ratchet = {RatchetRow{100, 200}, RatchetRow{300, 400}};
  ExecutionTerms terms;
  terms.pay_as = DeedPayAs::Denom;
  // Starts from the empty terms, so the size difference belongs to the fields set below: 525 - 374
  // = 151, of which 143 are content (two accounts 64, "bt" 2, "vault" 5, two keys 66, "LTC" and
  // "USD" 6).
  ExecutionTerms full_terms = terms;
  full_terms.attestors = {acct(1), acct(2)};
  full_terms.beneficiary_tag = "bt";
  full_terms.custody.vault_profile = "vault";
  full_terms.custody.executor_ltc_pubkey = Bytes(33, 2);
  full_terms.custody.watcher_ltc_pubkey = Bytes(33, 3);
  full_terms.orientation = {"LTC", "USD"};
  DeedStateM4 deed;
  // A present price of -1 is sixteen 0xff bytes in two's complement, behind a presence byte of 1.
  // The expected offset adds 3 because the encoding opens with a three-byte header that
  // `field_offset` does not count.
  deed.reference_valuation_price = -1;
  const Bytes deed_bytes = encode_deed_state_m4(DeedStateM4{}).value();
  const Bytes deed_price = encode_deed_state_m4(deed).value();

  // Both lengths are present even for empty keys, so two keys add 2 × 1312 = 2624 bytes to 96. The
  // 01 expected after the first length is the first byte of the grantor key.
  CreditRecord keyed_credit;
  keyed_credit.grantor_pubkey = Bytes(1312, 1);
  keyed_credit.beneficiary_pubkey = Bytes(1312, 2);
  // The two kinds of fee differ in width: a Bps split is 32 + 4 + 2 = 38 bytes and a Flat split 32
  // + 4 + 8 = 44. The Bps case looks past the 8-byte list count at 143 and the 32-byte account,
  // where tag 1 is followed by 250 as fa 00.
  BindingOfferRecord bps_split, flat_split;
  bps_split.fee_splits = {FeeSplit{acct(1), fee_amount::Bps{250}}};
  flat_split.fee_splits = {FeeSplit{acct(1), fee_amount::Flat{7}}};
  AgentLoanRecord quarter;
  quarter.investable_fraction = 0.25;
  ClaimState certified;
  // The certificate costs 2476 bytes: 2420 for the last member and 56 for the rest. Offset 70
  // shows the list count 1 followed by the certificate's leading number, also 1.
  certified.certificates = {Certificate{1, acct(2), {}, Bytes(2420, 9)}};
  ProviderRecord revoked;
  // 1,700,000,000 is 0x6553F100, which little-endian gives 00 f1 53 65 and four zeros. The status
  // tag exists in the minimal record too, so revoking adds 8 bytes.
  revoked.status = provider_status::Revoked{1'700'000'000};
  // The key is big-endian, unlike the little-endian integers in the provider value above, so
  // comparing keys byte by byte orders them by id.
  const auto key1 = schema_key(1);
  // From here on the records fill optional fields and lists, and their expected sizes are written
  // as sums. For this one, 36 is a 32-byte id with a 4-byte asset tag, 56 + 4 + 3 is the foreign
  // escrow with its two short strings, 9 the anti-snipe settings and 12 one bid condition.
  BindingOfferRecord escrowed;
  escrowed.escrow_dag_asset = DagAssetRef{filled(1), AssetType::BoundAnchor};
  escrowed.escrow_foreign = ForeignEscrow{"USDC", 5, "LTC", filled(2)};
  escrowed.anti_snipe = AntiSnipeConfig{60, 120, 3};
  escrowed.bid_conditions = {bid_condition::BondEscrow{9}};
  ProviderRecord keyed_provider;
  keyed_provider.public_keys = {Bytes(1312, 4)};
  keyed_provider.jurisdictions = {"DE"};
  CertificateSchema thresholds;
  thresholds.provider_class_thresholds = {{"court", 2}};
  // Four options turn from absent to present. Their presence bytes are in the minimal 187 already,
  // so the sum adds 1 for the flag, 4 for the count, 8 + 2 for the string and 8 for the time.
  CreditFacilityRecord optioned;
  optioned.extension_right = true;
  optioned.max_extensions = 2;
  optioned.termination_reason = "ab";
  optioned.suspension_until = 9;
  CreditRecord capped;
  capped.per_draw_max_velkins = 1;
  capped.encrypted_terms = Bytes(3, 1);
  ClaimState revealed;
  revealed.agent_id = acct(1);
  revealed.committed_at = 2;
  revealed.revealed_payload = Bytes(5, 3);
  revealed.recipient_notification = "done";
  VerifierRecord slashed;
  slashed.slashed_epoch = 4;
  slashed.slash_reason = "late";
  OfferRecord referenced;
  referenced.payment_reference = filled(1);
  referenced.condition_commitment = filled(2);

  // An empty `expect` checks the size alone; otherwise the bytes starting at `at` must match as
  // well. The size is written by hand, never taken from the encoder.
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t size;
    std::size_t at;     // where `expect` begins
    Bytes expect;
  };
  const Case cases[] = {
      {"account, empty key", encode_account(Account{}), 197, 48, hex("00000000" "0000000000000000")},
      {"account, 1312-byte key", encode_account(key_account), 1509, 52, hex("2005000000000000")},
      {"grant, minimal", encode_grant_record(minimal_grant()), 228, 128, hex("00000000" "02000000")},
      // The ClassB metric: tag 1, seat count 2, two seats, threshold 2 (4 + 76 bytes).
      {"grant, ClassB with two seats", encode_grant_record(class_b), 228 + 72, 128,
       hex("01000000" "0200000000000000" "04040404")},
      {"relic vow, standing", encode_relic_vow_record(vow(false)), 142, 138, hex("00000000")},
      {"relic vow, released", encode_relic_vow_record(vow(true)), 182, 138, hex("01000000" "0505")},
      {"scheduled promise, bare", encode_scheduled_promise_record(promise()), 160, 0, hex("0909")},
      {"scheduled promise, recipient and tag", encode_scheduled_promise_record(with_recipient), 205, 110,
       hex("01" "0303")},
      {"storage commitment", commitment().encode(), 176, 0,
       hex("01" "00000000000000010000000000000005")},
      {"storage commitment, integers big-endian", commitment().encode(), 176, 113,
       hex("0201" "0102030405060708" "00000003")},
      // Little-endian amount 1, big-endian timestamp 1, source 255.
      {"pending reward", reward().encode(), 122, 0, hex("01" "01000000000000000000000000000000")},
      {"pending reward, time and source", reward().encode(), 122, 81, hex("0000000000000001" "ff" "0909")},
      // Status Pending (tag 0) after the fixed head; notify_recipient and memo_encrypted
      // default to true.
      {"time lock, minimal", encode_timelock_contract(TimeLockContract{}), 220, 136, hex("00000000" "00" "0000")},
      {"time lock, notify_recipient", encode_timelock_contract(TimeLockContract{}), 220,
       test::field_offset<14>(TimeLockContract{}), hex("01" "00" "00")},
      {"time lock, oracle price bit for bit", encode_timelock_contract(oracle_lock), 220 + 16, 136,
       hex("0f000000" "000000000000d03f" "0100000000000000")},
      {"conditional, minimal", encode_conditional_record(ConditionalRecord{}), 130, 94, hex("00000000")},
      {"type-K, credit account", encode_type_k_record(TypeKRecord{}), 136, 128, hex("00000000" "00000000")},
      {"type-K, group faucet", encode_type_k_record(group_send), 168, 132, hex("01000000" "0606")},
      {"deed state, minimal", deed_bytes, 1036, 0, hex("040002")},
      {"deed state, price -1", deed_price, 1036 + 16, 3 + test::field_offset<28>(deed),
       hex("01" "ffffffffffffffffffffffffffffffff")},
      {"mandate, no lists", wire::encode(mandate), 239, test::field_offset<7>(mandate), hex("0100")},
      {"mandate, one source and two rows", wire::encode(mandate_rows), 323, 0, {}},
      {"execution terms, empty", wire::encode(terms), 374, test::field_offset<4>(terms), hex("01000000")},
      {"execution terms, ltc mainnet", wire::encode(terms), 374, test::field_offset<11>(terms), hex("00000000")},
      {"execution terms, filled", wire::encode(full_terms), 525, 0, {}},
      {"credit facility, minimal", encode_credit_facility_record(CreditFacilityRecord{}), 187, 0, {}},
      {"credit, empty keys", encode_credit_record(CreditRecord{}), 96, 0, {}},
      {"credit, two ML-DSA-44 keys", encode_credit_record(keyed_credit), 2720, 32, hex("2005000000000000" "01")},
      {"receive-consent offer", encode_offer_record(OfferRecord{}), 137, 0, {}},
      // The binding offer's default status is Active (tag 1).
      {"binding offer, minimal", encode_binding_offer_record(BindingOfferRecord{}), 188, 159, hex("01000000")},
      {"binding offer, one Bps split", encode_binding_offer_record(bps_split), 188 + 38, 143 + 8 + 32,
       hex("01000000" "fa00")},
      {"binding offer, one Flat split", encode_binding_offer_record(flat_split), 188 + 44, 0, {}},
      {"agent loan, minimal", encode_agent_loan_record(AgentLoanRecord{}), 141, 0, {}},
      {"agent loan, fraction 0.25", encode_agent_loan_record(quarter), 141, 40, hex("000000000000d03f")},
      {"verifier, minimal", encode_verifier_record(VerifierRecord{}), 67, 0, {}},
      {"claim state, newly opened", encode_claim_state(ClaimState{}), 99, 0, {}},
      {"claim state, one certificate", encode_claim_state(certified), 99 + 2476, 70,
       hex("0100000000000000" "0100000000000000")},
      {"provider, minimal", encode_provider_record(ProviderRecord{}), 85, 0, {}},
      {"provider, revoked", encode_provider_record(revoked), 85 + 8, 56, hex("01000000" "00f1536500000000")},
      {"certificate schema, minimal", encode_certificate_schema(CertificateSchema{}), 113, 0, {}},
      {"schema key of id 1", Bytes(key1.begin(), key1.end()), 8, 0, hex("0000000000000001")},
      {"loan record, minimal", encode_loan_record(LoanRecord{}), 108, 0, {}},
      // The per-element increments each record states.
      {"binding offer, both escrows, anti-snipe, a bid condition", encode_binding_offer_record(escrowed),
       188 + 36 + 56 + 4 + 3 + 9 + 12, 0, {}},
      {"provider, an ML-DSA-44 key and one jurisdiction", encode_provider_record(keyed_provider), 85 + 1320 + 10, 0, {}},
      {"schema, one threshold", encode_certificate_schema(thresholds), 113 + 12 + 5, 0, {}},
      {"credit facility, options present", encode_credit_facility_record(optioned), 187 + 1 + 4 + 8 + 2 + 8, 0, {}},
      {"credit, both options", encode_credit_record(capped), 96 + 8 + 8 + 3, 0, {}},
      {"claim state, agent, time, payload, note", encode_claim_state(revealed), 99 + 32 + 8 + 8 + 5 + 8 + 4, 0, {}},
      {"verifier, slashed", encode_verifier_record(slashed), 67 + 8 + 8 + 4, 0, {}},
      {"receive-consent offer, two options", encode_offer_record(referenced), 137 + 64, 0, {}},
  };
  // A wrong size is reported and the loop goes on, so one run can list several records that
  // changed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.bytes.size(), c.size) << c.what;
    // Fatal because the next line forms iterators from `at` without a bounds check; on a shorter
    // encoding they would run past the end.
    ASSERT_LE(c.at + c.expect.size(), c.bytes.size()) << c.what;
    EXPECT_EQ(Bytes(c.bytes.begin() + c.at, c.bytes.begin() + c.at + c.expect.size()), c.expect) << c.what;
  }
}

// The seed is fixed, so a failure repeats with the same values. Numbers and ids may take any bit
// pattern, while the enum fields are drawn from values the decoder accepts.
TEST(StoredRecordRoundTrips, HandLaidRecords) {
  tesmir::test::Rng rng(132);
  // The source codes are not contiguous, so the loop picks an index into this list; a random byte
  // would mostly be refused.
  constexpr std::uint8_t sources[] = {1, 2, 3, 255};
  for (int i = 0; i < 200; ++i) {
    StorageCommitmentRecord c;
    c.escrow_velkins = tesmir::test::random_value<u128>(rng);
    c.subject_id = tesmir::test::random_value<Bytes32>(rng);
    c.previous_record_id = tesmir::test::random_value<Bytes32>(rng);
    c.owner = tesmir::test::random_value<AccountId>(rng);
    // Modes run from 0 to 2 and fundings from 0 to 1; the next value up, 3 and 2, is what the
    // refusal test feeds the decoder.
    c.mode = static_cast<CommitmentMode>(rng.below(3));
    c.funding = static_cast<CommitmentFunding>(rng.below(2));
    c.size_ceiling_bytes = tesmir::test::random_value<std::uint64_t>(rng);
    c.retention_depth = tesmir::test::random_value<std::uint32_t>(rng);
    c.content_root = tesmir::test::random_value<Bytes32>(rng);
    c.erasure_k = tesmir::test::random_value<std::uint16_t>(rng);
    c.erasure_n = tesmir::test::random_value<std::uint16_t>(rng);
    c.funding_term_years = tesmir::test::random_value<std::uint32_t>(rng);
    c.recorded_at = tesmir::test::random_value<std::uint64_t>(rng);
    c.protocol_owned = rng.coin();
    ASSERT_EQ(StorageCommitmentRecord::decode(c.encode()).value(), c);

    PendingReward p;
    p.amount_velkins = tesmir::test::random_value<u128>(rng);
    p.payee = tesmir::test::random_value<AccountId>(rng);
    p.attributed_by = tesmir::test::random_value<AccountId>(rng);
    p.attributed_at = tesmir::test::random_value<std::int64_t>(rng);
    p.source = static_cast<RewardSource>(sources[rng.below(4)]);
    p.reward_id = tesmir::test::random_value<Bytes32>(rng);
    ASSERT_EQ(PendingReward::decode(p.encode()).value(), p);
  }
}

// Cases start from a valid encoding and damage one place, so the message can be traced to that
// change. The texts are compared whole, punctuation included.
TEST(StoredRecordRefusals, BinaryRecordTexts) {
  struct Case {
    const char* what;
    Bytes value;
    // Held as a `std::function` because one table mixes three record types; the lambdas below
    // reduce a decode of any of them to its error text.
    std::function<std::string(const Bytes&)> decode;
    std::string_view text;
  };
  auto grant = [](const Bytes& b) { return detail_of(decode_grant_record(b)); };
  auto vow_of = [](const Bytes& b) { return detail_of(decode_relic_vow_record(b)); };
  auto promise_of = [](const Bytes& b) { return detail_of(decode_scheduled_promise_record(b)); };
  // The record is kept beside its bytes because `field_offset` works from a value: lists and
  // options in earlier fields decide where a later field starts.
  const GrantRecord g = minimal_grant();
  const Bytes gb = encode_grant_record(g);
  const Bytes vb = encode_relic_vow_record(vow(false));
  const Bytes pb = encode_scheduled_promise_record(promise());
  // Three kinds of tag give three texts. Enums use a four-byte little-endian index, so patching
  // the lowest byte to 5 reads as variant 5; options and bools use one byte, each with its own
  // wording. In the count case, 80 96 98 is 0x989680, ten million. A vow whose tag is changed to 1
  // at 138 ends at 142, with none of the 40 bytes a release needs.
  const Case cases[] = {
      {"grant: status 5", patched(gb, field_offset<13>(g), {5}), grant,
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"grant: ratchet 1", patched(gb, field_offset<10>(g), {1}), grant,
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"grant: metric spec 2", patched(gb, field_offset<6>(g), {2}), grant,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"grant: class A metric 4", patched(gb, field_offset<6>(g) + 4, {4}), grant,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"grant: curve type 3", patched(gb, field_offset<7>(g), {3}), grant,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"grant: renews until 2", patched(gb, field_offset<8>(g) + 24, {2}), grant,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"grant: rollover 2", patched(gb, field_offset<9>(g), {2}), grant,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"grant: armed_at tag 2", patched(gb, field_offset<12>(g), {2}), grant, "tag for enum is not valid, found 2"},
      {"grant: one byte short", cut(gb, gb.size() - 1), grant, kEnd},
      // Ten million curve parameters announced, three present.
      {"grant: params count beyond the input", patched(gb, field_offset<7>(g) + 4, {0x80, 0x96, 0x98}), grant, kEnd},
      {"vow: 141 bytes", cut(vb, 141), vow_of, kEnd},
      {"vow: status tag 2", patched(vb, 138, {2}), vow_of,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"vow: released without its fields", patched(vb, 138, {1}), vow_of, kEnd},
      {"promise: 159 bytes", cut(pb, 159), promise_of, kEnd},
      {"promise: recipient tag 2", patched(pb, field_offset<10>(promise()), {2}), promise_of,
       "tag for enum is not valid, found 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.value), c.text) << c.what;

  // Accepting endings: bytes after the last field are ignored.
  Bytes longer = gb;
  // The decoded values are compared with the originals, so the extra bytes must neither cause an
  // error nor leak into a field. The vow grows from 142 to 150 bytes and the promise by 4.
  longer.push_back(7);
  EXPECT_EQ(decode_grant_record(longer).value(), g);
  Bytes vlonger = vb;
  vlonger.resize(150, 0xEE);
  EXPECT_EQ(decode_relic_vow_record(vlonger).value(), vow(false));
  Bytes plonger = pb;
  plonger.resize(pb.size() + 4, 1);
  EXPECT_EQ(decode_scheduled_promise_record(plonger).value(), promise());
}

// The shortest accepted length is 175, one less than what `encode` writes, because the last byte
// may be absent. Bad lengths, versions and flag bytes carry the "storage error" prefix; a bad mode
// or funding does not.
TEST(StoredRecordRefusals, StorageCommitmentChecksInOrder) {
  const Bytes good = commitment().encode();
  // Copies the good encoding for each case, so changes do not add up. The index is unchecked and
  // must stay below 176.
  auto with = [&](std::size_t at, std::uint8_t b) {
    Bytes v = good;
    v[at] = b;
    return v;
  };
  struct Case {
    const char* what;
    Bytes value;
    std::string_view message;
  };
  const Case cases[] = {
      {"174 bytes", Bytes(good.begin(), good.begin() + 174), "storage error: StorageCommitmentRecord too short: 174 < 175"},
      {"version 2", with(0, 2), "storage error: unsupported StorageCommitmentRecord version: 2 (expected 1)"},
      {"mode 3", with(113, 3), "invalid CommitmentMode: 3"},
      {"funding 2", with(114, 2), "invalid CommitmentFunding: 2"},
      {"protocol_owned 2", with(175, 2),
       "storage error: invalid protocol_owned byte at offset 175: 2 (expected 0x00 or 0x01)"},
  };
  for (const Case& c : cases) {
    // Stops before `error()` is read from a decode that succeeded.
    auto r = StorageCommitmentRecord::decode(c.value);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // A 175-byte record ends just before `protocol_owned`, and its absence reads as false. The
  // source bytes came from a record with the flag set, so the expected value has to clear it.
  StorageCommitmentRecord older = commitment();
  older.protocol_owned = false;
  EXPECT_EQ(StorageCommitmentRecord::decode(std::span(good.data(), 175)).value(), older);
  Bytes longer = good;
  longer.resize(200, 9);
  EXPECT_EQ(StorageCommitmentRecord::decode(longer).value(), commitment());
}

// Names match exactly: upper case, with no trimming. The refusal repeats the input as given, which
// is why the message for " SAFETY" has two spaces after the colon.
TEST(StoredRecordRefusals, CommitmentTextForms) {
  EXPECT_EQ(parse_commitment_mode("REPLACE").value(), CommitmentMode::Replace);
  EXPECT_EQ(parse_commitment_funding("ENDOWMENT").value(), CommitmentFunding::Endowment);
  EXPECT_EQ(commitment_mode_text(CommitmentMode::Retain), "RETAIN");
  EXPECT_EQ(parse_commitment_mode("safety").error().message(), "invalid commitment mode string: safety");
  EXPECT_EQ(parse_commitment_mode(" SAFETY").error().message(), "invalid commitment mode string:  SAFETY");
  EXPECT_EQ(parse_commitment_funding("Term").error().message(), "invalid commitment funding string: Term");
}

TEST(StoredRecordRefusals, PendingRewardChecksInOrder) {
  const Bytes good = reward().encode();
  // Writes the byte first and cuts afterwards, so `at` must lie inside the full 122 bytes even
  // when `len` is smaller. The 121-byte case writes 1 over the amount's low byte, which is 1
  // already, and so changes the length alone.
  auto with = [&](std::size_t at, std::uint8_t b, std::size_t len = PendingReward::kSize) {
    Bytes v = good;
    v[at] = b;
    v.resize(len);
    return v;
  };
  struct Case {
    const char* what;
    Bytes value;
    std::string_view message;
  };
  // The ten-byte case is wrong in both length and version and gets the length message, so length
  // is judged first. Sources 0 and 4 sit just outside the run 1 to 3; 255 is the other accepted
  // code.
  const Case cases[] = {
      {"121 bytes", with(1, 1, 121), "PendingReward: need 122 bytes, got 121"},
      {"empty", Bytes{}, "PendingReward: need 122 bytes, got 0"},
      {"short with a wrong version", with(0, 2, 10), "PendingReward: need 122 bytes, got 10"},
      {"version 2", with(0, 2), "PendingReward: bad version 2"},
      {"source 0", with(89, 0), "PendingReward: unknown source byte 0"},
      {"source 4", with(89, 4), "PendingReward: unknown source byte 4"},
  };
  for (const Case& c : cases) {
    auto r = PendingReward::decode(c.value);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  Bytes longer = good;
  longer.resize(130, 0xAB);
  // Eight trailing bytes are ignored. Checking amount and time against literals also catches a
  // decoder that reads either one in the wrong byte order.
  const PendingReward back = PendingReward::decode(longer).value();
  EXPECT_EQ(back, reward());
  EXPECT_EQ(back.amount_velkins, 1u);
  EXPECT_EQ(back.attributed_at, 1);
  EXPECT_EQ(reward_source_name(back.source), "other");
  // Claim windows: 30 days; node rewards 365 days from attribution or from the last heartbeat,
  // whichever ends later; sums saturate.
  PendingReward storage = reward();
  // Storage rewards get the 30-day window of 2,592,000 seconds, and a heartbeat far later than the
  // attribution does not move it.
  storage.source = RewardSource::Storage;
  storage.attributed_at = 1000;
  EXPECT_EQ(storage.claim_deadline(std::nullopt), 1000 + 2'592'000);
  EXPECT_EQ(storage.claim_deadline(9'000'000'000), 1000 + 2'592'000);
  PendingReward node = storage;
  // With attribution at 1000, a heartbeat at 500 is earlier and changes nothing, while one at 5000
  // becomes the start of the 31,536,000 seconds.
  node.source = RewardSource::NodeRewards;
  EXPECT_EQ(node.claim_deadline(std::nullopt), 1000 + 31'536'000);
  EXPECT_EQ(node.claim_deadline(500), 1000 + 31'536'000);
  EXPECT_EQ(node.claim_deadline(5000), 5000 + 31'536'000);
  // One below the largest timestamp, so adding a year would overflow a signed integer; the
  // deadline stops at the maximum instead.
  node.attributed_at = std::numeric_limits<Timestamp>::max() - 1;
  EXPECT_EQ(node.claim_deadline(std::nullopt), std::numeric_limits<Timestamp>::max());
  // The key opens with the payee (7) and closes with the reward id (9), 32 bytes each. The
  // attributing account (8) takes no part, so it does not tell two keys apart.
  Bytes key = reward().key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key[0], 7);
  EXPECT_EQ(key[63], 9);
}

// An id becomes 64 lower-case hex digits: "ab" for the first byte and 62 zeros for the rest.
TEST(ScheduledPromises, KeysAndScan) {
  Bytes32 id{};
  id[0] = 0xAB;
  EXPECT_EQ(scheduled_promise_key(id), "scheduled_promise:ab" + std::string(62, '0'));
  ScheduledPromiseRecord first = promise();
  first.promise_id = Bytes32{};
  ScheduledPromiseRecord second = promise();
  second.promise_id = Bytes32{};
  second.promise_id[0] = 1;
  Bytes broken = encode_scheduled_promise_record(promise());
  broken.resize(159);
  // Rows are chosen by key prefix and then by whether the value decodes. "other:1" holds a good
  // record but lacks the prefix; "not-hex" is kept although its suffix is no id, because the
  // record comes from the value; "zz" holds 159 bytes and is passed over without failing the scan.
  const std::vector<std::pair<std::string, Bytes>> meta = {
      {"other:1", encode_scheduled_promise_record(promise())},
      {scheduled_promise_key(first.promise_id), encode_scheduled_promise_record(first)},
      {scheduled_promise_key(second.promise_id), encode_scheduled_promise_record(second)},
      {"scheduled_promise:not-hex", encode_scheduled_promise_record(promise())},
      {"scheduled_promise:zz", broken},
  };
  const auto found = scan_scheduled_promises(meta);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], first);
  EXPECT_EQ(found[1], second);
  EXPECT_EQ(found[2], promise());
}

// The main key puts the 32-byte id first and the account at offset 32. The index key turns them
// round, so one keeper's entries share a prefix.
TEST(RelicVows, Keys) {
  const Bytes k = relic_vow_key(filled(1), acct(2));
  ASSERT_EQ(k.size(), kRelicVowKeyLen);
  EXPECT_EQ(k[0], 1);
  EXPECT_EQ(k[32], 2);
  EXPECT_EQ(relic_vow_keeper_index_key(acct(2), filled(1))[0], 2);
}

TEST(ForeignBindingRefusals, DisplayTexts) {
  namespace e = foreign_binding_error;
  struct Case {
    ForeignBindingError error;
    std::string_view text;
  };
  // The numbers in the texts come from the error's own members, not from limits looked up while
  // formatting. The length cases lie one byte outside the bound they print, such as 10047 against
  // 10046 and 45 against 46.
  const Case cases[] = {
      {{e::MissingChainId{}}, "foreign binding does not state a chain id"},
      {{e::MissingNetwork{}}, "foreign binding does not state a network"},
      {{e::UnknownNetwork{4}}, "foreign binding names unknown network 4"},
      {{e::MissingBindingScheme{}}, "foreign binding does not state a binding scheme"},
      {{e::UnknownBindingScheme{7}}, "unknown binding scheme 7"},
      {{e::BindingTooLong{1, 10047, 10046}}, "scheme 1 binding is 10047 bytes, max 10046"},
      {{e::BindingTooShort{1, 45, 46}}, "scheme 1 binding is 45 bytes, min 46"},
      {{e::BindingWrongLength{2, 103, 104}}, "scheme 2 binding is 103 bytes, must be exactly 104"},
      {{e::LockProgramLengthMismatch{5, 4}}, "lock_program_len declares 5 bytes, 4 are present"},
      {{e::ProofTooLong{2, 70000, 65536}}, "scheme 2 proof is 70000 bytes, max 65536"},
      {{e::EmptyProof{}}, "foreign proof is empty"},
      {{e::EmptyExtTail{}}, "foreign binding carries an empty ext tail; absence is spelled None"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row's position must equal the alternative's index in the variant, so rows follow the
    // variant's order and a new alternative needs its row at the matching place.
    EXPECT_EQ(cases[i].error.kind.index(), i);
    EXPECT_EQ(cases[i].error.fmt(), cases[i].text);
  }
}

TEST(ProductionParams, ExactNamesOnly) {
  EXPECT_TRUE(has_production_reader("max_group_members"));
  EXPECT_TRUE(has_production_reader("verifier_stake_velkins"));
  // Near misses must fail: other case, a trailing space, a missing last letter and the empty
  // string. `keeper_bond_velkins` is well formed but has no reader.
  for (std::string_view name : {"MAX_GROUP_MEMBERS", "max_group_members ", "max_group_member", "", "keeper_bond_velkins"})
    EXPECT_FALSE(has_production_reader(name)) << name;
  // Ties the lookup to the list, so a name added there has to be found as well.
  for (std::string_view name : PRODUCTION_READ_PARAMS) EXPECT_TRUE(has_production_reader(name));
  EXPECT_EQ(no_reader_text("x"),
            "parameter has no reader in this binary: x is on the tunable table, but no production code in this release "
            "reads it, so scheduling it would change nothing");
}

}  // namespace
}  // namespace tesmir::records
