// Kademlia peer routing: the table's distance order and bucket bound, the message forms, and a
// FIND_NODE answered over a stream.
#include "p2p/libp2p/kademlia.hpp"

#include <gtest/gtest.h>

#include "p2p/libp2p/identify.hpp"
#include "p2p/libp2p/keys.hpp"
#include "p2p/libp2p/varint.hpp"

namespace tesmir::libp2p {
namespace {

PeerId peer(std::uint32_t n) {
  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), &n, sizeof n);
  return PeerId::from_public_key(IdentityKey::from_seed(seed)->public_key());
}

bool nearer(std::span<const std::uint8_t> target, const PeerId& a, const PeerId& b) {
  const KadKey t = kad_key(target), ka = kad_key(a.bytes()), kb = kad_key(b.bytes());
  for (std::size_t i = 0; i < 32; ++i) {
    if ((ka[i] ^ t[i]) != (kb[i] ^ t[i])) return (ka[i] ^ t[i]) < (kb[i] ^ t[i]);
  }
  return false;
}

TEST(RoutingTable, ClosestInXorOrderAndBoundedBuckets) {
  RoutingTable table(peer(0));
  EXPECT_FALSE(table.add(peer(0), {}));  // never ourselves
  std::size_t added = 0;
  for (std::uint32_t i = 1; i <= 400; ++i) added += table.add(peer(i), std::vector{Multiaddr::tcp("127.0.0.1", static_cast<std::uint16_t>(i))});
  EXPECT_EQ(table.size(), added);
  // Half of all keys fall in the farthest bucket: it stays at k.
  EXPECT_LT(added, 400u);
  const PeerId target = peer(777);
  const auto near = table.closest(target.bytes(), 20);
  ASSERT_EQ(near.size(), 20u);
  for (std::size_t i = 1; i < near.size(); ++i) EXPECT_FALSE(nearer(target.bytes(), near[i].id, near[i - 1].id));
  const auto without = table.closest(target.bytes(), 20, near.front().id);
  EXPECT_EQ(without.front().id, near[1].id);
}

TEST(RoutingTable, KeepsTransportAddressesOnly) {
  RoutingTable table(peer(0));
  const PeerId a = peer(1);
  const auto with_own = Multiaddr::tcp("127.0.0.1", 4001).with_peer_id(a);
  const auto with_other = Multiaddr::tcp("127.0.0.1", 4002).with_peer_id(peer(2));
  const auto plain = Multiaddr::tcp("127.0.0.1", 4003);
  const auto only_id = Multiaddr().with_peer_id(a);
  ASSERT_TRUE(table.add(a, std::vector{with_own, with_other, plain, only_id, with_own}));
  const auto got = table.closest(a.bytes(), 20);
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> addrs;
  for (const auto& m : got[0].addrs) addrs.push_back(m.to_string());
  EXPECT_EQ(addrs, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4003", "/ip4/127.0.0.1/tcp/4001"}));
}

TEST(KadMessages, RoundTripAndRefusals) {
  std::vector<KadPeer> peers = {{peer(1), {Multiaddr::tcp("127.0.0.1", 4001)}, true}, {peer(2), {}, false}};
  const auto body = kad_encode_response(KadMessageType::FindNode, peer(9).bytes(), peers);
  auto back = kad_decode_closer_peers(body);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at(0).id, peer(1));
  EXPECT_EQ(back->at(0).addrs.at(0).to_string(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_TRUE(back->at(0).connected);
  const std::uint8_t junk[] = {0xff, 0xff, 0xff};
  EXPECT_FALSE(kad_decode_closer_peers(junk));
  auto req = kad_decode_request(kad_encode_request(KadRequest{KadMessageType::Ping, {1, 2}}));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->type, KadMessageType::Ping);
}

TEST(KadStreams, FindNodeIsAnsweredFromTheTable) {
  asio::io_context io;
  auto [client, server] = memory_stream_pair(io.get_executor());
  RoutingTable table(peer(0));
  for (std::uint32_t i = 1; i <= 30; ++i) table.add(peer(i), std::vector{Multiaddr::tcp("127.0.0.1", static_cast<std::uint16_t>(7000 + i))});
  const PeerId requester = peer(5);
  std::optional<Expected<std::vector<KadPeer>>> got;
  asio::co_spawn(io, kad_serve(*server, table, requester), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await kad_find_node(*client, peer(1000));
        client->abort();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), 20u);
  for (const auto& p : **got) EXPECT_NE(p.id, requester);  // the asker is not told about itself
}

// A peer may send several requests on one stream. ADD_PROVIDER has no answer, so the first
// answer it reads after one is the answer to the FIND_NODE that followed.
TEST(KadStreams, AddProviderIsNotAnswered) {
  asio::io_context io;
  auto [client, server] = memory_stream_pair(io.get_executor());
  RoutingTable table(peer(0));
  table.add(peer(1), std::vector{Multiaddr::tcp("127.0.0.1", 7001)});
  std::optional<Expected<std::vector<std::uint8_t>>> answer;
  asio::co_spawn(io, kad_serve(*server, table, peer(5)), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        KadRequest provide{KadMessageType::AddProvider, {1, 2, 3}};
        (void)co_await client->write_all(frame_encode(kad_encode_request(provide)));
        KadRequest find{KadMessageType::FindNode, peer(9).bytes()};
        (void)co_await client->write_all(frame_encode(kad_encode_request(find)));
        answer = co_await read_length_prefixed(*client, kKadMaxMessage);
        client->abort();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(answer && *answer);
  auto type = kad_decode_request(**answer);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->type, KadMessageType::FindNode);
  EXPECT_EQ(type->key, peer(9).bytes());
  auto closer = kad_decode_closer_peers(**answer);
  ASSERT_TRUE(closer);
  ASSERT_EQ(closer->size(), 1u);
  EXPECT_EQ(closer->at(0).id, peer(1));
}

}  // namespace
}  // namespace tesmir::libp2p
