// The bounded variable-length Base58 decoder: what fits decodes as the plain decoder does,
// what cannot fit is refused before decoding.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// The room a decode takes follows the text, never the bound alone: a short text read with
// the widest bound decodes, or is refused for its length, at once.
TEST(Base58Bounded, AWideBoundCostsNothingForAShortText) {
  EXPECT_EQ(base58_decode_bounded("2", SIZE_MAX).value(), Bytes{1});
  EXPECT_EQ(base58_decode_exact("2", SIZE_MAX).error().kind, Base58Error::Kind::WrongLength);
  EXPECT_EQ(base58_decode_exact("2", std::size_t{1} << 40).error().kind, Base58Error::Kind::WrongLength);
}

// The sized decode writes its bytes and nothing beside them, and nothing at all when it refuses.
TEST(Base58Bounded, DecodingIntoBytesTouchesOnlyThemAndOnlyOnSuccess) {
  const Bytes id(32, 0x42);
  const Bytes with_zero = [] {
    Bytes b(32, 0x17);
    b[0] = 0;
    return b;
  }();
  struct Case {
    std::string text;
    std::optional<Bytes> want;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {base58_encode(id), id},
      {base58_encode(with_zero), with_zero},
      {"", std::nullopt},
      {base58_encode(Bytes(31, 0x42)), std::nullopt},
      {base58_encode(Bytes(33, 0x42)), std::nullopt},
      {std::string(33, '1'), std::nullopt},
      {"2I", std::nullopt},
  };
  for (const auto& c : cases) {
    Bytes buffer(48, 0xEE);
    const std::span<std::uint8_t> inner(buffer.data() + 8, 32);
    const auto r = base58_decode_into(c.text, inner);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    const Bytes got(inner.begin(), inner.end());
    EXPECT_EQ(got, c.want ? *c.want : Bytes(32, 0xEE)) << c.text;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(8, 0xEE)) << c.text;
    EXPECT_EQ(Bytes(buffer.end() - 8, buffer.end()), Bytes(8, 0xEE)) << c.text;
  }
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
