#pragma once
// Whether a genesis manifest may found a chain. validate_manifest runs the document's
// rules in one fixed order and answers with the first refusal (always
// TesmirError::GenesisManifestInvalid); it reads only. The genesis-cut gate inside it makes
// the `genesis_cut` flag and the document agree: a final manifest must be complete against
// the sealed copy and carry real ceremony keys, and a manifest carrying the final ceremony
// values must say it is final.
//
// derive_genesis_params reads the same document a second time and insists that the typed
// parameters a caller is about to use are exactly what it says.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "genesis/params.hpp"

namespace tesmir::genesis {

Result<void> validate_manifest(const json::Value& manifest);

// The keys a final manifest must carry and the ones it may leave null. validate_manifest
// takes them from the sealed copy, built the first time a final manifest is checked; the
// overload takes them as given, so that the rules a complete population pre-empts (the
// cut gate reports those keys first) can be exercised.
struct CutPopulation {
  std::span<const std::string_view> roster;
  std::span<const std::string_view> null_keys;
};
CutPopulation sealed_cut_population();
Result<void> validate_manifest(const json::Value& manifest, const CutPopulation& population);

// Refuses the manifest when it cannot be read as GenesisParams, or when what it reads to
// differs from `supplied` in any field (the float bit for bit).
Result<void> derive_genesis_params(const GenesisParams& supplied, const json::Value& manifest);

// The refusals the ceremony raises while reading the sealed emission curve.
TesmirError emission_curve_schedule_error(std::uint32_t periods, std::string reason);
TesmirError emission_curve_param_range_error(std::string_view key, std::size_t index, std::uint64_t value);
TesmirError emission_curve_param_type_error(std::string_view key, std::span<const json::Value> params, std::size_t index);

// ---- the gate's key lists

// Keys whose seeding at the ceremony skips an absent key or falls back to a compiled
// default; a final manifest must state each of them.
inline constexpr std::array<std::string_view, 10> SEEDER_ROSTER = {
    "address_encoding", "chain_time_day_seconds", "chain_time_leap_second_policy", "chain_time_utc_based",
    "conservation_buckets", "kem_suites", "network_magic", "subunit_name", "unit_name", "unit_precision",
};
// Values whose presence marks a document as final.
inline constexpr std::array<std::string_view, 1> CUT_REQUIRED_VALUES = {"founder_message_commitment"};
// The seats' ML-DSA-44 public keys, each 1312 byte values at the cut.
inline constexpr std::array<std::string_view, 22> CEREMONY_KEYS = {
    "public_sale_key", "treasury_key",      "humanity_key",      "node_rewards_key", "founder_key",
    "kerta_key",       "quorbel_key",       "milestone_key",     "reserve_key",      "faucet_key",
    "email_faucet_key", "qvgc_reserve_key", "qvgc_opcap_key",    "hedgeqv_opcap_key", "yorel_bond_key",
    "hedgeqv_bond_key", "peld_bond_key",    "operational_key",   "relay_key",        "belvor_mobile_key",
    "ventures_key",    "governance_key",
};

struct ZeroKeyAllowance {
  std::string_view key;
  std::string_view reason;
};
// The only ceremony keys that may be all zero: their zero value selects a documented
// alternate path.
extern const std::array<ZeroKeyAllowance, 2> ZERO_KEY_ALLOWLIST;

// ---- helpers of the rules (a key is present when it is a member holding anything but null)

std::optional<std::string_view> first_missing_key(std::span<const std::string_view> keys, const json::Value& manifest);
std::vector<std::string_view> present_keys(std::span<const std::string_view> keys, const json::Value& manifest);
// Roster keys the manifest does not carry, or carries as null where the sealed copy does not.
std::vector<std::string_view> missing_hashed_keys(const json::Value& manifest);
std::vector<std::string_view> missing_hashed_keys(const json::Value& manifest, const CutPopulation& population);
const ZeroKeyAllowance* find_zero_key_allowance(std::span<const ZeroKeyAllowance> list, std::string_view key);

TesmirError key_element_not_byte_error(std::string_view key, std::size_t index, const json::Value& element);
TesmirError grand_egg_spec_not_string_error();
TesmirError vow_terms_not_string_error();
TesmirError anchor_allowlist_not_array_error();
TesmirError anchor_row_undecodable_error(std::size_t index, std::string reader_error);
inline constexpr std::string_view missing_value_text = "<missing>";

}  // namespace tesmir::genesis
