/*
 * Holds peer addresses in a map keyed by multiaddress and turns them into the text of a JSON-lines
 * file and back. Loading fills the map; later changes come from this node's own connections or
 * from lists sent by other peers, and each change trims the map to its bound and sets the dirty
 * flag. Taking the pending text clears that flag, and writing needs only a path and a text, so it
 * can run apart from the store.
 */
#include "p2p/peer_store.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/strings.hpp"
#include "core/atomic_file.hpp"
#include "core/json/json.hpp"
#include "core/utf8.hpp"

namespace tesmir::p2p {

PeerStore PeerStore::load(const std::filesystem::path& data_dir, AddressCheck check) {
  PeerStore store;
  store.path_ = data_dir / "peers.jsonl";
  store.check_ = std::move(check);
  // A rewrite cut short by a crash leaves its temporary file; nothing else writes them, and
  // nothing writes the store before it is loaded.
  core::remove_stale_temporaries(store.path_);
  std::ifstream in(store.path_, std::ios::binary);
  if (!in) return store;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return store;
  const std::string text = ss.str();
  // One invalid byte anywhere discards the whole file, whereas a line that merely fails to decode
  // costs only itself.
  if (!utf8::is_valid(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) return store;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim_ascii_space(line);
    if (line.empty()) continue;
    auto rec = json::decode<PeerRecord>(line);
    if (!rec) {
      spdlog::debug("[tesmir_p2p::peer_store] skipping malformed peer record error={}", rec.error().to_string());
      continue;
    }
    // The key is copied out first because the next statement moves the record away. When an
    // address appears on two lines, the later one wins.
    std::string key = rec->multiaddr;
    store.records_[std::move(key)] = Entry{std::move(*rec), false};
  }
  if (!store.records_.empty()) spdlog::info("[tesmir_p2p::peer_store] loaded persisted peers count={}", store.records_.size());
  return store;
}

void PeerStore::upsert(const std::string& multiaddr, std::uint64_t last_seen) {
  // Replaces any existing entry, which also clears its gossiped mark: the address now ranks with
  // this node's own.
  records_[multiaddr] = Entry{PeerRecord{multiaddr, last_seen}, false};
  evict();
  dirty_ = true;
}

void PeerStore::merge(std::span<const PeerRecord> received, std::uint64_t now) {
  bool changed = false;
  for (const auto& r : received) {
    // Only an address that can be dialled and authenticated is worth remembering.
    if (check_ && !check_(r.multiaddr)) continue;
    // A time ahead of this node's clock is cut to now, so a peer cannot make its addresses look
    // newest: with now at 1000, a received 5000 becomes 1000.
    const std::uint64_t t = std::min(r.last_seen, now);
    auto it = records_.find(r.multiaddr);
    if (it != records_.end()) {
      // An equal or older time is no change, so repeating the same list does not cause another
      // write.
      if (it->second.record.last_seen >= t) continue;
      it->second.record.last_seen = t;  // keeps whether this node knows it for itself
    } else {
      records_.emplace(r.multiaddr, Entry{PeerRecord{r.multiaddr, t}, true});
    }
    changed = true;
  }
  if (!changed) return;
  // Runs once after the loop, so the map may exceed its bound while a list is being merged.
  evict();
  dirty_ = true;
}

std::vector<PeerRecord> PeerStore::list() const {
  std::vector<PeerRecord> out;
  out.reserve(records_.size());
  for (const auto& [_, e] : records_) out.push_back(e.record);
  std::stable_sort(out.begin(), out.end(), [](const PeerRecord& a, const PeerRecord& b) { return a.last_seen > b.last_seen; });
  return out;
}

void PeerStore::evict() {
  if (records_.size() <= kMaxPersistedPeers) return;
  // Pointers into the map avoid copying the entries and stay valid while nothing is erased. With
  // 250 own and 10 gossiped records against a bound of 256, the 4 oldest gossiped ones go.
  std::vector<const Entry*> order;
  order.reserve(records_.size());
  for (const auto& [_, e] : records_) order.push_back(&e);
  // Own records before gossiped ones, newest first within each.
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    if (a->gossiped != b->gossiped) return !a->gossiped;
    return a->record.last_seen > b->record.last_seen;
  });
  // The keys are copied before erasing, since each erase destroys the entry that holds the
  // address. This relies on every key being equal to its record's multiaddr.
  std::vector<std::string> drop;
  for (std::size_t i = kMaxPersistedPeers; i < order.size(); ++i) drop.push_back(order[i]->record.multiaddr);
  for (const auto& k : drop) records_.erase(k);
  spdlog::debug("[tesmir_p2p::peer_store] peer store eviction evicted={} bound={}", drop.size(), kMaxPersistedPeers);
}

std::string PeerStore::render() const {
  std::vector<std::string> lines;
  lines.reserve(records_.size());
  for (const auto& [_, e] : records_) lines.push_back(json::encode(e.record));
  // Sorting hides the map's unspecified order, so the same records give the same bytes.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  // With no records the text is a single newline, which loading skips as a blank line.
  out += '\n';
  return out;
}

std::optional<std::string> PeerStore::take_pending() {
  if (!dirty_) return std::nullopt;
  // Cleared before the caller writes, so a change made during that write sets it again. After a
  // failed write, the file catches up only once another change marks the store.
  dirty_ = false;
  return render();
}

void PeerStore::flush() {
  if (auto text = take_pending()) write_text(path_, *text);
}

void PeerStore::write_text(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // Replaced whole through a synced temporary file: a crash mid-write leaves the old list,
  // never an empty or half-written one.
  if (auto r = core::write_file_atomic(path, text, 0644); !r) {
    spdlog::warn("[tesmir_p2p::peer_store] failed to persist peer store error={}", r.error());
  }
}

}  // namespace tesmir::p2p
