#pragma once
// Admission of the media references a relic carries, under the limits and the enabled
// scheme set that genesis writes to the meta tree, and the two log events of the relic and
// guardian verbs that share these rules' target.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"

namespace tesmir {
struct MediaRef;
}

namespace tesmir::engine {

inline constexpr u128 kDefaultMediaMaxRefs = 4;
inline constexpr u128 kDefaultMediaMaxBytes = 10'240;

// The enabled media schemes, ascending: "relic_media_schemes_enabled" as a JSON array of
// integers 0..65535; {1} when absent, undecodable, not such an array or followed by anything.
// A well-formed empty array disables every scheme. A store that cannot read it is its error.
Result<std::vector<std::uint16_t>> enabled_media_schemes(const state::StateDb& db);

// Refuses, in this order: more references than "relic_media_max_refs"; then per reference in
// list order a byte length above "relic_media_max_bytes", a scheme seen earlier in the list,
// a scheme not enabled, Entombed retention. Both limits are inclusive.
Result<void> admit_relic_media(const state::StateDb& db, std::span<const MediaRef> media);

// INFO "RelicMint recorded" with relic_id (hex) and denomination.
void log_relic_mint_recorded(const Bytes32& relic_id, std::string_view denomination);
// INFO "Guardian resigned" with lock_id (hex).
void log_guardian_resigned(const Bytes32& lock_id);

}  // namespace tesmir::engine
