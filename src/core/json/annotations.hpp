#pragma once
// The per-record annotations of the typed JSON mapping (described in codec.hpp), apart from
// the mapping itself: a record header names its JSON defaults, renames and the like next to
// its TESMIR_FIELDS without pulling the codec into every file that only uses the record.
#include <string_view>

#define TESMIR_JSON_DEFAULTS(...) static constexpr std::string_view tesmir_json_defaults = #__VA_ARGS__;
#define TESMIR_JSON_QUOTED(...) static constexpr std::string_view tesmir_json_quoted = #__VA_ARGS__;
#define TESMIR_JSON_RENAMES(text) static constexpr std::string_view tesmir_renames = text;
#define TESMIR_JSON_DENY_UNKNOWN() static constexpr bool tesmir_json_deny_unknown = true;
#define TESMIR_JSON_OMIT_ABSENT(...) static constexpr std::string_view tesmir_json_omit_absent = #__VA_ARGS__;
#define TESMIR_VARIANT_NAME(Alias) \
  [[maybe_unused]] constexpr std::string_view tesmir_variant_type_name(Alias*) { return #Alias; }
