// Five swarms in a line on loopback TCP, gossipsub on each; the first publishes 4 KiB messages
// on one topic and the last counts them: messages per second delivered at the last node and the
// median publish-to-delivery delay. The JavaScript network of the same shape
// (tests/interop/gossip_line_bench.mjs) runs in the same process run, one after the other, so
// the two figures are taken on the same machine state.
//
//   gossip_line_bench [count] [size] [--ours-only]     (defaults 2000 and 4096)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "p2p/libp2p/gossipsub_service.hpp"
#include "p2p/protocol_identity.hpp"

using namespace tesmir;
using namespace tesmir::libp2p;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTopic = "bench-line";

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<GossipsubService> gossip;
  Multiaddr addr;
};

asio::awaitable<void> pump_events(std::shared_ptr<Swarm> swarm, std::weak_ptr<GossipsubService> weak) {
  for (;;) {
    auto e = co_await swarm->next_event();
    auto g = weak.lock();
    if (!g) co_return;
    if (e.kind == SwarmEventKind::ConnectionEstablished && e.peer) g->on_connection_established(*e.peer, e.outbound);
    if (e.kind == SwarmEventKind::ConnectionClosed && e.peer) g->on_connection_closed(*e.peer, e.remaining);
  }
}

struct Figures {
  std::size_t delivered = 0;
  double rate = 0;
  double median_ms = 0;
};

Figures run_ours(std::size_t count, std::size_t size) {
  asio::io_context io;
  std::vector<Node> nodes(5);
  for (auto& n : nodes) {
    auto key = IdentityKey::generate();
    SwarmConfig sc;
    sc.protocol_version = "/bench/1.0.0";
    n.swarm = *Swarm::create(io.get_executor(), *key, sc);
    n.addr = *n.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    GossipsubConfig gc;
    gc.message_id = [](const GossipMessage& m) { return p2p::gossip_message_id(m.data); };
    gc.heartbeat_interval = 100ms;
    gc.heartbeat_initial_delay = 100ms;
    n.gossip = GossipsubService::start(n.swarm, *std::move(key), gc);
    n.gossip->subscribe(kTopic);
    asio::co_spawn(io, pump_events(n.swarm, n.gossip), asio::detached);
  }
  for (int i = 0; i + 1 < 5; ++i) asio::co_spawn(io, nodes[i].swarm->connect(nodes[i + 1].addr), asio::detached);
  auto meshed = [&] {
    for (int i = 0; i + 1 < 5; ++i) {
      if (!nodes[i].gossip->router().mesh_peers(kTopic).contains(nodes[i + 1].swarm->local_peer_id())) return false;
      if (!nodes[i + 1].gossip->router().mesh_peers(kTopic).contains(nodes[i].swarm->local_peer_id())) return false;
    }
    return true;
  };
  const auto cap = Clock::now() + 30s;
  while (!meshed() && Clock::now() < cap) io.run_for(5ms);

  std::vector<Clock::time_point> sent(count);
  std::vector<double> delays;
  Clock::time_point last{};
  nodes[4].gossip->set_message_handler([&](DeliverMessage m) {
    std::uint32_t k = 0;
    std::memcpy(&k, m.message.data.data(), sizeof k);
    last = Clock::now();
    if (k < count) delays.push_back(std::chrono::duration<double, std::milli>(last - sent[k]).count());
  });

  const auto start = Clock::now();
  std::vector<std::uint8_t> data(size);
  for (std::size_t k = 0; k < count; ++k) {
    const auto idx = static_cast<std::uint32_t>(k);
    std::memcpy(data.data(), &idx, sizeof idx);
    sent[k] = Clock::now();
    (void)nodes[0].gossip->publish(kTopic, data);
    // Let the network move between publishes, as an event loop would.
    if (k % 16 == 15) io.poll();
  }
  const auto end_cap = Clock::now() + 60s;
  while (delays.size() < count && Clock::now() < end_cap) io.run_for(1ms);

  Figures f;
  f.delivered = delays.size();
  f.rate = static_cast<double>(delays.size()) / std::chrono::duration<double>(last - start).count();
  std::sort(delays.begin(), delays.end());
  f.median_ms = delays.empty() ? 0 : delays[delays.size() / 2];
  for (auto& n : nodes) {
    n.gossip->stop();
    n.swarm->shutdown();
  }
  io.run_for(50ms);
  return f;
}

Figures run_js(std::size_t count, std::size_t size) {
  Figures f;
  const auto script = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop" / "gossip_line_bench.mjs";
  const std::string cmd = "node '" + script.string() + "' " + std::to_string(count) + " " + std::to_string(size);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return f;
  char line[256];
  std::map<std::string, std::string> out;
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (auto tab = l.find('\t'); tab != std::string::npos) out[l.substr(0, tab)] = l.substr(tab + 1);
  }
  pclose(p);
  if (out.contains("delivered")) f.delivered = std::stoul(out["delivered"]);
  if (out.contains("rate")) f.rate = std::stod(out["rate"]);
  if (out.contains("median_ms")) f.median_ms = std::stod(out["median_ms"]);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 2000;
  const std::size_t size = argc > 2 ? std::stoul(argv[2]) : 4096;
  const auto ours = run_ours(count, size);
  const bool ours_only = argc > 3 && std::string(argv[3]) == "--ours-only";
  const auto js = ours_only ? Figures{} : run_js(count, size);
  std::printf("gossip line of 5, %zu messages of %zu bytes\n", count, size);
  std::printf("  ours: delivered %zu, %.1f msg/s at the last node, median delay %.3f ms\n", ours.delivered, ours.rate,
              ours.median_ms);
  std::printf("  js:   delivered %zu, %.1f msg/s at the last node, median delay %.3f ms\n", js.delivered, js.rate,
              js.median_ms);
  if (js.rate > 0) std::printf("  rate ratio ours/js: %.2f\n", ours.rate / js.rate);
  if (ours.median_ms > 0) std::printf("  delay ratio js/ours: %.2f\n", js.median_ms / ours.median_ms);
  return ours.delivered == count ? 0 : 1;
}
