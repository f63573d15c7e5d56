// A link between two nodes that goes silent (a relay of the test's own moves no byte and closes
// nothing) is seen dead by the keep-alive at both ends while it stays cut, and a link that is
// reset is seen at once; after either cut the bootstrap peer's redial brings the link back and
// the nodes agree on what one side applied meanwhile. A third node, on a link of its own, keeps
// its connection through both cuts: a healthy peer is never closed for silence.
#include <gtest/gtest.h>

#include <cstdio>

#include "node/network_nodes.hpp"
#include "support/link_proxy.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using net::kGenesis;
using net::NodeSetup;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kCut = 45s;
// The goal of the keep-alive: a silent link's peers shown gone on both ends within this.
constexpr auto kSeenDead = 60s;

double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class ForkSeenDeadLinkProcess : public net::NetworkNodes {
 protected:
  // Whether `of` lists `peer` as active now (none: not listed at all).
  std::optional<bool> shows_active(const NodeSetup& of, const NodeSetup& peer) {
    return net::peer_active(call(of, "tesmir_getPeers"), peer.peer_id);
  }
  // Asks each of `sides` (a node and the peer it should show) until it shows the peer as
  // `active`, reading every node's output meanwhile: when each first did, or none for a side
  // that had not by `limit` after `since`.
  std::vector<std::optional<SteadyClock::time_point>> until_shown(
      const std::vector<std::pair<const NodeSetup*, const NodeSetup*>>& sides, bool active,
      SteadyClock::time_point since, std::chrono::seconds limit) {
    std::vector<std::optional<SteadyClock::time_point>> seen(sides.size());
    auto next_ask = SteadyClock::now();
    pump_until([&] {
      if (SteadyClock::now() < next_ask) return false;
      next_ask = SteadyClock::now() + 250ms;
      bool all = true;
      for (std::size_t i = 0; i < sides.size(); ++i) {
        if (!seen[i] && shows_active(*sides[i].first, *sides[i].second) == active) seen[i] = SteadyClock::now();
        all = all && seen[i];
      }
      return all || SteadyClock::now() >= since + limit;
    }, limit + 60s);
    return seen;
  }
  // The reconnection after a cut: waits for both ends to log the new connection and to show
  // each other active; seconds from `healed` until both do, or a negative number.
  double reconnected(Child& na, Child& nb, const NodeSetup& a, const NodeSetup& b, std::size_t mark_a,
                     std::size_t mark_b, SteadyClock::time_point healed) {
    if (wait_for(na, "connection established peer=" + b.peer_id, mark_a, 240s) == std::string::npos) return -1;
    if (wait_for(nb, "connection established peer=" + a.peer_id, mark_b, 60s) == std::string::npos) return -1;
    const auto shown = until_shown({{&a, &b}, {&b, &a}}, true, SteadyClock::now(), 60s);
    if (!shown[0] || !shown[1]) return -1;
    return seconds_between(healed, std::max(*shown[0], *shown[1]));
  }
  // Waits until every node of `nodes` has applied `tx_id`.
  bool all_applied(const std::vector<Child*>& nodes, const std::string& tx_id) {
    for (Child* n : nodes)
      if (wait_for(*n, "applied transaction tx_id=" + tx_id, 0, 180s) == std::string::npos) return false;
    return true;
  }
};

TEST_F(ForkSeenDeadLinkProcess, ASilentLinkIsSeenDeadOnBothEndsAndEitherCutHealsByTheRedial) {
  const auto transfers = sign_transfer_chain(sealed(), tmp.path / "scratch", 2, kGenesis + 60, 10);
  ASSERT_EQ(transfers.size(), 2u);
  NodeSetup a = setup("a"), b = setup("b"), c = setup("c");
  // B reaches A only through the relay; C reaches A directly.
  tesmir::test::LinkProxy link(a.p2p_port);
  ASSERT_TRUE(link.listening());
  Child& na = start(a, {});
  ASSERT_NE(wait_for(na, "P2P listening on addr=/ip4/127.0.0.1/tcp/" + std::to_string(a.p2p_port), 0, 240s),
            std::string::npos)
      << na.out << na.err;
  Child& nb = start(b, {"--bootstrap", link.multiaddr() + "/p2p/" + a.peer_id});
  Child& nc = start(c, {"--bootstrap", a.addr()});
  const std::vector<std::pair<Child*, const NodeSetup*>> links = {{&na, &b}, {&na, &c}, {&nb, &a}, {&nc, &a}};
  for (auto [n, peer] : links)
    ASSERT_NE(wait_for(*n, "connection established peer=" + peer->peer_id, 0, 240s), std::string::npos) << n->out;
  ASSERT_GE(link.open_pairs(), 1u) << "B's connection does not run through the relay";
  const auto up = until_shown({{&a, &b}, {&b, &a}, {&a, &c}, {&c, &a}}, true, SteadyClock::now(), 60s);
  for (const auto& s : up) ASSERT_TRUE(s) << call(a, "tesmir_getPeers");

  // ---- the silent cut: nothing moves, nothing is closed
  std::size_t mark_a = na.out.size(), mark_b = nb.out.size(), mark_c = nc.out.size();
  const auto cut = SteadyClock::now();
  link.set(tesmir::test::LinkState::Blackholed);
  // What B applies while cut off reaches the others only after the heal.
  EXPECT_EQ(send(b, transfers[0]), R"({"jsonrpc":"2.0","id":1,"result":")" + transfers[0].id + R"("})");
  const auto dead = until_shown({{&a, &b}, {&b, &a}}, false, cut, kSeenDead);
  ASSERT_TRUE(dead[0]) << "A still shows B active " << seconds_between(cut, SteadyClock::now()) << " s into the cut\n"
                       << call(a, "tesmir_getPeers");
  ASSERT_TRUE(dead[1]) << "B still shows A active " << seconds_between(cut, SteadyClock::now()) << " s into the cut\n"
                       << call(b, "tesmir_getPeers");
  const double dead_a = seconds_between(cut, *dead[0]), dead_b = seconds_between(cut, *dead[1]);
  // Seen dead while the link was still cut, by the keep-alive: no byte had come through to
  // close it any other way.
  EXPECT_LT(std::max(dead_a, dead_b), std::chrono::duration<double>(kCut).count());
  EXPECT_NE(na.out.find("peer=" + b.peer_id + " remaining=0 error=keep-alive: nothing heard", mark_a), std::string::npos)
      << na.out.substr(mark_a);
  EXPECT_NE(nb.out.find("peer=" + a.peer_id + " remaining=0 error=keep-alive: nothing heard", mark_b), std::string::npos)
      << nb.out.substr(mark_b);
  EXPECT_NE(nb.out.find("bootstrap peer disconnected — scheduled for redial peer=" + a.peer_id, mark_b),
            std::string::npos);
  pump_until([&] { return SteadyClock::now() >= cut + kCut; }, kCut + 5s);
  // The healthy link kept its connection through the cut.
  EXPECT_EQ(na.out.find("connection closed peer=" + c.peer_id, mark_a), std::string::npos) << na.out.substr(mark_a);
  EXPECT_EQ(nc.out.find("connection closed peer=" + a.peer_id, mark_c), std::string::npos) << nc.out.substr(mark_c);
  EXPECT_EQ(shows_active(a, c), true);
  EXPECT_EQ(shows_active(c, a), true);

  mark_a = na.out.size();
  mark_b = nb.out.size();
  auto healed = SteadyClock::now();
  link.set(tesmir::test::LinkState::Open);
  const double back_silent = reconnected(na, nb, a, b, mark_a, mark_b, healed);
  ASSERT_GE(back_silent, 0) << na.out.substr(mark_a) << "\n---\n" << nb.out.substr(mark_b);
  ASSERT_TRUE(all_applied({&na, &nb, &nc}, transfers[0].id)) << na.out.substr(mark_a);

  // ---- the reset cut: every connection reset, every new one refused
  mark_a = na.out.size();
  mark_b = nb.out.size();
  mark_c = nc.out.size();
  const auto reset = SteadyClock::now();
  link.set(tesmir::test::LinkState::Refusing);
  EXPECT_EQ(send(b, transfers[1]), R"({"jsonrpc":"2.0","id":1,"result":")" + transfers[1].id + R"("})");
  const auto gone = until_shown({{&a, &b}, {&b, &a}}, false, reset, kSeenDead);
  ASSERT_TRUE(gone[0] && gone[1]) << call(a, "tesmir_getPeers") << "\n" << call(b, "tesmir_getPeers");
  const double gone_a = seconds_between(reset, *gone[0]), gone_b = seconds_between(reset, *gone[1]);
  pump_until([&] { return SteadyClock::now() >= reset + kCut; }, kCut + 5s);
  EXPECT_EQ(na.out.find("connection closed peer=" + c.peer_id, mark_a), std::string::npos) << na.out.substr(mark_a);
  EXPECT_EQ(nc.out.find("connection closed peer=" + a.peer_id, mark_c), std::string::npos) << nc.out.substr(mark_c);
  mark_a = na.out.size();
  mark_b = nb.out.size();
  healed = SteadyClock::now();
  link.set(tesmir::test::LinkState::Open);
  const double back_reset = reconnected(na, nb, a, b, mark_a, mark_b, healed);
  ASSERT_GE(back_reset, 0) << na.out.substr(mark_a) << "\n---\n" << nb.out.substr(mark_b);
  ASSERT_TRUE(all_applied({&na, &nb, &nc}, transfers[1].id)) << na.out.substr(mark_a);

  // One history and one state on all three.
  const std::string tips = call(a, "tesmir_getDagTips"), root = call(a, "tesmir_getStateRoot");
  EXPECT_EQ(tips, R"({"jsonrpc":"2.0","id":1,"result":[")" + transfers[1].id + R"("]})");
  for (const NodeSetup* n : {&b, &c}) {
    EXPECT_EQ(call(*n, "tesmir_getDagTips"), tips) << n->name;
    EXPECT_EQ(call(*n, "tesmir_getStateRoot"), root) << n->name;
  }
  std::printf("silent cut of %lld s: A shows B gone after %.1f s, B shows A gone after %.1f s; back %.1f s after the "
              "heal\n",
              static_cast<long long>(kCut.count()), dead_a, dead_b, back_silent);
  std::printf("reset cut of %lld s: A shows B gone after %.1f s, B shows A gone after %.1f s; back %.1f s after the "
              "heal\n",
              static_cast<long long>(kCut.count()), gone_a, gone_b, back_reset);
  stop_all();
}

}  // namespace
}  // namespace tesmir::node::test
