#pragma once
// The faucet engine's store: the whole map read from and written to the meta key
// "faucet_engine" (absent reads as the empty map). Writes are journaled like every meta write.
#include "state/db.hpp"
#include "state/records/faucet_engine.hpp"

namespace tesmir::state {

// "faucet_engine deserialize: {decoder error}" (Other) for a value that does not decode.
Result<records::FaucetEngine> load_faucet_engine(const StateDb& db);
Result<void> put_faucet_engine(StateDb& db, const records::FaucetEngine& engine);

}  // namespace tesmir::state
