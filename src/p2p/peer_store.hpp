#pragma once
// The peers remembered across restarts: peers.jsonl in the data directory, one compact JSON
// record per line, lines byte-sorted, at most 256 records after every change. Owned by the
// network loop alone, so it has no lock.
//
// Changes are made in memory and marked; the file follows when its owner takes the marked
// text (`take_pending`) and writes it elsewhere, which the network does at most once a second
// off its own task, or when `flush` writes it here and now. Every write replaces the file whole,
// so a crash loses at most the changes not yet written, never the file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
  // marks the file as behind.
  void upsert(const std::string& multiaddr, std::uint64_t last_seen);
  // Merges a list received in a peer exchange; evicts and marks only when something changed.
  void merge(std::span<const PeerRecord> records, std::uint64_t now);

  // Whether the file is behind the records.
  bool dirty() const { return dirty_; }
  // The text the file must hold, when it is behind; the mark is cleared (the caller writes it).
  std::optional<std::string> take_pending();
  // Writes the file now when it is behind.
  void flush();
  // Replaces the file at `path` with `text`; a failure is logged and otherwise ignored.
  static void write_text(const std::filesystem::path& path, const std::string& text);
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

  std::filesystem::path path_;
  AddressCheck check_;
  std::unordered_map<std::string, Entry> records_;
  bool dirty_ = false;
};

}  // namespace tesmir::p2p
