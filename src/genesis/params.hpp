#pragma once
// GenesisParams: the typed view of a genesis manifest, 221 fields in a fixed declaration
// order (params_fields.inc), read from a parsed manifest as an object (members by name) or
// as an array (fields by position). The rest of the ledger reads these instead of the raw
// document. Defaults never enter the chain's fingerprint: that is computed over the
// document itself, so a manifest that omits a key and one that states its default give
// equal parameters and different roots.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/int128.hpp"
#include "core/json/value.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "genesis/records.hpp"

namespace tesmir::genesis {

// Maps keyed by a decimal entry number ("1", "2", ...). Their order carries no meaning;
// equality compares them as maps.
using NameRegistry = std::map<std::uint32_t, std::string>;
using RateRegistry = std::map<std::uint32_t, std::uint64_t>;
// Distinct scheme numbers; a number given twice is kept once.
using SchemeSet = std::set<std::uint16_t>;

inline constexpr std::size_t kMlDsa44PublicKeyBytes = 1312;
inline constexpr std::int64_t SEALED_GENESIS_EPOCH = 1789040036;  // 2026-09-10 11:33:56 UTC

// Default builders; each returns a fresh value.
Bytes zero_key_1312();
std::string default_address_encoding();
std::string default_grand_egg_message_spec_v1();
std::string default_vow_terms_v1();
std::vector<std::string> default_conservation_buckets();
std::vector<std::uint64_t> default_balance_tier_thresholds();
NameRegistry default_kem_suites();
NameRegistry default_sig_schemes();
NameRegistry default_ephemeral_kinds();
NameRegistry default_node_reward_service_versions();
NameRegistry default_pow_functions();
NameRegistry default_receive_policies();
NameRegistry default_hash_schemes();
RateRegistry default_rate_versions();
SchemeSet default_relic_media_schemes();

// The sealed wordings: the version-1 recipe for opening the founder message commitment
// (1,132 bytes) and the version-1 sentence a promise keeper undertakes (283 bytes).
extern const std::string_view GRAND_EGG_MESSAGE_SPEC_V1;
extern const std::string_view VOW_TERMS_V1;

struct GenesisParams {
#define TESMIR_GP_FIELD(pos, type, name, dflt) type name = dflt;
#define TESMIR_GP_REQUIRED(pos, type, name) type name{};
#include "genesis/params_fields.inc"
#undef TESMIR_GP_FIELD
#undef TESMIR_GP_REQUIRED

  static constexpr std::size_t kFieldCount = 221;

  // The field list for the JSON mapping (core/json/codec.hpp), made from the same rows: the
  // field walk, the names, and the fields that take their defaults when absent (every one
  // but the required ones). Each row begins with a comma; the walk drops the first.
  static constexpr std::string_view tesmir_name = "GenesisParams";
  static constexpr std::string_view tesmir_field_list = std::string_view(""
#define TESMIR_GP_FIELD(pos, type, name, dflt) ", " #name
#define TESMIR_GP_REQUIRED(pos, type, name) ", " #name
#include "genesis/params_fields.inc"
#undef TESMIR_GP_FIELD
#undef TESMIR_GP_REQUIRED
                                                                  ).substr(2);
  static constexpr std::string_view tesmir_json_defaults = std::string_view(""
#define TESMIR_GP_FIELD(pos, type, name, dflt) ", " #name
#define TESMIR_GP_REQUIRED(pos, type, name)
#include "genesis/params_fields.inc"
#undef TESMIR_GP_FIELD
#undef TESMIR_GP_REQUIRED
                                                                     ).substr(2);
  template <class V>
  decltype(auto) tesmir_visit(V&& v) {
    return wire::call_after_first(v, wire::FirstSkipped{}
#define TESMIR_GP_FIELD(pos, type, name, dflt) , name
#define TESMIR_GP_REQUIRED(pos, type, name) , name
#include "genesis/params_fields.inc"
#undef TESMIR_GP_FIELD
#undef TESMIR_GP_REQUIRED
    );
  }
  template <class V>
  decltype(auto) tesmir_visit(V&& v) const {
    return wire::call_after_first(v, wire::FirstSkipped{}
#define TESMIR_GP_FIELD(pos, type, name, dflt) , name
#define TESMIR_GP_REQUIRED(pos, type, name) , name
#include "genesis/params_fields.inc"
#undef TESMIR_GP_FIELD
#undef TESMIR_GP_REQUIRED
    );
  }

  // Field by field. `pay_as_max_usd`, the one float, compares by value here (0.0 equals
  // -0.0); identical_to also compares its bits.
  friend bool operator==(const GenesisParams&, const GenesisParams&) = default;
  bool identical_to(const GenesisParams& other) const;

  // An object goes to read_from_object, an array to read_from_array (refusing elements
  // beyond the last field); anything else is refused as an invalid type. Errors are the
  // reader's text alone.
  static std::expected<GenesisParams, std::string> read_from_value(const json::Value& v);
  // Members in ascending byte order of their names; names that match no field are
  // skipped unread; absent fields take their defaults; the first absent required field in
  // declaration order is refused.
  static std::expected<GenesisParams, std::string> read_from_object(const json::Object& members);
  // Fields by position; positions past the end take their defaults, except the required
  // ones. Elements beyond the last field are left for the caller.
  static std::expected<GenesisParams, std::string> read_from_array(const json::Array& elements);

  // The object form, members in declaration order (compact JSON).
  std::string to_json() const;
};

// Member names in declaration order.
std::span<const std::string_view> genesis_param_names();

}  // namespace tesmir::genesis
