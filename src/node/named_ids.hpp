#pragma once
// The ids peers have vouched for: the tips a peer announced that this node does not store, and
// the vertices a back-fill answer carried. The inbound peer-message loop notes them as it reads
// them; the apply loop asks, for a parent it wants, whether a peer named it or the child that
// lacks it, and takes the ids noted since it last looked, to raise the wants already made
// (parent_asker.hpp). At most kNamedIds ids, the oldest noted first to go, and at most
// kNamedPerMessage of any one message, so that one message cannot put out the rest. One mutex,
// held for one note, lookup or take at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "node/vertex_origins.hpp"

namespace tesmir::node {

inline constexpr std::size_t kNamedIds = 8'192;
inline constexpr std::size_t kNamedPerMessage = 16;

class NamedIds {
 public:
  explicit NamedIds(std::size_t capacity = kNamedIds) : capacity_(capacity) {}

  // Notes the first kNamedPerMessage of `ids`, which one message named.
  void note(std::span<const TxId> ids);
  bool contains(const TxId& id) const;
  // The ids noted after `seen` (0 before the first take), oldest first; those let go meanwhile
  // are missed. `seen` moves past them.
  std::vector<TxId> noted_since(std::uint64_t& seen) const;

 private:
  mutable std::mutex m_;
  std::deque<std::pair<std::uint64_t, Bytes32>> ring_;
  std::unordered_map<Bytes32, std::uint32_t, Key32Hash> counts_;  // entries of each id in the ring
  std::uint64_t last_ = 0;
  std::size_t capacity_;
};

}  // namespace tesmir::node
