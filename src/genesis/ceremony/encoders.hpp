#pragma once
// The stored forms of the values the genesis ceremony seals into the meta tree: compact JSON
// texts (no white space, object members in ascending byte order of their keys, the one
// string escaping of the project's writer), the readers of manifest arrays of numbers, and
// the hexadecimal and trimmed-length text helpers. Each is a pure function of its input and
// none can fail on the values the ceremony gives it: object keys are always texts and a
// parsed JSON number is never a non-finite float.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "timelock/curve.hpp"

namespace tesmir::genesis {

// The largest unsigned 8- and 32-bit values as the range refusals name them.
inline constexpr std::string_view kU8MaxName = "u8::MAX";
inline constexpr std::string_view kU32MaxName = "u32::MAX";

std::string encode_json_value(const json::Value& v);
std::string encode_json_object(const json::Object& o);
std::string encode_json_value_list(std::span<const json::Value> values);
std::string encode_json_text_list(std::span<const std::string> texts);
std::string encode_json_u64_list(std::span<const std::uint64_t> values);
// Member names are the keys' decimal digits, in the map's own order.
std::string encode_json_u32_text_map(const std::map<std::uint32_t, std::string>& map);
std::string encode_json_bool(bool b);
// "\"BELL\"": the six bytes with their quotes.
std::string encode_json_curve_family();
std::string encode_json_curve_params(const timelock::curve::Bell& bell);
std::string encode_json_curve_version();

// The non-negative integers of an array, each reduced to its low 8 bits; everything else
// skipped.
Bytes collect_json_bytes(std::span<const json::Value> elements);
// The non-negative integers of an array, whole.
std::vector<std::uint64_t> collect_json_u64s(std::span<const json::Value> elements);
// `whitepaper_one_sha256` as exactly 32 byte values; the first problem refuses it.
Result<Bytes32> read_whitepaper_digest(const json::Value& v);
json::Value json_string_value(std::string_view text);

// crypto::hex_encode under the name the ceremony's seal tests use; new code calls
// crypto::hex_encode.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Byte length after leading and trailing Unicode White_Space is removed.
std::uint64_t trimmed_len(std::string_view text);

}  // namespace tesmir::genesis
