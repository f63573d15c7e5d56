#include "state/stores/groups/faucet_engine.hpp"

#include <algorithm>
#include <string_view>

#include "core/wire.hpp"
#include "state/store_texts.hpp"

namespace tesmir::state {

namespace {

using FaucetEntry = std::pair<Bytes32, records::GroupFaucet>;

// The encoding of the kept map and where each faucet's entry starts in it; the last offset is
// the end. Kept under its own reader name beside the map, dropped with it by any write.
struct KeptFaucetEncoding {
  Bytes bytes;
  std::vector<std::size_t> at;
};
constexpr std::string_view kFaucetEncodingReader = "faucet_engine encoding";

std::shared_ptr<KeptFaucetEncoding> faucet_encoding_of(const records::FaucetEngine& map) {
  auto e = std::make_shared<KeptFaucetEncoding>();
  e->bytes = records::encode_faucet_engine(map);
  e->at.reserve(map.faucets.size() + 1);
  std::size_t pos = 8;  // after the count
  for (const FaucetEntry& f : map.faucets) {
    e->at.push_back(pos);
    pos += wire::encoded_size(f);
  }
  e->at.push_back(pos);
  return e;
}

void put_faucet_count(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

void keep_faucets(const StateDb& db, std::shared_ptr<const records::FaucetEngine> map, std::shared_ptr<const KeptFaucetEncoding> enc) {
  const std::string_view keys[] = {records::kFaucetEngineKey};
  const std::uint64_t writes[] = {db.meta_writes(records::kFaucetEngineKey)};
  db.keep_meta_decoding({}, keys, writes, std::move(map));
  db.keep_meta_decoding(kFaucetEncodingReader, keys, writes, std::move(enc));
}

// Taken from beside the store, which the write about to come would drop anyway: held alone,
// its bytes move into the write's journal as the value the key held.
std::shared_ptr<const KeptFaucetEncoding> take_kept_faucet_encoding(const StateDb& db) {
  const std::string_view keys[] = {records::kFaucetEngineKey};
  return std::static_pointer_cast<const KeptFaucetEncoding>(db.take_kept_meta_decoding(kFaucetEncodingReader, keys));
}

}  // namespace

Result<records::FaucetEngine> decode_stored_faucet_engine(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(records::kFaucetEngineKey));
  if (!raw) return records::FaucetEngine{};
  auto m = records::decode_faucet_engine(ByteView(*raw));
  if (!m) return fail(TesmirError::Other(state::store_message<state::StoreText::FaucetEngineDeserialize>(m.error())));
  return std::move(*m);
}

Result<std::shared_ptr<const records::FaucetEngine>> read_faucet_engine(const StateDb& db) {
  if (auto kept = db.kept_meta_decoding(records::kFaucetEngineKey))
    return std::static_pointer_cast<const records::FaucetEngine>(kept);
  const std::uint64_t writes = db.meta_writes(records::kFaucetEngineKey);
  records::FaucetEngine decoded = TESMIR_TRY(decode_stored_faucet_engine(db));
  // Not const itself: put_faucet changes the map in place once no reader holds it.
  std::shared_ptr<const records::FaucetEngine> engine = std::make_shared<records::FaucetEngine>(std::move(decoded));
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
  auto enc = faucet_encoding_of(*written);
  TESMIR_TRY(db.put_meta(records::kFaucetEngineKey, enc->bytes));
  keep_faucets(db, std::move(written), std::move(enc));
  return {};
}

Result<void> put_faucet(StateDb& db, const records::GroupFaucet& faucet) {
  std::shared_ptr<const records::FaucetEngine> map = TESMIR_TRY(read_faucet_engine(db));
  std::shared_ptr<const KeptFaucetEncoding> enc = take_kept_faucet_encoding(db);
  // A kept encoding is what the last writer wrote, so the bytes the key holds. Otherwise the
  // encoding is of the map as a writer would write it, whatever order the stored bytes were
  // in: put_faucet_engine's bytes for the same map.
  const bool stored = enc != nullptr;
  if (!enc) enc = faucet_encoding_of(*map);
  records::FaucetEngine one;
  one.faucets.emplace_back(faucet.faucet_id, faucet);
  records::put_in_key_order(one);
  FaucetEntry& entry = one.faucets.front();
  const Bytes entry_bytes = wire::encode(entry);

  const auto& fs = map->faucets;
  const auto it = std::lower_bound(fs.begin(), fs.end(), faucet.faucet_id,
                                   [](const FaucetEntry& e, const Bytes32& id) { return e.first < id; });
  const std::size_t i = static_cast<std::size_t>(it - fs.begin());
  const bool replaces = it != fs.end() && it->first == faucet.faucet_id;
  const std::size_t from = enc->at[i], to = replaces ? enc->at[i + 1] : enc->at[i];

  auto next = std::make_shared<KeptFaucetEncoding>();
  next->bytes.reserve(enc->bytes.size() - (to - from) + entry_bytes.size());
  next->bytes.insert(next->bytes.end(), enc->bytes.begin(), enc->bytes.begin() + static_cast<std::ptrdiff_t>(from));
  next->bytes.insert(next->bytes.end(), entry_bytes.begin(), entry_bytes.end());
  next->bytes.insert(next->bytes.end(), enc->bytes.begin() + static_cast<std::ptrdiff_t>(to), enc->bytes.end());
  put_faucet_count(next->bytes.data(), fs.size() + (replaces ? 0 : 1));
  if (stored && enc.use_count() == 1) {
    // Nobody else holds the stored bytes: the journal keeps them as they are.
    Bytes held = std::move(std::const_pointer_cast<KeptFaucetEncoding>(enc)->bytes);
    TESMIR_TRY(db.put_meta_over(records::kFaucetEngineKey, next->bytes, std::move(held)));
  } else {
    TESMIR_TRY(db.put_meta(records::kFaucetEngineKey, next->bytes));
  }

  // The offsets after the entry move by the change in its length.
  next->at.reserve(enc->at.size() + (replaces ? 0 : 1));
  next->at.assign(enc->at.begin(), enc->at.begin() + static_cast<std::ptrdiff_t>(i + 1));
  if (!replaces) next->at.push_back(from + entry_bytes.size());
  for (std::size_t j = i + 1; j < enc->at.size(); ++j)
    next->at.push_back(enc->at[j] - (to - from) + entry_bytes.size());
  enc.reset();

  // The write dropped the store's copy: when no reader holds the map either, it is changed in
  // place rather than copied whole.
  std::shared_ptr<records::FaucetEngine> changed;
  if (map.use_count() == 1) changed = std::const_pointer_cast<records::FaucetEngine>(map);
  else changed = std::make_shared<records::FaucetEngine>(*map);
  map.reset();
  auto& slots = changed->faucets;
  if (replaces) slots[i].second = std::move(entry.second);
  else slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(i), std::move(entry));
  keep_faucets(db, std::move(changed), std::move(next));
  return {};
}

}  // namespace tesmir::state
