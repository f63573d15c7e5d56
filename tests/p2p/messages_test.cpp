#include "p2p/messages.hpp"

#include <gtest/gtest.h>

namespace tesmir::p2p {
namespace {

TxId id_of(std::uint8_t b) {
  TxId t;
  t.bytes.fill(b);
  return t;
}

Bytes le64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

TEST(P2pMessage, FixedLayouts) {
  EXPECT_EQ(encode_message(RequestTips{}), (Bytes{3, 0, 0, 0}));

  Bytes rv = encode_message(RequestVertex{id_of(0xab)});
  ASSERT_EQ(rv.size(), 36u);
  EXPECT_EQ(Bytes(rv.begin(), rv.begin() + 4), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(rv[4], 0xab);

  Bytes st = encode_message(SyncTips{{id_of(1), id_of(2)}});
  ASSERT_EQ(st.size(), 76u);
  EXPECT_EQ(Bytes(st.begin(), st.begin() + 12), (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(encode_message(NewVertex{}).size(), 12u);
  EXPECT_EQ(encode_message(BackfillBatch{{}, 0}).size(), 20u);
  EXPECT_EQ(encode_message(BackfillBatch{{Bytes{1, 2, 3}}, 9}).size(), 31u);
}

TEST(P2pMessage, EveryVariantRoundTrips) {
  const std::vector<P2pMessage> all = {
      NewVertex{Bytes{0x01, 0x00, 0x42}}, RequestVertex{id_of(7)},          SyncTips{{id_of(1), id_of(2), id_of(3)}},
      RequestTips{},                      PeerExchange{encode_peer_gossip(std::vector<PeerRecord>{{"/ip4/1.2.3.4/tcp/1", 5}})},
      BackfillRequest{{}},                BackfillBatch{{Bytes{}, Bytes{9, 9}}, 12345},
  };
  for (const auto& m : all) {
    Bytes b = encode_message(m);
    EXPECT_EQ(b.size(), wire::encoded_size(m));
    auto back = decode_message(b);
    ASSERT_TRUE(back) << message_name(m) << ": " << back.error().text;
    EXPECT_EQ(*back, m) << message_name(m);
    // Stray bytes after a complete message are ignored.
    b.push_back(0xee);
    b.push_back(0xff);
    auto padded = decode_message(b);
    ASSERT_TRUE(padded);
    EXPECT_EQ(*padded, m);
  }
}

TEST(P2pMessage, Refusals) {
  using K = MessageDecodeError::Kind;
  auto short_input = decode_message(Bytes{3, 0, 0});
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().kind, K::EndOfInput);

  auto unknown = decode_message(Bytes{7, 0, 0, 0});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, K::UnknownVariant);
  EXPECT_EQ(unknown.error().tag, 7u);
  EXPECT_NE(unknown.error().text.find("variant index 0 <= i < 7"), std::string::npos);

  // A million tips declared, three carried: end of input, without reserving for the million.
  Bytes lying = {2, 0, 0, 0};
  Bytes count = le64(1'000'000);
  lying.insert(lying.end(), count.begin(), count.end());
  lying.insert(lying.end(), 96, 0x11);
  auto r = decode_message(lying);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::EndOfInput);

  // A payload length past the input.
  Bytes nv = {0, 0, 0, 0};
  Bytes len = le64(~0ull);
  nv.insert(nv.end(), len.begin(), len.end());
  EXPECT_EQ(decode_message(nv).error().kind, K::EndOfInput);
}

TEST(PeerGossipMessage, LayoutAndRefusals) {
  using K = MessageDecodeError::Kind;
  const std::vector<PeerRecord> peers = {{"/ip4/10.0.0.1/tcp/7777/p2p/x", 100}, {"", 0}};
  Bytes b = encode_peer_gossip(peers);
  ASSERT_EQ(b.size(), 9u + (8 + 28 + 8) + (8 + 0 + 8));
  EXPECT_EQ(b[0], 1);
  auto back = decode_peer_gossip(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 1);
  EXPECT_EQ(back->peers, peers);

  EXPECT_EQ(decode_peer_gossip(Bytes(8, 0)).error().kind, K::EndOfInput);
  Bytes empty(9, 0);
  empty[0] = 0x7f;  // any version byte is kept
  auto e = decode_peer_gossip(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, 0x7f);
  EXPECT_TRUE(e->peers.empty());

  Bytes bad = {1};
  Bytes one = le64(1), two = le64(2);
  bad.insert(bad.end(), one.begin(), one.end());
  bad.insert(bad.end(), two.begin(), two.end());
  bad.push_back(0xc3);  // a lead byte with no continuation
  bad.push_back(0x28);
  bad.insert(bad.end(), 8, 0);
  EXPECT_EQ(decode_peer_gossip(bad).error().kind, K::InvalidText);

  Bytes truncated = encode_peer_gossip(peers);
  truncated.resize(truncated.size() - 3);
  EXPECT_EQ(decode_peer_gossip(truncated).error().kind, K::EndOfInput);
}

}  // namespace
}  // namespace tesmir::p2p
