/*
 * Keeps the faucet map as a sorted vector: lookups and inserts use binary search, and a decoded
 * map is sorted and freed of duplicate keys before it is returned. Everything after decoding
 * relies on that order.
 */
#include "state/records/groups/faucet_engine.hpp"

#include <algorithm>

namespace tesmir::records {

namespace {

// A map read back: ascending keys, the later of two equal keys kept (as inserting the
// entries one by one into a map would).
template <class K, class V>
void as_map(std::vector<std::pair<K, V>>& entries) {
  // The sort must be stable, or "later" would lose its meaning among equal keys: (2,a), (1,b),
  // (2,c) becomes (1,b), (2,a), (2,c), and the loop then leaves (1,b), (2,c).
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<K, V>> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!out.empty() && out.back().first == e.first) out.back() = std::move(e);
    else out.push_back(std::move(e));
  }
  entries = std::move(out);
}

void as_set(std::vector<Bytes32>& ids) {
  // std::unique drops only adjacent repeats, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The faucet under `faucet_id` in the sorted list, of the list's own constness.
template <class Faucets>
auto* faucet_in(Faucets& faucets, const Bytes32& faucet_id) {
  auto it = std::lower_bound(faucets.begin(), faucets.end(), faucet_id,
                             [](const auto& e, const Bytes32& id) { return e.first < id; });
  return it != faucets.end() && it->first == faucet_id ? &it->second : nullptr;
}

}  // namespace

GroupFaucet* FaucetEngine::find(const Bytes32& faucet_id) { return faucet_in(faucets, faucet_id); }

const GroupFaucet* FaucetEngine::find(const Bytes32& faucet_id) const { return faucet_in(faucets, faucet_id); }

void FaucetEngine::put(GroupFaucet faucet) {
  // The id is copied before the faucet is moved from. Inserting a new id can shift or reallocate
  // the vector, so pointers obtained from `find` earlier must not be used afterwards.
  const Bytes32 id = faucet.faucet_id;
  auto it = std::lower_bound(faucets.begin(), faucets.end(), id,
                             [](const auto& e, const Bytes32& key) { return e.first < key; });
  if (it != faucets.end() && it->first == id) it->second = std::move(faucet);
  else faucets.insert(it, {id, std::move(faucet)});
}

// Writes the vectors in the order they stand; nothing is sorted here.
Bytes encode_faucet_engine(const FaucetEngine& engine) { return encode_record(engine); }

void put_in_key_order(FaucetEngine& engine) {
  as_map(engine.faucets);
  // Runs after the outer pass, so only the faucets that were kept have their inner maps ordered.
  for (auto& [id, f] : engine.faucets) {
    as_map(f.member_claims);
    as_map(f.consumed_approvals);
    for (auto& [epoch, digests] : f.consumed_approvals) as_set(digests);
  }
}

std::expected<FaucetEngine, std::string> decode_faucet_engine(std::span<const std::uint8_t> value) {
  auto e = decode_record<FaucetEngine>(value);
  if (!e) return std::unexpected(std::move(e.error().detail));
  put_in_key_order(*e);
  return std::move(*e);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::FaucetEngine)
