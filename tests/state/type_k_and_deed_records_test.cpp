// The type-K records' keyed decode and pending walk, and the deed state's canonical header,
// budget, mandate and terms.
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

// Checks the stored forms of type-K records and deed states by encoding a valid value, damaging
// chosen bytes and comparing the exact refusal text. The type-K tests decode single keyed rows,
// then feed rows to a walk that keeps the pending ones and sums them on request. The deed tests
// share this small sample, whose filled list, option and string give the byte patches something to
// hit. They also cover the size budget, the chain check, the key text, and the mandate and terms
// codecs on their own.
DeedStateM4 small_deed() {
  DeedStateM4 d;
  d.intent_id = filled(1);
  d.mandate.chain_domain = filled(2);
  d.mandate.beneficiary = acct(3);
  d.mandate.sources = {MandateSource{filled(4), acct(5), 1}};
  d.source_health = {SourceHealth{7, false}};
  d.open_intent = OpenIntent{IntentKind::Intent, 9};
  d.terms.beneficiary_tag = "tag";
  return d;
}


TEST(TypeKRecords, KeyedDecodeChecksInOrder) {
  TypeKRecord rec;
  rec.record_id = filled(0xAB);
  rec.amount_velkins = 5;
  const Bytes v = encode_type_k_record(rec);
  ASSERT_EQ(v.size(), 136u);
  const Bytes key(rec.record_id.begin(), rec.record_id.end());
  // A success becomes "<ok>", so a case that wrongly decodes fails as a plain text mismatch, and
  // error() is not called on a result that holds a value.
  auto message = [](const Result<TypeKRecord>& r) { return r ? std::string("<ok>") : r.error().message(); };
  EXPECT_EQ(decode_type_k_record(key, v).value(), rec);
  struct Case {
    const char* what;
    Bytes key;
    Bytes value;
    std::string message;
  };
  // The first row pairs a short key with an empty value and still gets the key error, so key
  // length is checked before the value is decoded. The id comparison comes last, on a value that
  // decodes in full. Status starts at byte 128 and completion at 132, and 3 is the first number
  // past the known variants of both.
  const Case cases[] = {
      {"31-byte key", cut(key, 31), Bytes{}, "storage error: Type-K record key must be exactly 32 bytes"},
      {"33-byte key", appended(key, 1), v, "storage error: Type-K record key must be exactly 32 bytes"},
      {"one extra byte", key, appended(v, 1),
       "serialization error: cannot decode Type-K record " + crypto::hex_encode(key) +
           ": Slice had bytes remaining after deserialization"},
      {"status 3", key, patched(v, 128, {3}),
       "serialization error: cannot decode Type-K record " + crypto::hex_encode(key) + ": " + variant_text(3, 3)},
      {"completion 3", key, patched(v, 132, {3}),
       "serialization error: cannot decode Type-K record " + crypto::hex_encode(key) + ": " + variant_text(3, 3)},
      {"short", key, cut(v, 135),
       "serialization error: cannot decode Type-K record " + crypto::hex_encode(key) + ": " + std::string(kEnd)},
      {"id differs in one byte", patched(key, 31, {0xAC}), v, "storage error: Type-K record id differs from its stored key"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(decode_type_k_record(c.key, c.value)), c.message) << c.what;
}

TEST(TypeKRecords, PendingWalk) {
  auto rec = [](std::uint8_t id, TypeKStatus status, Balance amount) {
    TypeKRecord r;
    r.record_id = filled(id);
    r.status = status;
    r.amount_velkins = amount;
    return r;
  };
  auto key = [](const TypeKRecord& r) { return Bytes(r.record_id.begin(), r.record_id.end()); };

  TypeKPendingWalk done;
  // Both rows carry an amount of 9, yet settled and killed records add nothing to the liability.
  for (const auto& r : {rec(1, TypeKStatus::Settled, 9), rec(2, TypeKStatus::Killed, 9)})
    ASSERT_TRUE(done.add(key(r), encode_type_k_record(r)));
  EXPECT_TRUE(done.pending().empty());
  EXPECT_EQ(done.liability().value(), 0u);

  TypeKPendingWalk full;
  const auto a = rec(1, TypeKStatus::Pending, U128_MAX), b = rec(2, TypeKStatus::Settled, 1),
             c = rec(3, TypeKStatus::Pending, U128_MAX);
  // Each add succeeds even though the two pending amounts cannot be summed in 128 bits; the
  // overflow surfaces when the liability is asked for. The pending rows can still be taken
  // afterwards, in key order and without the settled one between them.
  for (const auto& r : {a, b, c}) ASSERT_TRUE(full.add(key(r), encode_type_k_record(r)));
  EXPECT_EQ(full.liability().error().message(), "arithmetic overflow: Type-K pending liability sum would overflow");
  const auto loaded = full.take_pending();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], a);
  EXPECT_EQ(loaded[1], c);

  TypeKPendingWalk disordered;
  // Row b is settled, so the ordering rule covers rows that the walk does not keep. Strict order
  // refuses an equal key as well as a smaller one.
  ASSERT_TRUE(disordered.add(key(b), encode_type_k_record(b)));
  EXPECT_EQ(disordered.add(key(b), encode_type_k_record(b)).error().message(),
            "storage error: Type-K record keys are not strictly ordered");
  TypeKPendingWalk backwards;
  ASSERT_TRUE(backwards.add(key(c), encode_type_k_record(c)));
  EXPECT_FALSE(backwards.add(key(a), encode_type_k_record(a)));
  TypeKPendingWalk short_key;
  EXPECT_EQ(short_key.add(cut(key(a), 31), encode_type_k_record(a)).error().message(),
            "storage error: Type-K record key must be exactly 32 bytes");
  EXPECT_EQ(type_k_read_error("io failure").message(), "storage error: cannot read Type-K pending records: io failure");
}

TEST(DeedStateRecord, HeaderCanonicalFormAndBudget) {
  const DeedStateM4 d = small_deed();
  const Bytes v = encode_deed_state_m4(d).value();
  ASSERT_EQ(decode_deed_state_m4(v).value(), d);
  auto message = [](const Result<DeedStateM4>& r) { return r ? std::string("<ok>") : r.error().message(); };
  const std::string decoding = "storage error: native reference M4 state: decoding: ";
  const std::string mismatch = "storage error: native reference M4 state: record version, kind or canonical encoding mismatch";
  // The header is three bytes: the version in the first two, low byte first, and the kind in the
  // third. The offsets below are relative to the body, so each needs this added.
  const std::size_t body = 3;
  const std::size_t corpus = body + field_offset<7>(d);
  // The extra 8 steps over the list's element count to the first entry. The flag case adds another
  // 8 to pass that entry's leading number and reach its bool.
  const std::size_t health = body + field_offset<16>(d) + 8;
  // The extra 1 steps over the option's presence byte, so the patch lands on the intent kind.
  const std::size_t intent = body + field_offset<34>(d) + 1;
  const std::size_t mandate = body + field_offset<2>(d);
  const std::size_t terms = body + field_offset<3>(d);
  struct Case {
    const char* what;
    Bytes value;
    std::string message;
  };
  // Decoding the whole value comes before the header comparison: a wrong version alone gives the
  // mismatch text, but with a trailing byte added the decoding error is the one reported. In the
  // tag text case, 9 is one presence byte plus an eight-byte length, which puts 0xFF on the first
  // character, hence index 0.
  const Case cases[] = {
      {"header only", Bytes{4, 0, 2}, decoding + std::string(kEnd)},
      {"two bytes", Bytes{4, 0}, decoding + std::string(kEnd)},
      {"empty", Bytes{}, decoding + std::string(kEnd)},
      {"version 5", patched(v, 0, {5}), mismatch},
      {"kind 1", patched(v, 2, {1}), mismatch},
      {"one byte more", appended(v, 1), decoding + "Slice had bytes remaining after deserialization"},
      {"version 5 and one byte more", appended(patched(v, 0, {5}), 1),
       decoding + "Slice had bytes remaining after deserialization"},
      {"shell 6", patched(v, body + field_offset<8>(d), {6}), decoding + variant_text(6, 6)},
      {"corpus status 5", patched(v, corpus, {5}), decoding + variant_text(5, 5)},
      {"open intent kind 2", patched(v, intent, {2}), decoding + variant_text(2, 2)},
      {"source health flag 2", patched(v, health + 8, {2}), decoding + bool_text(2)},
      {"reference value tag 2", patched(v, body + field_offset<26>(d), {2}), decoding + option_text(2)},
      {"mandate strategy 1", patched(v, mandate + field_offset<8>(d.mandate), {1}), decoding + variant_text(1, 1)},
      {"replacement authority 1", patched(v, mandate + field_offset<9>(d.mandate), {1}),
       decoding + variant_text(1, 1)},
      {"one fill per sample 2", patched(v, mandate + field_offset<12>(d.mandate), {2}), decoding + bool_text(2)},
      {"pay as 2", patched(v, terms + field_offset<4>(d.terms), {2}), decoding + variant_text(2, 2)},
      {"ltc network 2", patched(v, terms + field_offset<11>(d.terms), {2}), decoding + variant_text(2, 2)},
      {"beneficiary tag option 2", patched(v, terms + field_offset<10>(d.terms), {2}), decoding + option_text(2)},
      {"beneficiary tag not UTF-8", patched(v, terms + field_offset<10>(d.terms) + 9, {0xFF}),
       decoding + "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(decode_deed_state_m4(c.value)), c.message) << c.what;
  // The same body behind the right header is accepted again.
  EXPECT_EQ(decode_deed_state_m4(patched(patched(v, 0, {5}), 0, {4})).value(), d);

  // A body of exactly the budget passes both ways; one byte more is refused both ways.
  DeedStateM4 big;
  // The rest of this otherwise default deed takes 1033 body bytes, so a profile of this length
  // fills the budget exactly. A change to the encoded fields changes that number.
  big.terms.custody.vault_profile.assign(kDeedStateBodyBudget - 1033, 'v');
  const Bytes at_limit = encode_deed_state_m4(big).value();
  ASSERT_EQ(at_limit.size(), kDeedStateMaxValue);
  EXPECT_EQ(decode_deed_state_m4(at_limit).value(), big);
  big.terms.custody.vault_profile.push_back('v');
  const std::string over = "storage error: native reference M4 state: encoding: the size limit has been reached";
  EXPECT_EQ(encode_deed_state_m4(big).error().message(), over);
  // The encoder refuses this deed, so the oversized value is assembled by hand: the header bytes,
  // then the body through the plain writer, which does not apply the budget.
  Bytes too_long{4, 0, 2};
  wire::Writer w(too_long);
  wire::encode_into(w, big);
  ASSERT_EQ(too_long.size(), kDeedStateMaxValue + 1);
  // The decoder reports the limit in the same words as the encoder, including "encoding".
  EXPECT_EQ(message(decode_deed_state_m4(too_long)), over);

  EXPECT_TRUE(check_deed_chain(d, filled(2)));
  EXPECT_EQ(check_deed_chain(d, filled(3)).error().message(),
            "storage error: native reference M4 state: deed state chain mismatch");
  EXPECT_EQ(deed_state_m4_key(filled(0xAB), filled(1)),
            "native_reference_m4:deed:" + crypto::hex_encode(filled(0xAB)) + ":" + crypto::hex_encode(filled(1)));
}

TEST(DeedStateRecord, MandateAndTermsRoutines) {
  MandateV2 m = small_deed().mandate;
  // The sample has no ratchet rows; adding one brings that list's element encoding into the size
  // check.
  m.ratchet = {RatchetRow{1, 2}};
  Bytes b;
  wire::Writer w(b);
  m.write_fields(w);
  // The single source takes 68 bytes and the single ratchet row 8; the other 239 cover the rest of
  // the mandate, 315 in all.
  EXPECT_EQ(b.size(), 239u + 68 + 8);
  wire::Reader r(b);
  EXPECT_EQ(MandateV2::read_fields(r).value(), m);
  std::size_t budget = 262'144, count = 0;
  // Counting must agree with writing: it adds 315 to the count and takes the same from the budget,
  // leaving 261,829.
  ASSERT_TRUE(m.count_size(budget, count));
  EXPECT_EQ(count, b.size());
  EXPECT_EQ(budget, 262'144 - b.size());
  // A budget of 314 is one byte too small for this mandate.
  std::size_t tight = b.size() - 1, none = 0;
  EXPECT_EQ(m.count_size(tight, none).error().detail, "the size limit has been reached");

  ExecutionTerms t = small_deed().terms;
  Bytes tb;
  wire::Writer tw(tb);
  t.write_fields(tw);
  wire::Reader tr(tb);
  EXPECT_EQ(ExecutionTerms::read_seq(tr).value(), t);
  // A budget equal to the encoded size is enough and ends at exactly zero, so the limit is
  // inclusive.
  std::size_t tbudget = tb.size(), tcount = 3;
  ASSERT_TRUE(t.count_size(tbudget, tcount));
  EXPECT_EQ(tbudget, 0u);
  // Dropping only the last byte must be an end-of-input error, which shows that reading the terms
  // consumes the encoding to its end.
  wire::Reader cut_reader(std::span(tb.data(), tb.size() - 1));
  EXPECT_EQ(ExecutionTerms::read_seq(cut_reader).error().detail, kEnd);
}

}  // namespace
}  // namespace tesmir::records
