// Compact targets, header proof of work, header work and header segments, on the chains'
// own published headers and on segments mined here.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "foreign/header.hpp"
#include "support/foreign_headers.hpp"

namespace tesmir::foreign {
namespace {

using test::header_from_hex;

// Pins the header rules from the smallest unit upwards: compact bits become a 256-bit target and a
// work value, a digest is compared with a target, one header is judged under a chain's proof of
// work, and whole segments are linked and their work summed. Expected values are literal hex, a
// multiplication carried out in the test, or a hash taken through OpenSSL, so the code is not
// measured against itself. Segment tests start from headers that pass and then alter single
// fields, which ties each refusal to one cause. The tests share only constants and small helpers,
// and can run in any order.
constexpr std::string_view kBitcoinGenesis =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc81bc3"
    "888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";
// The bits field reads f0ff0f1e, which is 0x1e0ffff0 in little-endian order. That target is about
// 4096 times as large as the one Bitcoin's first header carries under 0x1d00ffff.
constexpr std::string_view kLitecoinGenesis =
    "010000000000000000000000000000000000000000000000000000000000000000000000d9ced4ed1130f7b7faad9be25323ffafa33232a1"
    "7c3edf6cfd97bee6bafbdd97b9aa8e4ef0ff0f1ecd513f7c";
constexpr std::string_view kBitcoinBlock1 =
    "010000006fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000982051fd1e4ba744bbbe680e1fee14677ba1a3c3"
    "540bf7b1cdb606e857233e0e61bc6649ffff001d01e36299";
constexpr std::string_view kBitcoinBlock2 =
    "010000004860eb18bf1b1620e37e9490fc8a427514416fd75159ab86688e9a8300000000d5fdcc541e25de1c7a5addedf24858b8bb665c9f"
    "36ef744ee42c316022c90f9bb0bc6649ffff001d08d2bd61";

// Double SHA-256 through OpenSSL's one-shot digest, apart from the code under test.
std::string reference_sha256d(const Header& h) {
  // The second pass hashes the 32 raw bytes of the first digest, not their hex text. The result is
  // printed in digest order without reversal, so it can be compared directly with the
  // previous-hash bytes of the following header.
  unsigned char once[32], twice[32];
  unsigned int n = 0;
  EVP_Digest(h.data(), h.size(), once, &n, EVP_sha256(), nullptr);
  EVP_Digest(once, sizeof once, twice, &n, EVP_sha256(), nullptr);
  return crypto::hex_encode(std::span<const std::uint8_t>(twice, 32));
}

std::string hex(const Hash32& h) { return crypto::hex_encode(h); }

// Counts bytes, not digits: zeros(26) gives 52 characters.
std::string zeros(std::size_t bytes) { return std::string(2 * bytes, '0'); }

TEST(ForeignChainCompact, BitsDecodeToTargetsAndWorkOrRefusals) {
  struct Case {
    std::uint32_t bits;
    std::string target;  // 64 hex digits, or empty when refused
    std::string work;    // 64 hex digits of the work, or empty when not checked
    std::optional<CompactError> error;
  };
  // Pads on the left to 32 bytes. The digits must be even in number, because the division counts
  // whole bytes: "0100010001" is 5 bytes and gets 27 zero bytes in front.
  const auto tail = [](std::string_view digits) { return zeros(32 - digits.size() / 2) + std::string(digits); };
  // The top byte is an exponent e and the low three bytes a mantissa m, giving m * 256^(e - 3).
  // Below 3 the mantissa shifts right: 0x02123456 leaves 0x1234, while 0x01003456 leaves nothing
  // and is Zero. Bit 0x800000 is the sign, but 0x00800000 counts as Zero, not Negative. Overflow
  // depends on the mantissa too: 0x220000ff is 0xff shifted by 248 bits and just fits, whereas
  // 0x22000100 would be 2^256.
  const std::vector<Case> cases = {
      {0x1d00ffff, "00000000ffff" + zeros(26), tail("0100010001"), {}},
      {0x1e0ffff0, "00000ffff0" + zeros(27), tail("100010"), {}},
      {0x207fffff, "7fffff" + zeros(29), tail("02"), {}},
      {0x03123456, tail("123456"), "", {}},
      {0x02123456, tail("1234"), "", {}},
      {0x01123456, tail("12"), "", {}},
      {0x01003456, "", "", CompactError::Zero},
      {0x00123456, "", "", CompactError::Zero},
      {0x04923456, "", "", CompactError::Negative},
      {0x00800000, "", "", CompactError::Zero},
      {0x23000001, "", "", CompactError::TargetOverflow},
      {0x22000100, "", "", CompactError::TargetOverflow},
      {0x21010000, "", "", CompactError::TargetOverflow},
      {0x220000ff, "ff" + zeros(31), tail("01"), {}},
      {0x2100ffff, "ffff" + zeros(30), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bits);
    auto t = compact_to_target(c.bits);
    auto w = work_from_compact(c.bits);
    // Target and work must refuse the same bits. The work error is a wrapper of another type, so
    // it is compared through its message.
    if (c.error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), *c.error);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), message(*c.error));
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(hex(*t), c.target);
    ASSERT_TRUE(w);
    // An empty string skips only the comparison of the value; the work must still have been
    // computed.
    if (!c.work.empty()) {
      EXPECT_EQ(hex(*w), c.work);
    }
  }
  EXPECT_EQ(message(CompactError::Negative), "compact nBits encodes a negative target");
  EXPECT_EQ(message(CompactError::TargetOverflow), "compact nBits overflows 256-bit target");
  EXPECT_EQ(message(CompactError::Zero), "compact nBits encodes a zero target");
}

TEST(ForeignChainCompact, WorkIsTheInverseTargetFormulaAcrossExponents) {
  // floor(2^256 / (t + 1)) equals (~t) / (t + 1) + 1; checked by multiplying back.
  for (std::uint32_t bits : {0x1d00ffffu, 0x1b0404cbu, 0x170d21b9u, 0x0300ffffu, 0x2000ffffu, 0x1e0fffffu}) {
    // The same bits go through the two functions that return numbers, so the check below can do
    // arithmetic instead of comparing text.
    auto t = compact_to_target_value(bits);
    ASSERT_TRUE(t);
    auto w = work_value_from_compact(bits);
    ASSERT_TRUE(w);
    // w * (t + 1) <= 2^256 < (w + 1) * (t + 1): with d = t + 1, 2^256 - w*d lies in [0, d).
    const U256 d = checked_add(*t, U256(1)).value();
    U256 product;  // w * d modulo 2^256, by shift and add
    for (unsigned i = 0; i < 256; ++i)
      if (w->bit(i)) product = add_with_carry(product, d << i).first;
    // Subtracting from zero wraps to 2^256 - w*d. For 0x0300ffff, d is 65536 and w is 2^240, so
    // the product wraps to 0 and the remainder is 0, an exact fit. A work value one too small
    // leaves a remainder of at least d, and one too large wraps to a huge number, so the single
    // comparison below catches both.
    const U256 remainder = sub_with_borrow(U256(), product).first;  // 2^256 - w*d modulo 2^256
    EXPECT_LT(remainder, d) << std::hex << bits;
  }
}

TEST(ForeignChainCompact, DigestAtTheTargetPassesOneAboveFails) {
  // The boundary belongs to the passing side: a digest equal to the target is accepted.
  const U256 target = compact_to_target_value(0x1d00ffff).value();
  const auto be = target.to_be_bytes();
  Hash32 digest{};
  std::reverse_copy(be.begin(), be.end(), digest.begin());  // digest order is little-endian
  EXPECT_TRUE(digest_meets_target(digest, target));
  // The lowest byte of this target is zero, so the increment cannot wrap and the digest becomes
  // exactly the target plus one.
  digest[0] += 1;  // the least significant byte of the number
  EXPECT_FALSE(digest_meets_target(digest, target));
}

TEST(ForeignChainCompact, WorkSumCarriesAndRefusesOverflow) {
  Hash32 one{}, ones{};
  // Work is stored big-endian, the reverse of digest order, so the last byte is the least
  // significant and this is the number 1.
  one[31] = 1;
  ones.fill(0xff);
  auto two = add_work(one, one);
  ASSERT_TRUE(two);
  EXPECT_EQ(hex(*two), zeros(31) + "02");
  Hash32 low_ones{};
  // Filling bytes 8 to 31 gives 2^192 - 1. Adding one must carry through all 24 of them and set
  // byte 7.
  std::fill(low_ones.begin() + 8, low_ones.end(), 0xff);
  EXPECT_EQ(hex(add_work(low_ones, one).value()), zeros(7) + "01" + zeros(24));
  // 2^256 - 1 plus 1 has no 256-bit form. The sum is refused, since a wrapped total would make the
  // heaviest chain look like the lightest.
  auto over = add_work(ones, one);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "cumulative header work exceeds the 256-bit representation");
}

TEST(ForeignChainHeader, PublishedGenesisHeadersUnderTheirOwnAndTheOtherProofOfWork) {
  const Header btc = header_from_hex(kBitcoinGenesis);
  auto pow = check_header_pow(btc, ChainKind::Bitcoin);
  ASSERT_TRUE(pow);
  EXPECT_EQ(hex(*pow), "6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000");
  EXPECT_EQ(hex(header_identity_hash(btc)), reference_sha256d(btc));
  // On Bitcoin one double SHA-256 serves both as the proof-of-work digest and as the header's
  // identity. The Litecoin half below shows the two apart.
  EXPECT_EQ(hex(header_identity_hash(btc)), hex(*pow));

  const Header ltc = header_from_hex(kLitecoinGenesis);
  auto scrypt = check_header_pow(ltc, ChainKind::Litecoin);
  ASSERT_TRUE(scrypt);
  // Read from its end, the digest begins 00 00 05 0c, below the target's 00 00 0f ff, so it
  // passes.
  EXPECT_EQ(hex(*scrypt), "001e67b013726fd7382e9acb69165b4b6316227fb3156b5b414ba6340c050000");
  EXPECT_EQ(hex(header_identity_hash(ltc)), "e2bf047e7e5a191aa4ef34d314979dc9986e0f19251edaba5940fd1fe365a712");
  EXPECT_EQ(hex(header_identity_hash(ltc)), reference_sha256d(ltc));

  // Judged as Bitcoin, the same header is measured by its double SHA-256, whose most significant
  // byte is 0x12. The target has two leading zero bytes, so the check fails although the header is
  // valid on its own chain.
  auto wrong = check_header_pow(ltc, ChainKind::Bitcoin);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "proof-of-work does not meet target");
  EXPECT_FALSE(check_header_pow(btc, ChainKind::Litecoin));
}

TEST(ForeignChainSegment, PublishedBitcoinBlocksLinkAndSumTheirWork) {
  const std::vector<Header> three = {header_from_hex(kBitcoinGenesis), header_from_hex(kBitcoinBlock1),
                                     header_from_hex(kBitcoinBlock2)};
  // The published headers name their predecessors by the independently computed hash.
  EXPECT_EQ(crypto::hex_encode(prev_hash_of(three[1])), reference_sha256d(three[0]));
  EXPECT_EQ(crypto::hex_encode(prev_hash_of(three[2])), reference_sha256d(three[1]));
  auto r = verify_header_chain(three, ChainKind::Bitcoin);
  ASSERT_TRUE(r);
  // Three headers at 0x1d00ffff count 0x0100010001 each, which makes 0x0300030003.
  EXPECT_EQ(hex(r->cumulative_work), zeros(27) + "0300030003");
  EXPECT_EQ(r->headers, 3u);

  // A segment of one header has no link to test and still has to pass its proof of work.
  auto one = verify_header_chain(std::span(three).first(1), ChainKind::Bitcoin);
  ASSERT_TRUE(one);
  EXPECT_EQ(hex(one->cumulative_work), zeros(27) + "0100010001");

  // Both headers are valid alone, but the second names the one left out. The reported index is the
  // position in the segment, not a block height.
  const std::vector<Header> gap = {three[0], three[2]};
  auto broken = verify_header_chain(gap, ChainKind::Bitcoin);
  ASSERT_FALSE(broken);
  ASSERT_TRUE(std::holds_alternative<BitcoinChainError>(broken.error()));
  EXPECT_EQ(message(broken.error()), "header chain prev-link broken at index 1");
}

TEST(ForeignChainSegment, RefusalsInTheirOrderAndOfTheKindsOwnType) {
  std::vector<Header> segment = test::mine_segment(ChainKind::Bitcoin, 3);
  // The unaltered segment has to pass first; otherwise the refusals below could come from the
  // mined headers rather than from the changes made to them.
  ASSERT_TRUE(verify_header_chain(segment, ChainKind::Bitcoin));

  // With no header to look at, the chain kind alone decides which error type the variant holds.
  auto empty = verify_header_chain({}, ChainKind::Litecoin);
  ASSERT_FALSE(empty);
  ASSERT_TRUE(std::holds_alternative<LitecoinChainError>(empty.error()));
  EXPECT_EQ(message(empty.error()), "empty header segment");

  // The bound is checked before any header is looked at.
  const std::vector<Header> too_many(MAX_HEADER_SEGMENT + 1, Header{});
  // Blank headers have zero bits and would fail as a zero target, so getting the bound message
  // shows that the count was judged first.
  EXPECT_EQ(message(verify_header_chain(too_many, ChainKind::Litecoin).error()),
            "4097 headers exceed the 4096-header segment bound");

  // Proof of work is judged before the link: header 1 fails its own bits and its link.
  std::vector<Header> both = segment;
  // Byte 4 is the first byte of the previous-block hash, and the bits start at byte 72. With both
  // damaged, the message tells which check ran first.
  both[1][4] ^= 1;
  test::put_u32(both[1], 72, 0x03000001);  // a target of 1: no digest meets it
  EXPECT_EQ(message(verify_header_chain(both, ChainKind::Bitcoin).error()), "proof-of-work does not meet target");

  // A negative target is reported by the proof-of-work check, before any work is summed.
  std::vector<Header> negative = segment;
  test::put_u32(negative[0], 72, 0x04923456);
  auto n = verify_header_chain(negative, ChainKind::Bitcoin);
  ASSERT_FALSE(n);
  // A fault inside one header arrives under the Header kind and keeps its own text.
  EXPECT_EQ(std::get<BitcoinChainError>(n.error()).kind, BitcoinChainError::Kind::Header);
  EXPECT_EQ(message(n.error()), "compact nBits encodes a negative target");

  // Difficulty may change freely between headers: each meets its own bits.
  std::vector<Header> mixed = segment;
  // Only the last header is replaced, so no later link has to be rebuilt. It is mined against the
  // identity of its predecessor. The bits 0x2000ffff put the target just under 2^248, which makes
  // its work 256.
  mixed[2] = test::mine_header(header_identity_hash(mixed[1]), test::txid_for(2), ChainKind::Bitcoin, 1, 0x2000ffff);
  auto m = verify_header_chain(mixed, ChainKind::Bitcoin);
  ASSERT_TRUE(m);
  EXPECT_EQ(hex(m->cumulative_work), zeros(30) + "0104");  // 2 + 2 + 256
  EXPECT_EQ(m->headers, 3u);
}

TEST(ForeignChainSegment, LitecoinSegmentsLinkByIdentityNotByScryptDigest) {
  const std::vector<Header> segment = test::mine_segment(ChainKind::Litecoin, 4);
  auto r = verify_header_chain(segment, ChainKind::Litecoin);
  ASSERT_TRUE(r);
  // Four headers with a work of 2 each give 8.
  EXPECT_EQ(hex(r->cumulative_work), zeros(31) + "08");
  EXPECT_EQ(r->headers, 4u);
  // Linking by the scrypt digest instead is a broken link.
  std::vector<Header> by_digest = segment;
  // The segment was verified above, so its first header is known to yield a digest.
  const Hash32 digest = check_header_pow(segment[0], ChainKind::Litecoin).value();
  std::copy(digest.begin(), digest.end(), by_digest[1].begin() + 4);
  // The header is mined anew on the false predecessor, so its proof of work holds and the link is
  // the only thing left to fail.
  by_digest[1] = test::mine_header(digest, test::txid_for(1), ChainKind::Litecoin, 1);
  // The third header still names the old second one, so the span stops at two. This entry point
  // reports its error as plain text instead of the variant.
  auto broken = run_header_chain_job(std::span(by_digest).first(2), ChainKind::Litecoin);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "header chain prev-link broken at index 1");
}

}  // namespace
}  // namespace tesmir::foreign
