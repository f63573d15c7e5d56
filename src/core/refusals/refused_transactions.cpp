#include "core/refusals/refused_transactions.hpp"

#include <algorithm>
#include <span>

#include "core/clock.hpp"
#include "core/utf8.hpp"

namespace tesmir {

namespace {

// `text` within the register's bound, cut where a character ends.
std::string refusal_text_within_bound(std::string text) {
  if (text.size() <= RefusedTransactions::kMaxText) return text;
  const auto head = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), RefusedTransactions::kMaxText);
  text.resize(utf8::valid_prefix(head));
  return text;
}

}  // namespace

RefusedTransactions::RefusedTransactions(std::size_t max, std::int64_t quiet_seconds)
    : max_(std::max<std::size_t>(1, max)), quiet_(quiet_seconds), wall_([] { return system_clock().unix_seconds().value_or(0); }) {}

void RefusedTransactions::set_wall_clock(std::function<std::int64_t()> now) {
  std::lock_guard lock(mu_);
  wall_ = std::move(now);
}

std::int64_t RefusedTransactions::now() const {
  std::lock_guard lock(mu_);
  return wall_();
}

void RefusedTransactions::drop_entry(std::list<Entry>::iterator gone) {
  if (!gone->source.empty())
    if (auto n = per_source_.find(gone->source); n != per_source_.end() && --n->second == 0) per_source_.erase(n);
  index_.erase(gone->id);
  order_.erase(gone);
}

void RefusedTransactions::stamp_held(Entry& e, std::int64_t at) {
  // A peer that holds a vertex holds what it descends from: the chain of refused parents is
  // stamped with it, as far as the register knows it (bounded, should a chain ever loop).
  Entry* at_entry = &e;
  for (std::size_t steps = 0; at_entry != nullptr && steps < max_; ++steps) {
    at_entry->last_held = std::max(at_entry->last_held, at);
    at_entry->from_peer = true;
    if (!at_entry->refused_parent) break;
    const auto parent = index_.find(*at_entry->refused_parent);
    at_entry = parent == index_.end() ? nullptr : &*parent->second;
  }
}

void RefusedTransactions::record(Refusal r) {
  std::lock_guard lock(mu_);
  const std::int64_t at = r.at != 0 ? r.at : wall_();
  ++recorded_;
  Entry* e = nullptr;
  if (auto found = index_.find(r.id); found != index_.end()) {
    // The latest refusal goes to the front: the bound forgets the one refused longest ago.
    order_.splice(order_.begin(), order_, found->second);
    e = &order_.front();
  } else {
    const bool peers_only = r.origin == Origin::peer;
    // A source at its share makes room from its own entries, the one refused longest ago.
    auto own = order_.end();
    if (peers_only && !r.source.empty() && per_source_[r.source] >= share())
      for (auto it = order_.end(); it != order_.begin();)
        if (--it; it->source == r.source && !it->from_wallet) {
          own = it;
          break;
        }
    if (own != order_.end()) {
      drop_entry(own);
    } else if (order_.size() >= max_) {
      // What peers offer never pushes out what a wallet was answered: a peer's refusal takes the
      // place of the oldest refusal of peers alone, and of nothing when there is none.
      auto gone = std::prev(order_.end());
      while (gone->from_wallet && gone != order_.begin()) --gone;
      if (gone->from_wallet) {
        if (peers_only) return;
        gone = std::prev(order_.end());
      }
      drop_entry(gone);
    }
    order_.push_front(Entry{});
    e = &order_.front();
    e->id = r.id;
    e->since = at;
    if (peers_only && !r.source.empty()) {
      e->source = r.source;
      ++per_source_[r.source];
    }
    index_.emplace(r.id, order_.begin());
  }
  (r.origin == Origin::wallet ? e->from_wallet : e->from_peer) = true;
  if (!r.peer.empty() && e->peers.size() < kMaxPeers && std::find(e->peers.begin(), e->peers.end(), r.peer) == e->peers.end())
    e->peers.push_back(std::move(r.peer));
  e->kind = std::move(r.kind);
  e->text = refusal_text_within_bound(std::move(r.text));
  e->last = at;
  ++e->times;
  // A later refusal that does not know them (read from the kept file, say) keeps what was known.
  if (r.applied_in_place) e->applied_in_place = r.applied_in_place;
  if (r.refused_parent) e->refused_parent = r.refused_parent;
  e->divides = e->divides || r.divides;
  // Shown held before it was refused here (an announced tip, a back-fill answer's vertex).
  if (auto shown = shown_index_.find(r.id); shown != shown_index_.end()) {
    const std::int64_t shown_at = shown->second->at;
    if (auto n = shown_per_source_.find(shown->second->source); n != shown_per_source_.end() && --n->second == 0)
      shown_per_source_.erase(n);
    shown_order_.erase(shown->second);
    shown_index_.erase(shown);
    if (shown_at > at - quiet_) stamp_held(*e, shown_at);
  } else if (e->last_held > 0) {
    // Refused again: what it descends from is held as long as it is.
    stamp_held(*e, e->last_held);
  }
}

void RefusedTransactions::shown(std::span<const TxId> ids, const std::string& peer, const std::string& source) {
  const std::int64_t at = now();
  std::lock_guard lock(mu_);
  for (const TxId& id : ids) {
    if (const auto found = index_.find(id); found != index_.end()) {
      Entry& e = *found->second;
      if (!peer.empty() && e.peers.size() < kMaxPeers && std::find(e.peers.begin(), e.peers.end(), peer) == e.peers.end())
        e.peers.push_back(peer);
      stamp_held(e, at);
      continue;
    }
    if (auto known = shown_index_.find(id); known != shown_index_.end()) {
      // Shown again: the latest showing holds, under the source that showed it first.
      known->second->at = at;
      shown_order_.splice(shown_order_.begin(), shown_order_, known->second);
      continue;
    }
    // A source at its share puts out its own oldest; a full memo, its oldest.
    std::list<Shown>::iterator gone = shown_order_.end();
    if (shown_per_source_[source] >= share()) {
      gone = std::prev(shown_order_.end());
      while (gone->source != source) --gone;
    } else if (shown_order_.size() >= max_) {
      gone = std::prev(shown_order_.end());
    }
    if (gone != shown_order_.end()) {
      if (auto n = shown_per_source_.find(gone->source); n != shown_per_source_.end() && --n->second == 0)
        shown_per_source_.erase(n);
      shown_index_.erase(gone->id);
      shown_order_.erase(gone);
    }
    shown_order_.push_front(Shown{id, at, source});
    shown_index_.emplace(id, shown_order_.begin());
    ++shown_per_source_[source];
  }
}

bool RefusedTransactions::divides(const TxId& id) const {
  std::lock_guard lock(mu_);
  const auto found = index_.find(id);
  return found != index_.end() && found->second->divides;
}

std::optional<RefusedTransactions::Entry> RefusedTransactions::find(const TxId& id) const {
  std::lock_guard lock(mu_);
  auto found = index_.find(id);
  if (found == index_.end()) return std::nullopt;
  return *found->second;
}

bool RefusedTransactions::forget(const TxId& id) {
  std::lock_guard lock(mu_);
  auto found = index_.find(id);
  if (found == index_.end()) return false;
  drop_entry(found->second);
  return true;
}

std::size_t RefusedTransactions::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::uint64_t RefusedTransactions::recorded() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

std::vector<RefusedTransactions::Entry> RefusedTransactions::latest(std::size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (auto it = order_.begin(); it != order_.end() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

RefusedTransactions::Disagreement RefusedTransactions::disagreement() const {
  std::lock_guard lock(mu_);
  const std::int64_t since = wall_() - quiet_;
  Disagreement d;
  for (const Entry& e : order_) {
    if (!e.divides || e.last_held == 0 || e.last_held <= since) continue;
    ++d.count;
    if (!d.first || e.since <= d.first->since) d.first = e;
  }
  return d;
}

}  // namespace tesmir
