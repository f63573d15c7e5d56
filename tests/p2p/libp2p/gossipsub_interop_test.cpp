// Our gossipsub against the JavaScript gossipsub package (tests/interop/gossip_peer.mjs) on
// 127.0.0.1: the chain's protocol ids, strict signing and the chain's message id on both sides.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "p2p/libp2p/async_run.hpp"
#include "p2p/libp2p/js_child.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <filesystem>
#include <map>

#include "crypto/encoding.hpp"
#include "p2p/libp2p/gossipsub_service.hpp"
#include "p2p/protocol_identity.hpp"

extern char** environ;

namespace tesmir::libp2p {
namespace {

using namespace std::chrono_literals;
const std::filesystem::path kInterop = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";
const std::string kTag = "0011223344556677";
const std::string kTopic = "tesmir-vertices-" + kTag;

// The JS peer as a child process: its findings read line by line on the context, commands
// written to its standard input.
class GossipJsPeer {
 public:
  GossipJsPeer(asio::io_context& io, const std::vector<std::string>& args) : out_(io) {
    const testing::JsChild child = testing::spawn_js(kInterop / "gossip_peer.mjs", args);
    pid_ = child.pid;
    stdin_ = child.stdin_fd;
    out_.assign(child.stdout_fd);
  }
  ~GossipJsPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  void command(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The value of the next finding called `name` not yet taken; "" when the output ended.
  asio::awaitable<std::string> next(std::string name) {
    for (;;) {
      if (auto it = found_.find(name); it != found_.end() && !it->second.empty()) {
        auto v = it->second.front();
        it->second.erase(it->second.begin());
        co_return v;
      }
      boost::system::error_code ec;
      std::size_t n = co_await asio::async_read_until(out_, asio::dynamic_buffer(buf_), '\n',
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::string();
      std::string l = buf_.substr(0, n - 1);
      buf_.erase(0, n);
      if (std::getenv("INTEROP_TRACE")) std::cerr << "js: " << l << "\n";
      auto tab = l.find('\t');
      if (tab != std::string::npos) found_[l.substr(0, tab)].push_back(l.substr(tab + 1));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  asio::posix::stream_descriptor out_;
  std::string buf_;
  std::map<std::string, std::vector<std::string>> found_;
};



std::vector<std::string> split_tabs(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t tab; (tab = s.find('\t', start)) != std::string::npos; start = tab + 1) out.push_back(s.substr(start, tab - start));
  out.push_back(s.substr(start));
  return out;
}

asio::awaitable<void> pump_events(std::shared_ptr<Swarm> swarm, std::weak_ptr<GossipsubService> weak) {
  for (;;) {
    auto e = co_await swarm->next_event();
    if (std::getenv("INTEROP_TRACE"))
    {
      std::cerr << "swarm event " << static_cast<int>(e.kind) << (e.error ? " " + e.error->message : std::string());
      if (e.identify)
        for (const auto& p : e.identify->protocols) std::cerr << " " << p;
      std::cerr << "\n";
    }
    auto g = weak.lock();
    if (!g) co_return;
    if (e.kind == SwarmEventKind::ConnectionEstablished && e.peer) g->on_connection_established(*e.peer, e.outbound);
    if (e.kind == SwarmEventKind::ConnectionClosed && e.peer) g->on_connection_closed(*e.peer, e.remaining);
  }
}

TEST(GossipsubInterop, JavaScriptPeerBothWays) {
  ASSERT_EQ(std::system("command -v node >/dev/null 2>&1"), 0) << "node is not installed; run scripts/deps.sh";
  ASSERT_TRUE(std::filesystem::exists(kInterop / "node_modules" / "@libp2p" / "gossipsub"))
      << "the interop packages are not installed; run scripts/deps.sh";

  asio::io_context io;
  auto key = IdentityKey::generate();
  ASSERT_TRUE(key);
  SwarmConfig sc;
  sc.protocol_version = "/tesmir/1.0.0/" + kTag + "/8899aabbccddeeff/0123456789abcdef";
  auto swarm = *Swarm::create(io.get_executor(), *key, sc);
  GossipsubConfig gc;
  gc.protocol_ids = {"/tesmir/meshsub/" + kTag + "/1.1.0", "/tesmir/meshsub/" + kTag + "/1.0.0"};
  gc.message_id = [](const GossipMessage& m) { return p2p::gossip_message_id(m.data); };
  gc.heartbeat_interval = 100ms;
  gc.heartbeat_initial_delay = 100ms;
  gc.first_seqno = 1'700'000'000'000'000'000ull;
  auto gossip = GossipsubService::start(swarm, *std::move(key), gc);
  std::vector<DeliverMessage> got;
  gossip->set_message_handler([&](DeliverMessage m) { got.push_back(std::move(m)); });
  gossip->subscribe(kTopic);
  asio::co_spawn(io, pump_events(swarm, gossip), asio::detached);
  const PeerId& us = swarm->local_peer_id();

  GossipJsPeer js(io, {us.to_text(), kTag});
  ASSERT_TRUE(js.started());
  auto js_id = PeerId::from_text(testing::run_task(io, js.next("self")));
  ASSERT_TRUE(js_id) << "the JS peer did not start";
  auto js_addr = Multiaddr::parse(testing::run_task(io, js.next("listening")));
  ASSERT_TRUE(js_addr);
  auto connected = testing::run_task(io, swarm->connect(*js_addr));
  ASSERT_TRUE(connected.has_value()) << connected.error().message;
  EXPECT_EQ(testing::run_task(io, js.next("subscribed")), "1");
  ASSERT_TRUE(testing::run_while_not(io, [&] { return gossip->router().mesh_peers(kTopic).contains(*js_id); }));
  EXPECT_EQ(testing::run_task(io, js.next("mesh")), "1");

  // The JS peer publishes: we deliver it with the JS peer as author and the chain's message id.
  const std::string from_js = "7665727465782066726f6d206a73";  // "vertex from js"
  js.command("publish " + from_js);
  EXPECT_EQ(testing::run_task(io, js.next("published")), "1");
  ASSERT_TRUE(testing::run_while_not(io, [&] { return !got.empty(); }));
  const auto data = *crypto::hex_decode(from_js);
  EXPECT_EQ(got[0].message.source, *js_id);
  EXPECT_EQ(got[0].propagation_source, *js_id);
  EXPECT_EQ(got[0].id, p2p::gossip_message_id(data));
  EXPECT_EQ(got[0].message.data, data);
  // The same bytes within the seen window are a duplicate: the JS side refuses to send them
  // again, and our own publish of them is refused too.
  js.command("publish " + from_js);
  EXPECT_NE(testing::run_task(io, js.next("publish_error")), "");
  auto dup = gossip->publish(kTopic, data);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "Duplicate");

  // Our publish reaches the JS peer, which accepts only validly signed messages.
  const std::vector<std::uint8_t> ours = {'f', 'r', 'o', 'm', ' ', 'u', 's', 0, 1, 2};
  auto id = gossip->publish(kTopic, ours);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  auto seen = split_tabs(testing::run_task(io, js.next("message")));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], us.to_text());
  EXPECT_EQ(seen[1], *id);
  EXPECT_EQ(seen[2], std::to_string(gc.first_seqno));
  EXPECT_EQ(seen[3], crypto::hex_encode(ours));

  // Too large for the frame limit: refused before anything is sent.
  auto big = gossip->publish(kTopic, std::vector<std::uint8_t>(524289, 1));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "MessageTooLarge");
  // A large one within the limit still crosses.
  std::vector<std::uint8_t> large(400000, 0x33);
  ASSERT_TRUE(gossip->publish(kTopic, large).has_value());
  seen = split_tabs(testing::run_task(io, js.next("message")));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].size(), 800000u);
  EXPECT_EQ(got.size(), 1u);

  gossip->stop();
  swarm->shutdown();
  io.restart();
  io.run_for(50ms);
}

}  // namespace
}  // namespace tesmir::libp2p
