#pragma once
// The genesis manifest as a document: the sealed copy the program carries, the keys that
// never enter the chain's identity, the canonical bytes and their fingerprint
// `genesis_params_root`, and the walk that keeps floats and non-ASCII text out of
// everything hashed.
//
// Canonical bytes: compact JSON, no whitespace, object members sorted by the bytes of their
// names at every level, strings with the writer's escapes (quote, backslash, \b \t \n \f \r,
// other controls as \u00xx; '/', DEL and non-ASCII as themselves), integers in plain decimal.
// Two nodes agree on a chain only if they produce these bytes identically.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/kind_registry.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::genesis {

// The root of the sealed manifest: the chain this program was built for.
inline constexpr std::string_view SEALED_GENESIS_PARAMS_ROOT_HEX =
    "05cd13b845c3db1496e774125a90506c2b357e1c75dd7cd4647427c888ea20d2";

// The only root algorithm; also what an absent `params_root_hash_algorithm` means.
inline constexpr std::string_view PARAMS_ROOT_HASH_ALGORITHM = "blake3-256";

// Host-tunable keys: removed from the top level of a manifest before it is hashed or
// walked, so they may differ from node to node without changing the chain. Only top-level
// keys match, byte for byte. The table lives with the consensus constants it is hashed
// among (core/kind_registry.hpp).
using ::tesmir::OPERATIONAL_DENYLIST;
bool is_operational_key(std::string_view key);

// A copy of the manifest without the operational keys at its top level; a value that is
// not an object is copied unchanged.
json::Value strip_operational_keys(const json::Value& manifest);

// The canonical text of any value, appended to `out`.
void write_canonical_json(const json::Value& v, std::string& out);
// The canonical bytes of a manifest (operational keys left out), appended to `out`.
void canonical_params_bytes(const json::Value& manifest, std::string& out);
// BLAKE3-256 of the canonical bytes. A manifest naming another algorithm stops the
// process: validate_manifest refuses it first, so only a caller that skipped validation
// gets here.
Bytes32 compute_params_root(const json::Value& manifest);

// Walks a value (array elements in order, object members in name order, each name before
// its value) and refuses the first float, non-ASCII string or non-ASCII name. ASCII
// control characters pass.
Result<void> hash_manifest_value(const json::Value& v);

// The sealed copy: its text as built into the program, and its top-level members, parsed
// once on first use and kept for the life of the process. A sealed copy that does not
// parse, or is not an object, is a build defect and stops the process.
std::string_view sealed_manifest_text();
const json::Object& sealed_manifest();
// The sealed manifest's top-level keys minus the operational ones, in name order: the keys
// a final manifest must carry.
std::span<const std::string_view> sealed_hashed_key_roster();
// The sealed manifest's top-level keys whose sealed value is null, in name order: the
// only keys a final manifest may leave null.
std::span<const std::string_view> sealed_null_keys();
bool is_sealed_null_key(std::string_view key);

}  // namespace tesmir::genesis
