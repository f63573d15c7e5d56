#pragma once
// Structured values drawn from a fuzz input, front to back: a target turns the bytes it is
// given into choices and texts. Past the end every draw is the smallest value (false, the
// range's low end, an empty text), so any input, the empty one too, is a whole case.
//
// A draw in a range takes the fewest whole bytes that cover the range; a text of random
// length runs to a backslash that is not followed by a second one (which stands for a
// backslash in the text), or to its limit. Seeds can therefore be written by hand: "00"
// followed by a body draws false and 0 from the two digits ('0' is 0x30, even, and 0 modulo
// a small power of two).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace tesmir::test {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  bool boolean() { return (byte() & 1) != 0; }

  template <class T>
  T integral() {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | byte());
    return static_cast<T>(v);
  }

  // A value in [lo, hi].
  template <class T>
  T in_range(T lo, T hi) {
    static_assert(std::is_integral_v<T>);
    if (hi <= lo) return lo;
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    std::uint64_t v = 0;
    for (std::uint64_t covered = 0; covered < span; covered = (covered << 8) | 0xff) {
      v = (v << 8) | byte();
      if (covered > (std::numeric_limits<std::uint64_t>::max() >> 8)) break;
    }
    if (span != std::numeric_limits<std::uint64_t>::max()) v %= span + 1;
    return static_cast<T>(static_cast<std::uint64_t>(lo) + v);
  }

  std::string text(std::size_t max_len) {
    std::string out;
    while (out.size() < max_len && p_ != end_) {
      const char c = static_cast<char>(*p_++);
      if (c == '\\') {
        if (p_ == end_ || *p_ != '\\') break;
        ++p_;
      }
      out.push_back(c);
    }
    return out;
  }

  std::string rest() {
    std::string out(reinterpret_cast<const char*>(p_), remaining());
    p_ = end_;
    return out;
  }

 private:
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace tesmir::test
