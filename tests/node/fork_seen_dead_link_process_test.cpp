// A node whose links go silent (the relays of the test's own move no byte and close nothing) is
// seen dead by the keep-alive at both ends of each while it stays cut off, and links that are
// reset are seen at once; after either cut the bootstrap peers' redial brings the links back and
// the nodes agree on what the cut-off node applied meanwhile. The link between the other two,
// through a relay of its own, keeps its connection through both cuts: a healthy peer is never
// closed for silence.
#include <gtest/gtest.h>

#include <cstdio>

#include "node/network_nodes.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using net::kGenesis;
using net::NodeSetup;
using tesmir::test::LinkState;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kCut = 45s;
// The goal of the keep-alive: a silent link's peers shown gone on both ends within this.
constexpr auto kSeenDead = 60s;

double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

using Side = std::pair<const NodeSetup*, const NodeSetup*>;  // a node, and a peer it should show

class ForkSeenDeadLinkProcess : public net::ThreeNodes {
 protected:
  // Asks each side until its node shows the peer as `active`, reading every node's output
  // meanwhile: when each first did, or none for a side that had not by `limit` after `since`.
  std::vector<std::optional<SteadyClock::time_point>> until_shown(const std::vector<Side>& sides, bool active,
                                                                  SteadyClock::time_point since,
                                                                  std::chrono::seconds limit) {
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
  // The latest of `seen` in seconds after `from`, or a negative number when one is missing.
  static double latest(const std::vector<std::optional<SteadyClock::time_point>>& seen, SteadyClock::time_point from) {
    double out = 0;
    for (const auto& s : seen) {
      if (!s) return -1;
      out = std::max(out, seconds_between(from, *s));
    }
    return out;
  }
  // The output of every node from the marks on.
  std::string since(const std::map<std::string, std::size_t>& marks) {
    std::string out;
    for (const NodeSetup* n : nodes()) out += "--- " + n->name + "\n" + child(*n).out.substr(marks.at(n->name)) + "\n";
    return out;
  }
  std::map<std::string, std::size_t> marks() {
    std::map<std::string, std::size_t> out;
    for (const NodeSetup* n : nodes()) out[n->name] = child(*n).out.size();
    return out;
  }
  // Waits until every node has applied `tx_id`.
  bool all_applied(const std::string& tx_id) {
    for (const NodeSetup* n : nodes())
      if (wait_for(child(*n), "applied transaction tx_id=" + tx_id, 0, 180s) == std::string::npos) return false;
    return true;
  }
};

TEST_F(ForkSeenDeadLinkProcess, ASilentLinkIsSeenDeadOnBothEndsAndEitherCutHealsByTheRedial) {
  const auto transfers = sign_transfer_chain(sealed(), tmp.path / "scratch", 2, kGenesis + 60, 10);
  ASSERT_EQ(transfers.size(), 2u);
  ASSERT_TRUE(start_three()) << since({{"a", 0}, {"b", 0}, {"c", 0}});
  // B, cut off from both others; and the link that stays.
  const std::vector<Side> cut_off = {{&a, &b}, {&b, &a}, {&c, &b}, {&b, &c}};
  const std::vector<Side> kept = {{&a, &c}, {&c, &a}};
  const auto kept_whole = [&](const std::map<std::string, std::size_t>& from) {
    EXPECT_EQ(child(a).out.find("connection closed peer=" + c.peer_id, from.at("a")), std::string::npos) << since(from);
    EXPECT_EQ(child(c).out.find("connection closed peer=" + a.peer_id, from.at("c")), std::string::npos) << since(from);
    for (const auto& [n, peer] : kept) EXPECT_EQ(shows_active(*n, *peer), true) << n->name;
  };

  // ---- the silent cut: nothing moves, nothing is closed
  auto m = marks();
  const auto cut = SteadyClock::now();
  isolate(b, LinkState::Blackholed);
  // What B applies while cut off reaches the others only after the heal.
  EXPECT_EQ(send(b, transfers[0]), R"({"jsonrpc":"2.0","id":1,"result":")" + transfers[0].id + R"("})");
  const auto dead = until_shown(cut_off, false, cut, kSeenDead);
  for (std::size_t i = 0; i < cut_off.size(); ++i)
    ASSERT_TRUE(dead[i]) << cut_off[i].first->name << " still shows " << cut_off[i].second->name << " active "
                         << seconds_between(cut, SteadyClock::now()) << " s into the cut\n"
                         << call(*cut_off[i].first, "tesmir_getPeers");
  const double seen_dead = latest(dead, cut);
  // Seen dead while the links were still cut (the heal comes after), by the keep-alive: no byte
  // had come through to close them any other way. Each node says so at least once (every peer
  // here shares the address 127.0.0.1, so the budget of lines peers cause may hold back a
  // node's second close line).
  for (const NodeSetup* n : {&a, &b, &c})
    EXPECT_NE(child(*n).out.find("error=keep-alive: nothing heard", m.at(n->name)), std::string::npos)
        << n->name << "\n"
        << since(m);
  for (const auto& [n, peer] : {Side{&b, &a}, Side{&c, &b}})
    EXPECT_NE(child(*n).out.find("bootstrap peer disconnected — scheduled for redial peer=" + peer->peer_id,
                                 m.at(n->name)),
              std::string::npos)
        << n->name;
  pump_until([&] { return SteadyClock::now() >= cut + kCut; }, kCut + 5s);
  kept_whole(m);

  m = marks();
  auto healed = SteadyClock::now();
  isolate(b, LinkState::Open);
  const double back_silent = latest(until_shown(cut_off, true, healed, 240s), healed);
  ASSERT_GE(back_silent, 0) << since(m);
  ASSERT_TRUE(all_applied(transfers[0].id)) << since(m);

  // ---- the reset cut: every connection reset, every new one refused
  m = marks();
  const auto reset = SteadyClock::now();
  isolate(b, LinkState::Refusing);
  EXPECT_EQ(send(b, transfers[1]), R"({"jsonrpc":"2.0","id":1,"result":")" + transfers[1].id + R"("})");
  const double gone = latest(until_shown(cut_off, false, reset, kSeenDead), reset);
  ASSERT_GE(gone, 0) << call(a, "tesmir_getPeers") << "\n" << call(b, "tesmir_getPeers");
  pump_until([&] { return SteadyClock::now() >= reset + kCut; }, kCut + 5s);
  kept_whole(m);
  m = marks();
  healed = SteadyClock::now();
  isolate(b, LinkState::Open);
  const double back_reset = latest(until_shown(cut_off, true, healed, 240s), healed);
  ASSERT_GE(back_reset, 0) << since(m);
  ASSERT_TRUE(all_applied(transfers[1].id)) << since(m);

  // One history and one state on all three.
  const std::string tips = call(a, "tesmir_getDagTips"), root = call(a, "tesmir_getStateRoot");
  EXPECT_EQ(tips, R"({"jsonrpc":"2.0","id":1,"result":[")" + transfers[1].id + R"("]})");
  for (const NodeSetup* n : {&b, &c}) {
    EXPECT_EQ(call(*n, "tesmir_getDagTips"), tips) << n->name;
    EXPECT_EQ(call(*n, "tesmir_getStateRoot"), root) << n->name;
  }
  std::printf("silent cut of %lld s: every end shows its peer gone %.1f s into it; all back %.1f s after the heal\n",
              static_cast<long long>(kCut.count()), seen_dead, back_silent);
  std::printf("reset cut of %lld s: every end shows its peer gone %.1f s into it; all back %.1f s after the heal\n",
              static_cast<long long>(kCut.count()), gone, back_reset);
  stop_all();
}

}  // namespace
}  // namespace tesmir::node::test
