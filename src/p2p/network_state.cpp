#include "p2p/network_state.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/address_group.hpp"
#include "p2p/protocol_identity.hpp"

namespace tesmir::p2p {

namespace {

bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// What a refusal line shows of a field the peer wrote: the field whole when it is short, as
// every honest peer's is, else a prefix cut before a UTF-8 continuation byte and its length.
std::string shown_prefix(const std::string& field) {
  constexpr std::size_t kShown = 256;
  if (field.size() <= kShown) return field;
  std::size_t at = kShown;
  while (at > 0 && (static_cast<unsigned char>(field[at]) & 0xC0) == 0x80) --at;
  return field.substr(0, at) + "…(" + std::to_string(field.size()) + " bytes)";
}

}  // namespace

NetworkState::NetworkState(LocalTags tags, std::vector<SeedPeer> bootstrap_peers, std::optional<PeerStore> store,
                           std::shared_ptr<PeerRegistry> registry, std::shared_ptr<std::atomic<std::uint64_t>> established,
                           bool metered, NetworkPorts ports)
    : tags_(std::move(tags)),
      bootstrap_(std::move(bootstrap_peers)),
      store_(std::move(store)),
      registry_(std::move(registry)),
      established_(std::move(established)),
      metered_(metered),
      ports_(std::move(ports)) {}

void NetworkState::store_established_count() {
  if (established_ && ports_.established_connections) established_->store(ports_.established_connections());
}

void NetworkState::on_connection_established(const libp2p::PeerId& peer, const libp2p::Multiaddr& remote,
                                             std::uint64_t now) {
  store_established_count();
  const std::string id = peer.to_text();
  if (banned_.contains(peer)) {
    spdlog::debug("[tesmir_p2p::network] refusing connection from banned peer peer={}", id);
    ports_.close_peer(peer);
    return;
  }
  connected_.insert(peer);
  if (auto it = redial_.find(peer); it != redial_.end()) it->second = RedialState{};
  spdlog::debug("[tesmir_p2p::network] connection established peer={}", id);
  const std::string addr = remote.without_peer_id().to_string() + "/p2p/" + id;
  const auto ip = remote_ip_of(addr);
  registry_->record_established(id, addr, ip, now);
  if (ip) log_budget_->bind_peer(id, address_group(*ip));
  if (store_) store_->upsert(addr, now);
  if (!metered_ && ports_.signal_connected) ports_.signal_connected();
}

void NetworkState::on_connection_closed(const libp2p::PeerId& peer, std::size_t remaining, std::uint64_t now,
                                        std::string_view why) {
  store_established_count();
  const std::string id = peer.to_text();
  registry_->record_closed(id, now);
  if (remaining == 0) {
    connected_.erase(peer);
    const bool bootstrap =
        std::any_of(bootstrap_.begin(), bootstrap_.end(), [&](const SeedPeer& s) { return s.first == peer; });
    if (bootstrap) {
      redial_[peer] = RedialState{};
      spdlog::info("[tesmir_p2p::network] bootstrap peer disconnected — scheduled for redial peer={}", id);
    }
  }
  spdlog::debug("[tesmir_p2p::network] connection closed peer={} remaining={} error={}", id, remaining, why);
  // A link the keep-alive gave up on went silent, not away: the operator is told which peer and
  // why, within the peer's share of lines, since a silent link is otherwise seen only as a peer
  // gone from the list.
  constexpr std::string_view kSilentFor = "keep-alive: nothing heard from the peer for ";
  if (why.starts_with(kSilentFor) && may_log(id))
    spdlog::info("[tesmir_p2p::network] connection closed: nothing heard for {} peer={} remaining={}",
                 why.substr(kSilentFor.size()), id, remaining);
}

void NetworkState::on_identify(const libp2p::PeerId& peer, const std::string& protocol_version,
                               const std::string& agent_version, const std::vector<libp2p::Multiaddr>& listen_addrs,
                               std::uint64_t now) {
  const std::string id = peer.to_text();
  registry_->record_identify(id, protocol_version, agent_version, now);
  registry_->set_chain_id_prefix(id, protocol_tag(protocol_version, 0));
  const IdentityVerdict v = judge_identity(protocol_version, tags_);
  // The peer wrote this field (up to the identify message's size) and a fresh peer id costs
  // nothing: a refusal line shows a prefix that says what it was, not the whole of it.
  const std::string shown_version = shown_prefix(protocol_version);
  switch (v.action) {
    case IdentityVerdict::Action::Ban:
      if (may_log(id))
        spdlog::warn("[tesmir_p2p::network] peer is on a different genesis — banning peer={} peer_chain={} local_chain={} "
                   "protocol_version={}",
                   id, v.peer_tag, tags_.chain, shown_version);
      ban_peer(peer, "genesis mismatch");
      return;
    case IdentityVerdict::Action::Disconnect:
      if (!may_log(id)) {
        // counted by the budget
      } else if (v.failed_tag == 1) {
        spdlog::warn("[tesmir_p2p::network] peer disagrees on the message-kind schema — disconnecting peer={} "
                     "peer_kinds={} local_kinds={} protocol_version={}",
                     id, v.peer_tag, tags_.kinds, shown_version);
      } else {
        spdlog::warn("[tesmir_p2p::network] peer disagrees on the consensus constants — disconnecting peer={} "
                     "peer_consensus={} local_consensus={} strict_cutover=true protocol_version={}",
                     id, v.peer_tag, tags_.consensus, shown_version);
      }
      disconnect_peer(peer);
      return;
    case IdentityVerdict::Action::Admit:
      for (const auto& a : listen_addrs) ports_.kad_add(peer, a);
      return;
  }
}

void NetworkState::bound_bans() {
  while (banned_.size() > max_banned_) {
    auto it = std::find_if(ban_order_.begin(), ban_order_.end(), [&](const libp2p::PeerId& p) {
      return !ports_.peer_connected || !ports_.peer_connected(p);
    });
    // Every banned peer still has a connection being closed: the bound waits for them.
    if (it == ban_order_.end()) return;
    banned_.erase(*it);
    if (ports_.gossip_unblacklist) ports_.gossip_unblacklist(*it);
    ban_order_.erase(it);
  }
}

void NetworkState::ban_peer(const libp2p::PeerId& peer, const std::string& reason) {
  const std::string id = peer.to_text();
  if (banned_.insert(peer).second) {
    if (may_log(id)) spdlog::info("[tesmir_p2p::network] banning peer peer={} reason={}", id, reason);
    ban_order_.push_back(peer);
    bound_bans();
  }
  const auto before = bootstrap_.size();
  std::erase_if(bootstrap_, [&](const SeedPeer& s) { return s.first == peer; });
  if (bootstrap_.size() != before) {
    spdlog::warn("[tesmir_p2p::network] banned peer was a configured bootstrap peer — removed from redial list peer={} "
                 "reason={}",
                 id, reason);
  }
  redial_.erase(peer);
  ports_.gossip_blacklist(peer);
  disconnect_peer(peer);
}

void NetworkState::disconnect_peer(const libp2p::PeerId& peer) {
  ports_.kad_remove(peer);
  ports_.close_peer(peer);
}

void NetworkState::on_command(const PeerCommand& c) {
  auto peer = libp2p::PeerId::from_text(c.peer);
  if (!peer) {
    spdlog::debug("[tesmir_p2p::network] peer command for an id that does not parse peer={}", c.peer);
    return;
  }
  if (c.kind == PeerCommand::Kind::Delivered) {
    if (ports_.note_vertex) ports_.note_vertex(*peer);
  } else if (c.kind == PeerCommand::Kind::Disconnect) {
    const auto now = std::chrono::steady_clock::now();
    if (!disconnect_log_.allow(c.peer, now)) {
      log_budget_->count_suppressed(log_budget_->group_of_peer(c.peer), now);
    } else if (log_budget_->allow_peer(c.peer, now)) {
      spdlog::info("[tesmir_p2p::network] disconnecting peer peer={} reason={}", c.peer, c.reason);
    }
    disconnect_peer(*peer);
  } else {
    ban_peer(*peer, c.reason);
  }
}

void NetworkState::hand_to_node(InboundGossip item) {
  if (held_count_ == 0) {
    switch (ports_.offer_inbound(item)) {
      case OfferOutcome::Queued:
      case OfferOutcome::Closed:
        return;
      case OfferOutcome::Full:
        break;
    }
  }
  hold(std::move(item));
}

void NetworkState::hold(InboundGossip item) {
  std::string key;
  // Held in turn by the group of the connection each came on, which a peer's new identities
  // do not change.
  if (!item.group.empty()) key = item.group;
  else if (item.source) key = item.source->to_text();
  if (held_count_ >= kHeldLimit) {
    auto most = held_.begin();
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (it->second.size() > most->second.size()) most = it;
    auto own = held_.find(key);
    const std::size_t own_size = own == held_.end() ? 0 : own->second.size();
    count_drop();
    // The newcomer's own source holds the most: its message is the one dropped.
    if (most->second.size() <= own_size) return;
    most->second.pop_back();
    --held_count_;
    if (most->second.empty()) {
      std::erase(held_turns_, most->first);
      held_.erase(most);
    }
  }
  auto& q = held_[key];
  if (q.empty()) held_turns_.push_back(key);
  q.push_back(std::move(item));
  ++held_count_;
}

void NetworkState::count_drop() {
  ++dropped_total_;
  // The first drops each, doubling, then once per interval with the total: a flood of one peer
  // can drop tens of thousands a second.
  const auto now = std::chrono::steady_clock::now();
  const bool early = power_of_two(dropped_total_) && dropped_total_ <= 1024;
  if (early || now - last_drop_line_ >= kDropLineInterval) {
    last_drop_line_ = now;
    spdlog::warn("[tesmir_p2p::network] node inbound queue saturated — dropping gossip (backfill re-requests anything "
                 "missed) dropped_total={} held={}",
                 dropped_total_, held_count_);
  }
}

bool NetworkState::drain_one_held() {
  if (held_count_ == 0) return false;
  const std::string key = held_turns_.front();
  auto it = held_.find(key);
  switch (ports_.offer_inbound(it->second.front())) {
    case OfferOutcome::Queued:
      it->second.pop_front();
      --held_count_;
      held_turns_.pop_front();
      if (it->second.empty()) {
        held_.erase(it);
      } else {
        held_turns_.push_back(key);
      }
      return true;
    case OfferOutcome::Closed:
      held_.clear();
      held_turns_.clear();
      held_count_ = 0;
      return true;
    case OfferOutcome::Full:
      return false;
  }
  return false;
}

void NetworkState::on_gossip(const libp2p::PeerId& source, std::span<const std::uint8_t> data, std::uint64_t now,
                             std::string group, bool relayed) {
  // Received before its ban and still waiting here: it goes no further.
  if (banned_.contains(source)) return;
  auto m = decode_message(data);
  if (!m) {
    // Only a line the log would take counts against the peer's share: a summary of lines that
    // were never going to be written would itself be noise.
    if (spdlog::should_log(spdlog::level::debug) && may_log(source.to_text()))
      spdlog::debug("[tesmir_p2p::network] failed to decode gossip message error={}", m.error().text);
    return;
  }
  if (ports_.note_useful) ports_.note_useful(source);
  if (auto* px = std::get_if<PeerExchange>(&*m)) {
    auto peers = decode_peer_gossip(px->payload);
    if (peers && store_) store_->merge(peers->peers, now);
    return;
  }
  hand_to_node(InboundGossip{source, std::move(*m), std::move(group), relayed});
}

void NetworkState::log_suppressed(std::chrono::steady_clock::time_point now) {
  if (auto s = log_budget_->take_summary(now)) {
    spdlog::info("[tesmir_p2p::network] log lines caused by outside input suppressed {}",
                 log_budget_summary_text(*s, log_budget_->settings()));
  }
  // The repeats were counted as they came; what the limit hands back has no further use.
  (void)disconnect_log_.take_summaries(now);
}

std::optional<RedialState> NetworkState::redial_state(const libp2p::PeerId& p) const {
  auto it = redial_.find(p);
  if (it == redial_.end()) return std::nullopt;
  return it->second;
}

void NetworkState::redial_bootstrap_peers(std::uint64_t now) {
  if (bootstrap_.empty()) return;
  std::vector<SeedPeer> due;
  for (const auto& s : bootstrap_) {
    if (banned_.contains(s.first) || connected_.contains(s.first)) continue;
    auto it = redial_.find(s.first);
    if (it == redial_.end() || it->second.next_retry_at <= now) due.push_back(s);
  }
  for (const auto& [peer, addr] : due) {
    RedialState& st = redial_[peer];
    const std::uint64_t backoff = redial_backoff_seconds(st.attempt);
    if (st.attempt != std::numeric_limits<std::uint32_t>::max()) ++st.attempt;
    st.next_retry_at = now > std::numeric_limits<std::uint64_t>::max() - backoff ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : now + backoff;
    ports_.kad_add(peer, addr);
    auto d = ports_.dial(addr);
    if (d) {
      spdlog::info("[tesmir_p2p::network] redialing bootstrap peer peer={} addr={} attempt={} next_retry_secs={}",
                   peer.to_text(), addr.to_string(), st.attempt, backoff);
    } else {
      spdlog::debug("[tesmir_p2p::network] bootstrap redial not issued (dial already pending or denied) peer={} addr={} "
                    "error={}",
                    peer.to_text(), addr.to_string(), d.error().message);
    }
  }
}

void NetworkState::publish_peer_exchange() {
  if (!store_) return;
  const std::vector<PeerRecord> records = store_->list();
  if (records.empty()) return;
  const Bytes bytes = encode_message(PeerExchange{encode_peer_gossip(records)});
  if (auto err = ports_.publish(bytes)) spdlog::debug("[tesmir_p2p::network] peer gossip publish failed error={}", *err);
}

}  // namespace tesmir::p2p
