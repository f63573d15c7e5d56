/*
 * Checks leading-zero counting, the nonce search and the verifier against a digest computed
 * separately here.
 */
#include "core/pow.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tesmir {
namespace {

// The nonce follows the body as eight bytes, low byte first.
crypto::Hash32 digest_of(std::span<const std::uint8_t> body, std::uint64_t nonce) {
  std::vector<std::uint8_t> m(body.begin(), body.end());
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  return crypto::sha3_256(m);
}

TEST(ProofOfWork, LeadingZeroBits) {
  crypto::Hash32 d{};
  EXPECT_EQ(pow_leading_zero_bits(d), 256u);
  d[0] = 0x80;
  EXPECT_EQ(pow_leading_zero_bits(d), 0u);
  d[0] = 0x01;
  EXPECT_EQ(pow_leading_zero_bits(d), 7u);
  d[0] = 0;
  // Eight zero bits from the first byte plus three from 0x10 (00010000) make 11.
  d[1] = 0x10;
  EXPECT_EQ(pow_leading_zero_bits(d), 11u);
}

TEST(ProofOfWork, SearchFindsTheSmallestNonceAndVerifyAgrees) {
  const std::vector<std::uint8_t> body = {1, 2, 3, 4, 5};
  EXPECT_TRUE(verify_pow(body, 12345, 0));
  EXPECT_EQ(find_pow_nonce(body, 0), 0u);
  for (std::uint8_t d : {1, 4, 9, 12}) {
    const std::uint64_t n = find_pow_nonce(body, d);
    EXPECT_TRUE(verify_pow(body, n, d)) << int(d);
    EXPECT_GE(pow_leading_zero_bits(digest_of(body, n)), d);
    // Trying every smaller nonce proves that the search skipped none.
    for (std::uint64_t below = 0; below < n; ++below)
      ASSERT_LT(pow_leading_zero_bits(digest_of(body, below)), d) << int(d) << " at " << below;
    // The work is bound to the body.
    std::vector<std::uint8_t> other = body;
    other[0] ^= 1;
    // A changed body can still meet the difficulty by chance, about half the time at 1, so the
    // verdict is compared with the digest instead of expected to be false.
    EXPECT_EQ(verify_pow(other, n, d), pow_leading_zero_bits(digest_of(other, n)) >= d);
  }
  EXPECT_FALSE(verify_pow(body, 0, 255));
}

}  // namespace
}  // namespace tesmir
