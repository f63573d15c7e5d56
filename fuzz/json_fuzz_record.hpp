#pragma once
// The typed record the JSON reader target reads hostile text as: every field kind the codec
// maps (fixed and variable bytes, small, wide and quoted integers, optionals, variants, enums,
// maps, sets, a generic value, defaults). Shared with the suite that writes the target's seeds.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/types.hpp"

namespace tesmir::fuzz {

TESMIR_ENUM(FuzzKind, Alpha, Beta, Gamma)

struct FuzzUnit {
  TESMIR_FIELDS(FuzzUnit)
};
struct FuzzPair {
  std::uint64_t first = 0;
  std::int64_t second = 0;
  TESMIR_FIELDS(FuzzPair, first, second)
};
struct FuzzText {
  std::string text;
  TESMIR_TRANSPARENT(FuzzText, text)
};
using FuzzChoice = std::variant<FuzzUnit, FuzzPair, FuzzText>;

struct FuzzRecord {
  Bytes32 id{};
  Bytes blob;
  std::uint8_t small = 0;
  std::uint32_t mid = 0;
  u128 wide = 0;
  i128 signed_wide = 0;
  u128 quoted = 0;
  std::optional<std::string> memo;
  std::vector<FuzzChoice> choices;
  FuzzKind kind = FuzzKind::Alpha;
  std::map<std::string, bool> flags;
  std::map<std::uint32_t, FuzzPair> numbered;
  std::set<std::uint16_t> set;
  json::Value extra;
  bool tail = false;
  TESMIR_FIELDS(FuzzRecord, id, blob, small, mid, wide, signed_wide, quoted, memo, choices, kind, flags, numbered, set,
                extra, tail)
  TESMIR_JSON_DEFAULTS(numbered, set, extra, tail)
  TESMIR_JSON_QUOTED(quoted)
};

}  // namespace tesmir::fuzz
