// The transaction record on the wire: the version envelope and its refusal texts, the detail
// texts of the wire scheme as clients see them, the body and the identifiers derived from it,
// the two length measures, and hostile counts.
#include "core/transaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/random_value.hpp"
#include "core/verb_harness.hpp"
#include "core/wire_fixtures.hpp"
#include "crypto/blake3.hpp"
#include "support/allocation_probe.hpp"

namespace tesmir {
namespace {

// Detail text expected when the input ends too early, for example inside a byte string. A cut
// inside the characters of a string gives "io error: " with nothing after it, so the truncation
// tests below have to tell the two apart.
constexpr std::string_view kTxEof = "io error: unexpected end of file";

// Turns both outcomes into one string, so a table can list refusals and accepted inputs side by
// side. An accepted input gives "<decoded>", which no error text expected here equals.
std::string wire_refusal(std::span<const std::uint8_t> in) {
  auto tx = decode_wire(in);
  return tx ? std::string("<decoded>") : tx.error().message();
}

// Adds the prefix that the envelope puts before a body error once version 1 has been accepted.
// Version refusals do not carry it, so they are spelled out in full where they are tested.
std::string body_refusal(std::string_view detail) {
  return "tx wire envelope: version 1 accepted but the body did not decode: " + std::string(detail);
}

using test::b32;
using test::put_u64;

// Smallest version 1 transaction. The version is a two-byte little-endian number, so setting the
// first byte gives 1; the zeros after it read as empty lists, absent options and variant index 0.
// Tests patch this buffer at fixed offsets: parent count at 34, action count at 90, witness scheme
// at 98, witness length at 100, signature count at 108 and auth scheme index at 116.
Bytes empty_wire() {
  Bytes b(141, 0);
  b[0] = 1;
  return b;
}

// One parent, one plain Transfer, a scheme-1 witness and one full-size ML-DSA-44 signature.
Transaction one_transfer() {
  Transaction tx;
  tx.parents = {TxId{b32(0x11)}};
  tx.timestamp = 1'789'040'100;
  tx.nonce = 3;
  tx.from = AccountId{b32(0x22)};
  Transfer t;
  t.to = AccountId{b32(0x33)};
  t.amount = 250'000;
  tx.actions.emplace_back(t);
  tx.pow_witness = PowWitness::blake3_nonce(77);
  tx.signatures.push_back(TaggedSignature::ml_dsa_44(Bytes(1312, 0x44), Bytes(2420, 0x55)));
  // Computed last because the id is the BLAKE3 hash of the body, which covers the parents and
  // actions set above. Changing a body field after this line would leave a stale id, and the
  // comparison with the decoded transaction's recomputed id would fail.
  tx.tx_id = tx.compute_tx_id();
  return tx;
}

TEST(Transaction, EmptyTransactionIs141Bytes) {
  const Bytes in = empty_wire();
  auto tx = decode_wire(in);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->tx_version, 1);
  EXPECT_TRUE(tx->parents.empty() && tx->actions.empty() && tx->signatures.empty());
  // The zero-filled buffer holds witness scheme 0 with no bytes, which differs from the witness of
  // a default-constructed Transaction.
  EXPECT_EQ(tx->pow_witness, (PowWitness{0, {}}));
  EXPECT_TRUE(std::holds_alternative<auth_scheme::SingleSig>(tx->auth_scheme));
  EXPECT_FALSE(tx->client_ref || tx->expires_at || tx->beacon_epoch || tx->sender_public_key || tx->external_witness);
  EXPECT_EQ(encode_transaction_wire(*tx), in);
  EXPECT_EQ(tx->wire_len(), 141u);

  const Bytes body = tx->body_bytes();
  // 66 fixed bytes, 4 for the auth scheme index and 1 each for the absent expiry and external
  // witness make 72.
  EXPECT_EQ(body.size(), 72u);
  EXPECT_EQ(tx->compute_tx_id(), TxId{crypto::blake3(body)});

  // Decoding stops at the end of the transaction and ignores what follows, so three extra bytes
  // must give an equal value. Callers that need an exact fit have to compare lengths themselves.
  Bytes longer = in;
  longer.insert(longer.end(), {0x01, 0xff, 0x00});
  auto same = decode_wire(longer);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *tx);

  // The default witness is scheme 1 with eight zero bytes.
  Transaction fresh;
  EXPECT_EQ(encode_transaction_wire(fresh).size(), 149u);
}

TEST(Transaction, OneTransferTransactionIs3990Bytes) {
  const Transaction tx = one_transfer();
  const Bytes wire = encode_transaction_wire(tx);
  // The sum is 98 fixed bytes, 32 for the parent, 59 for the action (a 4-byte tag and a 55-byte
  // Transfer), 18 for the witness, 8 for the signature count, 3750 for the signature (18 + 1312 +
  // 2420), 4 for the auth scheme, 2 for the absent key and external witness, and 19 for the
  // remaining fields.
  EXPECT_EQ(wire.size(), 3990u);
  EXPECT_EQ(tx.wire_len(), 3990u);
  // Capacity equal to size shows that the buffer was allocated at its final length and did not
  // grow while being written.
  EXPECT_EQ(wire.capacity(), wire.size());
  const Bytes body = tx.body_bytes();
  EXPECT_EQ(body.size(), 163u);
  EXPECT_EQ(body.capacity(), body.size());
  auto back = decode_wire(wire);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, tx);
  EXPECT_EQ(back->compute_tx_id(), tx.tx_id);

  // The signing message is the 32-byte domain followed by the unhashed body, here 32 + 163 = 195
  // bytes. The member and the free function must build the same bytes.
  const Bytes32 domain = b32(0xd0);
  const Bytes message = tx.sighash(domain);
  ASSERT_EQ(message.size(), 32 + body.size());
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 32), Bytes(32, 0xd0));
  EXPECT_EQ(Bytes(message.begin() + 32, message.end()), body);
  EXPECT_EQ(compute_sighash(domain, body), message);
}

// The version is checked before anything else is read. Fewer than two bytes cannot hold it, and an
// unsupported version is refused whatever follows. The bytes 00 01 read as 256, which pins the
// little-endian order, while 01 00 passes the check and then fails for lack of a body.
TEST(Transaction, EnvelopeRefusalTexts) {
  Bytes tag235 = empty_wire();
  // States one action and then inserts its four-byte tag, 0xeb = 235, where the action begins. The
  // highest valid tag is 234, so this is the first one refused.
  put_u64(tag235, 90, 1);
  tag235.insert(tag235.begin() + 98, {0xeb, 0, 0, 0});
  Bytes scheme3 = empty_wire();
  scheme3[116] = 3;  // after the 8-byte witness length and the signature count
  struct Case {
    Bytes in;
    std::string want;
  } cases[] = {
      {{}, "tx wire envelope: buffer of 0 byte(s) is too short to carry a version marker (need 2)"},
      {{0x01}, "tx wire envelope: buffer of 1 byte(s) is too short to carry a version marker (need 2)"},
      {{0x02, 0x00, 0xff, 0xff},
       "tx wire envelope: unsupported transaction version 2, this build decodes only version 1 \u2014 REFUSED WITHOUT "
       "DECODING"},
      {{0x00, 0x00},
       "tx wire envelope: unsupported transaction version 0, this build decodes only version 1 \u2014 REFUSED WITHOUT "
       "DECODING"},
      {{0x00, 0x01},
       "tx wire envelope: unsupported transaction version 256, this build decodes only version 1 \u2014 REFUSED "
       "WITHOUT DECODING"},
      {{0x01, 0x00}, body_refusal(kTxEof)},
      {tag235, body_refusal("invalid value: integer `235`, expected variant index 0 <= i < 235")},
      {scheme3, body_refusal("invalid value: integer `3`, expected variant index 0 <= i < 3")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_refusal(c.in), c.want);
  EXPECT_EQ(decode_wire(Bytes{0x02, 0x00}).error(), TxWireError{tx_wire_error::UnsupportedVersion{2}});
  EXPECT_EQ(decode_wire(Bytes{}).error(), TxWireError{tx_wire_error::TooShortForVersion{0}});
}

// The detail texts of the wire scheme, each inside the envelope text a client receives. The
// Transfer's memo starts at byte 150 of a transaction with one action and no parents.
TEST(Transaction, DecodeDetailTextsAsClientsSeeThem) {
  Transaction tx;
  tx.actions.emplace_back(Transfer{});
  const Bytes base = encode_transaction_wire(tx);
  // The action starts at 98, after its count; the offset skips its 4-byte tag, the 32-byte
  // recipient and the 16-byte amount. A new field ahead of the memo would move it, which the next
  // check may reveal.
  const std::size_t memo_at = 98 + 4 + 32 + 16;
  ASSERT_EQ(base[memo_at], 0);
  // Replaces the absent memo's single zero byte with a present one: tag 1, an eight-byte length
  // and the text, followed by the rest of the base transaction. A value for keep cuts the result
  // to that many bytes while the stated length stays as it was.
  auto with_memo = [&](const Bytes& text, std::size_t keep = SIZE_MAX) {
    Bytes b(base.begin(), base.begin() + memo_at);
    b.push_back(1);
    b.resize(b.size() + 8, 0);
    put_u64(b, memo_at + 1, text.size());
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), base.begin() + memo_at + 1, base.end());
    if (keep != SIZE_MAX) b.resize(keep);
    return b;
  };
  Bytes bad_bool = base;
  bad_bool[memo_at + 1] = 2;
  Bytes bad_tag = base;
  bad_tag[memo_at] = 5;
  Bytes short_bytes(base.begin(), base.begin() + 98);  // no actions: the witness follows
  short_bytes[90] = 0;
  // With the action count cleared, these bytes are the witness: scheme 1, a stated length of 3 and
  // two bytes of content. It is the byte-string counterpart of the shortened memo, and its detail
  // text differs.
  short_bytes.insert(short_bytes.end(), {1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xaa, 0xbb});

  // The index counts bytes from the start of the text. A sequence is incomplete if the text ends
  // while it could still become valid; otherwise the size given is the length of its valid
  // beginning. So e2 82 stops short, while e2 82 41 reports 2 bytes.
  auto utf8 = [](std::string_view detail) { return body_refusal("string is not valid utf8: " + std::string(detail)); };
  struct Case {
    const char* what;
    Bytes in;
    std::string want;
  } cases[] = {
      {"bool byte 2", bad_bool, body_refusal("invalid u8 while decoding bool, expected 0 or 1, found 2")},
      {"option tag 5", bad_tag, body_refusal("tag for enum is not valid, found 5")},
      {"string of 3 with 2 left", with_memo({'a', 'b', 'c'}, memo_at + 9 + 2), body_refusal("io error: ")},
      {"bytes of 3 with 2 left", short_bytes, body_refusal(kTxEof)},
      {"ff", with_memo({0xff}), utf8("invalid utf-8 sequence of 1 bytes from index 0")},
      {"c3", with_memo({0xc3}), utf8("incomplete utf-8 byte sequence from index 0")},
      {"ab ff", with_memo({'a', 'b', 0xff}), utf8("invalid utf-8 sequence of 1 bytes from index 2")},
      {"a e2 82", with_memo({'a', 0xe2, 0x82}), utf8("incomplete utf-8 byte sequence from index 1")},
      {"e2 82 41", with_memo({0xe2, 0x82, 0x41}), utf8("invalid utf-8 sequence of 2 bytes from index 0")},
      {"f0 9f 98", with_memo({0xf0, 0x9f, 0x98}), utf8("incomplete utf-8 byte sequence from index 0")},
      {"f0 9f 98 41", with_memo({0xf0, 0x9f, 0x98, 0x41}), utf8("invalid utf-8 sequence of 3 bytes from index 0")},
      {"surrogate", with_memo({0xed, 0xa0, 0x80}), utf8("invalid utf-8 sequence of 1 bytes from index 0")},
      {"overlong", with_memo({0xc0, 0x80}), utf8("invalid utf-8 sequence of 1 bytes from index 0")},
      {"above U+10FFFF", with_memo({0xf4, 0x90, 0x80, 0x80}), utf8("invalid utf-8 sequence of 1 bytes from index 0")},
      {"f5", with_memo({0xf5}), utf8("invalid utf-8 sequence of 1 bytes from index 0")},
      {"lone continuation after e-acute", with_memo({0xc3, 0xa9, 0x80}),
       utf8("invalid utf-8 sequence of 1 bytes from index 2")},
      {"valid multi-byte", with_memo({0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80}), "<decoded>"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_refusal(c.in), c.want) << c.what;
}

// Applies one change at a time to a copy and requires the body, the id and the signing message to
// agree on whether it shows. The fee and the client reference stay outside, so altering them keeps
// the id; the expiry and the external witness are inside. The id field cannot be part of the body
// it is computed from.
TEST(Transaction, BodyLeavesOutTheUnsignedFields) {
  const Transaction base = one_transfer();
  const Bytes32 domain = b32(7);
  struct Change {
    const char* what;
    void (*apply)(Transaction&);
    bool signed_field;
  } changes[] = {
      {"pow_witness", [](Transaction& t) { t.pow_witness = PowWitness::blake3_nonce(78); }, false},
      {"signatures", [](Transaction& t) { t.signatures.clear(); }, false},
      {"client_ref", [](Transaction& t) { t.client_ref = Bytes16{}; }, false},
      {"fee_velkins", [](Transaction& t) { t.fee_velkins = 9; }, false},
      {"beacon_epoch", [](Transaction& t) { t.beacon_epoch = 4; }, false},
      {"sender_public_key", [](Transaction& t) { t.sender_public_key = Bytes(1312, 1); }, false},
      {"tx_id", [](Transaction& t) { t.tx_id = TxId{}; }, false},
      {"expires_at", [](Transaction& t) { t.expires_at = 1; }, true},
      {"external_witness", [](Transaction& t) { t.external_witness = ExternalWitness::create(1, {}); }, true},
  };
  for (const auto& c : changes) {
    Transaction t = base;
    c.apply(t);
    EXPECT_EQ(t.body_bytes() != base.body_bytes(), c.signed_field) << c.what;
    EXPECT_EQ(t.compute_tx_id() != base.compute_tx_id(), c.signed_field) << c.what;
    EXPECT_EQ(t.sighash(domain) != base.sighash(domain), c.signed_field) << c.what;
  }
}

// Decoding accepts a scheme 1 witness of any length; the canonical length is a separate check. The
// nonce is read little-endian from the first eight bytes, so the ninth is ignored here, and a
// witness of three bytes reads as 0. Scheme 2 has no canonical length and passes with three bytes.
TEST(PowWitness, ReadingAndCanonicalLength) {
  Transaction tx;
  tx.pow_witness = PowWitness{1, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  auto back = decode_wire(encode_transaction_wire(tx));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pow_witness.nonce_u64(), 0x0807060504030201u);
  auto check = check_canonical_length(back->pow_witness);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), TesmirError::NonCanonicalPowWitness(1, 8, 9));
  EXPECT_TRUE(check_canonical_length(PowWitness::blake3_nonce(5)));
  EXPECT_TRUE(check_canonical_length(PowWitness{2, Bytes(3, 0)}));
  EXPECT_EQ((PowWitness{1, {1, 2, 3}}).nonce_u64(), 0u);
  EXPECT_EQ(PowWitness::blake3_nonce(0x0102).witness, (Bytes{2, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(PowWitness::canonical_witness_len(1), 8u);
  EXPECT_EQ(PowWitness::canonical_witness_len(2), std::nullopt);
}

// The two measures add up the fields as the encoders write them.
std::size_t auth_len(const AuthScheme& a) {
  if (std::holds_alternative<auth_scheme::SingleSig>(a)) return 4;
  if (std::holds_alternative<auth_scheme::MultiSig>(a)) return 12;
  const auto& s = std::get<auth_scheme::Suite>(a);
  return s.params ? 25 + s.params->size() : 17;
}

TEST(Transaction, RandomTransactionsRoundTripAndMeasure) {
  test::Rng rng(0x7a5);
  for (int i = 0; i < 300; ++i) {
    Transaction tx = test::random_value<Transaction>(rng);
    // A random version would be refused before the body is read, so the supported one is put back.
    tx.tx_version = SUPPORTED_TX_VERSION;
    const Bytes wire = encode_transaction_wire(tx);
    ASSERT_EQ(wire.size(), tx.wire_len());
    std::size_t actions = 0;
    for (const auto& a : tx.actions) actions += action_serialized_size(a);
    const std::size_t p = tx.parents.size();
    const std::size_t a = auth_len(tx.auth_scheme);
    const std::size_t e = tx.expires_at ? 9 : 1;
    const std::size_t x = tx.external_witness ? 13 + tx.external_witness->witness.size() : 1;
    ASSERT_EQ(tx.body_bytes().size(), 66 + 32 * p + actions + a + e + x);
    std::size_t sigs = 0;
    for (const auto& s : tx.signatures) sigs += 18 + s.public_key.size() + s.signature.size();
    const std::size_t k = tx.sender_public_key ? 9 + tx.sender_public_key->size() : 1;
    // Recomputes the length independently of wire_len. The 19 covers the 16-byte fee and the tag
    // bytes of client_ref, expires_at and beacon_epoch, so those options add just their value when
    // present; k and x already include their own tags.
    ASSERT_EQ(wire.size(), 98 + 32 * p + actions + (10 + tx.pow_witness.witness.size()) + 8 + sigs + a +
                               16 * !!tx.client_ref + 8 * !!tx.expires_at + 8 * !!tx.beacon_epoch + k + x + 19);

    Bytes followed = wire;
    followed.push_back(0x5a);
    auto back = decode_wire(followed);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(*back, tx);
    ASSERT_EQ(encode_transaction_wire(*back), wire);
    ASSERT_EQ(back->body_bytes(), tx.body_bytes());
    if (i % 10 == 0) {
      // Cuts start at 2 because shorter inputs fail on the version marker instead. The step limits
      // the work to at most 64 cuts per transaction: 3990 bytes give a step of 63.
      for (std::size_t cut = 2; cut < wire.size(); cut += 1 + wire.size() / 64) {
        const std::string text = wire_refusal(std::span(wire.data(), cut));
        ASSERT_TRUE(text == body_refusal(kTxEof) || text == body_refusal("io error: ")) << cut << ": " << text;
      }
    }
  }
}

// Counts far beyond the input fail at the end of the input without reserving more than
// 1 MiB ahead of it.
TEST(Transaction, HugeCountsReserveNothingAhead) {
  const Bytes base = empty_wire();
  struct Case {
    const char* what;
    std::size_t count_at;
  } cases[] = {{"parents", 34}, {"actions", 90}, {"witness bytes", 100}, {"signatures", 108}};
  for (const auto& c : cases) {
    // Keeps the input up to the end of the count under test, then states 2^40 elements with just
    // 20 zero bytes behind it. Everything before the count stays valid, so decoding does reach it.
    Bytes b(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(c.count_at + 8));
    put_u64(b, c.count_at, std::uint64_t{1} << 40);
    b.resize(b.size() + 20, 0);
    test::AllocationProbe probe;
    EXPECT_EQ(wire_refusal(b), body_refusal(kTxEof)) << c.what;
    EXPECT_LE(probe.largest(), std::size_t{1} << 20) << c.what;
  }
  // The parent list reserves at most 32,768 ids.
  Bytes b(base.begin(), base.begin() + 42);
  put_u64(b, 34, std::uint64_t{1} << 40);
  b.resize(42 + 20, 0);
  test::AllocationProbe probe;
  EXPECT_EQ(wire_refusal(b), body_refusal(kTxEof));
  // 32,768 ids of 32 bytes come to 1,048,576 bytes, exactly the 1 MiB limit used above.
  EXPECT_LE(probe.largest(), 32'768u * 32);
}

}  // namespace
}  // namespace tesmir
