#include "p2p/network.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/redirect_error.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <random>

#include "core/channel_async.hpp"
#include "p2p/identity_file.hpp"
#include "p2p/libp2p/gossipsub_service.hpp"
#include "p2p/libp2p/kad_store.hpp"
#include "p2p/libp2p/kademlia.hpp"
#include "p2p/libp2p/swarm.hpp"
#include "p2p/libp2p/task_group.hpp"
#include "p2p/libp2p/yamux_signal.hpp"
#include "p2p/node_name.hpp"
#include "p2p/protocol_identity.hpp"

namespace tesmir::p2p {

namespace {

constexpr auto kRedialPeriod = std::chrono::seconds(15);
constexpr auto kPeerExchangePeriod = std::chrono::seconds(300);

std::uint64_t unix_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

constexpr std::string_view kNoSeedsText =
    "TESMIR_NO_SEED_PEERS: this node has NO seed peers and NO remembered peers, so it cannot reach the network and "
    "cannot discover a way to. It will stay at its current head indefinitely. This is a CONFIGURATION failure, not "
    "a network one. Supply seeds with --bootstrap, --dns-seeds, or TESMIR_SEED_PEERS (comma-separated multiaddrs, "
    "each ending in /p2p/<PeerId>). There is no compiled-in seed address and there is deliberately not going to be "
    "one.";

// The error's name and the message kind's name ("Duplicate SyncTips"), without their details:
// what makes two publish failures the same for the log.
std::string failure_key(std::string_view error, std::string_view label) {
  const auto name = [](std::string_view t) { return t.substr(0, std::min(t.find_first_of("( "), t.size())); };
  return std::string(name(error)) + " " + std::string(name(label));
}

// A ticker that keeps to whole multiples of its period after its start and delivers a late
// tick once, without a burst of the ones it missed.
struct Ticker {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration period;
  std::uint64_t next_index = 0;
  std::chrono::steady_clock::time_point due() const { return start + period * static_cast<long>(next_index); }
  bool take(std::chrono::steady_clock::time_point now) {
    if (now < due()) return false;
    const auto elapsed = now - start;
    next_index = static_cast<std::uint64_t>(elapsed / period) + 1;
    return true;
  }
};

}  // namespace

class P2pNetwork : public std::enable_shared_from_this<P2pNetwork> {
 public:
  explicit P2pNetwork(Strand strand)
      : ex(strand), waiter(std::make_shared<TaskWaiter>(strand)), upkeep_timer(strand), store_written(strand) {}
  // The last owner lets go once no task holds it (every rewrite under way has ended): what
  // changed since the last rewrite is written here.
  ~P2pNetwork() {
    if (state && state->peer_store()) state->peer_store()->flush();
  }
  Strand ex;
  std::shared_ptr<libp2p::Swarm> swarm;
  std::shared_ptr<libp2p::GossipsubService> gossip;
  std::shared_ptr<libp2p::RoutingTable> table;
  std::shared_ptr<libp2p::KadStore> kad_store;  // the records and providers held for others
  std::string topic;
  std::unique_ptr<NetworkState> state;
  Receiver<P2pMessage> gossip_rx;
  Receiver<PeerCommand> command_rx;
  Sender<InboundGossip> inbound_tx;
  Sender<PeerConnected> connected_tx;
  std::deque<libp2p::SwarmEvent> events;     // drained from the swarm by a task of its own
  // Gossip received, in order, until the loop takes it. The router can accept a whole buffer
  // of a peer's messages between two turns of the loop, so the queue is bounded in count and
  // bytes; past either bound the newest is dropped (it has been forwarded already).
  static constexpr std::size_t kMaxDelivered = 4096;
  static constexpr std::size_t kMaxDeliveredBytes = std::size_t{64} << 20;
  std::deque<libp2p::DeliverMessage> delivered;
  std::size_t delivered_bytes = 0;
  std::uint64_t delivered_dropped = 0;
  void deliver(libp2p::DeliverMessage d);
  std::shared_ptr<TaskWaiter> waiter;

  // The message being published, while it waits for its next attempt.
  struct Retry {
    P2pMessage message;
    Bytes bytes;
    std::string label;
    std::uint32_t attempt = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Retry> retry;

  // Requests past their source's share, dropped as the router reads them; what it dropped is
  // said once per interval.
  std::shared_ptr<RequestGate> gate;
  static constexpr std::chrono::seconds kGateLineInterval{10};
  std::chrono::steady_clock::time_point last_gate_line{};
  void log_gate_summary(std::chrono::steady_clock::time_point now);

  // "gossipsub publish failed" once per window for each error and message kind: a peer that
  // keeps asking for the same answer makes the same refusal (a duplicate) again and again.
  PeerLogLimit publish_failures{LogLimitSettings{1, std::chrono::seconds(10), 64}};
  void log_publish_summaries(std::chrono::steady_clock::time_point now);

  std::chrono::milliseconds upkeep_interval{1000};
  asio::steady_timer upkeep_timer;
  std::function<void(std::function<void()>)> run_blocking;
  bool store_writing = false;  // a rewrite of the peer store is under way
  libp2p::AsyncSignal store_written;
  bool stopping = false;  // set once by stop: every task returns at its next step

  // Each task holds the network: its tasks are the network's only owners once they run, and
  // all of them are tasks of the swarm's group, so that stop can wait for every one.
  static asio::awaitable<void> pump_swarm_events(std::shared_ptr<P2pNetwork> self);
  // Once per interval: the peer store's file, the summaries of suppressed log lines, and
  // memory handed back to the system.
  static asio::awaitable<void> upkeep(std::shared_ptr<P2pNetwork> self);
  static asio::awaitable<void> run(std::shared_ptr<P2pNetwork> self);
  asio::awaitable<void> loop();
  // Closes everything the tasks wait on and waits for them to return; true when all did by
  // `deadline`. The network is let go here, on its strand, once its tasks are gone.
  static asio::awaitable<bool> stop(std::shared_ptr<P2pNetwork> self, std::chrono::steady_clock::time_point deadline);
  void handle_event(libp2p::SwarmEvent ev);
  void publish_attempt(Retry r);
};

void P2pNetwork::deliver(libp2p::DeliverMessage d) {
  if (delivered.size() >= kMaxDelivered || delivered_bytes + d.message.data.size() > kMaxDeliveredBytes) {
    // Said at the first drop and then at every power of two.
    ++delivered_dropped;
    if ((delivered_dropped & (delivered_dropped - 1)) == 0) {
      spdlog::warn("[tesmir_p2p::network] received gossip dropped, the network loop is behind dropped_total={} "
                   "queued={} queued_bytes={}",
                   delivered_dropped, delivered.size(), delivered_bytes);
    }
    return;
  }
  delivered_bytes += d.message.data.size();
  delivered.push_back(std::move(d));
  waiter->notify();
}

void P2pNetwork::publish_attempt(Retry r) {
  auto res = gossip->publish(topic, r.bytes);
  if (res) {
    if (r.attempt > 0) {
      spdlog::info("[tesmir_p2p::network] gossipsub publish ok after retry kind={} attempt={}", r.label, r.attempt);
    }
    spdlog::debug("[tesmir_p2p::network] gossipsub published kind={}", r.label);
    return;
  }
  const std::string error = res.error().text();
  if (publish_error_is_retryable(error) && r.attempt + 1 < static_cast<std::uint32_t>(kPublishAttempts)) {
    spdlog::debug("[tesmir_p2p::network] gossipsub publish retry error={} kind={} attempt={}", error, r.label, r.attempt);
    // The wait is a deadline of the loop, which meanwhile serves the swarm, commands and ticks;
    // the next outbound message waits behind this one so that order is kept.
    r.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(publish_retry_delay_ms(r.attempt));
    ++r.attempt;
    retry = std::move(r);
    return;
  }
  if (publish_failures.allow(failure_key(error, r.label), std::chrono::steady_clock::now()))
    spdlog::warn("[tesmir_p2p::network] gossipsub publish failed error={} kind={} attempt={}", error, r.label, r.attempt);
}

void P2pNetwork::log_publish_summaries(std::chrono::steady_clock::time_point now) {
  for (const auto& s : publish_failures.take_summaries(now)) {
    const auto space = s.peer.find(' ');
    spdlog::warn("[tesmir_p2p::network] gossipsub publish failures not logged error={} kind={} count={} window_secs={}",
                 s.peer.substr(0, space), space == std::string::npos ? std::string() : s.peer.substr(space + 1), s.count,
                 std::chrono::duration_cast<std::chrono::seconds>(publish_failures.settings().window).count());
  }
}

void P2pNetwork::log_gate_summary(std::chrono::steady_clock::time_point now) {
  if (now - last_gate_line < kGateLineInterval) return;
  if (auto s = gate->take_summary()) {
    last_gate_line = now;
    spdlog::info("[tesmir_p2p::network] peer requests past their share dropped as they were read dropped={} groups={} "
                 "dropped_total={}",
                 s->dropped, s->groups, gate->dropped_total());
  }
}

void P2pNetwork::handle_event(libp2p::SwarmEvent ev) {
  using K = libp2p::SwarmEventKind;
  const std::uint64_t now = unix_now();
  switch (ev.kind) {
    case K::ConnectionEstablished:
      if (!ev.peer) return;
      state->on_connection_established(*ev.peer, ev.address, now);
      if (swarm->is_connected(*ev.peer) && !state->is_banned(*ev.peer)) gossip->on_connection_established(*ev.peer, ev.outbound);
      table->set_connected(*ev.peer, true);
      return;
    case K::ConnectionClosed:
      if (!ev.peer) return;
      state->on_connection_closed(*ev.peer, ev.remaining, now, ev.error ? std::string_view(ev.error->message) : std::string_view());
      gossip->on_connection_closed(*ev.peer, ev.remaining);
      if (ev.remaining == 0) table->set_connected(*ev.peer, false);
      return;
    case K::IdentifyReceived:
      if (!ev.peer || !ev.identify) return;
      state->on_identify(*ev.peer, ev.identify->protocol_version, ev.identify->agent_version, ev.identify->listen_addrs, now);
      return;
    case K::NewListenAddr:
      spdlog::info("[tesmir_p2p::network] P2P listening on addr={}", ev.address.to_string());
      return;
    default:
      return;
  }
}

asio::awaitable<void> P2pNetwork::pump_swarm_events(std::shared_ptr<P2pNetwork> self) {
  while (auto ev = co_await self->swarm->next_event_until_shutdown()) {
    self->events.push_back(std::move(*ev));
    self->waiter->notify();
  }
}

asio::awaitable<void> P2pNetwork::run(std::shared_ptr<P2pNetwork> self) { co_await self->loop(); }

asio::awaitable<void> P2pNetwork::upkeep(std::shared_ptr<P2pNetwork> self) {
  asio::steady_timer& timer = self->upkeep_timer;
  while (!self->stopping) {
    timer.expires_after(self->upkeep_interval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->stopping) break;
    self->state->log_suppressed(std::chrono::steady_clock::now());
    self->log_publish_summaries(std::chrono::steady_clock::now());
    self->log_gate_summary(std::chrono::steady_clock::now());
    if (const auto& mem = self->swarm->yamux_memory()) mem->hand_back();
    auto& store = self->state->peer_store();
    // One rewrite at a time; changes made meanwhile go with the next one.
    if (!store || self->store_writing) continue;
    auto text = store->take_pending();
    if (!text) continue;
    self->store_writing = true;
    self->run_blocking([self, path = store->path(), text = std::move(*text)] {
      PeerStore::write_text(path, text);
      asio::post(self->ex, [self] {
        self->store_writing = false;
        self->store_written.notify();
      });
    });
  }
  // A rewrite under way still comes back to the strand: this task (and so stop) waits for it,
  // so that the job never holds the network past the executor's life.
  while (self->store_writing) co_await self->store_written.wait();
}

asio::awaitable<void> P2pNetwork::loop() {
  const auto start = std::chrono::steady_clock::now();
  // The first redial pass comes one period after the start; the first peer exchange at once.
  Ticker redial{start, kRedialPeriod, 1};
  Ticker exchange{start, kPeerExchangePeriod, 0};
  std::mt19937 rng(std::random_device{}());
  constexpr int kSources = 6;
  std::uint64_t burst = 0;
  while (!stopping) {
    const auto now = std::chrono::steady_clock::now();
    bool served = false;
    const int first = static_cast<int>(rng() % kSources);
    for (int k = 0; k < kSources && !served; ++k) {
      switch ((first + k) % kSources) {
        case 0:  // room in the node's inbound queue for the oldest held item
          if (state->has_held()) served = state->drain_one_held();
          break;
        case 1:  // the next outbound message, or the one waiting for its retry
          if (retry) {
            if (now >= retry->at) {
              Retry r = std::move(*retry);
              retry.reset();
              publish_attempt(std::move(r));
              served = true;
            }
          } else if (auto m = gossip_rx.try_receive()) {
            Retry r{*m, encode_message(*m), message_kind_label(*m), 0, now};
            publish_attempt(std::move(r));
            served = true;
          }
          break;
        case 2:
          if (auto c = command_rx.try_receive()) {
            state->on_command(*c);
            served = true;
          }
          break;
        case 3:
          if (redial.take(now)) {
            state->redial_bootstrap_peers(unix_now());
            served = true;
          }
          break;
        case 4:
          if (exchange.take(now)) {
            state->publish_peer_exchange();
            served = true;
          }
          break;
        case 5:
          if (!delivered.empty()) {
            libp2p::DeliverMessage d = std::move(delivered.front());
            delivered.pop_front();
            delivered_bytes -= d.message.data.size();
            const bool relayed = d.message.source != d.propagation_source;
            state->on_gossip(d.propagation_source, d.message.data, unix_now(), std::move(d.group), relayed);
            served = true;
          } else if (!events.empty()) {
            libp2p::SwarmEvent ev = std::move(events.front());
            events.pop_front();
            handle_event(std::move(ev));
            served = true;
          }
          break;
      }
    }
    if (served) {
      // The swarm's own tasks share this strand: let them run between bursts.
      if (++burst % 64 == 0) co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    // Nothing ready: wait for a channel, the swarm, the inbound queue's room or the next deadline.
    if (!retry) gossip_rx.watch(waiter);
    command_rx.watch(waiter);
    if (state->has_held() && inbound_tx.state()) inbound_tx.state()->watch_room(waiter);
    auto deadline = std::min(redial.due(), exchange.due());
    if (retry) deadline = std::min(deadline, retry->at);
    co_await waiter->wait_until(deadline);
  }
}

std::expected<BuiltNetwork, std::string> build_network(Strand ex, const NetworkConfig& cfg,
                                                      NodeChannels channels, const EnvRead& env,
                                                      const NetworkTuning& tuning) {
  if (!cfg.genesis_params_root) return std::unexpected(std::string(kNoGenesisRootText));
  auto env_seeds = seed_peers_from_env(env);
  if (!env_seeds) return std::unexpected(env_seeds.error().display());
  if (auto c = check_configured_seeds(cfg, *env_seeds); !c) return std::unexpected(c.error().display());
  auto names = derive_protocol_identity(cfg.genesis_params_root);
  if (!names) return std::unexpected(names.error());

  std::optional<libp2p::IdentityKey> key;
  if (cfg.identity_file) {
    auto loaded = load_or_create_identity(*cfg.identity_file);
    if (!loaded) return std::unexpected(loaded.error().message);
    key.emplace(std::move(loaded->key));
  } else {
    auto fresh = libp2p::IdentityKey::generate();
    if (!fresh) return std::unexpected(fresh.error().message);
    key.emplace(std::move(*fresh));
  }

  libp2p::SwarmConfig sc;
  sc.protocol_version = names->protocol_version;
  if (!cfg.agent_version.empty()) sc.agent_version = cfg.agent_version;
  sc.handshake_timeout = tuning.handshake_timeout;
  sc.identify_deadline = tuning.identify_deadline;
  sc.idle_timeout = tuning.idle_timeout;
  sc.max_connections = tuning.max_connections;
  sc.protection = tuning.protection;
  sc.max_pending = tuning.max_pending;
  sc.max_pending_per_ip = tuning.max_pending_per_ip;
  sc.max_inbound_per_ip = tuning.max_inbound_per_ip;
  sc.max_unread_total = tuning.max_unread_total;
  auto swarm = libp2p::Swarm::create(ex, *key, sc);
  if (!swarm) return std::unexpected(swarm.error().message);

  libp2p::GossipsubConfig gc;
  gc.protocol_ids = {names->meshsub_v11(), names->meshsub_v10()};
  gc.mesh_n = 8;
  gc.mesh_n_low = 6;
  gc.mesh_n_high = 12;
  gc.mesh_outbound_min = 3;
  gc.seen_ttl = std::chrono::seconds(5);
  gc.max_transmit_size = 524288;
  gc.message_id = [](const libp2p::GossipMessage& m) { return gossip_message_id(m.data); };
  gc.first_seqno = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto net = std::make_shared<P2pNetwork>(ex);
  net->ex = ex;
  net->upkeep_interval = tuning.peer_store_interval;
  net->run_blocking = tuning.run_blocking;
  if (!net->run_blocking) {
    net->run_blocking = [inner = ex.get_inner_executor()](std::function<void()> job) { asio::post(inner, std::move(job)); };
  }
  net->swarm = *swarm;
  net->gossip = libp2p::GossipsubService::start(*swarm, std::move(*key), gc);
  net->table = std::make_shared<libp2p::RoutingTable>((*swarm)->local_peer_id());
  // In memory only, with the stack's default bounds and expiry.
  net->kad_store = std::make_shared<libp2p::KadStore>();
  net->topic = names->topic;
  (*swarm)->set_handler(names->kad_protocol, [table = net->table, store = net->kad_store](libp2p::InboundStream in) -> asio::awaitable<void> {
    co_await libp2p::kad_serve(*in.stream, *table, *store, in.peer);
  });
  std::weak_ptr<P2pNetwork> weak = net;
  net->gossip->set_message_handler([weak](libp2p::DeliverMessage d) {
    if (auto n = weak.lock()) n->deliver(std::move(d));
  });
  net->gossip->subscribe(names->topic);
  net->gate = std::make_shared<RequestGate>(tuning.request_shares);
  net->gossip->set_message_gate([gate = net->gate, metered = cfg.metered](const libp2p::PeerId& from,
                                                                          std::string_view group, bool relayed,
                                                                          std::span<const std::uint8_t> data) {
    if (!gate->admit(from, group, data, std::chrono::steady_clock::now(), relayed)) return libp2p::GateVerdict::Refuse;
    // A request is answered on the topic, to everyone, by the node it was sent to: relayed, it
    // would be charged at each further peer to this node, and a peer asking within its share
    // here would spend this node's own share everywhere else. A back-fill request a metered
    // node will not answer goes on to its peers, who would (charged there to what this node
    // relays, not to its own asks): kept, it would end here unanswered.
    if (!RequestGate::is_request(data)) return libp2p::GateVerdict::Relay;
    return metered && RequestGate::is_backfill_request(data) ? libp2p::GateVerdict::Relay : libp2p::GateVerdict::Keep;
  });

  auto listen = libp2p::Multiaddr::parse(cfg.listen_addr);
  if (!listen) return std::unexpected(listen.error().message);
  auto bound = (*swarm)->listen(*listen);
  if (!bound) return std::unexpected(bound.error().message);

  std::optional<PeerStore> store;
  if (cfg.data_dir) {
    store = PeerStore::load(*cfg.data_dir, [](std::string_view a) { return parse_seed_multiaddr(a).has_value(); });
  }

  std::size_t remembered = 0;
  if (cfg.offline) {
    spdlog::info("[tesmir_p2p::network] offline: skipping persisted-peer dialling and all bootstrap dials");
  } else if (store) {
    for (const auto& rec : store->list()) {
      auto seed = parse_seed_multiaddr(rec.multiaddr);
      if (!seed) {
        spdlog::warn("[tesmir_p2p::network] skipping unusable entry in the peer store error={}", seed.error().display());
        continue;
      }
      net->table->add(seed->first, std::vector{seed->second});
      if (auto d = (*swarm)->dial(seed->second); !d) {
        spdlog::warn("[tesmir_p2p::network] persisted-peer dial failed peer={} addr={} error={}", seed->first.to_text(),
                     seed->second.to_string(), d.error().message);
      }
      spdlog::debug("[tesmir_p2p::network] dialing persisted peer peer={}", seed->first.to_text());
      ++remembered;
    }
  }

  auto pairs = parse_bootstrap_peers(dial_targets(cfg, *env_seeds));
  if (!pairs) return std::unexpected(pairs.error().display());
  std::vector<SeedPeer> bootstrap;
  for (auto& [peer, addr] : *pairs) {
    net->table->add(peer, std::vector{addr});
    if (auto d = (*swarm)->dial(addr); !d) {
      spdlog::warn("[tesmir_p2p::network] seed peer dial failed at startup; will redial peer={} addr={} error={}",
                   peer.to_text(), addr.to_string(), d.error().message);
    }
    spdlog::debug("[tesmir_p2p::network] added seed peer, dialing peer={} addr={}", peer.to_text(), addr.to_string());
    if (store) store->upsert(addr.to_string(), unix_now());
    bootstrap.emplace_back(peer, addr);
  }
  if (!cfg.offline) {
    if (!bootstrap.empty()) {
      spdlog::info("[tesmir_p2p::network] seed peers configured seeds={}", bootstrap.size());
    } else if (remembered > 0) {
      spdlog::warn("[tesmir_p2p::network] no seed peers configured; joining via remembered peers only. If the peer store "
                   "is lost this node has no way back onto the network. remembered_peers={} env=TESMIR_SEED_PEERS",
                   remembered);
    } else {
      spdlog::error("[tesmir_p2p::network] {} marker=TESMIR_NO_SEED_PEERS env=TESMIR_SEED_PEERS", kNoSeedsText);
    }
  }

  auto inbound = make_channel<InboundGossip>(kInboundQueue);
  auto connected = make_channel<PeerConnected>(kConnectedSignals);
  auto registry = PeerRegistry::create();
  auto established = std::make_shared<std::atomic<std::uint64_t>>(0);
  net->gossip_rx = std::move(channels.gossip_rx);
  net->command_rx = std::move(channels.command_rx);
  net->inbound_tx = std::move(inbound.sender);
  net->connected_tx = std::move(connected.sender);

  NetworkPorts ports;
  P2pNetwork* raw = net.get();
  ports.offer_inbound = [raw](InboundGossip& g) {
    switch (raw->inbound_tx.try_send(g)) {
      case SendOutcome::Sent: return OfferOutcome::Queued;
      case SendOutcome::Full: return OfferOutcome::Full;
      case SendOutcome::Closed: return OfferOutcome::Closed;
    }
    return OfferOutcome::Closed;
  };
  ports.signal_connected = [raw] {
    PeerConnected c;
    (void)raw->connected_tx.try_send(c);
  };
  ports.dial = [raw](const libp2p::Multiaddr& a) { return raw->swarm->dial(a); };
  ports.close_peer = [raw](const libp2p::PeerId& p) { raw->swarm->disconnect(p); };
  ports.kad_add = [raw](const libp2p::PeerId& p, const libp2p::Multiaddr& a) { raw->table->add(p, std::vector{a}); };
  ports.kad_remove = [raw](const libp2p::PeerId& p) { raw->table->remove(p); };
  // The router refuses a banned peer from then on: a reconnection of it delivers nothing, even
  // before the loop has seen that connection and closed it.
  ports.gossip_blacklist = [raw](const libp2p::PeerId& p) { raw->gossip->blacklist(p); };
  ports.gossip_unblacklist = [raw](const libp2p::PeerId& p) { raw->gossip->unblacklist(p); };
  ports.peer_connected = [raw](const libp2p::PeerId& p) { return raw->swarm->is_connected(p); };
  ports.publish = [raw](const Bytes& b) -> std::optional<std::string> {
    auto r = raw->gossip->publish(raw->topic, b);
    if (r) return std::nullopt;
    return r.error().text();
  };
  ports.established_connections = [raw] { return raw->swarm->connection_count(); };
  ports.note_useful = [raw](const libp2p::PeerId& p) { raw->swarm->note_useful(p); };
  ports.note_vertex = [raw](const libp2p::PeerId& p) { raw->swarm->note_vertex(p); };
  net->state = std::make_unique<NetworkState>(LocalTags{names->chain_tag, names->kinds_tag, names->consensus_tag},
                                              std::move(bootstrap), std::move(store), registry, established, cfg.metered,
                                              std::move(ports));
  if (tuning.log_budget) net->state->set_log_budget(tuning.log_budget);
  net->state->set_ban_bound(tuning.max_banned);

  BuiltNetwork out;
  out.network = net;
  out.handles.tags = LocalTags{names->chain_tag, names->kinds_tag, names->consensus_tag};
  out.handles.topic = names->topic;
  out.handles.inbound_rx = std::move(inbound.receiver);
  out.handles.established_connections = established;
  out.handles.registry = registry;
  out.handles.connected_rx = std::move(connected.receiver);
  out.handles.rejection_budget = std::make_shared<RejectionBudget>();
  out.handles.vertex_verdicts = net->gate->verdicts();
  out.handles.local_peer_id = (*swarm)->local_peer_id().to_text();
  for (const auto& a : (*swarm)->listen_addrs()) out.handles.listen_addrs.push_back(a.to_string());
  return out;
}

void spawn_network_loop(std::shared_ptr<P2pNetwork> network) {
  const auto tasks = network->swarm->tasks();
  tasks->spawn(P2pNetwork::pump_swarm_events(network));
  tasks->spawn(P2pNetwork::upkeep(network));
  tasks->spawn(P2pNetwork::run(std::move(network)));
}

asio::awaitable<bool> P2pNetwork::stop(std::shared_ptr<P2pNetwork> self, std::chrono::steady_clock::time_point deadline) {
  self->stopping = true;
  // The router first, so that nothing opens a new stream on a closing connection.
  self->gossip->stop();
  self->swarm->shutdown();
  self->upkeep_timer.cancel();
  self->waiter->notify();
  const std::shared_ptr<libp2p::TaskGroup> tasks = self->swarm->tasks();
  const bool all = co_await tasks->idle_by(deadline);
  if (!all) {
    spdlog::warn("[tesmir_p2p::network] network stop: tasks still running at the deadline running={}", tasks->running());
  }
  // Normally the last owner: the peer store's last changes are written as it goes.
  self.reset();
  co_return all;
}

bool stop_network(std::shared_ptr<P2pNetwork> network, std::chrono::milliseconds limit) {
  if (!network) return true;
  const Strand ex = network->ex;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  asio::co_spawn(ex, [](std::shared_ptr<P2pNetwork> n, std::chrono::steady_clock::time_point d,
                        std::shared_ptr<std::promise<bool>> out) -> asio::awaitable<void> {
    out->set_value(co_await P2pNetwork::stop(std::move(n), d));
  }(std::move(network), deadline, done), asio::detached);
  // The stop itself keeps to the deadline; the margin covers a strand that is busy, or an
  // executor that no longer runs at all.
  if (result.wait_until(deadline + std::chrono::seconds(1)) != std::future_status::ready) return false;
  return result.get();
}

std::string contact_string(const std::string& multiaddr_with_peer) { return "tesmir-peer:v1:" + multiaddr_with_peer; }

}  // namespace tesmir::p2p
