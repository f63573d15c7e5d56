#include "core/wire.hpp"

#include <fmt/format.h>

namespace tesmir::wire {

void Reader::fail_truncated() {
  fail(mode_ == ReadMode::Bounded ? "the size limit has been reached" : "io error: unexpected end of file");
}

void Reader::fail_string_too_long() {
  fail(mode_ == ReadMode::Bounded ? "the size limit has been reached" : "io error: ");
}

void Reader::fail_variant(std::uint64_t index, std::uint64_t count) {
  fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count));
}

void Reader::fail_variant_expect(std::uint64_t index, std::string_view expectation) {
  fail(fmt::format("invalid value: integer `{}`, expected {}", index, expectation));
}

void fail_option_tag(Reader& r, std::uint8_t tag) { r.fail(fmt::format("tag for enum is not valid, found {}", tag)); }

void fail_bounded_bytes(Reader& r, std::uint64_t declared, std::size_t ceiling) {
  r.fail(fmt::format("foreign binding field declares {} bytes, ceiling is {}", declared, ceiling));
}

void fail_bool(Reader& r, std::uint8_t b) {
  r.fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
}

namespace {
bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }
}  // namespace

// Reports the first bad sequence the way clients see it: the length of an invalid sequence,
// or an incomplete one cut off by the end of the string.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t start, std::size_t len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start);
  };
  auto incomplete = [&](std::size_t start) { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
  while (i < n) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    std::size_t width = 0;
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    if (width == 0) return invalid(start, 1);
    if (start + 1 >= n) return incomplete(start);
    std::uint8_t b1 = s[start + 1];
    bool ok1;
    if (width == 2) ok1 = is_cont(b1);
    else if (width == 3) {
      if (b == 0xE0) ok1 = b1 >= 0xA0 && b1 <= 0xBF;
      else if (b == 0xED) ok1 = b1 >= 0x80 && b1 <= 0x9F;
      else ok1 = is_cont(b1);
    } else {
      if (b == 0xF0) ok1 = b1 >= 0x90 && b1 <= 0xBF;
      else if (b == 0xF4) ok1 = b1 >= 0x80 && b1 <= 0x8F;
      else ok1 = is_cont(b1);
    }
    if (!ok1) return invalid(start, 1);
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= n) return incomplete(start);
      if (!is_cont(s[start + k])) return invalid(start, k);
    }
    i = start + width;
  }
  return std::nullopt;
}

void Codec<std::string>::decode(Reader& r, std::string& v) {
  std::uint64_t len = r.u64();
  if (!r.ok()) return;
  if (len > r.remaining()) {
    r.fail_string_too_long();
    return;
  }
  const std::uint8_t* p = r.take(static_cast<std::size_t>(len));
  std::span<const std::uint8_t> bytes(p, static_cast<std::size_t>(len));
  if (auto e = utf8_error(bytes)) {
    r.fail("string is not valid utf8: " + *e);
    return;
  }
  v.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
}

void Codec<Bytes>::decode(Reader& r, Bytes& v) {
  std::uint64_t len = r.u64();
  if (!r.ok()) return;
  // Byte strings are read byte by byte in the reference reading, so a length beyond the
  // input ends at the first missing byte; refusing it now gives the same text without
  // reserving anything for it.
  if (len > r.remaining()) {
    r.fail_truncated();
    return;
  }
  const std::uint8_t* p = r.take(static_cast<std::size_t>(len));
  v.assign(p, p + len);
}

}  // namespace tesmir::wire
