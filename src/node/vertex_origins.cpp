#include "node/vertex_origins.hpp"

#include "core/transaction.hpp"
#include "crypto/blake3.hpp"

namespace tesmir::node {

Bytes32 wire_digest(const Transaction& tx) { return crypto::blake3(encode_transaction_wire(tx)); }

void VertexOrigins::record(const Transaction& tx, VertexOrigin origin) { record_key(wire_digest(tx), std::move(origin)); }

void VertexOrigins::record_key(const Bytes32& key, VertexOrigin origin) {
  std::lock_guard lk(m_);
  const std::uint64_t seq = ++sequence_;
  map_.insert_or_assign(key, std::pair{std::move(origin), seq});
  ring_.emplace_back(key, seq);
  while (ring_.size() > capacity_) {
    auto [old, old_seq] = ring_.front();
    ring_.pop_front();
    // An entry recorded again later survives the eviction of its older ring entry.
    if (auto it = map_.find(old); it != map_.end() && it->second.second == old_seq) map_.erase(it);
  }
}

std::optional<VertexOrigin> VertexOrigins::take(const Bytes32& key) {
  std::lock_guard lk(m_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  VertexOrigin origin = std::move(it->second.first);
  map_.erase(it);
  return origin;
}

std::size_t VertexOrigins::size() const {
  std::lock_guard lk(m_);
  return map_.size();
}

}  // namespace tesmir::node
