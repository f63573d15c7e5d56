#pragma once
// Readers of the authority rows sealed at genesis: the founder pair (key and sunset), the
// halt authority's sunset and the committed chain identity. They fail closed: a row that is
// present but unreadable is an error, never "no authority", and a row that genesis must
// have written is an error when missing from a database that has run genesis. On a
// database that never ran genesis the founder and halt rows simply read as absent.
//
// The genesis ceremony reads three of these back right after writing them, so that a chain
// whose sunset cannot be read is never committed.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"

namespace tesmir::state {

inline constexpr std::size_t kFounderKeyBytes = 1312;

struct FounderAuthority {
  Bytes pubkey;  // 1312 bytes, not all zero
  Timestamp sunset_at = 0;
  friend bool operator==(const FounderAuthority&, const FounderAuthority&) = default;
};

// The founder pair, or none when neither row exists on a database that never ran genesis.
Result<std::optional<FounderAuthority>> founder_authority(const StateDb& db);
Result<std::optional<Bytes>> founder_authority_pubkey(const StateDb& db);
Result<std::optional<Timestamp>> founder_authority_sunset_at(const StateDb& db);
Result<std::optional<Timestamp>> halt_authority_sunset_at(const StateDb& db);

// The rule for a sealed row found absent: an error naming the key once "genesis_timestamp"
// or "genesis_params_root" exists, nothing to enforce before that.
Result<void> check_sealed_row_after_genesis(const StateDb& db, std::string_view key);

// The 32 bytes under "genesis_params_root": absent, not 32 bytes long or all zero is an
// error (the chain identity cannot be any of those).
Result<Bytes32> committed_chain_identity(const StateDb& db);

// The decodings the readers apply, named where genesis refuses a row the reader could not
// read (the reader's name, " — ", and this).
inline constexpr std::string_view kSunsetDecoding = "one JSON signed 64-bit integer";
inline constexpr std::string_view kFounderKeyDecoding = "UTF-8 text → hexadecimal → nonzero 1312-byte key";

}  // namespace tesmir::state
