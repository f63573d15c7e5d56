#pragma once
// The Kademlia records and provider records this node holds for others, in memory only.
// Everything is bounded: a full store refuses new keys (an existing key may still be replaced
// or refreshed), and entries expire on reading, so hostile peers can fill it but never grow it.
// Stream handlers run concurrently with the network loop: every call takes the store's mutex.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "p2p/libp2p/kademlia.hpp"

namespace tesmir::libp2p {

struct KadStoreLimits {
  std::size_t max_records = 1024;
  // The store's own bound; a record that arrives over a stream is held to the tighter bound
  // of a whole message (kKadMaxMessage) before it gets here.
  std::size_t max_value_size = 65 * 1024;
  // No key the DHT uses comes near this: provider keys are multihashes (a SHA-512 one is 66
  // bytes) and record keys are a short namespace and a peer id or hash.
  std::size_t max_key_size = 256;
  std::size_t max_providers_per_key = kKadBucketSize;
  std::size_t max_provider_keys = 1024;
  std::size_t max_addrs_per_provider = kKadMaxAddrsPerPeer;
  std::int64_t record_ttl_seconds = 36 * 3600;
  // Provider records expire after 48 hours, the expiration interval of the public libp2p
  // Kademlia network; providers republish well before that.
  std::int64_t provider_ttl_seconds = 48 * 3600;
  // A provider's addresses are handed out for half an hour after its announcement (one
  // routing table refresh interval), then only its id: by then they may be stale, and the
  // asker can find the peer itself.
  std::int64_t provider_addr_ttl_seconds = 30 * 60;
};

class KadStore {
 public:
  // `clock` must outlive the store.
  explicit KadStore(const Clock& clock = system_clock(), KadStoreLimits limits = {});

  // Stores `value` under `key`, replacing any record held for it, with the time of receipt.
  // Refused (ErrorKind::Refused) for a key or value beyond the limits, for a new key while
  // the store is full of live records, or when the clock does not read.
  Expected<void> put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // The record held for `key`, unless it has expired.
  std::optional<KadRecord> get(std::span<const std::uint8_t> key) const;

  // Records `provider` for `key` with its transport addresses (bounded; an address naming
  // another peer is dropped, a final /p2p/ of its own id taken off), or refreshes it.
  // Refused for a key beyond the limit, a new provider of a key that has its fill, or a new
  // key while the provider store is full.
  Expected<void> add_provider(std::span<const std::uint8_t> key, const PeerId& provider, std::span<const Multiaddr> addrs);
  // The live providers of `key`, in the order they first announced themselves.
  std::vector<KadPeer> providers(std::span<const std::uint8_t> key) const;

  // What is held, counting expired entries not yet swept (they are swept when room is needed).
  std::size_t record_count() const;
  std::size_t provider_key_count() const;
  const KadStoreLimits& limits() const noexcept { return limits_; }

 private:
  struct StoredRecord {
    std::vector<std::uint8_t> value;
    std::int64_t received = 0;
  };
  struct Provider {
    PeerId id;
    std::vector<Multiaddr> addrs;
    std::int64_t added = 0;
  };
  using Key = std::vector<std::uint8_t>;

  std::optional<std::int64_t> now() const;
  bool record_live(const StoredRecord& r, std::int64_t now) const;
  bool provider_live(const Provider& p, std::int64_t now) const;
  void drop_expired_records(std::int64_t now);
  void drop_expired_providers(std::int64_t now);

  const Clock& clock_;
  KadStoreLimits limits_;
  mutable std::mutex mutex_;
  std::map<Key, StoredRecord> records_;
  std::map<Key, std::vector<Provider>> providers_;
};

// The RFC 3339 text (UTC, whole seconds) of a Unix time, as records carry their receipt time.
std::string kad_time_text(std::int64_t unix_seconds);

}  // namespace tesmir::libp2p
