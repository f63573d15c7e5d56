#pragma once
// Creating the genesis in an empty database: reproducing the sealed genesis whose roots this
// build carries, or minting a new one from another manifest. Both run the state application
// and the ceremony in one atomic bracket that flushes after every journal entry, and commit
// it, or roll it back so the database is empty again.
#include <string_view>

#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "genesis/params.hpp"
#include "state/db.hpp"

namespace tesmir::genesis {

// The account state root the sealed manifest's genesis produces.
inline constexpr std::string_view SEALED_GENESIS_STATE_ROOT_HEX =
    "3000d07f7aa135de1457f1dc6fb0ed8107d58b91d87e1ea34201274579d4ff96";

// 64 hexadecimal characters (either case) to 32 bytes; anything else is a defect of the
// build and stops the program.
Bytes32 sealed_root_bytes(std::string_view hex);

// A new chain: the clock is read once, as the ceremony time the manifest's genesis
// timestamp is checked against.
Result<void> mint_genesis(state::StateDb& db, const json::Value& manifest, const GenesisParams& params,
                          const Clock& clock = system_clock());
// The sealed chain: no clock is read, and both rebuilt roots must be the sealed ones.
Result<void> reproduce_genesis(state::StateDb& db, const json::Value& manifest, const GenesisParams& params);

}  // namespace tesmir::genesis
