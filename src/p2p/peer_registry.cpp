/*
 * Keeps one entry per peer id, updated as connections open, identify and close, and answers reads
 * with copies. An entry is created only when a connection is established; the other updates change
 * an existing entry and never add one. Writers take the mutex exclusively and readers share it,
 * while the private helpers take no lock themselves and rely on the caller holding it. The
 * per-address view starts from a snapshot, so its grouping and sorting run with the lock released.
 */
#include "p2p/peer_registry.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "p2p/node_name.hpp"

namespace tesmir::p2p {

namespace {

std::vector<PeerEntry> sorted_entries(const std::unordered_map<std::string, PeerEntry>& peers) {
  std::vector<PeerEntry> out;
  out.reserve(peers.size());
  for (const auto& [_, e] : peers) out.push_back(e);
  // Entries with equal last_seen come out in the hash map's unspecified order.
  std::stable_sort(out.begin(), out.end(), [](const PeerEntry& a, const PeerEntry& b) { return a.last_seen > b.last_seen; });
  return out;
}

DistinctNode alone(const PeerEntry& e) {
  DistinctNode d;
  d.peer_id = e.peer_id;
  d.peer_ids = {e.peer_id};
  d.remote_ip = e.remote_ip;
  d.connected_since = e.connected_since;
  d.last_seen = e.last_seen;
  d.active = e.active;
  d.connection_count = e.connection_count;
  d.protocol_version = e.protocol_version;
  d.node_name = e.node_name;
  d.chain_id_prefix = e.chain_id_prefix;
  d.chain_day = e.chain_day;
  return d;
}

bool active_then_latest(bool a_active, std::uint64_t a_seen, bool b_active, std::uint64_t b_seen) {
  if (a_active != b_active) return a_active;
  return a_seen > b_seen;
}

}  // namespace

std::optional<std::string> remote_ip_of(std::string_view addr) {
  bool take_next = false;
  std::size_t start = 0;
  // With `<=`, a trailing slash still yields a last, empty segment: "/ip4/" returns an empty text,
  // while "/ip4" ends the loop and returns nothing. "/ip4/X/tcp/1" splits into "", "ip4", "X" and
  // returns "X".
  while (start <= addr.size()) {
    const std::size_t slash = addr.find('/', start);
    const std::string_view seg = addr.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (take_next) return std::string(seg);
    if (seg == "ip4" || seg == "ip6") take_next = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

void PeerRegistry::append_churn(ChurnEvent e) {
  const std::uint64_t now = e.at;
  churn_.push_back(std::move(e));
  // Events leave from the front, in order of arrival. With now at 30000, one stamped 8400 has age
  // 21600 and stays; one stamped 8399 goes.
  while (!churn_.empty()) {
    const std::uint64_t at = churn_.front().at;
    // An event stamped later than now gets age 0; the unsigned subtraction would otherwise wrap to
    // a huge age and drop it.
    const std::uint64_t age = now > at ? now - at : 0;
    if (age <= kChurnWindowSeconds) break;
    churn_.pop_front();
  }
  while (churn_.size() > kMaxChurnEvents) churn_.pop_front();
}

// Scans the whole map for the inactive entry with the smallest last_seen. When every entry is
// active it erases nothing, and the caller's insertion then takes the map past max_entries_.
void PeerRegistry::make_room() {
  auto victim = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->second.active) continue;
    if (victim == peers_.end() || it->second.last_seen < victim->second.last_seen) victim = it;
  }
  if (victim != peers_.end()) peers_.erase(victim);
}

void PeerRegistry::record_established(const std::string& peer_id, const std::string& multiaddr,
                                      const std::optional<std::string>& remote_ip, std::uint64_t now) {
  std::unique_lock lock(mutex_);
  // Room is made before the insertion, so the new entry cannot be picked as the victim. A peer
  // already present adds no entry and evicts nobody.
  if (peers_.size() >= max_entries_ && !peers_.contains(peer_id)) make_room();
  auto [it, inserted] = peers_.try_emplace(peer_id);
  PeerEntry& e = it->second;
  if (inserted) {
    e.peer_id = peer_id;
    e.connected_since = now;
    e.remote_ip = remote_ip;
  }
  // Marks the start of an unbroken stretch of connections: a second connection opened while the
  // first is up leaves the time alone.
  if (e.connection_count == 0) e.connected_since = now;
  if (e.connection_count != std::numeric_limits<std::uint32_t>::max()) ++e.connection_count;
  e.active = true;
  e.last_seen = now;
  e.multiaddr = multiaddr;
  // An address without an IP segment does not erase an IP learned earlier.
  if (remote_ip) e.remote_ip = remote_ip;
  append_churn(ChurnEvent{peer_id, now, ChurnKind::Established});
}

void PeerRegistry::record_closed(const std::string& peer_id, std::uint64_t now) {
  std::unique_lock lock(mutex_);
  if (auto it = peers_.find(peer_id); it != peers_.end()) {
    PeerEntry& e = it->second;
    const std::uint32_t c = e.connection_count;
    // A close with the count already at 0 leaves it at 0 instead of wrapping around.
    e.connection_count = c == 0 ? 0 : c - 1;
    if (c <= 1) {
      e.active = false;
      e.connected_since.reset();
    }
    e.last_seen = now;
  }
  // Logged even when the peer has no entry.
  append_churn(ChurnEvent{peer_id, now, ChurnKind::Closed});
}

void PeerRegistry::record_identify(const std::string& peer_id, const std::string& protocol_version,
                                   const std::string& agent_version, std::uint64_t now) {
  std::unique_lock lock(mutex_);
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return;
  it->second.protocol_version = protocol_version;
  it->second.agent_version = agent_version;
  // Overwrites the earlier name, so an agent version that does not parse clears it.
  it->second.node_name = parse_agent_version(agent_version);
  it->second.last_seen = now;
}

void PeerRegistry::set_chain_id_prefix(const std::string& peer_id, const std::optional<std::string>& tag) {
  if (!tag) return;
  std::unique_lock lock(mutex_);
  if (auto it = peers_.find(peer_id); it != peers_.end()) it->second.chain_id_prefix = tag;
}

std::vector<PeerEntry> PeerRegistry::snapshot() const {
  std::shared_lock lock(mutex_);
  return sorted_entries(peers_);
}

std::vector<DistinctNode> PeerRegistry::peers_by_ip() const {
  const std::vector<PeerEntry> snap = snapshot();
  std::map<std::string, std::vector<const PeerEntry*>> groups;
  std::vector<DistinctNode> singles;
  for (const auto& e : snap) {
    // Peers without an IP, or on loopback, are not merged: the shared address says nothing about
    // them being one node.
    const bool groupable = e.remote_ip && !e.remote_ip->empty() && *e.remote_ip != "127.0.0.1" && *e.remote_ip != "::1";
    if (groupable) {
      groups[*e.remote_ip].push_back(&e);
    } else {
      singles.push_back(alone(e));
    }
  }
  std::vector<DistinctNode> out;
  // Each group is sorted active first, then latest seen; its first member supplies the peer id,
  // protocol version and chain fields. The pointers refer into `snap`, which stays unchanged
  // throughout.
  for (auto& [ip, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [](const PeerEntry* a, const PeerEntry* b) {
      return active_then_latest(a->active, a->last_seen, b->active, b->last_seen);
    });
    const PeerEntry& rep = *members.front();
    DistinctNode d;
    d.peer_id = rep.peer_id;
    d.remote_ip = ip;
    d.protocol_version = rep.protocol_version;
    d.chain_id_prefix = rep.chain_id_prefix;
    d.chain_day = rep.chain_day;
    std::uint64_t count = 0;
    for (const PeerEntry* m : members) {
      d.peer_ids.push_back(m->peer_id);
      // Takes the earliest start among active members: active ones since 500 and 300 give 300.
      if (m->active && m->connected_since && (!d.connected_since || *m->connected_since < *d.connected_since)) {
        d.connected_since = m->connected_since;
      }
      d.last_seen = std::max(d.last_seen, m->last_seen);
      d.active = d.active || m->active;
      count += m->connection_count;
      // The first member in sorted order with a parsed name wins; one whose agent version gave no
      // name leaves the search open.
      if (!d.node_name && m->agent_version) d.node_name = m->node_name;
    }
    // Summed in 64 bits and capped, since several 32-bit counts together can exceed the field.
    d.connection_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    out.push_back(std::move(d));
  }
  for (auto& s : singles) out.push_back(std::move(s));
  std::stable_sort(out.begin(), out.end(), [](const DistinctNode& a, const DistinctNode& b) {
    return active_then_latest(a.active, a.last_seen, b.active, b.last_seen);
  });
  return out;
}

std::uint64_t PeerRegistry::total_connections() const {
  std::shared_lock lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& [_, e] : peers_) n += e.connection_count;
  return n;
}

std::size_t PeerRegistry::size() const {
  std::shared_lock lock(mutex_);
  return peers_.size();
}

std::vector<ChurnEvent> PeerRegistry::churn() const {
  std::shared_lock lock(mutex_);
  return {churn_.begin(), churn_.end()};
}

}  // namespace tesmir::p2p
