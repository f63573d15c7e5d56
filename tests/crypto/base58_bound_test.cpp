// The bounded variable-length Base58 decoder: what fits decodes as the plain decoder does,
// what cannot fit is refused before decoding.
#include <gtest/gtest.h>

#include <chrono>

#include "crypto/encoding.hpp"

namespace tesmir::crypto {
namespace {

TEST(Base58Bounded, AgreesWithThePlainDecoderWithinTheBound) {
  for (std::size_t n : {0u, 1u, 5u, 32u, 64u}) {
    Bytes all_ff(n, 0xff), zeros_then(n, 0);
    if (n) zeros_then.back() = 7;
    for (const Bytes& b : {all_ff, zeros_then}) {
      const std::string text = base58_encode(b);
      EXPECT_EQ(base58_decode_bounded(text, n), base58_decode(text)) << n;
      EXPECT_EQ(base58_decode_bounded(text, n).value(), b);
      if (n) {
        EXPECT_FALSE(base58_decode_bounded(text, n - 1)) << n;  // one byte short
      }
    }
  }
  EXPECT_EQ(base58_decode_bounded("0", 32).error().kind, Base58Error::Kind::InvalidCharacter);
}

TEST(Base58Bounded, HostileLengthIsRefusedInLinearTime) {
  const std::string huge(4 * 1024 * 1024, 'z');
  const auto start = std::chrono::steady_clock::now();
  const auto r = base58_decode_bounded(huge, 64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Base58Error::Kind::WrongLength);
  // A text that passes the length check but whose value is too long is cut off as soon as
  // the value passes the bound.
  const std::string within(89, 'z');
  EXPECT_FALSE(base58_decode_bounded(within + std::string(20, 'z'), 64));
  // Not a timing assertion: the figure is shown for the record only.
  std::printf("refused %zu characters in %lld us\n", huge.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
}

}  // namespace
}  // namespace tesmir::crypto
