#pragma once
// Vertices from peers whose parent has not arrived yet, parked until the parent is applied.
// Bounded in entries, bytes and age; when full it takes from the peers that hold the most,
// oldest first. Owned by the apply loop alone; no lock. Removal leaves the peer-queue pair
// behind (lazy deletion): a pair is live only while the held entry has the same generation.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/transaction.hpp"
#include "node/vertex_origins.hpp"

namespace tesmir::node {

inline constexpr std::uint64_t HELD_MAX = 8'192;
inline constexpr std::uint64_t HELD_MAX_BYTES = 67'108'864;
inline constexpr std::uint64_t HELD_TTL_SECS = 1'200;

struct HeldEntry {
  Transaction transaction;
  std::string peer;
  TxId missing_parent;
  std::uint64_t size = 0;     // length of the wire encoding
  std::uint64_t held_at = 0;  // whole seconds since the pool's epoch
  std::uint64_t gen = 0;
  std::string group;  // of the connection it came in by ("" when the link carries no address)
};

struct ParkOutcome {
  enum class Kind : std::uint8_t { NotParkable, Duplicate, Parked };
  Kind kind = Kind::NotParkable;
  std::uint64_t expired = 0;
  std::uint64_t evicted = 0;
  // The ids of the entries put out by their age or the bound, in the order they went: a child
  // may still wait for one of them.
  std::vector<TxId> dropped;
};

struct HeldLimits {
  std::uint64_t max_held = HELD_MAX;  // 0 disables holding
  std::uint64_t max_bytes = HELD_MAX_BYTES;
  std::uint64_t ttl_secs = HELD_TTL_SECS;
};

class HeldPool {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using Limits = HeldLimits;

  HeldPool() : HeldPool(HeldLimits{}) {}
  explicit HeldPool(HeldLimits limits, Now now = [] { return std::chrono::steady_clock::now(); });

  ParkOutcome park(Transaction tx, std::string peer, const TxId& missing_parent, std::string group = {});
  // Every entry waiting on `parent`, removed, in (timestamp, nonce, tx_id, held key) order.
  std::vector<HeldEntry> take_children(const TxId& parent);
  std::optional<HeldEntry> remove(const Bytes32& key);
  // One entry waiting on `parent`, the one held first; none when nothing waits on it.
  const HeldEntry* first_child(const TxId& parent) const;
  // The oldest live (key, gen) pair of a peer; stale pairs met at the front are dropped.
  std::optional<std::pair<Bytes32, std::uint64_t>> peek_oldest_for_peer(const std::string& peer);

  std::size_t len() const { return held_.size(); }
  std::uint64_t held_bytes() const { return held_bytes_; }
  std::uint64_t queued() const { return queued_; }
  std::uint64_t peer_count(const std::string& peer) const {
    auto it = peer_counts_.find(peer);
    return it == peer_counts_.end() ? 0 : it->second;
  }
  bool holds(const Bytes32& key) const { return held_.contains(key); }
  // Whether a vertex of this id is held, under whatever encoding: its children wait for it, not
  // for an ask.
  bool holds_id(const TxId& id) const { return ids_.contains(id.bytes); }
  // The parent a held vertex of this id waits for (the last held one's, of several encodings);
  // none when no vertex of the id is held.
  std::optional<TxId> missing_parent_of(const TxId& id) const {
    auto it = ids_.find(id.bytes);
    if (it == ids_.end()) return std::nullopt;
    return it->second.missing_parent;
  }

 private:
  std::uint64_t now_secs() const;
  void compact();

  Limits limits_;
  Now now_;
  std::chrono::steady_clock::time_point epoch_;
  std::unordered_map<Bytes32, HeldEntry, Key32Hash> held_;
  std::unordered_map<Bytes32, std::unordered_set<Bytes32, Key32Hash>, Key32Hash> waiting_;
  std::unordered_map<std::string, std::deque<std::pair<Bytes32, std::uint64_t>>> peer_queues_;
  std::unordered_map<std::string, std::uint64_t> peer_counts_;
  struct HeldId {
    std::uint32_t count = 0;  // held entries of the tx id
    TxId missing_parent;
  };
  std::unordered_map<Bytes32, HeldId, Key32Hash> ids_;
  std::uint64_t queued_ = 0;
  std::uint64_t held_bytes_ = 0;
  std::uint64_t next_gen_ = 0;
};

}  // namespace tesmir::node
