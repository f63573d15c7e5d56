// The four-limb division against an independent 256-bit implementation and a bit-by-bit
// reference, at the limb edges and on random operands of every width.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <random>

#include "core/u256.hpp"

namespace tesmir {
namespace {
namespace u256_division_cases {

using boost::multiprecision::uint256_t;

// Rebuilds the value from its limbs, most significant first, without using U256's own arithmetic,
// so a fault there cannot hide in the comparison.
uint256_t big(const U256& v) {
  uint256_t out = 0;
  for (int i = 3; i >= 0; --i) out = (out << 64) | v.limb(static_cast<std::size_t>(i));
  return out;
}

// Arguments run from the least significant limb up: from_limbs(0, 0, 0, 1) is 2^192.
U256 from_limbs(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  std::array<std::uint8_t, 32> be{};
  const std::uint64_t limbs[4] = {d, c, b, a};  // most significant first
  for (std::size_t i = 0; i < 32; ++i) be[i] = static_cast<std::uint8_t>(limbs[i / 8] >> (8 * (7 - i % 8)));
  return U256::from_be_bytes(be);
}

// Restoring division one bit at a time: slow and plainly right.
std::pair<U256, U256> bitwise(const U256& a, const U256& b) {
  U256 q, r;
  for (int i = 255; i >= 0; --i) {
    // The shift can push a bit out when the divisor is above 2^255. The true remainder then
    // exceeds any 256-bit divisor, so the step must subtract even if the wrapped r looks smaller;
    // the borrow cancels the lost bit.
    const bool carried = r.bit(255);
    r = r << 1;
    if (a.bit(static_cast<unsigned>(i))) r = add_with_carry(r, U256(1)).first;
    if (carried || r >= b) {
      r = sub_with_borrow(r, b).first;
      q = add_with_carry(q, U256(1) << static_cast<unsigned>(i)).first;
    }
  }
  return {q, r};
}

TEST(StrategyHostU256, DivisionAgreesWithTwoReferences) {
  // A fixed seed repeats the same operands on each run, so a failure can be reproduced.
  std::mt19937_64 rng(60);
  std::vector<std::pair<U256, U256>> cases = {
      {U256::max(), U256(1)},
      {U256::max(), U256::max()},
      {U256::max(), from_limbs(0, 0, 0, 1)},
      {U256::max(), from_limbs(~0ULL, ~0ULL, 0, 0)},
      {from_limbs(0, 0, 0, 0x8000000000000000ULL), from_limbs(1, 0, 0x8000000000000000ULL, 0)},
      {from_limbs(0, 0, 1, 0), from_limbs(~0ULL, 0, 0, 0)},
      {from_limbs(0, 0, 0x7fffffffffffffffULL, 0x8000000000000000ULL), from_limbs(~0ULL, 0x8000000000000000ULL, 0, 0)},
  };
  for (int i = 0; i < 4000; ++i) {
    const auto word = [&](int keep) {
      U256 v = from_limbs(rng(), rng(), rng(), rng());
      // The shift is between 0 and keep, so word(60) leaves up to 196 to 256 bits and word(255)
      // can shrink to a single bit or zero.
      return v >> static_cast<unsigned>(rng() % (keep + 1));
    };
    cases.push_back({word(255), word(255)});
    cases.push_back({word(60), word(200)});  // wide dividends, divisors of every width
  }
  for (const auto& [a, b] : cases) {
    // The references cannot divide by zero; that case is checked after the loops.
    if (b.is_zero()) continue;
    const auto got = divmod(a, b);
    ASSERT_TRUE(got);
    EXPECT_EQ(big(got->first), big(a) / big(b));
    EXPECT_EQ(big(got->second), big(a) % big(b));
    const auto slow = bitwise(a, b);
    EXPECT_EQ(got->first, slow.first);
    EXPECT_EQ(got->second, slow.second);
  }
  for (const auto& [a, b] : cases) {
    // Shifting right by 128 leaves a value that fits u128, so both optionals are filled.
    const u128 x = *(a >> 128).to_u128(), y = *(b >> 128).to_u128();
    EXPECT_EQ(big(U256::mul_u128(x, y)), uint256_t(big(U256::from_u128(x))) * big(U256::from_u128(y)));
    // The product is formed in 512 bits first because uint256_t would wrap silently. The 0 is a
    // placeholder, read only if checked_mul wrongly returns a value.
    const uint256_t wide = boost::multiprecision::uint512_t(big(a)) * big(b) >> 256 == 0 ? big(a) * big(b) : 0;
    const auto product = checked_mul(a, b);
    EXPECT_EQ(product.has_value(), (boost::multiprecision::uint512_t(big(a)) * big(b)) >> 256 == 0);
    if (product) {
      EXPECT_EQ(big(*product), wide);
    }
    EXPECT_EQ(U256::from_be_bytes(a.to_be_bytes()), a);
  }
  EXPECT_FALSE(divmod(U256(1), U256()));
  // 2^128 x 2^128 is 2^256, the first value past the range.
  EXPECT_FALSE(checked_mul(from_limbs(0, 0, 1, 0), from_limbs(0, 0, 1, 0)));
  EXPECT_TRUE(add_with_carry(U256::max(), U256(1)).second);
}

}  // namespace u256_division_cases
}  // namespace
}  // namespace tesmir
