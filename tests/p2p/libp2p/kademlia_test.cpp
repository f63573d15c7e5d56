// Kademlia: the table's distance order and bucket bound, the message forms, a FIND_NODE
// answered over a stream, and the record and provider store with its four requests.
#include "p2p/libp2p/kademlia.hpp"

#include <gtest/gtest.h>

#include "p2p/libp2p/identify.hpp"
#include "p2p/libp2p/kad_store.hpp"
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
  KadStore store;
  for (std::uint32_t i = 1; i <= 30; ++i) table.add(peer(i), std::vector{Multiaddr::tcp("127.0.0.1", static_cast<std::uint16_t>(7000 + i))});
  const PeerId requester = peer(5);
  std::optional<Expected<std::vector<KadPeer>>> got;
  asio::co_spawn(io, kad_serve(*server, table, store, requester), asio::detached);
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
  KadStore store;
  table.add(peer(1), std::vector{Multiaddr::tcp("127.0.0.1", 7001)});
  std::optional<Expected<std::vector<std::uint8_t>>> answer;
  asio::co_spawn(io, kad_serve(*server, table, store, peer(5)), asio::detached);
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


// ---- the record and provider store ----

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kT0 = 1789040036;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A SHA-256 multihash, as provider keys are.
Bytes provider_key(std::uint8_t n) {
  Bytes k = {0x12, 0x20};
  const auto digest = kad_key(std::vector<std::uint8_t>{n});
  k.insert(k.end(), digest.begin(), digest.end());
  return k;
}

// One request of a conversation; `answered` when the server is expected to write something
// back (or to end the stream instead).
struct Step {
  Bytes body;
  bool answered = true;
};

asio::awaitable<void> run_steps(ByteStream& client, std::vector<Step> steps, std::vector<std::optional<Bytes>>& answers) {
  for (const auto& step : steps) {
    if (!co_await client.write_all(frame_encode(step.body))) break;
    if (!step.answered) continue;
    auto a = co_await read_length_prefixed(client, kKadMaxMessage);
    answers.push_back(a ? std::optional(*a) : std::nullopt);
    if (!a) break;
  }
  client.abort();
}

// Sends the steps on one stream served by kad_serve; the answers read, nullopt where the
// stream ended instead.
std::vector<std::optional<Bytes>> converse(const RoutingTable& table, KadStore& store, const PeerId& requester,
                                           std::vector<Step> steps) {
  asio::io_context io;
  auto [client, server] = memory_stream_pair(io.get_executor());
  std::vector<std::optional<Bytes>> answers;
  asio::co_spawn(io, kad_serve(*server, table, store, requester), asio::detached);
  asio::co_spawn(io, run_steps(*client, std::move(steps), answers), asio::detached);
  io.run();
  return answers;
}

Bytes put_request(const Bytes& key, const Bytes& record_key, const Bytes& value) {
  KadMessage m{KadMessageType::PutValue, key, KadRecord{record_key, value, ""}, {}, {}};
  return kad_encode_message(m);
}

Bytes request(KadMessageType type, const Bytes& key) { return kad_encode_message(KadMessage{type, key, {}, {}, {}}); }

// A put is echoed and the record then served by GET_VALUE with our receipt time, beside the
// closer peers; a key not held gets the closer peers alone.
TEST(KadStreams, PutThenGetOnOneStream) {
  FixedClock clock(kT0);
  KadStore store(clock);
  RoutingTable table(peer(0));
  for (std::uint32_t i = 1; i <= 5; ++i) table.add(peer(i), std::vector{Multiaddr::tcp("127.0.0.1", static_cast<std::uint16_t>(7000 + i))});
  const PeerId requester = peer(3);
  const Bytes key = bytes_of("/tesmir/record-a"), value = bytes_of("value of a");
  const Bytes put = put_request(key, key, value);
  const auto answers = converse(table, store, requester,
                                {{put}, {request(KadMessageType::GetValue, key)},
                                 {request(KadMessageType::GetValue, bytes_of("/tesmir/absent"))}});
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], put);  // the echo

  ASSERT_TRUE(answers[1]);
  auto got = kad_decode_message(*answers[1]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, KadMessageType::GetValue);
  EXPECT_EQ(got->key, key);
  ASSERT_TRUE(got->record);
  EXPECT_EQ(*got->record, (KadRecord{key, value, "2026-09-10T11:33:56Z"}));
  EXPECT_EQ(got->closer.size(), 4u);
  for (const auto& p : got->closer) EXPECT_NE(p.id, requester);

  ASSERT_TRUE(answers[2]);
  auto none = kad_decode_message(*answers[2]);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->record);
  EXPECT_EQ(none->closer.size(), 4u);
}

// A put that is not stored gets no answer: the stream ends, and nothing is kept.
TEST(KadStreams, RefusedPutEndsTheStream) {
  const Bytes key = bytes_of("/tesmir/k");
  struct Case {
    const char* what;
    Bytes body;
  };
  const Case cases[] = {
      {"record key differs from the message key", put_request(key, bytes_of("/tesmir/other"), bytes_of("v"))},
      {"no record", request(KadMessageType::PutValue, key)},
      {"key over the bound", put_request(Bytes(257, 'k'), Bytes(257, 'k'), bytes_of("v"))},
      {"empty key", put_request({}, {}, bytes_of("v"))},
  };
  for (const auto& c : cases) {
    KadStore store;
    RoutingTable table(peer(0));
    // The FIND_NODE after the refused put is never read.
    const auto answers = converse(table, store, peer(1), {{c.body}, {request(KadMessageType::FindNode, peer(9).bytes())}});
    ASSERT_EQ(answers.size(), 1u) << c.what;
    EXPECT_FALSE(answers[0]) << c.what;
    EXPECT_EQ(store.record_count(), 0u) << c.what;
  }
}

// The bounds of the store: key and value sizes, and a full store that takes no new key but
// still replaces a held one, until expired records make room.
TEST(KadStore, RecordBoundsAndAFullStore) {
  FixedClock clock(kT0);
  KadStore store(clock);
  const auto& lim = store.limits();
  EXPECT_EQ(lim.max_records, 1024u);
  EXPECT_EQ(lim.max_value_size, 65u * 1024);
  struct Case {
    std::size_t key_size, value_size;
    bool stored;
  };
  const Case cases[] = {
      {1, 0, true},
      {lim.max_key_size, 1, true},
      {lim.max_key_size + 1, 1, false},
      {0, 1, false},
      {8, lim.max_value_size, true},
      {9, lim.max_value_size + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.put(Bytes(c.key_size, 'k'), Bytes(c.value_size, 'v')).has_value(), c.stored)
        << c.key_size << " " << c.value_size;
  }
  const std::size_t held = store.record_count();
  EXPECT_EQ(held, 3u);

  // Fill the store, half an hour apart at the start so that some expire first.
  for (std::size_t i = 0; store.record_count() < lim.max_records; ++i) {
    if (i == 1) clock.set(kT0 + 1800);
    ASSERT_TRUE(store.put(bytes_of("/fill/" + std::to_string(i)), bytes_of("x")));
  }
  EXPECT_FALSE(store.put(bytes_of("/new"), bytes_of("x")));
  EXPECT_TRUE(store.put(bytes_of("/fill/7"), bytes_of("replaced")));
  EXPECT_EQ(store.get(bytes_of("/fill/7"))->value, bytes_of("replaced"));
  EXPECT_EQ(store.record_count(), lim.max_records);

  // 36 hours after the first records: those (the three above and /fill/0) have expired and
  // make room for new keys, the later ones have not.
  clock.set(kT0 + lim.record_ttl_seconds);
  EXPECT_FALSE(store.get(bytes_of("/fill/0")));
  EXPECT_TRUE(store.get(bytes_of("/fill/1")));
  for (std::size_t i = 0; i < held + 1; ++i) EXPECT_TRUE(store.put(bytes_of("/after/" + std::to_string(i)), bytes_of("y"))) << i;
  EXPECT_FALSE(store.put(bytes_of("/after/full"), bytes_of("y")));
}

TEST(KadStore, RecordsAndProvidersExpire) {
  FixedClock clock(kT0);
  KadStore store(clock);
  const auto& lim = store.limits();
  EXPECT_EQ(lim.record_ttl_seconds, 36 * 3600);
  EXPECT_EQ(lim.provider_ttl_seconds, 48 * 3600);
  const Bytes key = provider_key(1);
  const auto addr = Multiaddr::tcp("127.0.0.1", 4001);
  ASSERT_TRUE(store.put(key, bytes_of("v")));
  ASSERT_TRUE(store.add_provider(key, peer(1), std::vector{addr}));

  clock.set(kT0 + lim.provider_addr_ttl_seconds - 1);
  ASSERT_EQ(store.providers(key).size(), 1u);
  EXPECT_EQ(store.providers(key)[0].addrs, std::vector{addr});
  clock.set(kT0 + lim.provider_addr_ttl_seconds);  // the id only, from then on
  ASSERT_EQ(store.providers(key).size(), 1u);
  EXPECT_TRUE(store.providers(key)[0].addrs.empty());

  clock.set(kT0 + lim.record_ttl_seconds - 1);
  EXPECT_TRUE(store.get(key));
  clock.set(kT0 + lim.record_ttl_seconds);
  EXPECT_FALSE(store.get(key));
  // A second provider announced now, and the first one republishing a little later.
  ASSERT_TRUE(store.add_provider(key, peer(2), {}));
  clock.set(kT0 + lim.provider_ttl_seconds - 1);
  ASSERT_TRUE(store.add_provider(key, peer(1), std::vector{addr}));
  clock.set(kT0 + lim.provider_ttl_seconds);
  auto live = store.providers(key);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].id, peer(1));
  EXPECT_EQ(live[0].addrs, std::vector{addr});  // the republication's addresses, fresh again
  EXPECT_EQ(live[1].id, peer(2));
  clock.set(kT0 + lim.record_ttl_seconds + lim.provider_ttl_seconds);
  EXPECT_EQ(store.providers(key).size(), 1u);
  clock.set(kT0 + lim.provider_ttl_seconds - 1 + lim.provider_ttl_seconds);
  EXPECT_TRUE(store.providers(key).empty());
}

TEST(KadStore, ProviderBounds) {
  FixedClock clock(kT0);
  KadStore store(clock);
  const auto& lim = store.limits();
  EXPECT_EQ(lim.max_providers_per_key, 20u);
  EXPECT_EQ(lim.max_provider_keys, 1024u);
  const Bytes key = provider_key(1);
  for (std::uint32_t i = 1; i <= lim.max_providers_per_key; ++i) ASSERT_TRUE(store.add_provider(key, peer(i), {}));
  EXPECT_FALSE(store.add_provider(key, peer(100), {}));
  EXPECT_TRUE(store.add_provider(key, peer(1), {}));  // a refresh
  EXPECT_EQ(store.providers(key).size(), lim.max_providers_per_key);

  // At most 16 addresses are kept, in the order given, without duplicates.
  std::vector<Multiaddr> many;
  for (std::uint16_t port = 1; port <= 20; ++port) many.push_back(Multiaddr::tcp("127.0.0.1", port));
  many.insert(many.begin() + 1, many[0]);
  ASSERT_TRUE(store.add_provider(key, peer(2), many));
  const auto two = store.providers(key).at(1);
  ASSERT_EQ(two.id, peer(2));
  ASSERT_EQ(two.addrs.size(), kKadMaxAddrsPerPeer);
  EXPECT_EQ(two.addrs.back().to_string(), "/ip4/127.0.0.1/tcp/16");

  EXPECT_FALSE(store.add_provider(Bytes(lim.max_key_size + 1, 1), peer(1), {}));
  for (std::size_t i = 1; store.provider_key_count() < lim.max_provider_keys; ++i) {
    ASSERT_TRUE(store.add_provider(bytes_of("/p/" + std::to_string(i)), peer(1), {}));
  }
  EXPECT_FALSE(store.add_provider(bytes_of("/p/new"), peer(1), {}));
  EXPECT_TRUE(store.add_provider(bytes_of("/p/1"), peer(2), {}));  // a held key takes a new provider
}

// Protobuf pieces, to send what our encoder never writes.
Bytes field(std::uint32_t number, const Bytes& body) {
  Bytes out = varint_encode((number << 3) | 2);
  varint_append(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Only the sender may announce itself as a provider: entries for other peers are ignored,
// its own addresses are kept when they parse (a final /p2p/ of its own id taken off, one naming
// another peer dropped), and GET_PROVIDERS then serves it beside the closer peers. ADD_PROVIDER
// is never answered, so every answer below belongs to the GET_PROVIDERS after it.
TEST(KadStreams, ProvidersAreTheSendersOwn) {
  FixedClock clock(kT0);
  KadStore store(clock);
  RoutingTable table(peer(0));
  for (std::uint32_t i = 1; i <= 3; ++i) table.add(peer(i), std::vector{Multiaddr::tcp("127.0.0.1", static_cast<std::uint16_t>(7000 + i))});
  const PeerId sender = peer(5), other = peer(6);
  const Bytes key = provider_key(7);
  const auto good = Multiaddr::tcp("127.0.0.1", 4001);
  const auto own_suffix = Multiaddr::tcp("127.0.0.1", 4002).with_peer_id(sender);
  const auto others = Multiaddr::tcp("127.0.0.1", 4003).with_peer_id(other);
  const Bytes bad_addr = {0xff, 0x01, 0x02};
  const auto peer_entry = [](const PeerId& id, std::vector<Bytes> addrs) {
    Bytes e = field(1, id.bytes());
    for (const auto& a : addrs) e = concat({e, field(2, a)});
    return e;
  };
  // The sender lists itself after more than k others.
  Bytes add = concat({Bytes{0x08, 0x02}, field(2, key)});
  for (std::uint32_t i = 0; i < kKadBucketSize + 5; ++i)
    add = concat({add, field(9, peer_entry(i == 0 ? other : peer(100 + i), {good.to_bytes()}))});
  add = concat({add, field(9, peer_entry(sender, {good.to_bytes(), bad_addr, own_suffix.to_bytes(), others.to_bytes()}))});
  const Bytes only_other = concat({Bytes{0x08, 0x02}, field(2, provider_key(8)), field(9, peer_entry(other, {}))});
  const Bytes not_multihash = concat({Bytes{0x08, 0x02}, field(2, bytes_of("/not/a/multihash")), field(9, peer_entry(sender, {}))});
  const auto answers = converse(table, store, sender,
                                {{add, false},
                                 {only_other, false},
                                 {not_multihash, false},
                                 {request(KadMessageType::GetProviders, key)},
                                 {request(KadMessageType::GetProviders, provider_key(8))}});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0] && answers[1]);
  auto got = kad_decode_message(*answers[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, KadMessageType::GetProviders);
  EXPECT_EQ(got->key, key);
  ASSERT_EQ(got->providers.size(), 1u);
  EXPECT_EQ(got->providers[0].id, sender);
  std::vector<std::string> addrs;
  for (const auto& a : got->providers[0].addrs) addrs.push_back(a.to_string());
  EXPECT_EQ(addrs, (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4002"}));
  EXPECT_EQ(got->closer.size(), 3u);

  auto none = kad_decode_message(*answers[1]);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->providers.empty());
  EXPECT_EQ(none->closer.size(), 3u);
  EXPECT_EQ(store.provider_key_count(), 1u);  // neither the other peer's key nor the non-multihash
}

}  // namespace
}  // namespace tesmir::libp2p
