// Whole-process tests of the node's network: two nodes of one chain on loopback find each
// other through a bootstrap address, two nodes meet through the DHT rendezvous with a DHT node
// of the test's own as the only router, and an offline node binds no DHT socket. Every address
// is 127.0.0.1; unless a test starts its own, the DHT's only router is a local port nobody
// serves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "node/process.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;


// Six minutes past genesis.
std::map<std::string, std::string> network_era_env(std::map<std::string, std::string> extra = {}) {
  extra.emplace("TESMIR_LOG", "info,tesmir_p2p=debug");
  return era_env_at(1789040036 + 364, std::move(extra));
}

// The UDP ports the process has sockets on, from its descriptors and the kernel's socket table.
std::set<unsigned> udp_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code rec;
    const std::string target = std::filesystem::read_symlink(e.path(), rec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<unsigned> ports;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, st, queues, tr, retr, uid, timeout, inode;
      row >> slot >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (!inodes.contains(inode)) continue;
      ports.insert(static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

TEST(NetworkProcess, TwoNodesOfOneChainConnectAndCompareTips) {
  TempDir tmp("two-nodes");
  const std::vector<std::string> common = {"--genesis-params", kDevManifest, "--no-emitter", "--no-telemetry",
                                           "--p2p-listen", "/ip4/127.0.0.1/tcp/0"};
  auto args = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> a = {node_binary(), "--data-dir", (tmp.path / name).string(), "--identity-file",
                                  (tmp.path / (name + ".key")).string()};
    a.insert(a.end(), common.begin(), common.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return on_loopback(std::move(a));
  };

  Child a(args("a", {"--node-name", "  Alpha  node "}), network_era_env());
  ASSERT_TRUE(a.wait_for_output("node ready", kNodeStartLimit)) << a.out << a.err;
  const std::string a_id = log_field(a.out, "P2P identity", "peer_id");
  const std::string a_addr = listen_address(a);
  ASSERT_FALSE(a_id.empty()) << a.out;
  ASSERT_TRUE(a_addr.starts_with("/ip4/127.0.0.1/tcp/")) << a.out;
  EXPECT_NE(a.out.find("node name set (public, identify agent string only) agent_version=tesmir/9.5.0 (Alpha node)"),
            std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("node contact string (paste/QR) contact=tesmir-peer:v1:/ip4/127.0.0.1/tcp/0/p2p/" + a_id),
            std::string::npos)
      << a.out;
  EXPECT_TRUE(std::filesystem::exists(tmp.path / "a.key"));
  // Start-up order: identity and contact before the RPC-side steps and the DHT, all before ready.
  const auto at = [&](const std::string& m) { return a.out.find(m); };
  EXPECT_LT(at("P2P identity"), at("node contact string"));
  EXPECT_LT(at("node contact string"), at("DHT rendezvous"));
  EXPECT_LT(at("DHT rendezvous"), at("node ready"));

  Child b(args("b", {"--bootstrap", a_addr + "/p2p/" + a_id}), network_era_env());
  ASSERT_TRUE(b.wait_for_output("node ready", kNodeStartLimit)) << b.out << b.err;
  const std::string b_id = log_field(b.out, "P2P identity", "peer_id");
  ASSERT_FALSE(b_id.empty());

  // Both ends see the connection, and each announces its tips once it has a peer. The two
  // announcements are the same bytes (one genesis, one tip): a node that hears the other's
  // first refuses its own as already seen, and two that publish at the same moment each drop
  // the other's copy. Either way both announcements are done, and neither node is behind.
  ASSERT_TRUE(b.wait_for_output("connection established peer=" + a_id, 60s)) << b.out;
  ASSERT_TRUE(a.wait_for_output("connection established peer=" + b_id, 60s)) << a.out;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!(tips_announced(a.out) && tips_announced(b.out)) && std::chrono::steady_clock::now() < until) {
    a.pump(50);
    b.pump(50);
  }
  EXPECT_TRUE(tips_announced(a.out)) << a.out;
  EXPECT_TRUE(tips_announced(b.out)) << b.out;
  EXPECT_EQ(a.out.find("behind=true"), std::string::npos);
  EXPECT_EQ(b.out.find("behind=true"), std::string::npos);
  EXPECT_EQ(a.out.find("different genesis"), std::string::npos);

  // Not offline: the DHT rendezvous runs on a UDP socket of its own (its router is local). On a
  // busy machine its creation may outlast the start's bound; the node then takes it up when it
  // ends, which the test waits to see.
  EXPECT_TRUE(b.wait_for_output("DHT rendezvous initialized", tesmir::test::patient(std::chrono::milliseconds(120'000))))
      << b.out;
  EXPECT_FALSE(udp_ports_of(b.pid()).empty());

  for (Child* c : {&a, &b}) {
    c->signal_when_handled(SIGTERM);
    EXPECT_EQ(c->wait(60s), 0) << c->err;
  }
}

// The P2P port a node listens on, from its "P2P listening on" line.
std::string listen_port(Child& c) {
  const std::string addr = listen_address(c);
  const std::string prefix = "/ip4/127.0.0.1/tcp/";
  if (!addr.starts_with(prefix)) return {};
  const std::string rest = addr.substr(prefix.size());
  return rest.substr(0, rest.find('/'));
}

// A BitTorrent DHT node of the test's own on 127.0.0.1 (tests/interop/dht_router.mjs) is the
// only router. Each node announces the port its P2P listener was given (the listen address
// asks for any free port) and looks the chain's infohash up once, after its own announce: the
// first node finds only itself, the second finds the first. The first node's one lookup is
// over by then, so it learns of the second only in its next run, whose lookup finds the
// second's announcement.
TEST(NetworkProcess, TwoNodesMeetThroughTheDhtRendezvous) {
  ASSERT_EQ(std::system("command -v node >/dev/null 2>&1"), 0) << "node is not installed; run scripts/deps.sh";
  const std::string script = std::string(TESMIR_SOURCE_DIR) + "/tests/interop/dht_router.mjs";
  ASSERT_TRUE(std::filesystem::exists(std::string(TESMIR_SOURCE_DIR) + "/tests/interop/node_modules/bittorrent-dht"))
      << "the interop packages are not installed; run scripts/deps.sh";
  Child router({"node", script}, clean_env());
  ASSERT_TRUE(router.wait_for_output("listening\t", 60s)) << router.out << router.err;
  std::smatch rm;
  ASSERT_TRUE(std::regex_search(router.out, rm, std::regex(R"(listening\t(\d+)\n)"))) << router.out;
  const auto env = network_era_env({{"TESMIR_DHT_ROUTERS", "127.0.0.1:" + rm[1].str()}});

  TempDir tmp("dht-rendezvous");
  auto args = [&](const std::string& name) {
    return on_loopback({node_binary(), "--data-dir", (tmp.path / name).string(), "--identity-file",
                        (tmp.path / (name + ".key")).string(), "--genesis-params", kDevManifest, "--no-emitter",
                        "--no-telemetry", "--p2p-listen", "/ip4/127.0.0.1/tcp/0"});
  };
  const std::string candidate = "DHT discovered peer (candidate for handshake) addr=127.0.0.1:";

  std::optional<Child> a(std::in_place, args("a"), env);
  ASSERT_TRUE(a->wait_for_output("node ready", kNodeStartLimit)) << a->out << a->err;
  const std::string a_port = listen_port(*a);
  ASSERT_FALSE(a_port.empty()) << a->out;
  EXPECT_NE(a->out.find("DHT rendezvous initialized"), std::string::npos) << a->out;
  EXPECT_NE(a->out.find("DHT announce port=" + a_port + " "), std::string::npos) << a->out;
  // Its lookup ran after its announce: it finds itself, and nothing else is there yet.
  ASSERT_TRUE(a->wait_for_output(candidate + a_port + "\n", 120s)) << a->out << router.out;
  EXPECT_NE(a->out.find("DHT discovered peers count=1"), std::string::npos) << a->out;
  router.pump(100);
  const std::string infohash = log_field(a->out, "DHT rendezvous initialized", "infohash");
  EXPECT_NE(router.out.find("announce\t" + infohash + "\t127.0.0.1:" + a_port + "\n"), std::string::npos) << router.out;

  Child b(args("b"), env);
  ASSERT_TRUE(b.wait_for_output("node ready", kNodeStartLimit)) << b.out << b.err;
  const std::string b_port = listen_port(b);
  ASSERT_FALSE(b_port.empty()) << b.out;
  EXPECT_NE(b.out.find("DHT announce port=" + b_port + " "), std::string::npos) << b.out;
  ASSERT_TRUE(b.wait_for_output(candidate + a_port + "\n", 120s)) << b.out << router.out;
  ASSERT_TRUE(b.wait_for_output(candidate + b_port + "\n", 30s)) << b.out;
  // One lookup per run: the first node has not heard of the second.
  a->pump(100);
  EXPECT_EQ(a->out.find(candidate + b_port + "\n"), std::string::npos) << a->out;

  // The first node's next run finds the second.
  a->signal_when_handled(SIGTERM);
  ASSERT_EQ(a->wait(60s), 0) << a->err;
  a.emplace(args("a"), env);
  ASSERT_TRUE(a->wait_for_output("node ready", kNodeStartLimit)) << a->out << a->err;
  ASSERT_TRUE(a->wait_for_output(candidate + b_port + "\n", 120s)) << a->out << router.out;

  for (Child* c : {&*a, &b}) {
    c->signal_when_handled(SIGTERM);
    EXPECT_EQ(c->wait(60s), 0) << c->err;
  }
  router.signal(SIGTERM);
  EXPECT_EQ(router.wait(30s), 0) << router.err;
}

TEST(NetworkProcess, OfflineNodeBindsNoDhtSocket) {
  TempDir tmp("offline-udp");
  Child c(on_loopback({node_binary(), "--data-dir", (tmp.path / "d").string(), "--genesis-params", kDevManifest,
                       "--offline"}),
          network_era_env());
  ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
  EXPECT_NE(c.out.find("DHT rendezvous DISABLED by outbound gate"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("DHT rendezvous initialized"), std::string::npos);
  EXPECT_TRUE(udp_ports_of(c.pid()).empty());
  // Offline still listens for peers that dial it.
  EXPECT_TRUE(listen_address(c).starts_with("/ip4/127.0.0.1/tcp/")) << c.out;
  c.signal_when_handled(SIGTERM);
  EXPECT_EQ(c.wait(60s), 0) << c.err;
}

// The handshake deadline runs on the monotonic clock: with the node's wall clock in its era,
// years from the real one, a connection that never starts its handshake is closed by the node
// at the 10 s deadline.
TEST(NetworkMendsDeadlines, TheHandshakeDeadlineFiresWithTheWallClockShifted) {
  TempDir tmp("handshake-deadline");
  Child c(on_loopback({node_binary(), "--data-dir", (tmp.path / "d").string(), "--genesis-params", kDevManifest,
                       "--offline"}),
          network_era_env());
  ASSERT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
  const std::string port = listen_port(c);
  ASSERT_FALSE(port.empty()) << c.out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  const auto connected = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - connected < 60s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      closed = ::read(fd, buf, sizeof buf) <= 0;  // the node has nothing to say first
    }
    c.pump(0);
  }
  const auto after = std::chrono::steady_clock::now() - connected;
  ::close(fd);
  // Closed well before the 300 s idle timeout, and not before the deadline: the deadline did it.
  EXPECT_TRUE(closed) << "still open after 60 s";
  EXPECT_GE(after, 9s);
  c.signal_when_handled(SIGTERM);
  EXPECT_EQ(c.wait(60s), 0) << c.err;
}

}  // namespace
}  // namespace tesmir::node::test
