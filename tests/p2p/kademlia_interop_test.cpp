// Our Kademlia against the JavaScript kad-dht package (tests/interop/kad_peer.mjs) on
// 127.0.0.1, under the chain's protocol name: a JS node queries the network's routing table,
// our FIND_NODE queries a JS node, and JS nodes put and get a record and announce and find a
// provider through the network's store.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "crypto/encoding.hpp"
#include "p2p/libp2p/async_run.hpp"
#include "p2p/libp2p/js_child.hpp"
#include "p2p/libp2p/kad_store.hpp"
#include "p2p/libp2p/kademlia.hpp"
#include "p2p/libp2p/swarm.hpp"
#include "p2p/network.hpp"
#include "p2p/protocol_identity.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::p2p {
namespace {

using namespace std::chrono_literals;
const std::filesystem::path kInterop = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";

// The JS peer as a child process; its findings read with a deadline from this thread.
class KadJsPeer {
 public:
  explicit KadJsPeer(const std::vector<std::string>& args) {
    const auto child = libp2p::testing::spawn_js(kInterop / "kad_peer.mjs", args);
    pid_ = child.pid;
    stdin_ = child.stdin_fd;
    stdout_ = child.stdout_fd;
  }
  ~KadJsPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool started() const { return pid_ > 0; }

  // The next value of finding `name` not yet taken; "" when the output ended or the deadline
  // passed (with the last error line, if any, in `error`).
  std::string next(const std::string& name, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto it = found_.find(name); it != found_.end() && !it->second.empty()) {
        std::string v = it->second.front();
        it->second.erase(it->second.begin());
        return v;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return {};
      buf_.append(buf, static_cast<std::size_t>(n));
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (std::getenv("INTEROP_TRACE")) std::cerr << "js: " << line << "\n";
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        found_[line.substr(0, tab)].push_back(line.substr(tab + 1));
        if (line.starts_with("error\t")) error = line.substr(tab + 1);
      }
    }
  }
  std::string error;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
  std::map<std::string, std::vector<std::string>> found_;
};

void require_js_packages() {
  ASSERT_EQ(std::system("command -v node >/dev/null 2>&1"), 0) << "node is not installed; run scripts/deps.sh";
  ASSERT_TRUE(std::filesystem::exists(kInterop / "node_modules" / "@libp2p" / "kad-dht"))
      << "the interop packages are not installed; run scripts/deps.sh";
}

libp2p::PeerId fresh_peer() {
  auto key = libp2p::IdentityKey::generate();
  EXPECT_TRUE(key);
  return libp2p::PeerId::from_public_key(key->public_key());
}

// Our network on 127.0.0.1 under `cfg`, its loop on a thread of its own until destruction.
class RunningNetwork {
 public:
  explicit RunningNetwork(const NetworkConfig& cfg) {
    std::promise<std::expected<BuiltNetwork, std::string>> made;
    asio::post(io_, [&] {
      auto b = build_network(asio::make_strand(io_), cfg, NodeChannels{std::move(gossip_.receiver), std::move(commands_.receiver)},
                             [](const char*) -> const char* { return nullptr; });
      if (b) spawn_network_loop(b->network);
      made.set_value(std::move(b));
    });
    built = made.get_future().get();
  }
  ~RunningNetwork() {
    if (built) {
      EXPECT_TRUE(stop_network(std::move(built->network)));
    }
    guard_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  // The node's ends of the channels: the network stops when they close.
  Channel<P2pMessage> gossip_ = make_channel<P2pMessage>(kGossipQueue);
  Channel<PeerCommand> commands_ = make_channel<PeerCommand>(kCommandQueue);

 public:
  std::expected<BuiltNetwork, std::string> built = std::unexpected(std::string("not built"));
};

template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The network's routing table holds two seed peers and one remembered peer, none of them
// reachable. A JS node of the same chain dials us and asks FIND_NODE; what we send back is
// exactly those three peers, each with the address the network knows it by.
TEST(KademliaInterop, JavaScriptNodeGetsOurRoutingTablePeers) {
  require_js_packages();
  test::TempDir dir(test::kMemoryBacked);
  Bytes32 root{};
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(0x10 + i);
  auto names = derive_protocol_identity(root);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->kad_protocol, "/tesmir/kad/1.0.0/1011121314151617");

  // Known peers: the transport address (without the id) each one should be reported with.
  std::map<std::string, std::string> known;
  std::vector<std::string> seeds;
  for (int port : {1, 2}) {
    const auto id = fresh_peer().to_text();
    known[id] = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
    seeds.push_back(known[id] + "/p2p/" + id);
  }
  {
    const auto id = fresh_peer().to_text();
    known[id] = "/ip4/127.0.0.1/tcp/3";
    std::ofstream(dir.path / "peers.jsonl") << R"({"multiaddr":")" << known[id] << "/p2p/" << id
                                            << R"(","last_seen":1700000000})" << "\n";
  }

  NetworkConfig cfg;
  cfg.listen_addr = "/ip4/127.0.0.1/tcp/0";
  cfg.genesis_params_root = root;
  cfg.data_dir = dir.path;
  cfg.bootstrap = seeds;
  RunningNetwork net(cfg);
  ASSERT_TRUE(net.built) << net.built.error();
  const auto& built = net.built;
  const std::string our_addr = built->handles.listen_addrs.at(0) + "/p2p/" + built->handles.local_peer_id;

  // The key asked for is a peer id that no table holds.
  const auto target = fresh_peer();
  KadJsPeer js({"query", our_addr, names->kad_protocol, names->protocol_version, crypto::hex_encode(target.bytes())});
  ASSERT_TRUE(js.started());
  EXPECT_EQ(js.next("connected"), built->handles.local_peer_id) << js.error;
  const std::string js_id = js.next("self");
  EXPECT_EQ(js.next("message_type"), "FIND_NODE") << js.error;
  const std::string count = js.next("answered");
  ASSERT_EQ(count, std::to_string(known.size())) << js.error;
  std::map<std::string, std::string> received;
  std::vector<libp2p::PeerId> order;
  for (std::size_t i = 0; i < known.size(); ++i) {
    const std::string line = js.next("closer");
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::cout << "closer peer from us: " << line << "\n";
    received[line.substr(0, tab)] = line.substr(tab + 1);
    auto id = libp2p::PeerId::from_text(line.substr(0, tab));
    ASSERT_TRUE(id) << line;
    order.push_back(*id);
  }
  // The requester itself (in our table since its identify) is left out of the answer.
  EXPECT_FALSE(received.contains(js_id));
  EXPECT_EQ(received, known);
  // Nearest first, by the XOR of the SHA-256 of the ids and of the key.
  const auto distance = [&](const libp2p::PeerId& p) {
    auto d = libp2p::kad_key(p.bytes());
    const auto t = libp2p::kad_key(target.bytes());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] ^= t[i];
    return d;
  };
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(distance(order[i - 1]), distance(order[i]));
}

// One JS node puts a record and announces itself as a provider; a second one, connected to
// us alone at first, gets both back in our answers.
TEST(KademliaInterop, JavaScriptNodesStoreAndFindThroughUs) {
  require_js_packages();
  test::TempDir dir(test::kMemoryBacked);
  Bytes32 root{};
  root[0] = 0x42;
  auto names = derive_protocol_identity(root);
  ASSERT_TRUE(names);
  NetworkConfig cfg;
  cfg.listen_addr = "/ip4/127.0.0.1/tcp/0";
  cfg.genesis_params_root = root;
  cfg.data_dir = dir.path;
  RunningNetwork net(cfg);
  ASSERT_TRUE(net.built) << net.built.error();
  const std::string our_addr = net.built->handles.listen_addrs.at(0) + "/p2p/" + net.built->handles.local_peer_id;

  const auto before = std::chrono::system_clock::now();
  KadJsPeer js({"store", our_addr, names->kad_protocol, names->protocol_version, "/tesmir/interop-record", "carried value"});
  ASSERT_TRUE(js.started());
  const std::string publisher = js.next("publisher");
  ASSERT_FALSE(publisher.empty()) << js.error;
  EXPECT_EQ(js.next("put_echoed"), "1") << js.error;
  EXPECT_EQ(js.next("got_value"), "carried value") << js.error;
  // Our receipt time, to the second.
  const std::string time = js.next("got_time");
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  std::set<std::string> plausible;
  for (auto s = seconds(before); s <= seconds(std::chrono::system_clock::now()); ++s) {
    const auto text = libp2p::kad_time_text(s);
    plausible.insert(text.substr(0, text.size() - 1) + ".000Z");  // as JS renders a Date
  }
  EXPECT_TRUE(plausible.contains(time)) << time;
  ASSERT_EQ(js.next("providers"), "1") << js.error;
  const std::string provider = js.next("provider");
  const auto tab = provider.find('\t');
  ASSERT_NE(tab, std::string::npos) << provider;
  EXPECT_EQ(provider.substr(0, tab), publisher);
  EXPECT_NE(provider.find("/ip4/127.0.0.1/tcp/"), std::string::npos) << provider;  // its addresses as it gave them
}

asio::awaitable<libp2p::Expected<std::vector<libp2p::KadPeer>>> find_node(std::shared_ptr<libp2p::Swarm> s,
                                                                            libp2p::PeerId peer, std::string protocol,
                                                                            libp2p::PeerId target) {
  const std::vector<std::string> protocols(1, protocol);
  auto st = co_await s->open_stream(peer, protocols);
  if (!st) co_return std::unexpected(st.error());
  co_return co_await libp2p::kad_find_node(*st->stream, target);
}

// Our FIND_NODE to a JS node that knows one other JS node: the answer names that node with its
// listen address.
TEST(KademliaInterop, OurFindNodeAgainstAJavaScriptNode) {
  require_js_packages();
  auto names = derive_protocol_identity(Bytes32{});
  ASSERT_TRUE(names);
  KadJsPeer js({"serve", names->kad_protocol});
  ASSERT_TRUE(js.started());
  auto first = libp2p::Multiaddr::parse(js.next("listening"));
  ASSERT_TRUE(first) << js.error;
  const std::string neighbour = js.next("neighbour");
  const std::string neighbour_addr = js.next("neighbour_addr");
  ASSERT_EQ(js.next("ready"), "1") << js.error;

  asio::io_context io;
  auto key = libp2p::IdentityKey::generate();
  ASSERT_TRUE(key);
  libp2p::SwarmConfig sc;
  auto swarm = libp2p::Swarm::create(io.get_executor(), *key, sc);
  ASSERT_TRUE(swarm);
  auto ours = *swarm;
  auto first_id = first->peer_id();
  ASSERT_TRUE(first_id);
  auto conn = libp2p::testing::run_task(io, ours->connect(*first));
  ASSERT_TRUE(conn) << conn.error().message;
  const auto target = fresh_peer();
  auto answer = libp2p::testing::run_task(io, find_node(ours, *first_id, names->kad_protocol, target));
  ASSERT_TRUE(answer) << answer.error().message;
  bool found = false;
  for (const auto& p : *answer) {
    std::cout << "closer peer from JS: " << p.id.to_text();
    for (const auto& a : p.addrs) std::cout << " " << a.to_string();
    std::cout << "\n";
    EXPECT_NE(p.id, ours->local_peer_id());
    if (p.id.to_text() != neighbour) continue;
    found = true;
    std::set<std::string> addrs;
    for (const auto& a : p.addrs) addrs.insert(a.to_string());
    EXPECT_TRUE(addrs.contains(neighbour_addr) ||
                addrs.contains(libp2p::Multiaddr::parse(neighbour_addr)->without_peer_id().to_string()))
        << neighbour_addr;
  }
  EXPECT_TRUE(found) << "the JS node did not name its neighbour";
  ours->shutdown();
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace tesmir::p2p
