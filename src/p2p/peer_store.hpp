#pragma once
// The peers remembered across restarts: peers.jsonl in the data directory, one compact JSON
// record per line, lines byte-sorted, at most 256 records after every change. Owned by the
// network loop alone, so it has no lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/messages.hpp"

namespace tesmir::p2p {

inline constexpr std::size_t kMaxPersistedPeers = 256;

class PeerStore {
 public:
  // Whether an address heard from another peer may be stored: it must parse as a
  // multiaddress ending in /p2p/ and a peer id (the network passes its seed parser).
  using AddressCheck = std::function<bool(std::string_view)>;

  // Never fails: a missing or unreadable file gives an empty store; malformed lines are skipped.
  static PeerStore load(const std::filesystem::path& data_dir, AddressCheck check);

  // Sets the record of an address this node itself connected to (or dials), then evicts and
  // persists.
  void upsert(const std::string& multiaddr, std::uint64_t last_seen);
  // Merges a list received in a peer exchange; evicts and persists only when something changed.
  void merge(std::span<const PeerRecord> records, std::uint64_t now);
  // Newest last_seen first.
  std::vector<PeerRecord> list() const;

  std::size_t size() const { return records_.size(); }
  const std::filesystem::path& path() const { return path_; }
  // The file's text for the current records (sorted lines, final newline).
  std::string render() const;

 private:
  struct Entry {
    PeerRecord record;
    // Learned from another peer and never connected to by this node: such records are the
    // first to go when the store is over its bound, so a flood of gossiped addresses cannot
    // push out the peers this node knows for itself.
    bool gossiped = false;
  };
  void evict();
  void persist() const;

  std::filesystem::path path_;
  AddressCheck check_;
  std::unordered_map<std::string, Entry> records_;
};

}  // namespace tesmir::p2p
