// Whole-process tests of the network carrying the ledger: a transfer sent to one node is
// applied by its peer, a node started later catches up by backfill, a lost bootstrap peer is
// redialled on the redial tick, and the peer store survives the node being killed while it
// rewrites the file. Every node is the real binary with its wall clock shifted near genesis, with every
// address on 127.0.0.1; the DHT's one router runs in the test itself.
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "node/network_nodes.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using net::kGenesis;
using net::kToken;
using net::lines_with;
using net::log_clock;
using net::NodeSetup;
using net::peer_id_of;

class NetworkSync : public net::NetworkNodes {};

// One line of the peer store as the node writes it.
const std::regex kPeerLine(R"re(\{"multiaddr":"(/ip4/127\.0\.0\.1/tcp/[0-9]+/p2p/[1-9A-HJ-NP-Za-km-z]+)","last_seen":([0-9]+)\})re");

// The addresses of a peer store file, which must be whole: every line a record as the node
// writes it, the lines in byte order, a newline after the last.
std::vector<std::string> whole_peer_store(const std::string& text) {
  std::vector<std::string> lines, addrs;
  EXPECT_TRUE(text.ends_with('\n')) << text;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kPeerLine)) << line;
    if (!m.empty()) addrs.push_back(m[1].str());
    lines.push_back(line);
  }
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << text;
  return addrs;
}

TEST_F(NetworkSync, TransferReachesThePeerAndALateNodeCatchesUpByBackfill) {
  // Two transfers, the second on the first: a node that lacks both hears of the second only,
  // and has to fetch the first by backfill.
  const auto transfers = sign_transfer_chain(sealed(), tmp.path / "scratch", 2, kGenesis + 60, 10);
  ASSERT_EQ(transfers.size(), 2u);
  NodeSetup a = setup("a"), b = setup("b"), c = setup("c");

  Child& na = start(a, {"--bootstrap", b.addr()});
  Child& nb = start(b, {"--bootstrap", a.addr()});
  ASSERT_NE(wait_for(na, "node ready", 0, 240s), std::string::npos) << na.out << na.err;
  ASSERT_NE(wait_for(nb, "node ready", 0, 240s), std::string::npos) << nb.out << nb.err;
  ASSERT_NE(wait_for(na, "connection established peer=" + b.peer_id), std::string::npos) << na.out;
  ASSERT_NE(wait_for(nb, "connection established peer=" + a.peer_id), std::string::npos) << nb.out;
  // A's tip announcement went to B (or B's, the same bytes, came first): B is on A's gossip
  // topic, so what A applies next reaches it.
  ASSERT_TRUE(pump_until([&] { return tips_announced(na.out); })) << na.out;

  for (const SignedTransfer& t : transfers) {
    EXPECT_EQ(send(a, t), R"({"jsonrpc":"2.0","id":1,"result":")" + t.id + R"("})");
    ASSERT_NE(wait_for(na, "applied transaction tx_id=" + t.id), std::string::npos) << na.out;
    ASSERT_NE(wait_for(nb, "applied transaction tx_id=" + t.id), std::string::npos) << nb.out;
  }
  const std::string tips = call(a, "tesmir_getDagTips");
  const std::string root = call(a, "tesmir_getStateRoot");
  EXPECT_EQ(tips, R"({"jsonrpc":"2.0","id":1,"result":[")" + transfers[1].id + R"("]})");
  EXPECT_TRUE(root.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"root":")")) << root;
  EXPECT_NE(root.find(R"("vertex_count":3})"), std::string::npos) << root;
  EXPECT_EQ(call(b, "tesmir_getDagTips"), tips);
  EXPECT_EQ(call(b, "tesmir_getStateRoot"), root);

  // The peer store holds the seed and every connection, in byte order.
  const auto a_peers = whole_peer_store(read_file_text(a.data / "peers.jsonl"));
  EXPECT_NE(std::find(a_peers.begin(), a_peers.end(), b.addr()), a_peers.end()) << read_file_text(a.data / "peers.jsonl");

  Child& nc = start(c, {"--bootstrap", a.addr()});
  const auto requested = wait_for(nc, "backfill: sending BackfillRequest");
  ASSERT_NE(requested, std::string::npos) << nc.out;
  const auto batch = wait_for(nc, "backfill: received BackfillBatch", requested);
  ASSERT_NE(batch, std::string::npos) << nc.out;
  EXPECT_NE(wait_for(nc, "applied transaction tx_id=" + transfers[0].id, batch), std::string::npos) << nc.out;
  ASSERT_NE(wait_for(nc, "applied transaction tx_id=" + transfers[1].id), std::string::npos) << nc.out;
  EXPECT_EQ(call(c, "tesmir_getDagTips"), tips);
  EXPECT_EQ(call(c, "tesmir_getStateRoot"), root);
  EXPECT_EQ(nc.out.find("different genesis"), std::string::npos);
  stop_all();
}

TEST_F(NetworkSync, KilledBootstrapPeerIsRedialledOnTheTick) {
  NodeSetup a = setup("a"), b = setup("b");
  Child& na = start(a, {"--bootstrap", b.addr()});
  start(b, {"--bootstrap", a.addr()});
  ASSERT_NE(wait_for(na, "node ready", 0, 240s), std::string::npos) << na.out << na.err;
  ASSERT_NE(wait_for(*running_["b"], "node ready", 0, 240s), std::string::npos) << running_["b"]->out;
  ASSERT_NE(wait_for(na, "connection established peer=" + b.peer_id), std::string::npos) << na.out;

  const std::size_t mark = na.out.size();
  running_["b"]->signal(SIGKILL);
  EXPECT_EQ(running_["b"]->wait(30s), -1);
  const auto lost = wait_for(na, "bootstrap peer disconnected — scheduled for redial peer=" + b.peer_id, mark);
  ASSERT_NE(lost, std::string::npos) << na.out.substr(mark);
  const std::string redialing = "redialing bootstrap peer peer=" + b.peer_id + " addr=/ip4/127.0.0.1/tcp/" +
                                std::to_string(b.p2p_port);
  const auto first = wait_for(na, redialing, lost, 60s);
  ASSERT_NE(first, std::string::npos) << na.out.substr(mark);

  // B comes back on its port with its identity, offline, so that it dials nobody: the
  // connection that follows is A's redial.
  Child& back = start(b, {"--offline"});
  ASSERT_NE(wait_for(back, "P2P listening on addr=/ip4/127.0.0.1/tcp/" + std::to_string(b.p2p_port), 0, 240s),
            std::string::npos)
      << back.out << back.err;
  const auto again = wait_for(na, "connection established peer=" + b.peer_id, first, 180s);
  ASSERT_NE(again, std::string::npos) << na.out.substr(mark);
  EXPECT_NE(wait_for(back, "connection established peer=" + a.peer_id), std::string::npos) << back.out;

  // Between the loss and the reconnection, on the log's own clock: the first redial at the
  // first pass after the loss, each next one at the first pass after the backoff of the one
  // before (15 s, then 30 s), the passes 15 s apart. A retry time is in whole seconds of the
  // wall clock, while the passes keep to the monotonic one: a pass that ran late, across the
  // turn of a second, sets a retry time that the pass one period on, back on time, finds a
  // second away, and the redial waits for the pass after. So a gap may hold one pass more.
  auto redials = lines_with(na.out.substr(0, again), redialing, lost);
  ASSERT_GE(redials.size(), 2u) << na.out.substr(mark);
  const std::uint64_t schedule[] = {15, 30, 60, 120};
  for (std::size_t i = 0; i < redials.size() && i < 4; ++i) {
    const std::string fields = " attempt=" + std::to_string(i + 1) + " next_retry_secs=" + std::to_string(schedule[i]);
    EXPECT_NE(redials[i].find(fields), std::string::npos) << redials[i];
  }
  const auto lost_line = lines_with(na.out, "bootstrap peer disconnected", lost).front();
  // The first pass after the loss, which a loaded machine may run late as it may any pass.
  EXPECT_LE(log_clock(redials[0]) - log_clock(lost_line), 15.0 + 10.0) << lost_line << "\n" << redials[0];
  for (std::size_t i = 1; i < redials.size(); ++i) {
    const double gap = log_clock(redials[i]) - log_clock(redials[i - 1]);
    EXPECT_GE(gap, 14.0) << redials[i - 1] << "\n" << redials[i];
    EXPECT_LE(gap, schedule[i - 1] + 15.0 + 10.0) << redials[i - 1] << "\n" << redials[i];
  }
  stop_all();
}

// Kills `c` as soon as the `n`-th new temporary file of the peer store shows in `dir` (the
// store is being rewritten at that moment). Whether it got that far.
bool kill_at_rewrite(Child& c, int inotify_fd, int n) {
  int seen = 0;
  const auto end = std::chrono::steady_clock::now() + 240s;
  alignas(inotify_event) char buf[8192];
  while (std::chrono::steady_clock::now() < end && !c.exited()) {
    pollfd p{inotify_fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      const ssize_t len = ::read(inotify_fd, buf, sizeof buf);
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && std::string_view(ev->name).starts_with(".peers.jsonl.tmp-") && ++seen == n) {
          c.signal(SIGKILL);
          c.wait(30s);
          return true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    c.pump(0);
  }
  return false;
}

TEST_F(NetworkSync, PeerStoreStaysSortedAndWholeWhenKilledMidRewrite) {
  NodeSetup n = setup("n");
  // Seeds on a port nobody serves: each start writes them to the store, whose file is rewritten
  // whole (at most once a second) once they are in.
  constexpr int kSeeds = 64;
  std::set<std::string> seeds;
  for (int i = 0; i < kSeeds; ++i) {
    seeds.insert("/ip4/127.0.0.1/tcp/1/p2p/" + peer_id_of(tmp.path / ("seed-" + std::to_string(i) + ".key")));
  }
  std::string list;
  for (const auto& s : seeds) list += (list.empty() ? "" : ",") + s;
  const fs::path store = n.data / "peers.jsonl";

  {
    Child& first = start(n, {"--bootstrap", list});
    ASSERT_NE(wait_for(first, "seed peers configured seeds=" + std::to_string(kSeeds)), std::string::npos)
        << first.out << first.err;
    ASSERT_NE(wait_for(first, "node ready", 0, 240s), std::string::npos) << first.out << first.err;
    first.signal_when_handled(SIGTERM);
    ASSERT_EQ(first.wait(60s), 0) << first.err;
    const auto addrs = whole_peer_store(read_file_text(store));
    EXPECT_EQ(std::set<std::string>(addrs.begin(), addrs.end()), seeds);
    EXPECT_EQ(addrs.size(), seeds.size());
  }

  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, n.data.c_str(), IN_CREATE), 0);
  for (int round = 1; round <= 3; ++round) {
    Child& c = start(n, {"--bootstrap", list});
    ASSERT_TRUE(kill_at_rewrite(c, fd, 1)) << round << c.out << c.err;
    const std::string text = read_file_text(store);
    const auto addrs = whole_peer_store(text);
    EXPECT_EQ(std::set<std::string>(addrs.begin(), addrs.end()), seeds) << "killed in start " << round << "\n" << text;
    EXPECT_EQ(addrs.size(), seeds.size()) << "killed in start " << round;
  }
  ::close(fd);

  // Without seeds the node goes back to the network through the store alone.
  Child& last = start(n, {});
  ASSERT_NE(wait_for(last, "node ready", 0, 240s), std::string::npos) << last.out << last.err;
  EXPECT_NE(last.out.find("loaded persisted peers count=" + std::to_string(kSeeds)), std::string::npos) << last.out;
  EXPECT_NE(last.out.find("remembered_peers=" + std::to_string(kSeeds)), std::string::npos) << last.out;
  // A rewrite cut short leaves its temporary file; the next start clears them away.
  for (const auto& e : fs::directory_iterator(n.data))
    EXPECT_FALSE(e.path().filename().string().starts_with(".peers.jsonl.tmp-")) << e.path();
  stop_all();
}

}  // namespace
}  // namespace tesmir::node::test
