// Peer slots that hostile hosts cannot keep from honest peers: the rule that picks the slot a
// newcomer takes when the table is full, the share of one source address, and the idle timeout
// that counts useful messages rather than open streams.
#include <gtest/gtest.h>

#include "hostile_peer.hpp"
#include "p2p/libp2p/peer_slots.hpp"

namespace tesmir::p2p::hostile {
namespace {

using libp2p::SlotHolder;

TEST(BoundedPeersEviction, TheSlotANewcomerTakes) {
  const auto t0 = Clock::now();
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  const auto grace = std::chrono::seconds(2);
  struct Case {
    const char* what;
    std::vector<SlotHolder> table;
    int now;
    std::optional<std::uint64_t> victim;
  };
  const std::vector<Case> cases = {
      {"nobody to take from", {}, 10, std::nullopt},
      {"unanswered past the grace goes first, whatever its address holds",
       {{1, "127.0.9.1", true, at(0), at(0)}, {2, "127.0.9.1", true, at(0), at(0)}, {3, "127.0.9.2", false, at(5), at(5)}},
       10, 3},
      {"of several unanswered, the oldest",
       {{4, "127.0.9.3", false, at(6), at(6)}, {3, "127.0.9.2", false, at(5), at(5)}, {1, "127.0.9.1", true, at(0), at(0)}},
       10, 3},
      {"unanswered within the grace is not yet reclaimable: the crowded address gives",
       {{1, "127.0.9.9", false, at(9), at(9)}, {2, "127.0.9.1", true, at(0), at(8)}, {3, "127.0.9.1", true, at(0), at(7)}},
       10, 3},
      {"the address holding most gives, its peer idle longest",
       {{1, "127.0.9.7", true, at(0), at(0)},
        {2, "127.0.9.1", true, at(1), at(6)},
        {3, "127.0.9.1", true, at(1), at(4)},
        {4, "127.0.9.1", true, at(1), at(5)}},
       10, 3},
      {"a peer alone on its address outlasts a crowded address even when idle longer",
       {{1, "127.0.9.7", true, at(0), at(0)}, {2, "127.0.9.1", true, at(1), at(9)}, {3, "127.0.9.1", true, at(1), at(9)}},
       10, 2},
      {"equal shares: idle longest, then the lower id",
       {{5, "127.0.9.1", true, at(0), at(3)}, {4, "127.0.9.2", true, at(0), at(3)}, {6, "127.0.9.3", true, at(0), at(4)}},
       10, 4},
  };
  for (const auto& c : cases) {
    // Without connections set aside: the order of the rest.
    EXPECT_EQ(libp2p::choose_eviction(c.table, at(c.now), grace, libp2p::SlotProtection{0, 0, 0}), c.victim) << c.what;
  }
}

// A small table full of peers that identified and then went silent, from two addresses at
// their share: a newcomer still connects, identifies and exchanges gossip, and each address
// keeps no more than its share however often it dials again.
TEST(BoundedPeersSlots, AFullTableOfSilentPeersStillTakesANewcomer) {
  NetworkTuning t;
  t.max_connections = 16;
  t.max_inbound_per_ip = 8;
  NetworkNode node(t);
  HostileClient hostile(node.names);
  int held = 0;
  for (const char* ip : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < 8; ++i) held += hostile.connect_identified(node.multiaddr(), ip);
  ASSERT_EQ(held, 16);
  ASSERT_TRUE(eventually([&] { return node.handles.established_connections->load() == 16; }, 10s));
  // Beyond its share an address is refused at once, before its handshake.
  EXPECT_FALSE(hostile.connect_identified(node.multiaddr(), "127.0.0.2"));
  EXPECT_TRUE(honest_peer_is_served(node, 20s));
  // The slot went to the honest peer (alone on its address) from one of the crowded ones.
  EXPECT_LE(node.handles.established_connections->load(), 16u);
  EXPECT_EQ(hostile.identified_closed(), 1u);
}

// An open stream no longer keeps a connection: without a useful message it is closed at the
// idle timeout once the table is under pressure (here two of its two slots), and a peer whose
// gossip the node can read stays.
TEST(BoundedPeersIdle, AnOpenStreamWithoutUsefulMessagesIsIdle) {
  NetworkTuning t;
  t.idle_timeout = 1500ms;
  t.max_connections = 2;
  t.protection = libp2p::SlotProtection{0, 0, 0};  // the cut alone: nobody set aside
  NetworkNode node(t);
  const auto node_id = *libp2p::PeerId::from_text(node.handles.local_peer_id);
  HostileClient idle(node.names), useful(node.names);
  for (HostileClient* c : {&idle, &useful}) {
    ASSERT_TRUE(c->connect(node.multiaddr()));
    ASSERT_TRUE(c->open_gossip(node_id));
  }
  std::uint8_t n = 0;
  const auto end = Clock::now() + 4s;
  auto sub = useful.subscribe_frame();
  useful.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
    if (!sub.empty()) return std::exchange(sub, {});
    std::this_thread::sleep_for(200ms);
    return useful.message_frame(encode_message(NewVertex{Bytes{1, 0, 9, n++}}));
  }, end);
  EXPECT_TRUE(eventually([&] { return !on(idle.io, [&] { return idle.swarm->is_connected(node_id); }); }, 5s))
      << "a connection with a gossip stream open and nothing said stays";
  EXPECT_TRUE(on(useful.io, [&] { return useful.swarm->is_connected(node_id); }));
}


// A connection eviction sets aside (here the longest connected) is not cut for idleness
// either: under pressure the quiet newcomer goes, the quiet resident stays.
TEST(FairSlotsPeerIdle, AConnectionSetAsideIsNotCutForIdleness) {
  NetworkTuning t;
  t.idle_timeout = 1500ms;
  t.max_connections = 2;
  t.protection = libp2p::SlotProtection{0, 0, 1};
  NetworkNode node(t);
  const auto node_id = *libp2p::PeerId::from_text(node.handles.local_peer_id);
  HostileClient resident(node.names), later(node.names);
  ASSERT_TRUE(resident.connect(node.multiaddr()));
  // The node counts the resident's connection as established before the newcomer dials: its
  // side of the handshake may end a while after the resident's, and which of the two is the
  // longest connected is the node's clock to say.
  ASSERT_TRUE(eventually([&] { return node.handles.established_connections->load() == 1; }, 10s));
  ASSERT_TRUE(later.connect(node.multiaddr()));
  EXPECT_TRUE(eventually([&] { return !on(later.io, [&] { return later.swarm->is_connected(node_id); }); }, 6s))
      << "the quiet newcomer was not cut";
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(on(resident.io, [&] { return resident.swarm->is_connected(node_id); }));
}

// With slots to spare, a quiet peer keeps its connection past the idle timeout: nobody waits
// for its slot, and an honest peer on a quiet network says nothing useful for long stretches.
TEST(BoundedPeersIdle, AQuietPeerStaysWhileSlotsAreFree) {
  NetworkTuning t;
  t.idle_timeout = 500ms;
  NetworkNode node(t);
  const auto node_id = *libp2p::PeerId::from_text(node.handles.local_peer_id);
  HostileClient quiet(node.names);
  ASSERT_TRUE(quiet.connect(node.multiaddr()));
  ASSERT_TRUE(quiet.open_gossip(node_id));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(on(quiet.io, [&] { return quiet.swarm->is_connected(node_id); }));
}

}  // namespace
}  // namespace tesmir::p2p::hostile
