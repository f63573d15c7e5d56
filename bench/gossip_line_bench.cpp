// Five swarms in a line on loopback TCP, gossipsub on each; the first publishes 4 KiB messages
// on one topic and the last counts them: messages per second delivered at the last node and the
// median publish-to-delivery delay. The JavaScript network of the same shape
// (tests/interop/gossip_line_bench.mjs) runs in the same process run, one after the other, so
// the two figures are taken on the same machine state.
//
// Two layouts, the same for both networks so that they get the same processors:
//   - by default all five nodes share one thread (ours: one io_context; the JavaScript nodes:
//     one process, one event loop);
//   - with --per-node each node has its own (ours: a thread and io_context per node; the
//     JavaScript nodes: a worker thread each), as separate machines would.
// Both publishers keep at most --window messages (default 64) published and not yet delivered
// at the last node, and wait for deliveries beyond that. With a flood instead, the median delay
// would measure how far the publisher runs ahead of the network (the length of its queue), not
// how long a message takes to cross the line at the rate measured. Every message carries its
// index at both ends, and only messages delivered whole and once are counted.
//
// Each network first carries --warmup messages (default 3000) that are not measured, so that
// both are measured running, as a node is, rather than while their heaps and caches fill (and,
// for the JavaScript engine, before its compiler has warmed up). The message cache keeps five
// heartbeats (here 500 ms) of messages before it lets any go, which at the rates seen is about
// 2000 messages per node; until then each node takes fresh memory for every message.
//
// The machine is shared, so the two networks run in turn for --rounds rounds (default 3) and
// the figures compared are each network's medians over its rounds, next to each round's own.
//
// Each round starts both networks in fresh processes (ours as this program with --one-run).
//
//   gossip_line_bench [count] [size] [--ours-only] [--per-node] [--window N] [--warmup N] [--rounds N]
//   (defaults 2000 messages of 4096 bytes)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#include "p2p/libp2p/gossipsub_service.hpp"
#include "p2p/protocol_identity.hpp"

using namespace tesmir;
using namespace tesmir::libp2p;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTopic = "bench-line";
constexpr std::size_t kNodes = 5;

struct Node {
  asio::io_context* io = nullptr;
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

// Runs `f` on the node's context and waits for its result.
template <class F>
auto on(Node& n, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(*n.io, [&task] { task(); });
  return result.get();
}

struct Figures {
  std::size_t delivered = 0;
  double rate = 0;
  double median_ms = 0;
};

std::uint32_t index_at(std::span<const std::uint8_t> data, std::size_t at) {
  std::uint32_t k = 0;
  std::memcpy(&k, data.data() + at, sizeof k);
  return k;
}

struct Params {
  std::size_t count = 2000;
  std::size_t size = 4096;
  std::size_t window = 64;
  std::size_t warmup = 3000;
  bool per_node = false;
};

Figures run_ours(const Params& p) {
  const std::size_t size = std::max<std::size_t>(p.size, 8), window = p.window, warmup = p.warmup;
  const std::size_t total = p.warmup + p.count;
  const bool per_node = p.per_node;
  std::vector<std::unique_ptr<asio::io_context>> ios(per_node ? kNodes : 1);
  for (auto& io : ios) io = std::make_unique<asio::io_context>();
  std::vector<Node> nodes(kNodes);
  for (std::size_t i = 0; i < kNodes; ++i) {
    auto& n = nodes[i];
    n.io = ios[i % ios.size()].get();
    auto key = IdentityKey::generate();
    SwarmConfig sc;
    sc.protocol_version = "/bench/1.0.0";
    n.swarm = *Swarm::create(n.io->get_executor(), *key, sc);
    n.addr = *n.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    GossipsubConfig gc;
    gc.message_id = [](const GossipMessage& m) { return p2p::gossip_message_id(m.data); };
    gc.heartbeat_interval = 100ms;
    gc.heartbeat_initial_delay = 100ms;
    n.gossip = GossipsubService::start(n.swarm, *std::move(key), gc);
    n.gossip->subscribe(kTopic);
    asio::co_spawn(*n.io, pump_events(n.swarm, n.gossip), asio::detached);
  }
  // Arrival times, written on the last node's thread only and read once it is done.
  std::vector<Clock::time_point> sent(total), arrived(total);
  std::vector<char> got(total, 0);
  std::atomic<std::size_t> delivered{0};
  std::atomic<bool> published{false};
  // Wakes the publisher, on its own context, when a delivery opens the window.
  asio::steady_timer wake(*nodes[0].io);
  nodes[4].gossip->set_message_handler([&](DeliverMessage m) {
    const auto& d = m.message.data;
    if (d.size() != size) return;
    const std::uint32_t k = index_at(d, 0);
    if (k >= total || index_at(d, size - 4) != k || got[k]) return;
    got[k] = 1;
    arrived[k] = Clock::now();
    delivered.fetch_add(1, std::memory_order_release);
    asio::post(*nodes[0].io, [&wake] { wake.cancel(); });
  });
  for (std::size_t i = 0; i + 1 < kNodes; ++i)
    asio::co_spawn(*nodes[i].io, nodes[i].swarm->connect(nodes[i + 1].addr), asio::detached);

  // The first context runs on this thread and the others each on one of their own; the run is
  // driven from a separate thread that only posts work and waits.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) guards.emplace_back(io->get_executor());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < ios.size(); ++i) threads.emplace_back([io = ios[i].get()] { io->run(); });
  Figures f;
  std::thread driver([&] {
    auto in_mesh = [&](std::size_t a, std::size_t b) {
      const PeerId peer = nodes[b].swarm->local_peer_id();
      return on(nodes[a], [&] { return nodes[a].gossip->router().mesh_peers(kTopic).contains(peer); });
    };
    auto meshed = [&] {
      for (std::size_t i = 0; i + 1 < kNodes; ++i)
        if (!in_mesh(i, i + 1) || !in_mesh(i + 1, i)) return false;
      return true;
    };
    const auto cap = Clock::now() + 30s;
    while (!meshed() && Clock::now() < cap) std::this_thread::sleep_for(5ms);

    // The publisher runs on the first node's context; the measured part starts once every
    // warm-up message has arrived.
    Clock::time_point start;
    asio::co_spawn(*nodes[0].io, [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
      for (std::size_t k = 0; k < total; ++k) {
        const auto idx = static_cast<std::uint32_t>(k);
        std::memcpy(data.data(), &idx, sizeof idx);
        std::memcpy(data.data() + size - 4, &idx, sizeof idx);
        const std::size_t allowed = k == warmup ? 1 : window;
        while (k >= delivered.load(std::memory_order_acquire) + allowed) {
          wake.expires_after(1s);
          boost::system::error_code ec;
          co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        sent[k] = Clock::now();
        if (k == warmup) start = sent[k];
        (void)nodes[0].gossip->publish(kTopic, data);
      }
      published.store(true, std::memory_order_release);
    }, asio::detached);
    const auto end_cap = Clock::now() + 60s;
    while ((delivered.load(std::memory_order_acquire) < total || !published.load(std::memory_order_acquire)) &&
           Clock::now() < end_cap)
      std::this_thread::sleep_for(1ms);
    // Taking the figures on the last node's context orders them after every delivery so far.
    f = on(nodes[4], [&] {
      Figures r;
      std::vector<double> delays;
      Clock::time_point last = start;
      for (std::size_t k = warmup; k < total; ++k) {
        if (!got[k]) continue;
        delays.push_back(std::chrono::duration<double, std::milli>(arrived[k] - sent[k]).count());
        last = std::max(last, arrived[k]);
      }
      r.delivered = delays.size();
      r.rate = static_cast<double>(delays.size()) / std::chrono::duration<double>(last - start).count();
      std::sort(delays.begin(), delays.end());
      r.median_ms = delays.empty() ? 0 : delays[delays.size() / 2];
      return r;
    });
    for (auto& n : nodes) {
      on(n, [&n] {
        n.gossip->stop();
        n.swarm->shutdown();
      });
    }
    std::this_thread::sleep_for(50ms);
    guards.clear();
    for (auto& io : ios) io->stop();
  });
  ios[0]->run();
  driver.join();
  for (auto& t : threads) t.join();
  return f;
}

// Runs one network in a process of its own and reads its "name\tvalue" lines.
Figures run_process(const std::string& cmd) {
  Figures f;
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

std::string arguments(const Params& p) {
  return " " + std::to_string(p.count) + " " + std::to_string(p.size) + " " + std::to_string(p.window) + " " +
         std::to_string(p.warmup) + (p.per_node ? " --per-node" : "");
}

Figures run_js(const Params& p) {
  const auto script = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop" / "gossip_line_bench.mjs";
  return run_process("node '" + script.string() + "'" + arguments(p));
}

// Ours in a fresh process too, so that neither network starts a round with the heap and caches
// of an earlier one.
Figures run_ours_process(const Params& p) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return run_process("'" + self.string() + "' --one-run" + arguments(p));
}

}  // namespace

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool ours_only = false, one_run = false;
  Params p;
  std::size_t rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ours-only") ours_only = true;
    else if (a == "--one-run") one_run = true;
    else if (a == "--window" && i + 1 < argc) p.window = std::max<std::size_t>(1, std::stoul(argv[++i]));
    else if (a == "--warmup" && i + 1 < argc) p.warmup = std::stoul(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max<std::size_t>(1, std::stoul(argv[++i]));
    else if (a == "--per-node") p.per_node = true;
    else positional.push_back(a);
  }
  // Positional: count, size, and (as the child runs are given them) window and warm-up.
  if (positional.size() > 0) p.count = std::max<std::size_t>(1, std::stoul(positional[0]));
  if (positional.size() > 1) p.size = std::stoul(positional[1]);
  if (positional.size() > 2) p.window = std::max<std::size_t>(1, std::stoul(positional[2]));
  if (positional.size() > 3) p.warmup = std::stoul(positional[3]);
  const std::size_t count = p.count, size = p.size, window = p.window;
  if (one_run) {
    const auto f = run_ours(p);
    std::printf("delivered\t%zu\nrate\t%.1f\nmedian_ms\t%.3f\n", f.delivered, f.rate, f.median_ms);
    return f.delivered == count ? 0 : 1;
  }
  std::printf("gossip line of 5, %zu messages of %zu bytes after %zu unmeasured, at most %zu in flight, %s\n", count,
              size, p.warmup, window, p.per_node ? "one thread per node" : "all nodes on one thread");
  std::vector<double> our_rate, our_delay, js_rate, js_delay;
  bool all_delivered = true;
  for (std::size_t r = 0; r < rounds; ++r) {
    const auto ours = run_ours_process(p);
    const auto js = ours_only ? Figures{} : run_js(p);
    all_delivered = all_delivered && ours.delivered == count;
    our_rate.push_back(ours.rate);
    our_delay.push_back(ours.median_ms);
    std::printf("  round %zu: ours %zu delivered, %.1f msg/s, median %.3f ms", r + 1, ours.delivered, ours.rate,
                ours.median_ms);
    if (!ours_only) {
      js_rate.push_back(js.rate);
      js_delay.push_back(js.median_ms);
      std::printf(" | js %zu delivered, %.1f msg/s, median %.3f ms | rate ratio %.2f", js.delivered, js.rate,
                  js.median_ms, js.rate > 0 ? ours.rate / js.rate : 0.0);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  const double ours_rate = median_of(our_rate), ours_ms = median_of(our_delay);
  std::printf("  ours: %.1f msg/s at the last node, median delay %.3f ms (medians of %zu rounds)\n", ours_rate, ours_ms,
              rounds);
  if (!ours_only) {
    const double js_r = median_of(js_rate), js_ms = median_of(js_delay);
    std::printf("  js:   %.1f msg/s at the last node, median delay %.3f ms\n", js_r, js_ms);
    if (js_r > 0) std::printf("  rate ratio ours/js: %.2f\n", ours_rate / js_r);
    if (ours_ms > 0) std::printf("  delay ratio js/ours: %.2f\n", js_ms / ours_ms);
  }
  return all_delivered ? 0 : 1;
}
