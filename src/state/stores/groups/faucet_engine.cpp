#include "state/stores/groups/faucet_engine.hpp"

#include <algorithm>
#include <string_view>

#include "core/wire.hpp"
#include "state/store_texts.hpp"
#include "state/db_derived.hpp"

namespace tesmir::state {

namespace {

using FaucetEntry = std::pair<Bytes32, records::GroupFaucet>;

// The map the stored bytes decode to, and where each faucet's entry starts in the encoding a
// writer gives that map (the last offset is the end), once a change has needed them.
struct FaucetMap {
  records::FaucetEngine map;
  std::vector<std::size_t> at;
  // The same map as `fresh`, decoded from the bytes, with offsets, when found, where its
  // entries start in them.
  bool agrees_with(const FaucetMap& fresh) const;
};

Result<FaucetMap> faucet_map_of(const std::optional<Bytes>& raw) {
  if (!raw) return FaucetMap{};
  auto m = records::decode_faucet_engine(ByteView(*raw));
  if (!m) return fail(TesmirError::Other(state::store_message<state::StoreText::FaucetEngineDeserialize>(m.error())));
  return FaucetMap{std::move(*m), {}};
}

std::vector<std::size_t> entry_offsets(const records::FaucetEngine& map) {
  std::vector<std::size_t> at;
  at.reserve(map.faucets.size() + 1);
  std::size_t pos = 8;  // after the count
  for (const FaucetEntry& f : map.faucets) {
    at.push_back(pos);
    pos += wire::encoded_size(f);
  }
  at.push_back(pos);
  return at;
}

bool FaucetMap::agrees_with(const FaucetMap& fresh) const {
  return map == fresh.map && (at.empty() || at == entry_offsets(fresh.map));
}

void put_faucet_count(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

// The whole map, in key order, so that what is kept is exactly what a read of the bytes gives.
Bytes write_whole_map(FaucetMap& d, const Bytes* /*stored*/, const records::FaucetEngine& engine) {
  d.map = engine;
  records::put_in_key_order(d.map);
  Bytes bytes = records::encode_faucet_engine(d.map);
  d.at = entry_offsets(d.map);
  return bytes;
}

// `faucet` put under its id. The bytes the store holds are those the last rewrite wrote, a
// writer's encoding of the map: only the one entry is encoded and spliced in. Otherwise the
// encoding is of the map as a writer would write it, whatever order the stored bytes were in:
// put_faucet_engine's bytes for the same map.
Bytes splice_faucet(FaucetMap& d, const Bytes* stored, const records::GroupFaucet& faucet) {
  Bytes whole;
  if (!stored || d.at.empty()) {
    whole = records::encode_faucet_engine(d.map);
    d.at = entry_offsets(d.map);
    stored = &whole;
  }
  records::FaucetEngine one;
  one.faucets.emplace_back(faucet.faucet_id, faucet);
  records::put_in_key_order(one);
  FaucetEntry& entry = one.faucets.front();
  const Bytes entry_bytes = wire::encode(entry);

  auto& fs = d.map.faucets;
  const auto it = std::lower_bound(fs.begin(), fs.end(), faucet.faucet_id,
                                   [](const FaucetEntry& e, const Bytes32& id) { return e.first < id; });
  const std::size_t i = static_cast<std::size_t>(it - fs.begin());
  const bool replaces = it != fs.end() && it->first == faucet.faucet_id;
  const std::size_t from = d.at[i], to = replaces ? d.at[i + 1] : d.at[i];

  Bytes next;
  next.reserve(stored->size() - (to - from) + entry_bytes.size());
  next.insert(next.end(), stored->begin(), stored->begin() + static_cast<std::ptrdiff_t>(from));
  next.insert(next.end(), entry_bytes.begin(), entry_bytes.end());
  next.insert(next.end(), stored->begin() + static_cast<std::ptrdiff_t>(to), stored->end());
  put_faucet_count(next.data(), fs.size() + (replaces ? 0 : 1));

  // The offsets after the entry move by the change in its length.
  std::vector<std::size_t>& at = d.at;
  if (!replaces) at.insert(at.begin() + static_cast<std::ptrdiff_t>(i + 1), from);
  for (std::size_t j = i + 1; j < at.size(); ++j) at[j] = at[j] - (to - from) + entry_bytes.size();
  if (replaces) fs[i].second = std::move(entry.second);
  else fs.insert(fs.begin() + static_cast<std::ptrdiff_t>(i), std::move(entry));
  return next;
}

}  // namespace

Result<records::FaucetEngine> decode_stored_faucet_engine(const StateDb& db) {
  auto d = TESMIR_TRY(db.decoded_afresh<&faucet_map_of>(records::kFaucetEngineKey));
  return std::move(d.map);
}

Result<std::shared_ptr<const records::FaucetEngine>> read_faucet_engine(const StateDb& db) {
  auto d = TESMIR_TRY(db.decoded<&faucet_map_of>(records::kFaucetEngineKey));
  const records::FaucetEngine* map = &d->map;
  return std::shared_ptr<const records::FaucetEngine>(std::move(d), map);
}

std::shared_ptr<const records::FaucetEngine> faucet_engine_if_derived(const StateDb& db) {
  auto d = db.decoded_if_derived<&faucet_map_of>(records::kFaucetEngineKey);
  if (!d) return nullptr;
  const records::FaucetEngine* map = &d->map;
  return std::shared_ptr<const records::FaucetEngine>(std::move(d), map);
}

Result<records::FaucetEngine> load_faucet_engine(const StateDb& db) {
  return *TESMIR_TRY(read_faucet_engine(db));
}

Result<void> put_faucet_engine(StateDb& db, const records::FaucetEngine& engine) {
  TESMIR_TRY(db.replace_meta<&faucet_map_of, &write_whole_map>(records::kFaucetEngineKey, engine));
  return {};
}

Result<void> put_faucet(StateDb& db, const records::GroupFaucet& faucet) {
  TESMIR_TRY(db.rewrite_meta<&faucet_map_of, &splice_faucet>(records::kFaucetEngineKey, faucet));
  return {};
}

}  // namespace tesmir::state
