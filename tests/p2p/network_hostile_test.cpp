// The network against hostile peers of our own stack on 127.0.0.1: whatever a probe does, the
// node's memory stays within the bound the test states and comes back once the probe is over
// and the caches' time limits have passed, and an honest peer is still served afterwards.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <malloc.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <stop_token>
#include <thread>

#include "p2p/hostile_peer.hpp"
#include "support/sanitizer.hpp"

namespace tesmir::p2p::hostile {
namespace {

// Data that is no peer message: the kind tag (the first four bytes) is out of range.
std::vector<std::uint8_t> junk(std::size_t size, std::uint64_t n) {
  std::vector<std::uint8_t> d(size, 0xA5);
  for (int i = 0; i < 4; ++i) d[static_cast<std::size_t>(i)] = 0xFF;
  std::memcpy(d.data() + 4, &n, sizeof n);
  return d;
}

// Probes that hold connections rather than data: what the whole probe (node, probe and honest
// peer together) adds to the process stays well within this.
constexpr std::size_t kConnectionProbePeak = std::size_t{128} << 20;

// The peak resident size a probe adds, counted from the size at its start: the earlier tests
// of a suite run in one process leave memory with the allocator that is not the probe's.
class ProbePeak {
 public:
  ProbePeak() {
    reset_peak();
    start_ = rss_bytes();
  }
  std::size_t added() const {
    const std::size_t peak = peak_rss_bytes();
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  std::size_t start_ = 0;
};

TEST(NetworkHostileGossip, AFloodOfAcceptedMessagesIsLetGoOnceTheCachesExpire) {
  NetworkNode node;
  const auto node_id = *libp2p::PeerId::from_text(node.handles.local_peer_id);
  // Distinct, correctly signed messages the router accepts and the network cannot decode, from
  // a fresh peer each round.
  const auto flood = [&](std::size_t size, std::size_t count) {
    HostileClient c(node.names);
    ASSERT_TRUE(c.connect(node.multiaddr()));
    ASSERT_TRUE(c.open_gossip(node_id));
    std::uint64_t n = 0;
    std::optional<std::vector<std::uint8_t>> sub = c.subscribe_frame();
    const std::size_t sent = c.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
      if (sub) return std::exchange(sub, std::nullopt);
      if (n == count) return std::nullopt;
      return c.message_frame(junk(size, n++));
    }, Clock::now() + 60s);
    EXPECT_EQ(sent, count + 1);
    c.disconnect(node_id);
  };
  // First peers, so that the start is a node that has served some (its pools, a thread's arena,
  // the code for either size).
  flood(500 * 1024, 4);
  flood(200, 100);
  // Their messages have left the caches (five heartbeats) and been handed back.
  std::this_thread::sleep_for(7s);
  const std::size_t start = heap_in_use();
  reset_peak();
  const std::size_t rss_start = rss_bytes();
  flood(500 * 1024, 600);
  flood(200, 60'000);
  const std::size_t peak = peak_rss_bytes();
  // The seen cache keeps ids 5 s and the message cache five heartbeats; then everything
  // accepted is gone again, and handed back to the system (under the sanitizer, which keeps the
  // pages, gone from the heap).
  // Resident memory may keep a few of the allocator's pages (more in a process that ran many
  // suites before): 16 MiB of slack, against the flood's hundreds.
  const std::size_t resident_slack = std::max(rss_start / 10, std::size_t{16} << 20);
  const bool back = eventually([&] {
    return test::kResidentComesBack ? rss_bytes() <= rss_start + resident_slack : heap_in_use() <= start + (8u << 20);
  }, 40s);
  std::printf("heap in use: start %zu, end %zu; rss start %zu peak %zu now %zu\n", start, heap_in_use(), rss_start, peak,
              rss_bytes());
  EXPECT_TRUE(back) << "resident at start " << rss_start << ", now " << rss_bytes() << "; heap in use at start " << start
                    << ", now " << heap_in_use();
  // The message cache holds 128 MiB at most, the queue to the loop 64 MiB.
  EXPECT_LT(peak, test::resident_bound(std::size_t{512} << 20));
  EXPECT_TRUE(honest_peer_is_served(node));
}

// Sockets that connect and then stall (nothing, or half a multistream message) never shut out
// a peer that completes its handshake: one source holds a few handshakes at most, and a
// newcomer takes the place of the oldest rather than being refused. The stalling host is
// another loopback address here, and then the honest peers' own.
TEST(NetworkHostileHandshakes, StalledConnectionsLeaveRoomForPeersThatFinish) {
  const ProbePeak probe;
  NetworkNode node;
  const std::uint16_t port = port_of(node);
  for (const std::string stalling_ip : {"127.0.0.2", "127.0.0.1"}) {
    std::vector<std::unique_ptr<RawSocket>> stalled;
    for (int i = 0; i < 64; ++i) {
      stalled.push_back(std::make_unique<RawSocket>(port, stalling_ip, i % 2 ? std::string_view("\x13/multistream/1.0") : ""));
      ASSERT_TRUE(stalled.back()->ok());
    }
    std::this_thread::sleep_for(200ms);
    int connected = 0;
    for (int i = 0; i < 10; ++i) {
      HostileClient honest(node.names);
      connected += honest.connect(node.multiaddr());
      // The stalling host keeps renewing its sockets.
      for (int k = 0; k < 8; ++k) stalled[static_cast<std::size_t>((i * 8 + k) % 64)] =
          std::make_unique<RawSocket>(port, stalling_ip, "");
    }
    EXPECT_EQ(connected, 10) << "stalling from " << stalling_ip;
  }
  EXPECT_LT(probe.added(), kConnectionProbePeak);
  EXPECT_TRUE(honest_peer_is_served(node));
}

// Peers that finish Noise and then say nothing are closed at the identify deadline, and one
// host holds no more than its share of the slots meanwhile.
TEST(NetworkHostileSlots, SilentPeersGoAtTheIdentifyDeadlineAndOneHostHoldsItsShareOnly) {
  const ProbePeak probe;
  NetworkTuning t;
  t.identify_deadline = 2s;
  t.max_connections = 24;
  t.max_inbound_per_ip = 8;
  NetworkNode node(t);
  HostileClient silent(node.names);
  int made = 0;
  for (int i = 0; i < 30; ++i) made += silent.connect_silent(node.multiaddr(), "127.0.0.2");
  // Beyond its share the host's connections are refused (closed at once by the node).
  EXPECT_TRUE(eventually([&] { return node.handles.established_connections->load() <= 8; }, 5s))
      << node.handles.established_connections->load();
  EXPECT_LE(made - static_cast<int>(silent.silent_closed()), 8);
  // None of them ever answers identify: all are closed once the deadline has passed.
  EXPECT_TRUE(eventually([&] { return silent.silent_closed() == static_cast<std::size_t>(made); }, 20s))
      << silent.silent_closed() << " of " << made;
  EXPECT_TRUE(eventually([&] { return node.handles.established_connections->load() == 0; }, 10s));
  // While the host renews its silent connections, others still get in.
  for (int i = 0; i < 8; ++i) silent.connect_silent(node.multiaddr(), "127.0.0.2");
  EXPECT_LT(probe.added(), kConnectionProbePeak);
  EXPECT_TRUE(honest_peer_is_served(node));
}

// A banned peer that comes straight back and publishes at once delivers nothing: the router
// refuses it before the loop has even seen its new connection.
TEST(NetworkHostileBans, ABannedPeerThatReconnectsAndPublishesAtOnceDeliversNothing) {
  const ProbePeak probe;
  NetworkNode node;
  HostileClient c(node.names);
  const auto node_id = *libp2p::PeerId::from_text(node.handles.local_peer_id);
  const Bytes vertex = encode_message(NewVertex{Bytes{1, 0, 5, 5}});
  auto from_client = [&](const InboundGossip& g) { return g.source && *g.source == c.id; };
  // Before the ban its gossip arrives.
  ASSERT_TRUE(c.connect(node.multiaddr()));
  ASSERT_TRUE(c.open_gossip(node_id));
  auto sub = c.subscribe_frame();
  std::vector<std::vector<std::uint8_t>> frames = {sub, c.message_frame(vertex)};
  std::size_t k = 0;
  c.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
    if (k == frames.size()) return std::nullopt;
    return frames[k++];
  }, Clock::now() + 10s);
  ASSERT_TRUE(node.take(from_client, 10s));

  PeerCommand ban{PeerCommand::Kind::Ban, c.id.to_text(), "test ban"};
  ASSERT_EQ(node.command_tx.try_send(ban), SendOutcome::Sent);
  ASSERT_TRUE(eventually([&] { return !on(c.io, [&] { return c.swarm->is_connected(node_id); }); }, 10s));
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!c.connect(node.multiaddr()) || !c.open_gossip(node_id)) continue;
    std::vector<std::vector<std::uint8_t>> again = {sub};
    for (int i = 0; i < 20; ++i) again.push_back(c.message_frame(encode_message(NewVertex{Bytes{1, 0, 6, static_cast<std::uint8_t>(i)}})));
    k = 0;
    c.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
      if (k == again.size()) return std::nullopt;
      return again[k++];
    }, Clock::now() + 5s);
  }
  EXPECT_FALSE(node.take(from_client, 3s));
  EXPECT_LT(probe.added(), kConnectionProbePeak);
  EXPECT_TRUE(honest_peer_is_served(node));
}

// The network's log lines as the library writes them, kept for the test to read.
class NetworkLog {
 public:
  NetworkLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  ~NetworkLog() { spdlog::set_default_logger(previous_); }
  std::string text() {
    sink_->flush();
    return out_.str();
  }
  std::size_t count(const std::string& needle) {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Thousands of undecodable messages from one peer make a few lines and one summary of the
// rest, not a line each.
TEST(NetworkHostileLog, OnePeersFloodMakesAFewLinesAndASummary) {
  const ProbePeak probe;
  NetworkLog log;
  NetworkTuning t;
  t.log_budget = std::make_shared<LogBudget>(LogBudgetSettings{.lines_per_source = 10, .window = 2s});
  NetworkNode node(t);
  HostileClient c(node.names);
  ASSERT_TRUE(c.connect(node.multiaddr()));
  ASSERT_TRUE(c.open_gossip(*libp2p::PeerId::from_text(node.handles.local_peer_id)));
  constexpr std::uint64_t kFlood = 3000;
  std::uint64_t n = 0;
  bool subscribed = false;
  auto sub = c.subscribe_frame();
  ASSERT_EQ(c.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
    if (!subscribed) {
      subscribed = true;
      return sub;
    }
    if (n == kFlood) return std::nullopt;
    return c.message_frame(junk(64, n++));
  }, Clock::now() + 30s), kFlood + 1);
  const std::string summary = "log lines caused by outside input suppressed";
  // Every message gives a line or a count; the counts come out once the window has closed.
  ASSERT_TRUE(eventually([&] {
    const std::string text = log.text();
    std::uint64_t counted = 0;
    const std::regex re(summary + R"( suppressed=(\d+))");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) counted += std::stoull((*it)[1]);
    return counted + log.count("failed to decode gossip message") == kFlood;
  }, 30s)) << log.count("failed to decode gossip message");
  // A window of 2 s for a flood that lasts a few: a handful of windows of 10 lines each.
  EXPECT_LE(log.count("failed to decode gossip message"), 200u);
  EXPECT_LT(probe.added(), kConnectionProbePeak);
  EXPECT_TRUE(honest_peer_is_served(node));
}

// Peer exchanges that each change the store are written together, at most once per interval,
// and never on the loop's own thread.
TEST(NetworkMendsPeerStore, ManyChangesAreWrittenOncePerIntervalOffTheLoop) {
  NetworkTuning t;
  t.peer_store_interval = 500ms;
  std::atomic<int> jobs{0};
  std::atomic<int> on_loop_thread{0};
  asio::io_context blocking;
  auto blocking_guard = asio::make_work_guard(blocking);
  std::thread blocking_thread([&] { blocking.run(); });
  std::thread::id loop_thread;
  t.run_blocking = [&](std::function<void()> job) {
    ++jobs;
    asio::post(blocking, [&, job = std::move(job)] {
      if (std::this_thread::get_id() == loop_thread) ++on_loop_thread;
      job();
    });
  };
  NetworkNode node(t);
  loop_thread = node.thread.get_id();
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, node.dir.path.c_str(), IN_CREATE), 0);

  HostileClient c(node.names);
  ASSERT_TRUE(c.connect(node.multiaddr()));
  ASSERT_TRUE(c.open_gossip(*libp2p::PeerId::from_text(node.handles.local_peer_id)));
  // 200 exchanges, each with an address the store has not seen.
  constexpr int kExchanges = 200;
  const std::string peer = c.id.to_text();
  int n = 0;
  bool subscribed = false;
  auto sub = c.subscribe_frame();
  const auto begun = Clock::now();
  c.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
    if (!subscribed) {
      subscribed = true;
      return sub;
    }
    if (n == kExchanges) return std::nullopt;
    PeerRecord r{"/ip4/127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250) + "/tcp/7777/p2p/" + peer, 1000};
    ++n;
    return c.message_frame(encode_message(PeerExchange{encode_peer_gossip(std::vector<PeerRecord>{r})}));
  }, Clock::now() + 20s);
  // The last exchange is in the file once an interval has passed.
  const std::string last = "127.1.0." + std::to_string(kExchanges - 1) + "/tcp";
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(node.dir.path / "peers.jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(last) != std::string::npos;
  }, 20s));
  const auto elapsed = Clock::now() - begun;
  int rewrites = 0;
  alignas(inotify_event) char buf[65536];
  for (ssize_t len; (len = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && std::string_view(ev->name).starts_with(".peers.jsonl.tmp-")) ++rewrites;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  const auto intervals = static_cast<int>(elapsed / t.peer_store_interval) + 2;
  EXPECT_LE(rewrites, intervals) << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  EXPECT_GE(rewrites, 1);
  EXPECT_GE(jobs.load(), rewrites);
  EXPECT_EQ(on_loop_thread.load(), 0);
  EXPECT_TRUE(honest_peer_is_served(node));
  blocking_guard.reset();
  blocking_thread.join();
}

// Peers that fill the receive windows of many streams and never let the node read them: the
// data held for all of them together stays under the node-wide bound (the peers holding the
// most are dropped), and it is let go when they leave. The peers run in a child process, so
// that this process's memory is the node's.
TEST(NetworkHostileYamux, UnreadDataOfAllPeersStaysUnderTheNodeWideBound) {
  constexpr std::size_t kCap = 16u << 20;
  constexpr int kPeers = 6;
  // 30 streams of a 256 KiB window each: 7.5 MiB a peer, 45 MiB for all.
  constexpr std::size_t kStreams = 30;
  PeersInChild peers([](const std::string& address, const PeersInChild::Link& link) {
    const auto names = *derive_protocol_identity(chain_root());
    const auto addr = *libp2p::Multiaddr::parse(address);
    const auto node_id = *libp2p::PeerId::from_text(address.substr(address.rfind('/') + 1));
    std::vector<std::unique_ptr<HostileClient>> clients;
    std::size_t opened = 0;
    for (int i = 0; i < kPeers; ++i) {
      libp2p::SwarmConfig sc;
      sc.yamux.max_unread = 64u << 20;  // the node's echoes, never read, are held here
      auto& c = clients.emplace_back(std::make_unique<HostileClient>(names, std::string(), sc));
      if (c->connect(addr)) opened += c->flood_pings(node_id, kStreams);
    }
    link.say(std::to_string(opened));
    link.wait_for_end();
  });
  ASSERT_TRUE(peers.running());
  NetworkTuning t;
  t.max_unread_total = kCap;
  NetworkNode node(t);
  std::this_thread::sleep_for(500ms);
  const std::size_t rss_start = rss_bytes();
  const std::size_t heap_start = heap_in_use();
  reset_peak();
  // Under the sanitizer resident memory measures its quarantine and shadow more than the node:
  // there the peak held is that of the heap in use, sampled while the peers push.
  std::atomic<std::size_t> heap_peak{heap_start};
  std::jthread sampler([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const std::size_t now = heap_in_use();
      if (now > heap_peak.load()) heap_peak.store(now);
      std::this_thread::sleep_for(5ms);
    }
  });
  peers.start(node.address());
  const auto opened = peers.reply(60s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_GT(std::stoul(*opened), 0u);
  // The peers push until the node's windows are full or it drops them: it keeps two at most.
  EXPECT_TRUE(eventually([&] { return node.handles.established_connections->load() <= 2; }, 30s))
      << node.handles.established_connections->load() << " of " << kPeers << " still connected";
  std::this_thread::sleep_for(1s);
  sampler.request_stop();
  sampler.join();
  const std::size_t peak = peak_rss_bytes();
  if (test::kResidentComesBack) {
    EXPECT_LT(peak, rss_start + kCap + (16u << 20)) << "resident at start " << rss_start << ", peak " << peak;
  } else {
    // Each block carries its redzones there: twice the plain bound's growth.
    EXPECT_LT(heap_peak.load(), heap_start + 2 * (kCap + (16u << 20)))
        << "heap in use at start " << heap_start << ", peak " << heap_peak.load();
  }
  peers.end();
  // What was held is let go: the heap in use comes back to where it was, well below the cap.
  // Resident memory comes back only as far as the allocator returns its pages, which it does of
  // its own accord only when its arenas see more work, so it is asked to, and is held to a
  // looser bound.
  EXPECT_TRUE(eventually([&] { return heap_in_use() <= heap_start + (2u << 20); }, 30s))
      << "heap in use at start " << heap_start << ", now " << heap_in_use();
  if (test::kResidentComesBack) {
    EXPECT_TRUE(eventually(
        [&] {
          ::malloc_trim(0);
          return rss_bytes() <= rss_start + kCap / 2;
        },
        30s))
        << "resident at start " << rss_start << ", now " << rss_bytes();
  }
  std::printf("rss start %zu peak %zu now %zu; heap start %zu peak %zu now %zu\n", rss_start, peak, rss_bytes(),
              heap_start, heap_peak.load(), heap_in_use());
  EXPECT_TRUE(honest_peer_is_served(node));
}

}  // namespace
}  // namespace tesmir::p2p::hostile
