/*
 * Reads amounts kept as JSON: a bare number, or the decimal string inside a parked record. The
 * second path parses the document, finds the member and converts its text, and stops at the first
 * step that fails with an error naming the record.
 */
#include "state/records/json_amount.hpp"

#include <string>

#include <fmt/format.h>

#include "core/json/codec.hpp"
#include "core/utf8.hpp"

namespace tesmir::records {
namespace {

// UTF-8 with each maximal invalid subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> s) { return utf8::lossy(s); }

}  // namespace

json::Result<u128> read_json_u128(std::span<const std::uint8_t> value) { return json::decode<u128>(value); }

Result<u128> parse_json_amount(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                               std::string_view label) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  auto doc = json::parse(text);
  if (!doc)
    return std::unexpected(TesmirError::Other(fmt::format("parked record {} corrupt in conservation sum ({}): {}",
                                                          lossy_utf8(key), label, doc.error().to_string())));
  // An absent member and one of another type get the same refusal: {"amount":"250"} goes on,
  // {"amount":250} does not.
  const json::Value* amount = doc->find("amount");
  if (!amount || !amount->is_string())
    return std::unexpected(TesmirError::Other(fmt::format(
        "parked record {} has no string `amount` in conservation sum ({})", lossy_utf8(key), label)));
  // The text converts straight to 128 bits, so amounts above 2^64 - 1 keep every digit.
  auto parsed = json::parse_decimal_u128(amount->as_string());
  if (!parsed)
    return std::unexpected(TesmirError::Other(
        fmt::format("parked record {} has unparseable `amount` {} in conservation sum ({}): {}", lossy_utf8(key),
                    json::debug_quote(amount->as_string()), label, parsed.error())));
  return *parsed;
}

}  // namespace tesmir::records
