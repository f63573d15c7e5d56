#pragma once
// The ids peers have vouched for: the tips a peer announced that this node does not store, and
// the vertices a back-fill answer carried. The inbound peer-message loop notes them as it reads
// them, with the source that named them (the address group of the connection, or the peer when
// its link carries no address); the apply loop asks, for a parent it wants, whether a source
// other than the one that sent the child named it or the child that lacks it (a source's word
// for its own vertices costs it nothing), and takes the ids noted since it last looked, to
// raise the wants already made (parent_asker.hpp). At most kNamedIds ids, the oldest noted
// first to go; at most kNamedPerMessage of any one message, so that one message cannot put out
// the rest, and at most kNamedPerSource kept of any one source, its own oldest going first, so
// that one peer cannot flush the others' out. One mutex, held for one note, lookup or take at a
// time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.hpp"
#include "node/vertex_origins.hpp"

namespace tesmir::node {

inline constexpr std::size_t kNamedIds = 8'192;
inline constexpr std::size_t kNamedPerMessage = 16;
inline constexpr std::size_t kNamedPerSource = kNamedIds / 8;

class NamedIds {
 public:
  explicit NamedIds(std::size_t capacity = kNamedIds, std::size_t per_source = kNamedPerSource)
      : capacity_(capacity), per_source_(per_source) {}

  // Notes the first kNamedPerMessage of `ids`, which one message from `source` named.
  void note(std::span<const TxId> ids, std::string_view source = {});
  // Whether any source named `id`.
  bool contains(const TxId& id) const;
  // Whether `source` named `id`.
  bool named_by(const TxId& id, std::string_view source) const;
  // Whether a source other than `source` named `id`.
  bool named_by_other(const TxId& id, std::string_view source) const;
  // The ids noted after `seen` (0 before the first take), oldest first; those let go meanwhile
  // are missed. `seen` moves past them.
  std::vector<TxId> noted_since(std::uint64_t& seen) const;

 private:
  struct Entry {
    std::uint64_t seq = 0;
    Bytes32 id{};
    std::string source;
    bool live = true;  // false once let go for its source's bound; it keeps its place in the ring
  };
  void let_go(Entry& e);

  mutable std::mutex m_;
  std::deque<Entry> ring_;  // consecutive numbers, oldest first
  // Of each id in the ring, the sources that named it and how many live entries each has there.
  std::unordered_map<Bytes32, std::map<std::string, std::uint32_t, std::less<>>, Key32Hash> counts_;
  // Of each source, the numbers of its live entries, oldest first.
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> by_source_;
  std::uint64_t last_ = 0;
  std::size_t capacity_;
  std::size_t per_source_;
};

}  // namespace tesmir::node
