#include "core/wire.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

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

// Reports the first bad sequence the way clients see it: the length of an invalid sequence,
// or an incomplete one cut off by the end of the string.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
  const auto fault = utf8::first_fault(s);
  if (!fault) return std::nullopt;
  if (fault->incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->index);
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
