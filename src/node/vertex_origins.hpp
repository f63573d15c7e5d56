#pragma once
// Which peer delivered a vertex, so that the apply loop can charge that peer when the vertex
// is refused. Keyed by the BLAKE3 digest of the transaction's wire encoding; at most 8,192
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

// BLAKE3 of the wire encoding: the key of the origin map and of the held pool.
Bytes32 wire_digest(const Transaction& tx);

class VertexOrigins {
 public:
  explicit VertexOrigins(std::size_t capacity = VERTEX_ORIGINS_CAPACITY) : capacity_(capacity) {}

  void record(const Transaction& tx, std::string peer);
  void record_key(const Bytes32& key, std::string peer);
  // Removes and returns the peer recorded under the key; its ring entry stays and goes stale.
  std::optional<std::string> take(const Bytes32& key);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::unordered_map<Bytes32, std::pair<std::string, std::uint64_t>, Key32Hash> map_;
  std::deque<std::pair<Bytes32, std::uint64_t>> ring_;
  std::uint64_t sequence_ = 0;
  std::size_t capacity_;
};

}  // namespace tesmir::node
