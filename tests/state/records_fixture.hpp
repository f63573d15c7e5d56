#pragma once
// Helpers shared by the stored-record tests: sample ids, where a field starts in a record's
// bytes, byte surgery on an encoding, the refusal texts of the binary decoder, and round
// trips of random values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/random_value.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::records::test {

// The refusal of a value that ends before its last field.
inline constexpr std::string_view kEnd = "io error: unexpected end of file";

inline Bytes32 filled(std::uint8_t b) {
  Bytes32 out{};
  out.fill(b);
  return out;
}
inline AccountId acct(std::uint8_t b) { return AccountId{filled(b)}; }

// Byte offset at which field I of `v` begins in its encoding.
template <std::size_t I, class T>
std::size_t field_offset(const T& v) {
  std::size_t n = 0;
  wire::all_fields(v, [&]<std::size_t J>(wire::FieldIndex<J>, const auto& f) {
    if constexpr (J < I) n += wire::encoded_size(f);
    return J < I;
  });
  return n;
}

// "<ok>" or the refusal text of a decoder returning an expected with a `detail` error.
template <class R>
std::string detail_of(const R& r) {
  return r ? std::string("<ok>") : r.error().detail;
}

// `b` with the bytes from `at` on overwritten by `with`.
inline Bytes patched(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> with) {
  std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}
// The first `n` bytes of `b`.
inline Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
// `b` followed by `n` bytes of 0xEE.
inline Bytes appended(Bytes b, std::size_t n) {
  b.resize(b.size() + n, 0xEE);
  return b;
}

inline std::string variant_text(unsigned tag, unsigned count) {
  return "invalid value: integer `" + std::to_string(tag) + "`, expected variant index 0 <= i < " +
         std::to_string(count);
}
inline std::string bool_text(unsigned b) {
  return "invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b);
}
inline std::string option_text(unsigned b) { return "tag for enum is not valid, found " + std::to_string(b); }

// `rounds` random values of T: each decodes back to itself, and re-encodes to the same bytes.
template <class T, class Enc, class Dec>
void random_round_trips(std::uint64_t seed, Enc enc, Dec dec, int rounds = 200) {
  tesmir::test::Rng rng(seed);
  for (int i = 0; i < rounds; ++i) {
    const T v = tesmir::test::random_value<T>(rng);
    const Bytes b = enc(v);
    auto back = dec(b);
    ASSERT_TRUE(back) << T::tesmir_name << " #" << i;
    ASSERT_EQ(*back, v) << T::tesmir_name << " #" << i;
    ASSERT_EQ(enc(*back), b) << T::tesmir_name << " #" << i;
  }
}

}  // namespace tesmir::records::test
