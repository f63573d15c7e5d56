#pragma once
// The faucet engine's store: the whole map read from and written to the meta key
// "faucet_engine" (absent reads as the empty map). Writes are journaled like every meta write.
// The map grows with every faucet anyone creates, so the store derives it once from its bytes
// (StateDb::decoded) and every reader shares that copy until the key is written again. A
// writer of one faucet changes the derived map through the store (StateDb::rewrite_meta): it
// encodes that faucet alone and splices it into the bytes the store holds beside the map when
// the last write was such a change, so the value before goes to the write's journal without
// being read back. The bytes written are always the encoding of the whole map; a write the
// bracket rolls back restores the stored value, and the next reader decodes it afresh.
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
// The stored bytes decoded afresh, whatever is kept: the reference the kept copy is checked
// against.
Result<records::FaucetEngine> decode_stored_faucet_engine(const StateDb& db);
// The map the store keeps derived now, or null: reads nothing.
std::shared_ptr<const records::FaucetEngine> faucet_engine_if_derived(const StateDb& db);
// The whole map, encoded whole.
Result<void> put_faucet_engine(StateDb& db, const records::FaucetEngine& engine);
// The stored map with `faucet` put under its id (inserted, or replacing the faucet there):
// the bytes written are those put_faucet_engine writes for that map, but only the one
// faucet is encoded again.
Result<void> put_faucet(StateDb& db, const records::GroupFaucet& faucet);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_faucet_engine);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_faucet);
