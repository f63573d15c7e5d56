#pragma once
// The faucet engine's store: the whole map read from and written to the meta key
// "faucet_engine" (absent reads as the empty map). Writes are journaled like every meta write.
// The map grows with every faucet anyone creates, so the decoded map is kept beside the store
// and serves every reader until the key is written again: a reader decodes it at most once
// per change, and a writer leaves the map it wrote as the decoded copy.
#include <memory>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/groups/faucet_engine.hpp"

namespace tesmir::state {

// "faucet_engine deserialize: {decoder error}" (Other) for a value that does not decode.
// A copy the caller may change and write back.
Result<records::FaucetEngine> load_faucet_engine(const StateDb& db);
// The same map, shared and read-only.
Result<std::shared_ptr<const records::FaucetEngine>> read_faucet_engine(const StateDb& db);
Result<void> put_faucet_engine(StateDb& db, const records::FaucetEngine& engine);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_faucet_engine);
