// The DHT rendezvous: the chain's infohash, the announced port, and two nodes meeting through a
// DHT router of our own on 127.0.0.1 (no public router is ever contacted).
#include "p2p/rendezvous.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "crypto/blake3.hpp"

namespace tesmir::p2p {
namespace {

TEST(Rendezvous, InfohashOfTheChain) {
  Bytes32 root{};
  root.fill(0x42);
  // Computed here from the layout: the 20-byte key text, then the 32 root bytes.
  Bytes input = {'t', 'e', 's', 'm', 'i', 'r', '/', 'r', 'e', 'n', 'd', 'e', 'z', 'v', 'o', 'u', 's', '/', 'v', '1'};
  input.insert(input.end(), root.begin(), root.end());
  const auto digest = crypto::blake3(input);
  const Infohash h = rendezvous_infohash(root);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), digest.begin()));
  EXPECT_EQ(infohash_hex(h).size(), 40u);
  Bytes32 other = root;
  other[31] ^= 1;
  EXPECT_NE(rendezvous_infohash(other), h);
}

TEST(Rendezvous, AnnouncePortFromTheListenAddress) {
  const struct {
    std::string_view listen;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"/ip4/0.0.0.0/tcp/7777", 7777}, {"/ip4/0.0.0.0/udp/70000", std::nullopt}, {"/ip4/0.0.0.0", std::nullopt},
      {"/ip4/0.0.0.0/tcp/+80", 80},    {"/ip4/0.0.0.0/tcp/", std::nullopt},      {"/ip4/1.2.3.4/tcp/65535", 65535},
      {"/ip4/1.2.3.4/tcp", std::nullopt}, {"/dns/tcp/udp/9", std::nullopt},      {"/ip4/0.0.0.0/tcp/8x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(announce_port(c.listen), c.port) << c.listen;
}

// A listen address on port 0 takes any free port: the port announced is the one the listener
// was given, never 0 (the DHT would store the node's own UDP port in its place).
TEST(Rendezvous, AnnouncedPortOfABoundListener) {
  const std::vector<std::string> bound = {"/ip4/127.0.0.1/tcp/41234"};
  struct Case {
    const char* listen;
    std::vector<std::string> bound;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"/ip4/0.0.0.0/tcp/7777", {"/ip4/0.0.0.0/tcp/7777"}, 7777},
      {"/ip4/0.0.0.0/tcp/7777", {}, 7777},
      {"/ip4/127.0.0.1/tcp/0", bound, 41234},
      {"/ip4/127.0.0.1/tcp/+0", bound, 41234},
      {"/ip4/127.0.0.1/tcp/0", {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/41235"}, 41235},
      {"/ip4/127.0.0.1/tcp/0", {}, std::nullopt},
      {"/ip4/0.0.0.0", bound, std::nullopt},
      {"/ip4/0.0.0.0/udp/70000", bound, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(announced_port(c.listen, c.bound), c.port) << c.listen;
}

TEST(Rendezvous, TwoNodesFindEachOtherThroughALocalRouter) {
  DhtSettings router_settings;
  router_settings.routers = "";
  router_settings.port = 0;
  auto router = DhtNode::create(router_settings, std::chrono::milliseconds(2000));
  ASSERT_TRUE(router) << router.error();
  const std::string routers = "127.0.0.1:" + std::to_string((*router)->udp_port());

  DhtSettings s;
  s.routers = routers;
  s.port = 0;
  s.query_bound = std::chrono::milliseconds(10000);
  auto a = DhtNode::create(s, std::chrono::milliseconds(5000));
  auto b = DhtNode::create(s, std::chrono::milliseconds(5000));
  ASSERT_TRUE(a && b);
  Bytes32 root{};
  root.fill(7);
  const Infohash h = rendezvous_infohash(root);
  ASSERT_TRUE((*a)->announce(h, 7101));
  ASSERT_TRUE((*b)->announce(h, 7102));
  auto seen_by_a = (*a)->get_peers(h);
  ASSERT_TRUE(seen_by_a);
  EXPECT_NE(std::find(seen_by_a->begin(), seen_by_a->end(), "127.0.0.1:7102"), seen_by_a->end());
}

// Ports on which a socket of this process listens for TCP connections.
std::set<std::uint16_t> tcp_listening_ports() {
  std::set<std::string> ours;  // socket inodes
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && ours.contains(inode))
        out.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return out;
}

// The DHT binds its UDP socket and nothing else: no TCP listener on its port, and it still
// takes announces.
TEST(NetworkMendsDht, NoTcpListenerOnTheDhtPort) {
  DhtSettings router_settings;
  router_settings.routers = "";
  router_settings.port = 0;
  auto router = DhtNode::create(router_settings, std::chrono::milliseconds(2000));
  ASSERT_TRUE(router) << router.error();
  DhtSettings s;
  s.routers = "127.0.0.1:" + std::to_string((*router)->udp_port());
  s.port = 0;
  s.query_bound = std::chrono::milliseconds(10000);
  auto node = DhtNode::create(s, std::chrono::milliseconds(5000));
  ASSERT_TRUE(node) << node.error();
  Bytes32 root{};
  root.fill(9);
  EXPECT_TRUE((*node)->announce(rendezvous_infohash(root), 7103));
  // Some time for anything that would reopen a listener, or retry a failed one: the process
  // stays all but idle meanwhile.
  const auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto cpu_before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(cpu() - cpu_before, std::chrono::milliseconds(500));
  const auto listening = tcp_listening_ports();
  for (const auto& dht : {*router, *node}) {
    EXPECT_NE(dht->udp_port(), 0);
    EXPECT_FALSE(listening.contains(dht->udp_port())) << "TCP listener on DHT port " << dht->udp_port();
  }
}

// A TCP listener of this process's own on 127.0.0.1, on a port the system picks.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // Whether a connection to it is taken: connected, then accepted.
  bool takes_a_connection() const {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) {
      const int in = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      ok = in >= 0;
      if (in >= 0) ::close(in);
    }
    if (c >= 0) ::close(c);
    return ok;
  }
};

// The DHT start finds the TCP listener its component opened by the kernel's tables and the
// descriptors' names, and acts on that socket alone: the sockets this process opens, accepts
// and closes on other threads meanwhile (an RPC server's accepts, a swarm's dials) are never
// touched, which a tool that follows the threads sees as no race between the two, and a
// listener of the process's own, there before or opened meanwhile, still takes connections.
TEST(HouseInOrderDhtStart, SocketsOpenedMeanwhileAreLeftAlone) {
  DhtSettings router_settings;
  router_settings.routers = "";
  router_settings.port = 0;
  auto router = DhtNode::create(router_settings, std::chrono::milliseconds(2000));
  ASSERT_TRUE(router) << router.error();
  const Listener before;
  ASSERT_NE(before.port, 0);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> churned{0};
  std::thread churn([&] {
    while (!stop) {
      const Listener meanwhile;
      if (meanwhile.port == 0 || !meanwhile.takes_a_connection()) return;
      ++churned;
    }
  });
  // A failed assertion below returns with the thread still running: it is stopped and joined
  // on every way out, never left joinable to the thread's destructor.
  struct StopAndJoin {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopAndJoin() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } stop_and_join{stop, churn};
  DhtSettings s;
  s.routers = "127.0.0.1:" + std::to_string((*router)->udp_port());
  s.port = 0;
  std::vector<std::shared_ptr<DhtNode>> started;
  for (int k = 0; k < 3; ++k) {
    auto node = DhtNode::create(s, std::chrono::milliseconds(5000));
    ASSERT_TRUE(node) << node.error();
    started.push_back(*node);
  }
  stop = true;
  churn.join();
  // The premise: sockets came and went on the other thread while the nodes started.
  EXPECT_GT(churned.load(), 3u);
  EXPECT_TRUE(before.takes_a_connection());
  const Listener after;
  EXPECT_TRUE(after.takes_a_connection());
  const auto listening = tcp_listening_ports();
  EXPECT_TRUE(listening.contains(before.port));
  for (const auto& dht : started) {
    EXPECT_NE(dht->udp_port(), 0);
    EXPECT_FALSE(listening.contains(dht->udp_port())) << "TCP listener on DHT port " << dht->udp_port();
  }
}

// Where no copy of a descriptor can be taken (a kernel without pidfd_open or pidfd_getfd, a
// filter refusing them), the DHT start still shuts its component's TCP listener down, through the
// descriptor's name, and says so once; a listener of the process's own is left taking
// connections. The row with the kernel's calls working is the premise: it needs no fallback.
TEST(HouseInOrderDhtStart, ListenerStoppedWhenNoCopyCanBeTaken) {
  DhtSettings router_settings;
  router_settings.routers = "";
  router_settings.port = 0;
  auto router = DhtNode::create(router_settings, std::chrono::milliseconds(2000));
  ASSERT_TRUE(router) << router.error();
  struct Restore {
    ~Restore() { set_pidfd_failure_for_testing(0); }
  } restore;
  const struct {
    int failure;
    std::uint64_t fallbacks;
  } rows[] = {{0, 0}, {ENOSYS, 1}, {EPERM, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure == 0 ? std::string("kernel's calls") : std::string(std::strerror(row.failure)));
    const Listener own;
    ASSERT_NE(own.port, 0);
    set_pidfd_failure_for_testing(row.failure);
    const std::uint64_t before = dht_listener_fallbacks();
    DhtSettings s;
    s.routers = "127.0.0.1:" + std::to_string((*router)->udp_port());
    s.port = 0;
    auto node = DhtNode::create(s, std::chrono::milliseconds(5000));
    set_pidfd_failure_for_testing(0);
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(dht_listener_fallbacks() - before, row.fallbacks);
    EXPECT_TRUE(own.takes_a_connection());
    const auto listening = tcp_listening_ports();
    EXPECT_TRUE(listening.contains(own.port));
    EXPECT_NE((*node)->udp_port(), 0);
    EXPECT_FALSE(listening.contains((*node)->udp_port())) << "TCP listener on DHT port " << (*node)->udp_port();
  }
}

}  // namespace
}  // namespace tesmir::p2p
