#pragma once
// Amounts kept as JSON text rather than in the binary scheme: single amounts stored as one
// JSON number (the eternal residual balance, time-lock, relic-sale, savings and child-chain
// values), and "parked" value records whose amount is a decimal string member. The supply
// audit's conservation sum reads the parked records and must never take a missing or
// malformed amount as zero, so every such record refuses with its key and bucket named.
#include <span>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::records {

// One JSON unsigned integer up to 2^128 - 1, blanks around it allowed; the refusal is the
// JSON reader's (out of range, invalid number, trailing characters, ...).
json::Result<u128> read_json_u128(std::span<const std::uint8_t> value);

// The string member `amount` of a parked record as a decimal integer ("+" allowed, nothing
// else). Refusals are TesmirError::Other naming the key (as UTF-8, invalid sequences shown as
// U+FFFD) and the caller's bucket label.
Result<u128> parse_json_amount(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                               std::string_view label);

}  // namespace tesmir::records
