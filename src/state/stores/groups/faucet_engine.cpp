#include "state/stores/groups/faucet_engine.hpp"
#include "state/engine/refusals.hpp"

namespace tesmir::state {

Result<std::shared_ptr<const records::FaucetEngine>> read_faucet_engine(const StateDb& db) {
  if (auto kept = db.kept_meta_decoding(records::kFaucetEngineKey))
    return std::static_pointer_cast<const records::FaucetEngine>(kept);
  const std::uint64_t writes = db.meta_writes(records::kFaucetEngineKey);
  auto raw = TESMIR_TRY(db.get_meta(records::kFaucetEngineKey));
  records::FaucetEngine decoded{};
  if (raw) {
    auto m = records::decode_faucet_engine(ByteView(*raw));
    if (!m)
      return fail(TesmirError::Other(engine::refusal_message<engine::Refusal::FaucetEngineDeserialize>(m.error())));
    decoded = std::move(*m);
  }
  auto engine = std::make_shared<const records::FaucetEngine>(std::move(decoded));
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
