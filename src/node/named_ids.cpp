/*
 * Keeps a numbered ring of noted ids with two indexes over its live entries, one by id and one by
 * source. Noting appends at the back and trims the front, and each release goes through let_go,
 * which updates both indexes together. The membership questions read the id index alone, while
 * noted_since walks the ring by number.
 */
#include "node/named_ids.hpp"

#include <algorithm>

namespace tesmir::node {

// Runs under the caller's lock. An entry released early comes here again at the ring's front,
// where the live check keeps its counts from being taken down twice.
void NamedIds::let_go(Entry& e) {
  if (!e.live) return;
  e.live = false;
  auto c = counts_.find(e.id);
  if (auto s = c->second.find(e.source); --s->second == 0) c->second.erase(s);
  if (c->second.empty()) counts_.erase(c);
  auto b = by_source_.find(e.source);
  std::erase(b->second, e.seq);
  if (b->second.empty()) by_source_.erase(b);
}

void NamedIds::note(std::span<const TxId> ids, std::string_view source) {
  if (capacity_ == 0 || per_source_ == 0) return;
  std::lock_guard lk(m_);
  for (const TxId& id : ids.first(std::min(ids.size(), kNamedPerMessage))) {
    auto b = by_source_.find(source);
    // Released entries stay in the ring, so a number gives its slot: front 101, oldest 105, slot
    // 4.
    if (b != by_source_.end() && b->second.size() >= per_source_)
      let_go(ring_[static_cast<std::size_t>(b->second.front() - ring_.front().seq)]);
    ring_.push_back(Entry{++last_, id.bytes, std::string(source), true});
    auto& names = counts_[id.bytes];
    if (auto s = names.find(source); s != names.end()) ++s->second;
    else names.emplace(std::string(source), 1u);
    // Searched again because let_go erases a list it empties, as with a bound of 1.
    b = by_source_.find(source);
    if (b == by_source_.end()) b = by_source_.emplace(std::string(source), std::deque<std::uint64_t>{}).first;
    b->second.push_back(last_);
    while (ring_.size() > capacity_) {
      let_go(ring_.front());
      ring_.pop_front();
    }
  }
}

bool NamedIds::contains(const TxId& id) const {
  std::lock_guard lk(m_);
  return counts_.contains(id.bytes);
}

bool NamedIds::named_by(const TxId& id, std::string_view source) const {
  std::lock_guard lk(m_);
  auto c = counts_.find(id.bytes);
  return c != counts_.end() && c->second.contains(source);
}

bool NamedIds::named_by_other(const TxId& id, std::string_view source) const {
  std::lock_guard lk(m_);
  auto c = counts_.find(id.bytes);
  if (c == counts_.end()) return false;
  return c->second.size() > 1 || !c->second.contains(source);
}

std::vector<TxId> NamedIds::noted_since(std::uint64_t& seen) const {
  std::lock_guard lk(m_);
  std::vector<TxId> out;
  // The ring holds consecutive numbers: those after `seen` are its last ones.
  const std::uint64_t first = ring_.empty() ? last_ + 1 : ring_.front().seq;
  // With `seen` 5 and numbers 4 to 9 held, this gives 6, so the last four entries are read.
  const std::uint64_t from = std::max(seen + 1, first);
  if (from <= last_) {
    out.reserve(last_ - from + 1);
    for (auto it = ring_.end() - static_cast<std::ptrdiff_t>(last_ - from + 1); it != ring_.end(); ++it)
      if (it->live) out.push_back(TxId{it->id});
  }
  seen = last_;
  return out;
}

}  // namespace tesmir::node
