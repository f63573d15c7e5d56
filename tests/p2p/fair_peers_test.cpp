// Eviction that keeps honest peers: connections set aside for what a stranger cannot cheaply
// fake (a close ping, an applied vertex, a long stay), address ranges compared as groups, and
// the protection waived rather than a newcomer refused.
#include <gtest/gtest.h>

#include "core/address_group.hpp"
#include "p2p/libp2p/peer_slots.hpp"

namespace tesmir::libp2p {
namespace {

using Clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Table {
  Clk::time_point t0 = Clk::now();
  std::vector<SlotHolder> holders;
  // An identified connection from `ip`, established at second `since`, last useful at `idle`.
  SlotHolder& add(std::uint64_t id, const std::string& ip, int since, int idle) {
    holders.push_back({id, address_group(ip, GroupWidth::Wide), true, t0 + std::chrono::seconds(since),
                       t0 + std::chrono::seconds(idle), std::nullopt, std::nullopt});
    return holders.back();
  }
  std::optional<std::uint64_t> victim(SlotProtection p = {}) const { return choose_eviction(holders, t0 + 100s, 2s, p); }
};

// A crowd on many addresses, one slot each and all idle: the rule once picked the one idle
// longest, which was the quiet resident. Now the first to come keep their place.
TEST(FairSlotsPeerEviction, AQuietResidentOutlastsACrowdOfOneSlotEach) {
  Table t;
  t.add(1, "127.0.0.1", 0, 0);  // the resident: first in, and quiet since
  for (std::uint64_t i = 2; i <= 40; ++i) t.add(i, "127.0.1." + std::to_string(i), 10 + static_cast<int>(i), 60);
  t.holders[20].idle_since = t.t0 + 30s;  // the crowd member idle longest
  EXPECT_EQ(t.victim(SlotProtection{0, 0, 0}), 1u) << "without protection the resident goes";
  EXPECT_EQ(t.victim(), 21u);
  // It stays while it is among the longest connected, however many come and go after it.
  for (int round = 0; round < 50; ++round) {
    const auto v = *t.victim();
    ASSERT_NE(v, 1u) << round;
    std::erase_if(t.holders, [&](const SlotHolder& h) { return h.id == v; });
    t.add(100 + static_cast<std::uint64_t>(round), "127.0.2." + std::to_string(round), 60 + round, 60 + round);
  }
}

struct ProtectCase {
  const char* what;
  SlotProtection protection;
  std::uint64_t victim;
};

// Four connections, all alone in their groups, 1 idle longest: each reason on its own sets
// aside the one it favours, and the next idle longest goes instead.
TEST(FairSlotsPeerEviction, EachReasonSetsAsideTheConnectionsItFavours) {
  Table t;
  t.add(1, "127.0.0.11", 50, 1).ping = 300us;
  t.add(2, "127.0.0.12", 40, 2).last_vertex = t.t0 + 90s;
  t.add(3, "127.0.0.13", 30, 3).ping = 9ms;
  t.add(4, "127.0.0.14", 20, 4).last_vertex = t.t0 + 80s;
  t.add(5, "127.0.0.15", 10, 5);
  const ProtectCase cases[] = {
      {"nothing set aside: idle longest", {0, 0, 0}, 1},
      {"the lowest ping", {1, 0, 0}, 2},
      {"the two lowest pings, then the last vertex", {2, 1, 0}, 4},
      {"the last two vertices", {0, 2, 0}, 1},
      {"the longest connected", {0, 0, 2}, 1},
      {"lowest ping, last vertex, longest connected", {1, 1, 1}, 3},
      {"everyone set aside: the protection is waived", {4, 4, 8}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(t.victim(c.protection), c.victim) << c.what;
}

// Ranges count whole: connections spread over the /24s of one /16 are one group for
// eviction, and IPv6 addresses of one /32 likewise; loopback addresses are each their own.
TEST(FairSlotsPeerEviction, AddressesOfOneRangeCountAsOneGroup) {
  Table t;
  t.add(1, "198.51.7.1", 0, 0);  // alone in its range, idle longest
  t.add(2, "203.0.1.9", 1, 9);
  t.add(3, "203.0.2.9", 1, 8);
  t.add(4, "203.0.3.9", 1, 7);
  EXPECT_EQ(t.victim(SlotProtection{0, 0, 0}), 4u);
  Table v6;
  v6.add(1, "2001:db9::1", 0, 0);
  v6.add(2, "2001:db8:1::1", 1, 9);
  v6.add(3, "2001:db8:2::1", 1, 8);
  EXPECT_EQ(v6.victim(SlotProtection{0, 0, 0}), 3u);
  Table lo;
  lo.add(1, "127.0.0.1", 0, 0);
  lo.add(2, "127.0.0.2", 1, 9);
  lo.add(3, "127.0.0.3", 1, 8);
  EXPECT_EQ(lo.victim(SlotProtection{0, 0, 0}), 1u);
  // A connection set aside does not count for its group: a newcomer beside the long-standing
  // peer of its address is not the first to go.
  Table shared;
  shared.add(1, "127.0.0.1", 0, 0);    // longest connected: set aside
  shared.add(2, "127.0.0.1", 50, 50);  // the newcomer on the same address
  shared.add(3, "127.0.0.3", 10, 10);
  shared.add(4, "127.0.0.4", 20, 20);
  EXPECT_EQ(shared.victim(SlotProtection{0, 0, 1}), 3u);
}

}  // namespace
}  // namespace tesmir::libp2p
