#pragma once
// The second half of genesis: committing the manifest into a database that has just been
// given its genesis state, inside the same atomic bracket. The ceremony refuses a manifest
// whose emission curve is not this program's, stamps the chain identity into every genesis
// vertex, stores the canonical manifest bytes, seeds the meta tree with the sealed values and
// writes `genesis_params_root` last. It reads no clock: every value comes from the manifest,
// a constant of the program or the stored genesis vertices, so every node running it on the
// same manifest and genesis state writes the same bytes.
#include <cstdint>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"

namespace tesmir::genesis {

Result<Bytes32> commit_genesis_manifesto(state::StateDb& db, const json::Value& manifest);

struct StampCounts {
  std::uint64_t genesis_vertices = 0;  // parentless vertices carrying the root afterwards
  std::uint64_t newly_stamped = 0;     // of those, the ones written here
};
// Writes `root` into every parentless vertex that carries none; one that carries another
// root is refused (two chain identities in one data directory).
Result<StampCounts> stamp_genesis_vertices(state::StateDb& db, const Bytes32& root);

// The anti-DoS parameters every start reads from the committed meta and refuses to run
// without: the ceremony seeds them only when the manifest states them, so a manifest
// lacking one is refused here, before anything is written, rather than committing a chain
// no node can start.
inline constexpr std::string_view STARTUP_SEALED_KEYS[] = {
    "pow_difficulty_floor",     "pow_difficulty_ceiling",         "pow_max_step_per_epoch", "balance_tier_thresholds_velkins",
    "pow_in_lieu_multiplier_k", "account_creation_work_multiple", "max_group_members"};
Result<void> require_startup_sealed_keys(const json::Value& manifest);

}  // namespace tesmir::genesis
