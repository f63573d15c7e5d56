#include "node/network_start.hpp"

#include <chrono>
#include <future>

#include "node/inbound_loop.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/pipeline.hpp"
#include "node/rendezvous_start.hpp"
#include "node/runtime_impl.hpp"
#include "node/startup.hpp"
#include "p2p/network.hpp"
#include "p2p/node_name.hpp"
#include "p2p/peer_registry.hpp"
#include "rpc/context.hpp"
#include "p2p/rendezvous.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/store_health.hpp"

namespace tesmir::node {

using log::Field;
using log::Level;

std::expected<NetworkHandle, NodeError> start_network(Runtime& rt, const Args& args, const Ledger& ledger,
                                                      NodePipeline& pipeline, const EnvLookup& env) {
  // A floor the store cannot read stops the start before anything listens: a guessed one could
  // let too little work in.
  auto floor = engine::effective_pow_floor(*ledger.db, state_engine(*ledger.engine).pow_difficulty_floor);
  if (!floor) return std::unexpected(NodeError::caused("reading the proof-of-work floor", floor.error().message()));
  p2p::NetworkConfig cfg;
  // The name travels in the identify agent string and nowhere else.
  if (args.node_name) {
    if (auto agent = p2p::agent_version(*args.node_name)) {
      log::event(Level::Info, log::kNode, "node name set (public, identify agent string only)",
                 {Field("agent_version", *agent)});
      cfg.agent_version = std::move(*agent);
    } else {
      log::event(Level::Warn, log::kNode, "--node-name had no allowed characters; running unnamed");
    }
  }

  cfg.listen_addr = args.p2p_listen;
  cfg.bootstrap = args.bootstrap;
  cfg.dns_seeds = args.dns_seeds;
  cfg.identity_file = args.identity_file;
  cfg.data_dir = ledger.data_dir;
  cfg.metered = args.p2p_metered;
  cfg.genesis_params_root = ledger.genesis_params_root;
  cfg.offline = args.offline;

  Strand strand = asio::make_strand(rt.impl().workers);
  p2p::NetworkTuning tuning;
  // The peer store's rewrites (a synced file each) run on the blocking pool.
  tuning.run_blocking = [&blocking = rt.impl().blocking](std::function<void()> job) {
    asio::post(blocking, std::move(job));
  };
  tuning.log_budget = pipeline.log_budget;
  // The network drops, as it reads them, the requests the inbound loop would not answer: a
  // source's vertex reads a second, and one tips or back-fill answer per cooldown (with room
  // for a second, so that an honest peer's timing never costs it an answer).
  const auto per_cooldown = [](std::chrono::seconds cooldown) { return 1.0 / static_cast<double>(cooldown.count()); };
  tuning.request_shares.vertex = {static_cast<double>(kVertexAnswersPerSource), static_cast<double>(kVertexAnswersPerSource)};
  // The groups that mostly ask for ids the node does not store share what it would read for
  // them at most: its vertex reads a second among them all, and each at least one request
  // every kVertexMissCost seconds (1 / kVertexMissCost a second: one every 4 s).
  tuning.request_shares.missed_per_second = static_cast<double>(kVertexAnswersPerSecond);
  tuning.request_shares.missed_floor = 1.0 / static_cast<double>(kVertexMissCost);
  // What such a group asks past that rate is looked up by key: a stored id is answered within the
  // group's ordinary share. A lookup the store fails lets nothing through, and is told to the
  // store's health as any failure a serve of the peers meets.
  tuning.request_shares.stored = [db = ledger.db](const TxId& id) -> std::optional<bool> {
    const state::StoreFaultMark mark;
    auto found = db->vertex_exists(id);
    if (!found) {
      if (mark.moved()) db->store_health().failed("peer", mark.last_text());
      return std::nullopt;
    }
    return *found;
  };
  tuning.request_shares.tips = {per_cooldown(kTipsCooldown), 2};
  tuning.request_shares.backfill = {per_cooldown(kBackfillCooldown), 2};
  // The swarm and its tasks are touched from their strand alone: the network is built and its
  // loop started there, while this thread waits. Its tasks' count (and everything else of the
  // swarm) has no lock.
  std::promise<std::expected<p2p::BuiltNetwork, std::string>> made;
  asio::post(strand, [&] {
    auto b = p2p::build_network(strand, cfg,
                                p2p::NodeChannels{std::move(pipeline.gossip_rx), std::move(pipeline.commands_rx)},
                                [env](const char* name) { return env(name); }, tuning);
    if (b) p2p::spawn_network_loop(b->network);
    made.set_value(std::move(b));
  });
  auto built = made.get_future().get();
  if (!built) return std::unexpected(NodeError::plain("building P2P network: " + built.error()));
  p2p::P2pHandles& h = built->handles;
  log::event(Level::Info, log::kNode, "P2P identity", {Field("peer_id", h.local_peer_id)});
  log::event(Level::Info, log::kNode, "node contact string (paste/QR)",
             {Field("contact", p2p::contact_string(args.p2p_listen + "/p2p/" + h.local_peer_id))});

  InboundLoopInputs in;
  in.inbound = std::move(h.inbound_rx);
  in.connected = std::move(h.connected_rx);
  in.gossip = pipeline.gossip;
  in.commands = pipeline.commands;
  in.to_apply = pipeline.inbound;
  in.origins = pipeline.origins;
  // One budget for both loops: the apply loop already charges the pipeline's.
  in.budget = pipeline.budget;
  in.db = ledger.db;
  in.health = &ledger.db->store_health();
  in.settings.difficulty = *floor;
  in.settings.skew_secs = ledger.future_skew_seconds;
  in.settings.unmetered = !args.p2p_metered;
  in.settings.log_budget = pipeline.log_budget;
  in.settings.vertex_verdicts = h.vertex_verdicts;
  in.settings.refused_vertices = pipeline.refused_vertices;
  in.settings.refusals = ledger.refused;
  in.settings.named = pipeline.named;
  in.signing_domain = ledger.genesis_params_root;
  spawn_inbound_loop(rt, std::move(in));

  return NetworkHandle{h.local_peer_id, h.registry, h.established_connections, h.listen_addrs,
                       args.p2p_listen + "/p2p/" + h.local_peer_id, std::move(built->network)};
}

void stop_network(NetworkHandle& network) {
  if (!network.running) return;
  log::event(Level::Info, log::kNode, "shutdown: stopping the P2P network");
  const auto start = std::chrono::steady_clock::now();
  const bool ended = p2p::stop_network(std::move(network.running));
  const auto elapsed_ms = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (ended) {
    log::event(Level::Info, log::kNode, "shutdown: P2P network stopped", {Field("elapsed_ms", elapsed_ms)});
  } else {
    log::event(Level::Warn, log::kNode, "shutdown: P2P network tasks still running at the deadline",
               {Field("elapsed_ms", elapsed_ms)});
  }
}

void start_dht_rendezvous(Runtime& rt, const Args& args, const Ledger& ledger, const NetworkHandle& network) {
  p2p::DhtSettings settings;
  settings.routers = p2p::dht_routers_from_env();
  // A DHT node created after the start's bound gets the same announce and lookup when it comes.
  // It runs on the thread that created the node, which may outlive the runtime: it blocks there.
  LateRendezvous late = [listen = args.p2p_listen, bound = network.listen_addrs](Rendezvous late_r) {
    rendezvous_announce_once(late_r, listen, bound);
    run_dht_lookup(late_r);
  };
  Rendezvous r = rendezvous_start(rt, ledger.genesis_params_root, !args.offline, settings, std::move(late));
  rendezvous_announce_once(r, args.p2p_listen, network.listen_addrs);
  spawn_dht_lookup(rt, std::move(r));
}

}  // namespace tesmir::node

namespace tesmir::node {

RpcNetworkView rpc_network_view(const NetworkHandle& network) {
  RpcNetworkView view;
  view.established_connections = network.established_connections;
  if (!network.listen_addrs.empty()) view.local_multiaddr = network.listen_addrs.front() + "/p2p/" + network.peer_id;
  view.contact_string = network.contact_string;
  if (const std::shared_ptr<const p2p::PeerRegistry> registry = network.registry) {
    view.registry.snapshot = [registry] { return registry->snapshot(); };
    view.registry.peers_by_ip = [registry] {
      std::vector<rpc::PeerGroupView> out;
      for (auto& n : registry->peers_by_ip())
        out.push_back(rpc::PeerGroupView{std::move(n.peer_id), n.active, std::move(n.chain_id_prefix), n.chain_day,
                                         std::move(n.peer_ids), std::move(n.remote_ip), n.connected_since,
                                         n.last_seen, n.connection_count, std::move(n.protocol_version),
                                         std::move(n.node_name)});
      return out;
    };
    view.registry.connection_total = [registry] { return registry->total_connections(); };
    view.registry.churn = [registry] {
      std::vector<rpc::ChurnEvent> out;
      for (const auto& e : registry->churn())
        out.push_back(rpc::ChurnEvent{static_cast<std::int64_t>(e.at), e.kind == p2p::ChurnKind::Established});
      return out;
    };
  }
  return view;
}

}  // namespace tesmir::node
