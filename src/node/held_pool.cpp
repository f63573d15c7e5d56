/*
 * Holds transactions that wait for a missing parent, within limits on count, bytes and age, and
 * hands them back in a settled order when asked for that parent's children. held_ owns the
 * entries, keyed by the BLAKE3 hash of their wire bytes; the waiting sets, id counts, peer counts
 * and peer queues index them. park fills all of these, and remove undoes them except for queue
 * records, which may stay behind until their generation shows them stale. Expiry has no timer: it
 * happens only inside park.
 */
#include "node/held_pool.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "crypto/blake3.hpp"

namespace tesmir::node {

HeldPool::HeldPool(Limits limits, Now now) : limits_(limits), now_(std::move(now)), epoch_(now_()) {}

std::uint64_t HeldPool::now_secs() const {
  const auto t = now_();
  if (t < epoch_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t - epoch_).count());
}

// Pops stale records until the front matches a held entry. The key alone is not enough: a
// transaction removed and parked again has the same key but a new generation, and its old record
// must not pass for the new one.
std::optional<std::pair<Bytes32, std::uint64_t>> HeldPool::peek_oldest_for_peer(const std::string& peer) {
  auto q = peer_queues_.find(peer);
  if (q == peer_queues_.end()) return std::nullopt;
  auto& queue = q->second;
  while (!queue.empty()) {
    const auto& front = queue.front();
    if (auto it = held_.find(front.first); it != held_.end() && it->second.gen == front.second) return front;
    queue.pop_front();
    --queued_;
  }
  peer_queues_.erase(q);
  return std::nullopt;
}

std::optional<HeldEntry> HeldPool::remove(const Bytes32& key) {
  auto it = held_.find(key);
  if (it == held_.end()) return std::nullopt;
  HeldEntry e = std::move(it->second);
  held_.erase(it);
  held_bytes_ -= std::min(held_bytes_, e.size);
  // Copies with different wire bytes can share a tx_id, so the id goes only with its last copy.
  if (auto i = ids_.find(e.transaction.tx_id.bytes); i != ids_.end() && --i->second.count == 0) ids_.erase(i);
  if (auto w = waiting_.find(e.missing_parent.bytes); w != waiting_.end()) {
    w->second.erase(key);
    if (w->second.empty()) waiting_.erase(w);
  }
  if (auto c = peer_counts_.find(e.peer); c != peer_counts_.end()) {
    if (--c->second == 0) {
      peer_counts_.erase(c);
      if (auto q = peer_queues_.find(e.peer); q != peer_queues_.end()) {
        // The peer has no entry left, so its remaining records are all stale and leave the total
        // together.
        queued_ -= std::min<std::uint64_t>(queued_, q->second.size());
        peer_queues_.erase(q);
      }
    }
  }
  return e;
}

void HeldPool::compact() {
  queued_ = 0;
  for (auto& [peer, queue] : peer_queues_) {
    std::deque<std::pair<Bytes32, std::uint64_t>> live;
    for (const auto& pair : queue)
      if (auto it = held_.find(pair.first); it != held_.end() && it->second.gen == pair.second) live.push_back(pair);
    queue.swap(live);
    queued_ += queue.size();
  }
}

// Picks the child parked earliest, by lowest generation. The pointer leads into held_ and is good
// only while that entry stays.
const HeldEntry* HeldPool::first_child(const TxId& parent) const {
  auto w = waiting_.find(parent.bytes);
  if (w == waiting_.end()) return nullptr;
  const HeldEntry* first = nullptr;
  for (const auto& k : w->second)
    if (auto it = held_.find(k); it != held_.end() && (!first || it->second.gen < first->gen)) first = &it->second;
  return first;
}

ParkOutcome HeldPool::park(Transaction tx, std::string peer, const TxId& missing_parent, std::string group) {
  ParkOutcome out;
  if (limits_.max_held == 0) return out;
  const std::uint64_t now = now_secs();
  const Bytes wire = encode_transaction_wire(tx);
  const std::uint64_t size = wire.size();
  if (size > limits_.max_bytes) return out;
  const Bytes32 key = crypto::blake3(wire);

  // Each queue is in parking order, so each peer's sweep stops at its first young entry.
  std::vector<std::string> peers;
  // The names are copied first because peek_oldest_for_peer and remove can both erase from
  // peer_queues_ during the sweep.
  peers.reserve(peer_queues_.size());
  for (const auto& [p, q] : peer_queues_) peers.push_back(p);
  for (const auto& p : peers) {
    while (auto oldest = peek_oldest_for_peer(p)) {
      const std::uint64_t held_at = held_.at(oldest->first).held_at;
      const std::uint64_t age = now > held_at ? now - held_at : 0;
      if (age < limits_.ttl_secs) break;
      if (auto e = remove(oldest->first)) out.dropped.push_back(e->transaction.tx_id);
      ++out.expired;
    }
  }

  // Asked after the sweep, so an expired copy does not keep the same bytes from being parked
  // afresh.
  if (held_.contains(key)) {
    out.kind = ParkOutcome::Kind::Duplicate;
    return out;
  }

  // With max_bytes 100, 90 held and 20 arriving, entries go until at most 80 bytes remain. Each
  // round takes from the peer with the most entries; among peers level at the top, the oldest
  // entry goes.
  while (held_.size() >= limits_.max_held || held_bytes_ + size > limits_.max_bytes) {
    if (peer_counts_.empty()) break;
    std::uint64_t most = 0;
    for (const auto& [p, c] : peer_counts_) most = std::max(most, c);
    std::vector<std::string> heaviest;
    for (const auto& [p, c] : peer_counts_)
      if (c == most) heaviest.push_back(p);
    std::optional<std::pair<Bytes32, std::uint64_t>> candidate;
    for (const auto& p : heaviest)
      if (auto o = peek_oldest_for_peer(p); o && (!candidate || o->second < candidate->second)) candidate = o;
    if (!candidate) break;
    auto gone = remove(candidate->first);
    if (!gone) break;
    out.dropped.push_back(gone->transaction.tx_id);
    ++out.evicted;
    if (held_.empty()) break;
  }

  const std::uint64_t gen = ++next_gen_;
  // The indexes are filled before held_, whose emplace moves tx and peer away.
  waiting_[missing_parent.bytes].insert(key);
  peer_queues_[peer].emplace_back(key, gen);
  ++peer_counts_[peer];
  ++queued_;
  held_bytes_ += size;
  HeldId& held_id = ids_[tx.tx_id.bytes];
  ++held_id.count;
  held_id.missing_parent = missing_parent;
  held_.emplace(key, HeldEntry{std::move(tx), std::move(peer), missing_parent, size, now, gen, std::move(group)});
  // Stale records behind a live front are not reached by peeking. With 10 entries held, the 1045th
  // record triggers the rebuild.
  if (queued_ > 2 * held_.size() + 1'024) compact();
  out.kind = ParkOutcome::Kind::Parked;
  return out;
}

std::vector<HeldEntry> HeldPool::take_children(const TxId& parent) {
  std::vector<std::pair<Bytes32, HeldEntry>> found;
  auto w = waiting_.find(parent.bytes);
  if (w == waiting_.end()) return {};
  // The set is moved out before the loop, since remove erases from the waiting set and would
  // otherwise change it mid-walk.
  const std::unordered_set<Bytes32, Key32Hash> keys = std::move(w->second);
  waiting_.erase(w);
  for (const auto& k : keys)
    if (auto e = remove(k)) found.emplace_back(k, std::move(*e));
  // The set has no order of its own. The key comes last to settle ties between copies that share a
  // tx_id.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.transaction.timestamp, a.second.transaction.nonce, a.second.transaction.tx_id.bytes,
                    a.first) <
           std::tie(b.second.transaction.timestamp, b.second.transaction.nonce, b.second.transaction.tx_id.bytes,
                    b.first);
  });
  std::vector<HeldEntry> out;
  out.reserve(found.size());
  for (auto& [k, e] : found) out.push_back(std::move(e));
  return out;
}

}  // namespace tesmir::node
