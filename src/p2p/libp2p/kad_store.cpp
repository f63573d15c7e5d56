#include "p2p/libp2p/kad_store.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace tesmir::libp2p {

std::string kad_time_text(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

KadStore::KadStore(const Clock& clock, KadStoreLimits limits) : clock_(clock), limits_(limits) {}

std::optional<std::int64_t> KadStore::now() const {
  auto t = clock_.unix_seconds();
  if (!t) return std::nullopt;
  return *t;
}

bool KadStore::record_live(const StoredRecord& r, std::int64_t now) const {
  return now - r.received < limits_.record_ttl_seconds;
}

bool KadStore::provider_live(const Provider& p, std::int64_t now) const {
  return now - p.added < limits_.provider_ttl_seconds;
}

void KadStore::drop_expired_records(std::int64_t now) {
  std::erase_if(records_, [&](const auto& kv) { return !record_live(kv.second, now); });
}

void KadStore::drop_expired_providers(std::int64_t now) {
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const Provider& p) { return !provider_live(p, now); });
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

Expected<void> KadStore::put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  if (key.empty() || key.size() > limits_.max_key_size) return fail(ErrorKind::Refused, "kademlia record key size out of bounds");
  if (value.size() > limits_.max_value_size) return fail(ErrorKind::Refused, "kademlia record value too large");
  const auto t = now();
  if (!t) return fail(ErrorKind::Refused, "the clock does not read; kademlia record not stored");
  std::lock_guard lock(mutex_);
  Key k(key.begin(), key.end());
  auto it = records_.find(k);
  if (it == records_.end()) {
    // Expired records are only swept when room is needed: reads skip them anyway.
    if (records_.size() >= limits_.max_records) drop_expired_records(*t);
    if (records_.size() >= limits_.max_records) return fail(ErrorKind::Refused, "kademlia record store is full");
    it = records_.emplace(std::move(k), StoredRecord{}).first;
  }
  it->second.value.assign(value.begin(), value.end());
  it->second.received = *t;
  return {};
}

std::optional<KadRecord> KadStore::get(std::span<const std::uint8_t> key) const {
  if (key.size() > limits_.max_key_size) return std::nullopt;
  const auto t = now();
  if (!t) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = records_.find(Key(key.begin(), key.end()));
  if (it == records_.end() || !record_live(it->second, *t)) return std::nullopt;
  return KadRecord{it->first, it->second.value, kad_time_text(it->second.received)};
}

Expected<void> KadStore::add_provider(std::span<const std::uint8_t> key, const PeerId& provider,
                                      std::span<const Multiaddr> addrs) {
  if (key.empty() || key.size() > limits_.max_key_size) return fail(ErrorKind::Refused, "kademlia provider key size out of bounds");
  const auto t = now();
  if (!t) return fail(ErrorKind::Refused, "the clock does not read; kademlia provider not stored");
  std::vector<Multiaddr> kept;
  for (const auto& given : addrs) {
    if (kept.size() == limits_.max_addrs_per_provider) break;
    // Answers carry the id beside the addresses, as the routing table keeps them.
    if (auto named = given.peer_id(); named && *named != provider) continue;
    Multiaddr a = given.without_peer_id();
    if (a.empty() || std::find(kept.begin(), kept.end(), a) != kept.end()) continue;
    kept.push_back(std::move(a));
  }
  std::lock_guard lock(mutex_);
  Key k(key.begin(), key.end());
  auto it = providers_.find(k);
  if (it == providers_.end()) {
    if (providers_.size() >= limits_.max_provider_keys) drop_expired_providers(*t);
    if (providers_.size() >= limits_.max_provider_keys) return fail(ErrorKind::Refused, "kademlia provider store is full");
    it = providers_.emplace(std::move(k), std::vector<Provider>{}).first;
  }
  auto& list = it->second;
  std::erase_if(list, [&](const Provider& p) { return !provider_live(p, *t); });
  auto known = std::find_if(list.begin(), list.end(), [&](const Provider& p) { return p.id == provider; });
  if (known != list.end()) {
    // A republication: the provider says where it is now.
    known->addrs = std::move(kept);
    known->added = *t;
    return {};
  }
  if (list.size() >= limits_.max_providers_per_key) {
    // The key itself stays: it still has its live providers.
    return fail(ErrorKind::Refused, "kademlia provider key has its full number of providers");
  }
  list.push_back(Provider{provider, std::move(kept), *t});
  return {};
}

std::vector<KadPeer> KadStore::providers(std::span<const std::uint8_t> key) const {
  std::vector<KadPeer> out;
  if (key.size() > limits_.max_key_size) return out;
  const auto t = now();
  if (!t) return out;
  std::lock_guard lock(mutex_);
  const auto it = providers_.find(Key(key.begin(), key.end()));
  if (it == providers_.end()) return out;
  for (const auto& p : it->second) {
    if (!provider_live(p, *t)) continue;
    KadPeer peer{p.id, {}, false};
    if (*t - p.added < limits_.provider_addr_ttl_seconds) peer.addrs = p.addrs;
    out.push_back(std::move(peer));
  }
  return out;
}

std::size_t KadStore::record_count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::size_t KadStore::provider_key_count() const {
  std::lock_guard lock(mutex_);
  return providers_.size();
}

}  // namespace tesmir::libp2p
