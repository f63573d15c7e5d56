// The gossipsub router driven without sockets: routers wired to each other in memory, or one
// router fed hand-made RPCs from peers that exist only as ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "p2p/libp2p/gossipsub.hpp"
#include "p2p/libp2p/varint.hpp"
#include "p2p/protocol_identity.hpp"
#include "support/checked.hpp"

namespace tesmir::libp2p {
namespace {

using namespace std::chrono_literals;
const std::string kVertexTopic = "tesmir-vertices-0011223344556677";
const std::string kV11 = "/tesmir/meshsub/0011223344556677/1.1.0";
const std::string kV10 = "/tesmir/meshsub/0011223344556677/1.0.0";

IdentityKey key_of(std::uint8_t n) {
  std::vector<std::uint8_t> seed(32, n);
  seed[0] = 0x5a;
  return *IdentityKey::from_seed(seed);
}
PeerId id_of(std::uint8_t n) { return PeerId::from_public_key(key_of(n).public_key()); }
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

MessageId chain_id(const GossipMessage& m) { return p2p::gossip_message_id(m.data); }

GossipsubConfig config(std::uint64_t seed = 7) {
  GossipsubConfig c;
  c.protocol_ids = {kV11, kV10};
  c.message_id = chain_id;
  c.random_seed = seed;
  c.first_seqno = 1000;
  return c;
}

// A message signed by `author` (or tampered afterwards by the caller).
RpcMessage signed_message(std::uint8_t author, std::string_view data, std::uint64_t seqno = 1) {
  RpcMessage m;
  m.from = id_of(author).bytes();
  m.data = bytes(data);
  m.seqno = std::vector<std::uint8_t>(8, 0);
  (*m.seqno)[7] = static_cast<std::uint8_t>(seqno);
  m.topic = kVertexTopic;
  const auto sig = tesmir::test::checked(key_of(author).sign(message_signing_bytes(m)), "signing");
  m.signature.emplace(sig.begin(), sig.end());
  return m;
}

constexpr std::string_view kSigningPrefixForTest = "libp2p-pubsub:";
std::vector<std::uint8_t> rpc_of(Rpc r) { return rpc_encode(r); }
Rpc sub_rpc(const std::string& topic = kVertexTopic) {
  Rpc r;
  r.subscriptions = {{true, topic}};
  return r;
}
Rpc graft_rpc(const std::string& topic = kVertexTopic) {
  Rpc r;
  r.graft = {topic};
  return r;
}
Rpc prune_rpc(std::optional<std::uint64_t> backoff) {
  Rpc r;
  r.prune = {{kVertexTopic, backoff}};
  return r;
}
Rpc msg_rpc(RpcMessage m) {
  Rpc r;
  r.messages = {std::move(m)};
  return r;
}
Rpc ihave_rpc(const std::string& topic, std::vector<MessageId> ids) {
  Rpc r;
  r.ihave = {{topic, std::move(ids)}};
  return r;
}
Rpc iwant_rpc(std::vector<MessageId> ids) {
  Rpc r;
  r.iwant = std::move(ids);
  return r;
}

// One router under test and the RPCs it sends, by peer.
struct Single {
  Gossipsub router{key_of(1), config()};
  std::vector<SendRpc> sent;
  std::vector<DeliverMessage> delivered;
  GossipClock now{0};

  void take() {
    for (auto& o : router.take_outputs()) {
      if (auto* s = std::get_if<SendRpc>(&o)) sent.push_back(std::move(*s));
      else delivered.push_back(std::get<DeliverMessage>(std::move(o)));
    }
  }
  void feed(std::uint8_t peer, const Rpc& rpc) {
    ASSERT_TRUE(router.handle_rpc(id_of(peer), rpc_of(rpc), now).has_value());
    take();
  }
  void add(std::uint8_t peer, bool outbound = true, const std::string& protocol = kV11, bool subscribed = true) {
    router.add_peer(id_of(peer), protocol, outbound);
    if (subscribed) feed(peer, sub_rpc());
    take();
  }
  // Everything sent to `peer` since the last clear, decoded and merged.
  Rpc to(std::uint8_t peer) {
    Rpc all;
    for (const auto& s : sent) {
      if (s.peer != id_of(peer)) continue;
      EXPECT_LE(s.body().size(), router.config().max_transmit_size);
      EXPECT_EQ(std::vector<std::uint8_t>(s.frame.begin(), s.frame.begin() + static_cast<std::ptrdiff_t>(s.body_offset)),
                varint_encode(s.body().size()));
      auto r = rpc_decode(s.body());
      EXPECT_TRUE(r.has_value());
      for (auto& x : r->subscriptions) all.subscriptions.push_back(x);
      for (auto& x : r->messages) all.messages.push_back(x);
      for (auto& x : r->ihave) all.ihave.push_back(x);
      for (auto& x : r->iwant) all.iwant.push_back(x);
      for (auto& x : r->graft) all.graft.push_back(x);
      for (auto& x : r->prune) all.prune.push_back(x);
    }
    return all;
  }
  void heartbeat(GossipClock step = 1s) {
    now += step;
    router.heartbeat(now);
    take();
  }
};

// Messages are encoded by hand on the hot path; the bytes must be the protobuf library's, which
// rpc_encode still uses: one message entry of an RPC is tag 0x12, the length, the message.
TEST(GossipsubRpc, HandEncodedMessagesAreTheLibrarysBytes) {
  std::vector<RpcMessage> cases;
  RpcMessage full = signed_message(3, "hello");
  full.key = key_of(3).public_key().to_protobuf();
  cases.push_back(full);
  cases.push_back(signed_message(4, ""));
  RpcMessage bare;  // no author, sequence number or signature; empty data and topic
  cases.push_back(bare);
  for (std::size_t n : {127u, 128u, 16383u, 16384u, 300000u}) {
    RpcMessage big = signed_message(5, std::string(n, 'x'), n);
    big.topic = std::string(n % 200, 't');
    cases.push_back(big);
  }
  RpcMessage only_key = bare;
  only_key.key = std::vector<std::uint8_t>(36, 9);
  only_key.seqno = std::vector<std::uint8_t>(3, 1);
  cases.push_back(only_key);
  for (const auto& m : cases) {
    const auto entry = rpc_encode(msg_rpc(m));
    const auto mine = message_encode(m);
    std::vector<std::uint8_t> expected{0x12};
    varint_append(expected, mine.size());
    expected.insert(expected.end(), mine.begin(), mine.end());
    EXPECT_EQ(entry, expected) << m.data.size();

    RpcMessage unsigned_m = m;
    unsigned_m.signature.reset();
    unsigned_m.key.reset();
    const auto text = message_encode(unsigned_m);
    const std::vector<std::uint8_t> body(text.begin(), text.end());
    std::vector<std::uint8_t> signing(kSigningPrefixForTest.begin(), kSigningPrefixForTest.end());
    signing.insert(signing.end(), body.begin(), body.end());
    EXPECT_EQ(message_signing_bytes(m), signing);
    const auto lib_entry = rpc_encode(msg_rpc(unsigned_m));
    ASSERT_GE(lib_entry.size(), body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), lib_entry.end() - static_cast<std::ptrdiff_t>(body.size())));
  }
}

TEST(GossipsubRpc, RoundTripsAndRefusesMalformed) {
  Rpc rpc;
  rpc.subscriptions = {{true, kVertexTopic}, {false, "other"}};
  RpcMessage empty;
  empty.topic = kVertexTopic;
  rpc.messages = {signed_message(2, "abc"), empty};
  rpc.ihave = {{kVertexTopic, {"1", "22"}}};
  rpc.iwant = {"5", "6"};
  rpc.graft = {kVertexTopic};
  rpc.prune = {{kVertexTopic, 60}, {"x", std::nullopt}};
  auto back = rpc_decode(rpc_encode(rpc));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, rpc);

  const std::vector<std::vector<std::uint8_t>> bad = {
      {0x0a},              // field 1, length missing
      {0x0a, 0x05, 0x08},  // declared length beyond the end
      {0x12, 0x02, 0xff, 0xff},
      {0x07},  // wire type 7 does not exist
  };
  for (const auto& b : bad) EXPECT_FALSE(rpc_decode(b).has_value());
}

TEST(Gossipsub, MeshStaysWithinBoundsAndKeepsOutboundQuota) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  // Twenty inbound peers and four outbound ones, all on the topic.
  for (std::uint8_t p = 10; p < 30; ++p) s.add(p, false);
  for (std::uint8_t p = 40; p < 44; ++p) s.add(p, true);
  s.heartbeat();
  auto outbound_in = [&](const std::set<PeerId>& mesh) {
    std::size_t n = 0;
    for (std::uint8_t p = 40; p < 44; ++p) n += mesh.contains(id_of(p));
    return n;
  };
  // D peers, plus outbound ones grafted on top when the draw left fewer than D_out.
  auto mesh = s.router.mesh_peers(kVertexTopic);
  EXPECT_GE(mesh.size(), 8u);
  EXPECT_LE(mesh.size(), 11u);
  EXPECT_GE(outbound_in(mesh), 3u);
  for (int round = 0; round < 3; ++round) s.heartbeat();
  EXPECT_EQ(s.router.mesh_peers(kVertexTopic), mesh);  // a mesh within bounds is left alone

  // Every peer grafts us: inbound grafts beyond D_high are refused with a PRUNE carrying the
  // backoff, outbound ones are accepted.
  s.sent.clear();
  for (std::uint8_t p = 10; p < 30; ++p) s.feed(p, graft_rpc());
  for (std::uint8_t p = 40; p < 44; ++p) s.feed(p, graft_rpc());
  EXPECT_GE(s.router.mesh_peers(kVertexTopic).size(), 12u);
  std::size_t refused = 0;
  for (std::uint8_t p = 10; p < 30; ++p) {
    auto r = s.to(p);
    if (!r.prune.empty()) {
      ++refused;
      EXPECT_EQ(r.prune[0].backoff_seconds, 60u);
      EXPECT_FALSE(s.router.mesh_peers(kVertexTopic).contains(id_of(p)));
    }
  }
  EXPECT_GT(refused, 0u);
  for (std::uint8_t p = 40; p < 44; ++p) EXPECT_TRUE(s.router.mesh_peers(kVertexTopic).contains(id_of(p)));

  // The heartbeat prunes back to D and keeps at least D_out outbound peers.
  s.heartbeat();
  mesh = s.router.mesh_peers(kVertexTopic);
  EXPECT_EQ(mesh.size(), 8u);
  EXPECT_GE(outbound_in(mesh), 3u);
}

TEST(Gossipsub, HeartbeatFillsOutboundQuotaAndRespectsBackoff) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  for (std::uint8_t p = 10; p < 17; ++p) s.add(p, false);  // 7 inbound: at least D_low
  s.add(40, true);
  s.add(41, true);
  // Peer 41 pruned us: it stays out of the mesh for the backoff.
  s.feed(41, prune_rpc(30));
  for (std::uint8_t p = 10; p < 17; ++p) s.feed(p, graft_rpc());
  EXPECT_EQ(s.router.mesh_peers(kVertexTopic).size(), 7u);
  s.sent.clear();
  s.heartbeat();
  auto mesh = s.router.mesh_peers(kVertexTopic);
  EXPECT_TRUE(mesh.contains(id_of(40)));
  EXPECT_FALSE(mesh.contains(id_of(41)));
  EXPECT_EQ(s.to(40).graft, std::vector<std::string>{kVertexTopic});
  // A graft from the backed-off peer is answered with a PRUNE and does not enter the mesh.
  s.sent.clear();
  s.feed(41, graft_rpc());
  EXPECT_FALSE(s.router.mesh_peers(kVertexTopic).contains(id_of(41)));
  EXPECT_EQ(s.to(41).prune.size(), 1u);
  // Once backoff (now restarted at 60 s) and slack have passed, the heartbeat grafts it.
  s.heartbeat(62s);
  EXPECT_TRUE(s.router.mesh_peers(kVertexTopic).contains(id_of(41)));
}

TEST(Gossipsub, GraftOnUnknownTopicIsIgnoredAndOldPeersGetNoBackoff) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  s.add(10, false, kV10);
  s.sent.clear();
  s.feed(10, graft_rpc("some-other-topic"));
  EXPECT_TRUE(s.sent.empty());
  s.router.unsubscribe(kVertexTopic, s.now);  // peer 10 was not in the mesh yet: only the announcement
  s.take();
  EXPECT_TRUE(s.to(10).prune.empty());
  ASSERT_EQ(s.to(10).subscriptions.size(), 1u);
  EXPECT_FALSE(s.to(10).subscriptions[0].subscribe);

  s.router.subscribe(kVertexTopic, s.now + 20s);  // joins and grafts peer 10
  s.take();
  EXPECT_TRUE(s.router.mesh_peers(kVertexTopic).contains(id_of(10)));
  s.add(11, true);
  s.heartbeat();
  s.sent.clear();
  s.router.unsubscribe(kVertexTopic, s.now);
  s.take();
  ASSERT_EQ(s.to(10).prune.size(), 1u);
  EXPECT_EQ(s.to(10).prune[0].backoff_seconds, std::nullopt);  // a v1.0 peer
  ASSERT_EQ(s.to(11).prune.size(), 1u);
  EXPECT_EQ(s.to(11).prune[0].backoff_seconds, 10u);  // the unsubscribe backoff
}

TEST(Gossipsub, IHaveIWantRound) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  s.add(10);  // will be in the mesh
  s.add(11);  // kept out of the mesh by its own PRUNE, so it gets gossip
  s.feed(11, prune_rpc(60));
  s.heartbeat();
  ASSERT_EQ(s.router.mesh_peers(kVertexTopic), std::set<PeerId>{id_of(10)});

  const auto m = signed_message(20, "abc");
  s.feed(10, msg_rpc(m));
  ASSERT_EQ(s.delivered.size(), 1u);
  const MessageId id = s.delivered[0].id;
  s.sent.clear();
  s.heartbeat();
  auto r = s.to(11);
  ASSERT_EQ(r.ihave.size(), 1u);
  EXPECT_EQ(r.ihave[0].topic, kVertexTopic);
  EXPECT_EQ(r.ihave[0].ids, std::vector<MessageId>{id});
  EXPECT_TRUE(s.to(10).ihave.empty());  // mesh peers get the message, not gossip about it

  // IWANT is answered from the cache, at most three times per peer.
  s.sent.clear();
  for (int i = 0; i < 5; ++i) s.feed(11, iwant_rpc({id, "unknown"}));
  r = s.to(11);
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0], m);

  // The other way: an IHAVE of an unseen id is asked for once per heartbeat; a seen id is not.
  s.sent.clear();
  s.feed(11, ihave_rpc(kVertexTopic, {"777", id}));
  s.feed(10, ihave_rpc(kVertexTopic, {"777"}));
  EXPECT_EQ(s.to(11).iwant, std::vector<MessageId>{"777"});
  EXPECT_TRUE(s.to(10).iwant.empty());
  // Gossip about topics we are not on is ignored.
  s.sent.clear();
  s.feed(11, ihave_rpc("elsewhere", {"888"}));
  EXPECT_TRUE(s.sent.empty());

  // The message leaves the cache after the history length; gossip stops after three windows.
  for (int i = 0; i < 5; ++i) s.heartbeat();
  EXPECT_FALSE(s.router.in_cache(id));
  s.sent.clear();
  s.feed(11, iwant_rpc({id}));
  EXPECT_TRUE(s.to(11).messages.empty());
}

TEST(Gossipsub, SeenCacheDropsDuplicatesUntilItExpires) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  s.add(10);
  s.add(11);
  s.heartbeat();
  // The same data from two authors has one id: the second copy is a duplicate.
  s.feed(10, msg_rpc(signed_message(20, "abc")));
  s.feed(11, msg_rpc(signed_message(21, "abc", 9)));
  s.feed(11, msg_rpc(signed_message(20, "abc")));
  ASSERT_EQ(s.delivered.size(), 1u);
  EXPECT_EQ(s.router.stats().duplicates, 2u);
  EXPECT_EQ(s.delivered[0].id, "5378393838603134665");
  EXPECT_EQ(s.delivered[0].message.source, id_of(20));
  EXPECT_EQ(s.delivered[0].propagation_source, id_of(10));
  EXPECT_EQ(s.delivered[0].message.seqno, 1u);
  // Our own publish of the same data within the window is refused as a duplicate.
  auto dup = s.router.publish(kVertexTopic, bytes("abc"), s.now);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "Duplicate");
  // After the seen TTL (5 s) the data is new again.
  s.heartbeat(6s);
  s.feed(11, msg_rpc(signed_message(21, "abc", 9)));
  EXPECT_EQ(s.delivered.size(), 2u);
}

TEST(Gossipsub, BadlySignedMessagesAreDroppedAndDoNotPoisonTheSeenCache) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  s.add(10);
  s.heartbeat();
  const auto good = signed_message(20, "payload");
  struct Case {
    const char* name;
    RpcMessage m;
  };
  std::vector<Case> cases;
  {
    auto m = good;
    m.data.back() ^= 1;
    m.signature = good.signature;  // data changed after signing: but a different id, still bad
    cases.push_back({"data tampered", m});
  }
  {
    auto m = good;
    (*m.signature)[0] ^= 1;
    cases.push_back({"signature tampered", m});
  }
  {
    auto m = good;
    m.signature.reset();
    cases.push_back({"no signature", m});
  }
  {
    auto m = good;
    m.seqno.reset();
    cases.push_back({"no sequence number", m});
  }
  {
    auto m = good;
    m.from = id_of(21).bytes();  // claims another author
    cases.push_back({"other author", m});
  }
  {
    auto m = good;
    m.from.reset();
    cases.push_back({"no author", m});
  }
  {
    auto m = good;
    m.key = key_of(21).public_key().to_protobuf();  // a key field that does not match the author
    cases.push_back({"foreign key", m});
  }
  {
    auto m = good;
    m.topic = "tesmir-vertices-ffffffffffffffff";
    cases.push_back({"topic changed", m});
  }
  for (const auto& c : cases) s.feed(10, msg_rpc(c.m));
  EXPECT_TRUE(s.delivered.empty());
  EXPECT_EQ(s.router.stats().invalid_signature, 7u);  // the foreign topic is not ours: ignored
  // The genuine message still gets through after its forgeries.
  s.feed(10, msg_rpc(good));
  ASSERT_EQ(s.delivered.size(), 1u);
  EXPECT_EQ(s.delivered[0].message.data, bytes("payload"));
  // A matching key field is accepted.
  auto with_key = signed_message(22, "keyed");
  with_key.key = key_of(22).public_key().to_protobuf();
  s.feed(10, msg_rpc(with_key));
  EXPECT_EQ(s.delivered.size(), 2u);
}

// A message the gate refuses goes no further than the gate: its signature is not checked (a
// forgery is counted as gated, not as invalid), it is neither delivered nor relayed, and it is
// not remembered as seen, so the same message from a peer the gate lets through still is. The
// gate is told the sender and the group of its connection.
TEST(Gossipsub, AMessageTheGateRefusesIsNeitherCheckedNorRelayedNorSeen) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  s.add(10);
  s.add(11);
  s.router.set_peer_group(id_of(10), "198.51.100.0/24");
  std::vector<std::pair<PeerId, std::string>> asked;
  s.router.set_message_gate([&](const PeerId& from, std::string_view group, bool, std::span<const std::uint8_t>) {
    asked.emplace_back(from, std::string(group));
    return from != id_of(10) ? GateVerdict::Relay : GateVerdict::Refuse;
  });
  s.heartbeat();
  s.sent.clear();
  auto forged = signed_message(20, "forged");
  (*forged.signature)[0] ^= 1;
  s.feed(10, msg_rpc(forged));
  s.feed(10, msg_rpc(signed_message(20, "asked")));
  EXPECT_TRUE(s.delivered.empty());
  EXPECT_TRUE(s.to(11).messages.empty());
  EXPECT_EQ(s.router.stats().gated, 2u);
  EXPECT_EQ(s.router.stats().invalid_signature, 0u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::make_pair(id_of(10), std::string("198.51.100.0/24")));
  // Not seen: the same message from the other peer is delivered and relayed.
  s.feed(11, msg_rpc(signed_message(20, "asked")));
  ASSERT_EQ(s.delivered.size(), 1u);
  EXPECT_EQ(s.delivered[0].propagation_source, id_of(11));
  EXPECT_EQ(asked.back(), std::make_pair(id_of(11), std::string()));
  EXPECT_EQ(s.to(10).messages.size(), 1u);
}

// A message the gate keeps is this node's alone: checked and delivered with the group of the
// connection it came on, but not remembered as seen, and sent to no peer, neither relayed nor
// served on an IWANT. The gate is told whether the sender is the message's author.
TEST(HonestShareRelay, AMessageTheGateKeepsIsDeliveredButNeitherRelayedNorServed) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  s.add(10);
  s.add(11);
  s.router.set_peer_group(id_of(10), "198.51.100.0/24");
  std::vector<bool> relayed;
  s.router.set_message_gate([&](const PeerId&, std::string_view, bool r, std::span<const std::uint8_t> data) {
    relayed.push_back(r);
    return std::ranges::equal(data, bytes("relay")) ? GateVerdict::Relay : GateVerdict::Keep;
  });
  s.heartbeat();
  s.sent.clear();
  s.feed(10, msg_rpc(signed_message(10, "keep 1")));
  s.feed(10, msg_rpc(signed_message(20, "keep 2")));
  s.feed(10, msg_rpc(signed_message(20, "relay", 2)));
  EXPECT_EQ(relayed, (std::vector<bool>{false, true, true}));
  ASSERT_EQ(s.delivered.size(), 3u);
  for (const auto& d : s.delivered) EXPECT_EQ(d.group, "198.51.100.0/24");
  EXPECT_EQ(s.router.stats().kept, 2u);
  ASSERT_EQ(s.to(11).messages.size(), 1u);
  EXPECT_EQ(s.to(11).messages[0].data, bytes("relay"));
  // Not remembered as seen: the same bytes from the other peer are its own, delivered again (for
  // the gate to let through or refuse on its share), and still sent to no peer.
  s.sent.clear();
  s.feed(11, msg_rpc(signed_message(10, "keep 1")));
  ASSERT_EQ(s.delivered.size(), 4u);
  EXPECT_EQ(s.delivered[3].propagation_source, id_of(11));
  EXPECT_TRUE(s.to(10).messages.empty());
  // Not served: an IWANT for the kept ones is answered with the relayed one alone.
  s.sent.clear();
  s.feed(11, iwant_rpc({s.delivered[0].id, s.delivered[1].id, s.delivered[2].id}));
  ASSERT_EQ(s.to(11).messages.size(), 1u);
  EXPECT_EQ(s.to(11).messages[0].data, bytes("relay"));
}

// From an author's second good signature on, its messages are checked with a prepared key;
// forgeries in its name are refused just the same, and keyed messages still need a key that
// names the author.
TEST(Gossipsub, RecurringAuthorsStayStrictlyChecked) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  s.add(10);
  s.heartbeat();
  for (std::uint64_t n = 1; n <= 4; ++n) s.feed(10, msg_rpc(signed_message(20, "good " + std::to_string(n), n)));
  ASSERT_EQ(s.delivered.size(), 4u);
  const auto good = signed_message(20, "later", 9);
  std::vector<RpcMessage> forged;
  {
    auto m = good;
    m.data.back() ^= 1;
    forged.push_back(m);
  }
  {
    auto m = good;
    (*m.signature)[63] ^= 0x40;
    forged.push_back(m);
  }
  {
    auto m = signed_message(21, "later", 9);
    m.from = id_of(20).bytes();  // signed by another key in the recurring author's name
    forged.push_back(m);
  }
  {
    auto m = good;
    m.key = key_of(21).public_key().to_protobuf();
    forged.push_back(m);
  }
  for (const auto& m : forged) s.feed(10, msg_rpc(m));
  EXPECT_EQ(s.delivered.size(), 4u);
  EXPECT_EQ(s.router.stats().invalid_signature, forged.size());
  s.feed(10, msg_rpc(good));
  auto keyed = signed_message(20, "keyed", 10);
  keyed.key = key_of(20).public_key().to_protobuf();
  s.feed(10, msg_rpc(keyed));
  ASSERT_EQ(s.delivered.size(), 6u);
  EXPECT_EQ(s.delivered[5].message.data, bytes("keyed"));
}

TEST(Gossipsub, PublishRefusals) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  auto none = s.router.publish(kVertexTopic, bytes("x"), s.now);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "InsufficientPeers");
  s.add(10);
  // A refused publish did not mark the data as seen: the retry goes out.
  auto ok = s.router.publish(kVertexTopic, bytes("x"), s.now);
  ASSERT_TRUE(ok.has_value());
  s.take();
  ASSERT_EQ(s.to(10).messages.size(), 1u);

  std::vector<std::uint8_t> big(524289, 0x41);
  auto too_big = s.router.publish(kVertexTopic, big, s.now);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text(), "MessageTooLarge");
  // The largest message that fits goes out in a frame of at most 524,288 bytes.
  big.resize(524288 - 200);
  s.sent.clear();
  ASSERT_TRUE(s.router.publish(kVertexTopic, big, s.now).has_value());
  s.take();
  ASSERT_EQ(s.to(10).messages.size(), 1u);
}

// Routers wired to each other in memory; RPCs are handed over until none is left.
struct Net {
  std::vector<std::unique_ptr<Gossipsub>> nodes;
  std::vector<std::vector<DeliverMessage>> delivered;
  GossipClock now{0};

  explicit Net(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      nodes.push_back(std::make_unique<Gossipsub>(key_of(static_cast<std::uint8_t>(100 + i)), config(i + 1)));
      delivered.emplace_back();
    }
  }
  std::size_t index_of(const PeerId& p) {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i]->local_peer_id() == p) return i;
    ADD_FAILURE() << "unknown peer";
    return 0;
  }
  void connect(std::size_t a, std::size_t b) {
    nodes[a]->add_peer(nodes[b]->local_peer_id(), kV11, true);
    nodes[b]->add_peer(nodes[a]->local_peer_id(), kV11, false);
    pump();
  }
  void pump() {
    for (bool more = true; more;) {
      more = false;
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (auto& o : nodes[i]->take_outputs()) {
          more = true;
          if (auto* s = std::get_if<SendRpc>(&o)) {
            ASSERT_TRUE(nodes[index_of(s->peer)]->handle_rpc(nodes[i]->local_peer_id(), s->body(), now).has_value());
          } else {
            delivered[i].push_back(std::get<DeliverMessage>(std::move(o)));
          }
        }
      }
    }
  }
  void heartbeat() {
    now += 1s;
    for (auto& n : nodes) n->heartbeat(now);
    pump();
  }
};

TEST(Gossipsub, MessagesTravelALineOnceEachAndArriveSignatureValid) {
  Net net(5);
  for (auto& n : net.nodes) n->subscribe(kVertexTopic, net.now);
  for (std::size_t i = 0; i + 1 < 5; ++i) net.connect(i, i + 1);
  net.heartbeat();
  for (std::size_t i = 0; i + 1 < 5; ++i) EXPECT_TRUE(net.nodes[i]->mesh_peers(kVertexTopic).contains(net.nodes[i + 1]->local_peer_id()));

  for (int k = 0; k < 3; ++k) {
    auto id = net.nodes[0]->publish(kVertexTopic, bytes("m" + std::to_string(k)), net.now);
    ASSERT_TRUE(id.has_value());
    net.pump();
  }
  EXPECT_TRUE(net.delivered[0].empty());  // our own messages are not handed back to us
  for (std::size_t i = 1; i < 5; ++i) {
    ASSERT_EQ(net.delivered[i].size(), 3u) << i;
    EXPECT_EQ(net.delivered[i][0].message.source, net.nodes[0]->local_peer_id());
    EXPECT_EQ(net.delivered[i][0].id, p2p::gossip_message_id(bytes("m0")));
    EXPECT_EQ(net.delivered[i][1].message.seqno, 1001u);  // counted on from first_seqno
    EXPECT_EQ(net.nodes[i]->stats().invalid_signature, 0u);
  }
  // Gossip rounds afterwards deliver nothing twice.
  net.heartbeat();
  net.heartbeat();
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(net.delivered[i].size(), 3u);

  // A node that leaves stops receiving; a peer that disconnects leaves every mesh.
  net.nodes[4]->unsubscribe(kVertexTopic, net.now);
  net.pump();
  EXPECT_FALSE(net.nodes[3]->mesh_peers(kVertexTopic).contains(net.nodes[4]->local_peer_id()));
  ASSERT_TRUE(net.nodes[0]->publish(kVertexTopic, bytes("after"), net.now).has_value());
  net.pump();
  EXPECT_EQ(net.delivered[3].size(), 4u);
  EXPECT_EQ(net.delivered[4].size(), 3u);
  net.nodes[1]->remove_peer(net.nodes[2]->local_peer_id());
  EXPECT_FALSE(net.nodes[1]->mesh_peers(kVertexTopic).contains(net.nodes[2]->local_peer_id()));
  EXPECT_TRUE(net.nodes[1]->topic_peers(kVertexTopic).size() == 1);
}

TEST(Gossipsub, FanoutForTopicsWeDoNotJoin) {
  Single s;
  s.add(10);
  s.add(11);
  ASSERT_TRUE(s.router.publish(kVertexTopic, bytes("out"), s.now).has_value());
  s.take();
  EXPECT_EQ(s.router.fanout_peers(kVertexTopic).size(), 2u);
  EXPECT_EQ(s.to(10).messages.size(), 1u);
  EXPECT_EQ(s.to(11).messages.size(), 1u);
  // Received messages on a topic we are not on are neither delivered nor relayed.
  s.sent.clear();
  s.feed(10, msg_rpc(signed_message(20, "in")));
  EXPECT_TRUE(s.delivered.empty());
  EXPECT_TRUE(s.sent.empty());
  // Without a further publish the fanout set expires after 60 s.
  s.heartbeat(61s);
  EXPECT_TRUE(s.router.fanout_peers(kVertexTopic).empty());
}

TEST(Gossipsub, HostilePeerCannotGrowTopicState) {
  Single s;
  s.add(10, true, kV11, false);
  Rpc flood;
  for (int i = 0; i < 1000; ++i) flood.subscriptions.push_back({true, "t" + std::to_string(i)});
  flood.subscriptions.push_back({true, std::string(1000, 'x')});
  s.feed(10, flood);
  std::size_t known = 0;
  for (int i = 0; i < 1000; ++i) known += s.router.topic_peers("t" + std::to_string(i)).size();
  EXPECT_EQ(known, 256u);
  EXPECT_TRUE(s.router.topic_peers(std::string(1000, 'x')).empty());
  EXPECT_FALSE(s.router.handle_rpc(id_of(10), std::vector<std::uint8_t>{0x0a, 0x7f}, s.now).has_value());
  EXPECT_EQ(s.router.stats().malformed_rpcs, 1u);
}

TEST(Gossipsub, RpcFullOfForgeriesIsCutShort) {
  Single s;
  s.router.subscribe(kVertexTopic, s.now);
  s.add(10);
  Rpc rpc;
  for (int i = 0; i < 20; ++i) {
    auto m = signed_message(20, "forged " + std::to_string(i));
    (*m.signature)[5] ^= 0x40;
    rpc.messages.push_back(m);
  }
  rpc.messages.push_back(signed_message(20, "genuine"));
  rpc.graft = {kVertexTopic};
  auto r = s.router.handle_rpc(id_of(10), rpc_encode(rpc), s.now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
  s.take();
  EXPECT_EQ(s.router.stats().invalid_signature, 8u);  // verification stopped there
  EXPECT_TRUE(s.delivered.empty());
  EXPECT_TRUE(s.router.mesh_peers(kVertexTopic).contains(id_of(10)));  // the control part still counted
}

}  // namespace
}  // namespace tesmir::libp2p
