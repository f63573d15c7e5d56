#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::state {

Result<std::shared_ptr<const records::FaucetEngine>> read_faucet_engine(const StateDb& db) {
  if (auto kept = db.kept_meta_decoding(records::kFaucetEngineKey))
    return std::static_pointer_cast<const records::FaucetEngine>(kept);
  const std::uint64_t writes = db.meta_writes(records::kFaucetEngineKey);
  auto engine = std::make_shared<const records::FaucetEngine>(TESMIR_TRY(
      db.load_faucet_engine<records::FaucetEngine>([](ByteView v) { return records::decode_faucet_engine(v); })));
  db.keep_meta_decoding(records::kFaucetEngineKey, writes, engine);
  return engine;
}

Result<records::FaucetEngine> load_faucet_engine(const StateDb& db) {
  return *TESMIR_TRY(read_faucet_engine(db));
}

Result<void> put_faucet_engine(StateDb& db, const records::FaucetEngine& engine) {
  // Written in key order, so the map kept is exactly what a read of the bytes would give.
  auto written = std::make_shared<records::FaucetEngine>(engine);
  records::put_in_key_order(*written);
  TESMIR_TRY(db.put_meta(records::kFaucetEngineKey, records::encode_faucet_engine(*written)));
  db.keep_meta_decoding(records::kFaucetEngineKey, db.meta_writes(records::kFaucetEngineKey), std::move(written));
  return {};
}

}  // namespace tesmir::state
