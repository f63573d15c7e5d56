// Bulk throughput of one yamux stream over Noise on loopback TCP, and full connection upgrades
// (TCP, multistream-select, Noise XX, yamux) per second: our swarm to our swarm, and the
// JavaScript pair (tests/interop/libp2p_throughput.mjs) in the same run, with the ratio.
//
//   libp2p_throughput_bench [MiB] [dials]
//
// Both ends of each pair share one thread (one io_context here, one Node process there), so
// the figures compare the stacks' cost per byte and per handshake, not the machine's cores.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/libp2p/swarm.hpp"

using namespace tesmir;
using namespace tesmir::libp2p;

namespace {

constexpr std::string_view kSink = "/tesmir/bench/sink/1.0.0";

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <typename T>
T run_until(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  io.restart();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  while (!out && io.run_one() > 0) {
  }
  if (!out) {
    std::fprintf(stderr, "benchmark stalled\n");
    std::exit(1);
  }
  return std::move(*out);
}

std::shared_ptr<Swarm> make(asio::io_context& io, std::size_t total) {
  SwarmConfig cfg;
  cfg.protocol_version = "/bench/1.0.0";
  cfg.max_pending = 1024;
  cfg.max_connections = 4096;
  auto key = IdentityKey::generate();
  auto s = *Swarm::create(io.get_executor(), *key, cfg);
  s->set_handler(std::string(kSink), [total](InboundStream in) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t n = 0;
    while (true) {
      auto r = co_await in.stream->read_some(buf);
      if (!r) break;
      n += *r;
    }
    std::uint8_t ok = n == total ? 1 : 0;
    (void)co_await in.stream->write_all(std::span(&ok, 1));
    (void)co_await in.stream->close_write();
  });
  return s;
}

struct Figures {
  double mib_s = 0;
  double cpu_s_per_gib = 0;
  double handshakes_s = 0;
  double cpu_ms_per_handshake = 0;
};

Figures ours(std::size_t mib, int dials) {
  asio::io_context io;
  const std::size_t total = mib << 20;
  auto a = make(io, total);
  auto b = make(io, total);
  auto addr = *a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  auto target = addr.with_peer_id(a->local_peer_id());
  if (!run_until(io, b->connect(target))) std::exit(1);

  Figures f;
  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = cpu_seconds();
  bool ok = run_until(io, [](std::shared_ptr<Swarm> b, PeerId peer, std::size_t total) -> asio::awaitable<bool> {
    auto st = co_await b->open_stream(peer, std::vector<std::string>(1, std::string(kSink)));
    if (!st) co_return false;
    std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!co_await st->stream->write_all(chunk)) co_return false;
    }
    (void)co_await st->stream->close_write();
    std::array<std::uint8_t, 1> r{};
    auto n = co_await st->stream->read_some(r);
    co_return n && r[0] == 1;
  }(b, a->local_peer_id(), total));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  double cpu = cpu_seconds() - cpu0;
  if (!ok) {
    std::fprintf(stderr, "our sink did not receive everything\n");
    std::exit(1);
  }
  f.mib_s = static_cast<double>(mib) / secs;
  f.cpu_s_per_gib = cpu / (static_cast<double>(mib) / 1024.0);

  b->disconnect(a->local_peer_id());
  wall0 = std::chrono::steady_clock::now();
  cpu0 = cpu_seconds();
  for (int i = 0; i < dials; ++i) {
    auto c = run_until(io, b->connect(target));
    if (!c) {
      std::fprintf(stderr, "dial failed: %s\n", c.error().message.c_str());
      std::exit(1);
    }
    b->disconnect(a->local_peer_id());
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  cpu = cpu_seconds() - cpu0;
  f.handshakes_s = dials / secs;
  f.cpu_ms_per_handshake = cpu * 1000.0 / dials;
  a->shutdown();
  b->shutdown();
  io.restart();
  io.poll();
  return f;
}

std::optional<Figures> js(std::size_t mib, int dials) {
  std::string cmd = "node '" + std::string(TESMIR_SOURCE_DIR) + "/tests/interop/libp2p_throughput.mjs' " +
                    std::to_string(mib) + " " + std::to_string(dials) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  Figures f;
  std::array<char, 4096> line{};
  bool any = false;
  while (std::fgets(line.data(), line.size(), p)) {
    std::string l(line.data());
    auto tab = l.find('\t');
    if (tab == std::string::npos) continue;
    auto key = l.substr(0, tab);
    double v = std::atof(l.c_str() + tab + 1);
    if (key == "throughput_mib_s") f.mib_s = v, any = true;
    else if (key == "handshakes_per_s") f.handshakes_s = v;
    else if (key == "cpu_s_per_gib") f.cpu_s_per_gib = v;
    else std::fprintf(stderr, "js: %s", l.c_str());
  }
  ::pclose(p);
  if (!any) return std::nullopt;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  int dials = argc > 2 ? std::atoi(argv[2]) : 200;
  auto o = ours(mib, dials);
  std::printf("ours->ours  one yamux stream over Noise: %8.1f MiB/s  (%.2f CPU s per GiB, both ends)\n", o.mib_s,
              o.cpu_s_per_gib);
  std::printf("ours->ours  full upgrades:               %8.1f per s  (%.3f ms CPU each, both ends)\n", o.handshakes_s,
              o.cpu_ms_per_handshake);
  // The JS pair moves far less per second: give it a smaller load so the run stays short.
  std::size_t js_mib = std::max<std::size_t>(16, mib / 8);
  int js_dials = std::max(10, dials / 8);
  auto j = js(js_mib, js_dials);
  if (!j) {
    std::printf("JS pair: not run (node or tests/interop packages missing)\n");
    return 0;
  }
  std::printf("JS->JS      one yamux stream over Noise: %8.1f MiB/s  (%.2f CPU s per GiB, both ends)\n", j->mib_s,
              j->cpu_s_per_gib);
  std::printf("JS->JS      full upgrades:               %8.1f per s\n", j->handshakes_s);
  std::printf("ratio ours/JS: throughput %.1fx, CPU per byte %.1fx less, handshakes %.1fx\n", o.mib_s / j->mib_s,
              j->cpu_s_per_gib / o.cpu_s_per_gib, o.handshakes_s / j->handshakes_s);
  return 0;
}
