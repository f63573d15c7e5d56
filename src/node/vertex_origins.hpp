#pragma once
// Which peer delivered a vertex, and the address group of the connection it came in by, so that
// the apply loop can charge that peer when the vertex is refused and key by the group what the
// vertex makes it do for the peer (the asks for a held vertex's parent). Keyed by the BLAKE3 digest of the transaction's wire encoding; at most 8,192
// entries, the oldest recorded first to go. One mutex, held for one record or take at a time;
// shared by the inbound peer-message loop (record) and the apply loop (take).
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/types.hpp"

namespace tesmir {
struct Transaction;
}

namespace tesmir::node {

inline constexpr std::size_t VERTEX_ORIGINS_CAPACITY = 8'192;

struct Key32Hash {
  std::size_t operator()(const Bytes32& b) const noexcept {
    std::size_t h;
    std::memcpy(&h, b.data(), sizeof h);
    return h;
  }
};

// Who delivered a vertex. `group` is the address group of the connection it came in by ("" when
// the link carries no address); a peer's identities are free, its addresses not.
struct VertexOrigin {
  std::string peer;
  std::string group;

  VertexOrigin() = default;
  VertexOrigin(std::string p, std::string g = {}) : peer(std::move(p)), group(std::move(g)) {}  // NOLINT(google-explicit-constructor)
  // What the peer's share of the node's work is keyed by: its group, or the peer itself when
  // its link carries no address.
  const std::string& source() const { return group.empty() ? peer : group; }
  bool operator==(const VertexOrigin&) const = default;
};

// BLAKE3 of the wire encoding: the key of the origin map and of the held pool.
Bytes32 wire_digest(const Transaction& tx);

class VertexOrigins {
 public:
  explicit VertexOrigins(std::size_t capacity = VERTEX_ORIGINS_CAPACITY) : capacity_(capacity) {}

  void record(const Transaction& tx, VertexOrigin origin);
  void record_key(const Bytes32& key, VertexOrigin origin);
  // Removes and returns the origin recorded under the key; its ring entry stays and goes stale.
  std::optional<VertexOrigin> take(const Bytes32& key);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::unordered_map<Bytes32, std::pair<VertexOrigin, std::uint64_t>, Key32Hash> map_;
  std::deque<std::pair<Bytes32, std::uint64_t>> ring_;
  std::uint64_t sequence_ = 0;
  std::size_t capacity_;
};

}  // namespace tesmir::node
