#include "state/records/json_amount.hpp"

#include <string>

#include <fmt/format.h>

namespace tesmir::records {
namespace {

bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// UTF-8 with each maximal invalid subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    std::size_t good = width == 0 ? 0 : 1;  // bytes of a valid prefix seen so far
    if (width > 0 && i + 1 < s.size()) {
      const std::uint8_t b1 = s[i + 1];
      bool ok1 = is_cont(b1);
      if (b == 0xE0) ok1 = b1 >= 0xA0 && b1 <= 0xBF;
      if (b == 0xED) ok1 = b1 >= 0x80 && b1 <= 0x9F;
      if (b == 0xF0) ok1 = b1 >= 0x90 && b1 <= 0xBF;
      if (b == 0xF4) ok1 = b1 >= 0x80 && b1 <= 0x8F;
      if (ok1) {
        good = 2;
        while (good < width && i + good < s.size() && is_cont(s[i + good])) ++good;
      }
    }
    if (width > 0 && good == width) {
      out.append(reinterpret_cast<const char*>(s.data() + i), width);
      i += width;
    } else {
      out += kReplacement;
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace

json::Result<u128> read_json_u128(std::span<const std::uint8_t> value) { return json::decode<u128>(value); }

Result<u128> parse_json_amount(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                               std::string_view label) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  auto doc = json::parse(text);
  if (!doc)
    return std::unexpected(TesmirError::Other(fmt::format("parked record {} corrupt in conservation sum ({}): {}",
                                                          lossy_utf8(key), label, doc.error().to_string())));
  const json::Value* amount = doc->find("amount");
  if (!amount || !amount->is_string())
    return std::unexpected(TesmirError::Other(fmt::format(
        "parked record {} has no string `amount` in conservation sum ({})", lossy_utf8(key), label)));
  auto parsed = json::parse_decimal_u128(amount->as_string());
  if (!parsed)
    return std::unexpected(TesmirError::Other(
        fmt::format("parked record {} has unparseable `amount` {} in conservation sum ({}): {}", lossy_utf8(key),
                    json::debug_quote(amount->as_string()), label, parsed.error())));
  return *parsed;
}

}  // namespace tesmir::records
