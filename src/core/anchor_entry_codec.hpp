#pragma once
// The JSON form of an anchor allow-list row: an object with members `chain_id`, `network`,
// `binding_scheme` and `asset` (lower-case hexadecimal text, empty for a chain's native
// coin), or an array of those four in that order. The genesis manifest and the allow-list
// the chain stores are both read through it.
#include <expected>
#include <string>

#include "core/json/codec.hpp"
#include "core/reserved_slots.hpp"
#include "core/types.hpp"

namespace tesmir::governable_sets {

// The `asset` member: lower-case hexadecimal text (one accepted spelling per value), the
// empty text for a chain's native coin.
std::expected<Bytes, std::string> read_anchor_asset(const json::Value& v);

// Reads one allow-list row from a parsed value.
std::expected<AnchorAllowlistEntry, std::string> read_anchor_entry(const json::Value& v);

}  // namespace tesmir::governable_sets

namespace tesmir::json {

template <>
struct Codec<governable_sets::AnchorAllowlistEntry> {
  static bool from_value(ValueContext& cx, const Value& v, governable_sets::AnchorAllowlistEntry& out);
  static void write(Writer& w, const governable_sets::AnchorAllowlistEntry& v);
};

}  // namespace tesmir::json
