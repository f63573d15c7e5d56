/*
 * Passes the faucet engine through its record codec as a single meta value, so a put replaces
 * everything stored there before.
 */
#include "state/stores/faucet_engine.hpp"

namespace tesmir::state {

Result<records::FaucetEngine> load_faucet_engine(const StateDb& db) {
  return db.load_faucet_engine<records::FaucetEngine>([](ByteView v) { return records::decode_faucet_engine(v); });
}

Result<void> put_faucet_engine(StateDb& db, const records::FaucetEngine& engine) {
  return db.put_meta(records::kFaucetEngineKey, records::encode_faucet_engine(engine));
}

}  // namespace tesmir::state
