#include "node/named_ids.hpp"

#include <algorithm>

namespace tesmir::node {

void NamedIds::note(std::span<const TxId> ids) {
  if (capacity_ == 0) return;
  std::lock_guard lk(m_);
  for (const TxId& id : ids.first(std::min(ids.size(), kNamedPerMessage))) {
    ring_.emplace_back(++last_, id.bytes);
    ++counts_[id.bytes];
    while (ring_.size() > capacity_) {
      auto c = counts_.find(ring_.front().second);
      if (--c->second == 0) counts_.erase(c);
      ring_.pop_front();
    }
  }
}

bool NamedIds::contains(const TxId& id) const {
  std::lock_guard lk(m_);
  return counts_.contains(id.bytes);
}

std::vector<TxId> NamedIds::noted_since(std::uint64_t& seen) const {
  std::lock_guard lk(m_);
  std::vector<TxId> out;
  // The ring holds consecutive numbers: those after `seen` are its last ones.
  const std::uint64_t first = ring_.empty() ? last_ + 1 : ring_.front().first;
  const std::uint64_t from = std::max(seen + 1, first);
  if (from <= last_) {
    out.reserve(last_ - from + 1);
    for (auto it = ring_.end() - static_cast<std::ptrdiff_t>(last_ - from + 1); it != ring_.end(); ++it)
      out.push_back(TxId{it->second});
  }
  seen = last_;
  return out;
}

}  // namespace tesmir::node
