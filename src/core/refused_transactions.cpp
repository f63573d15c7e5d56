/*
 * Keeps a bounded list of refusals, the newest at the front, and a map from id to list position so
 * that a repeat updates its entry in place. One mutex guards the list, the map, the counter and
 * the clock function. It is not recursive, so code that holds it calls wall_ directly and leaves
 * now() to callers without the lock. Reads hand out copies, which stay valid after the lock is
 * released.
 */
#include "core/refused_transactions.hpp"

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

// A bound of 0 becomes 1, because record() takes the last list entry when the list is full and
// needs one to exist. A system clock that gives no time dates refusals as 0.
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

void RefusedTransactions::record(Refusal r) {
  std::lock_guard lock(mu_);
  const std::int64_t at = r.at != 0 ? r.at : wall_();
  // Counted before the bound is looked at, so a peer's refusal that finds no place still adds to
  // the total.
  ++recorded_;
  Entry* e = nullptr;
  // Splicing moves the list node without copying it, so the iterator stored in the map stays
  // valid.
  if (auto found = index_.find(r.id); found != index_.end()) {
    // The latest refusal goes to the front: the bound forgets the one refused longest ago.
    order_.splice(order_.begin(), order_, found->second);
    e = &order_.front();
  } else {
    if (order_.size() >= max_) {
      // What peers offer never pushes out what a wallet was answered: a peer's refusal takes the
      // place of the oldest refusal of peers alone, and of nothing when there is none.
      auto gone = std::prev(order_.end());
      while (gone->from_wallet && gone != order_.begin()) --gone;
      // The walk from the oldest entry has reached the front, so every entry held came from a
      // wallet.
      if (gone->from_wallet) {
        if (r.origin == Origin::peer) return;
        gone = std::prev(order_.end());
      }
      // The map goes first: its key is read from the node the next line destroys.
      index_.erase(gone->id);
      order_.erase(gone);
    }
    order_.push_front(Entry{});
    e = &order_.front();
    e->id = r.id;
    e->since = at;
    index_.emplace(r.id, order_.begin());
  }
  (r.origin == Origin::wallet ? e->from_wallet : e->from_peer) = true;
  if (r.origin == Origin::peer) e->last_offered = at;
  if (!r.peer.empty() && e->peers.size() < kMaxPeers && std::find(e->peers.begin(), e->peers.end(), r.peer) == e->peers.end())
    e->peers.push_back(std::move(r.peer));
  e->kind = std::move(r.kind);
  e->text = refusal_text_within_bound(std::move(r.text));
  e->last = at;
  ++e->times;
  // A later refusal that does not know them (read from the kept file, say) keeps what was known.
  if (r.applied_in_place) e->applied_in_place = r.applied_in_place;
  if (r.refused_parent) e->refused_parent = r.refused_parent;
}

// Neither the entry's place in the list nor its refusal count changes, so repeated offers do not
// delay its being forgotten.
bool RefusedTransactions::offered(const TxId& id, const std::string& peer) {
  // Read before locking, since now() takes the same mutex.
  const std::int64_t at = now();
  std::lock_guard lock(mu_);
  const auto found = index_.find(id);
  if (found == index_.end()) return false;
  Entry& e = *found->second;
  e.from_peer = true;
  e.last_offered = at;
  if (!peer.empty() && e.peers.size() < kMaxPeers && std::find(e.peers.begin(), e.peers.end(), peer) == e.peers.end())
    e.peers.push_back(peer);
  return true;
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
  order_.erase(found->second);
  index_.erase(found);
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
  // With a quiet time of 600 and a clock at 10,000, an offer at 9,400 is too old and one at 9,401
  // counts.
  const std::int64_t since = wall_() - quiet_;
  Disagreement d;
  for (const Entry& e : order_) {
    if (!e.from_peer || e.last_offered <= since || (!e.applied_in_place && !e.refused_parent)) continue;
    ++d.count;
    // The list is ordered by latest refusal, not by first, so the earliest is found by a full
    // pass.
    if (!d.first || e.since <= d.first->since) d.first = e;
  }
  return d;
}

}  // namespace tesmir
