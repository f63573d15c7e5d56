// Varints, length-prefixed frames, keys, peer ids and multiaddresses: known encodings and the
// refusal of malformed input.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "p2p/libp2p/keys.hpp"
#include "p2p/libp2p/multiaddr.hpp"
#include "p2p/libp2p/peer_id.hpp"
#include "p2p/libp2p/varint.hpp"

namespace tesmir::libp2p {
namespace {

std::vector<std::uint8_t> hex(std::string_view s) {
  auto bytes = crypto::hex_decode(s);
  if (!bytes) {
    ADD_FAILURE() << "not hex: " << s;
    return {};
  }
  return *bytes;
}

// An address the test writes as valid; a refusal fails the test and reads as the empty address.
Multiaddr parsed(std::string_view text) {
  auto ma = Multiaddr::parse(text);
  if (!ma) {
    ADD_FAILURE() << text << ": " << ma.error().message;
    return {};
  }
  return *ma;
}

// RFC 8032 test 1.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kPeerText = "12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV";

TEST(Varint, KnownEncodingsRoundTrip) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "00"},         {1, "01"},         {127, "7f"},     {128, "8001"},
      {255, "ff01"},     {300, "ac02"},     {16384, "808001"},
      {kMaxVarintValue, "ffffffffffffffff7f"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(crypto::hex_encode(varint_encode(value)), text) << value;
    EXPECT_EQ(varint_size(value), text.size() / 2);
    auto back = varint_decode(hex(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->value, value);
    EXPECT_EQ(back->consumed, text.size() / 2);
  }
}

TEST(Varint, RefusesNonMinimalTruncatedAndOverlong) {
  for (std::string_view bad : {"8000", "ff00", "80", "ffff", "ffffffffffffffff80", "ffffffffffffffffff01", ""}) {
    EXPECT_FALSE(varint_decode(hex(bad))) << bad;
  }
  // Trailing bytes after a complete varint are not its business.
  auto r = varint_decode(hex("0501ff"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 5u);
  EXPECT_EQ(r->consumed, 1u);
}

TEST(Frame, SplitsWaitsAndBoundsTheDeclaredLength) {
  auto two = frame_encode(std::vector<std::uint8_t>{1, 2, 3});
  frame_append(two, std::vector<std::uint8_t>{});
  auto first = frame_decode(two, 16);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::vector<std::uint8_t>((*first)->body.begin(), (*first)->body.end()), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ((*first)->consumed, 4u);
  auto second = frame_decode(std::span(two).subspan(4), 16);
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->body.empty());

  // A partial frame asks for more; a prefix over the limit is refused before its body arrives.
  auto partial = frame_decode(std::span(two).first(2), 16);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  auto huge = varint_encode(1u << 30);
  auto refused = frame_decode(huge, 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Protocol);
}

TEST(Keys, PrivateKeyFormAndPeerIdOfAKnownKey) {
  auto key = IdentityKey::from_seed(hex(kSeed));
  ASSERT_TRUE(key);
  EXPECT_EQ(crypto::hex_encode(key->raw_public_key()), kPublic);
  auto file = key->to_private_protobuf();
  ASSERT_EQ(file.size(), 68u);
  EXPECT_EQ(crypto::hex_encode(file.span().first(4)), "08011240");
  EXPECT_EQ(crypto::hex_encode(file.span().subspan(4, 32)), kSeed);
  EXPECT_EQ(crypto::hex_encode(file.span().subspan(36)), kPublic);

  auto again = IdentityKey::from_private_protobuf(file.span());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw_public_key(), key->raw_public_key());

  EXPECT_EQ(crypto::hex_encode(key->public_key().to_protobuf()), std::string("08011220") + std::string(kPublic));
  auto id = PeerId::from_public_key(key->public_key());
  EXPECT_EQ(id.to_text(), kPeerText);
  EXPECT_TRUE(id.matches(key->public_key()));
  ASSERT_TRUE(id.inline_public_key());
  EXPECT_EQ(*id.inline_public_key(), key->public_key());
}

TEST(Keys, RefusesDamagedPrivateKeys) {
  auto key = IdentityKey::from_seed(hex(kSeed));
  ASSERT_TRUE(key);
  auto good = key->to_private_protobuf();
  std::vector<std::uint8_t> bytes(good.span().begin(), good.span().end());
  EXPECT_FALSE(IdentityKey::from_private_protobuf(std::span(bytes).first(10)));
  auto wrong_type = bytes;
  wrong_type[1] = 0x02;
  EXPECT_FALSE(IdentityKey::from_private_protobuf(wrong_type));
  auto mismatched = bytes;
  mismatched[67] ^= 1;  // public half no longer the seed's
  EXPECT_FALSE(IdentityKey::from_private_protobuf(mismatched));
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(IdentityKey::from_private_protobuf(longer));
}

TEST(Keys, PublicKeyMessagesAndSignatures) {
  auto key = IdentityKey::from_seed(hex(kSeed));
  ASSERT_TRUE(key);
  auto pub = PublicKey::from_protobuf(hex(std::string("08011220") + std::string(kPublic)));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, key->public_key());
  // Field order is not fixed on the wire; the key is the same.
  auto reordered = PublicKey::from_protobuf(hex(std::string("1220") + std::string(kPublic) + "0801"));
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, *pub);
  EXPECT_FALSE(PublicKey::from_protobuf(hex("0801121f" + std::string(kPublic).substr(2))));  // 31-byte Ed25519
  EXPECT_FALSE(PublicKey::from_protobuf(hex("0809120100")));                                 // unknown type
  EXPECT_FALSE(PublicKey::from_protobuf(hex("1220" + std::string(kPublic))));                // no type
  EXPECT_FALSE(PublicKey::from_protobuf(hex("08011240")));                                   // truncated

  const std::vector<std::uint8_t> msg{'h', 'i'};
  auto sig = key->sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(pub->verify(msg, *sig));
  auto bad = *sig;
  bad[0] ^= 1;
  EXPECT_EQ(pub->verify(msg, bad).error().kind, ErrorKind::Crypto);
  PublicKey rsa{KeyType::Rsa, std::vector<std::uint8_t>(300, 7)};
  EXPECT_EQ(rsa.verify(msg, *sig).error().kind, ErrorKind::Unsupported);
}

TEST(PeerId, TextFormsLongKeysAndRefusals) {
  auto id = PeerId::from_text(kPeerText);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_text(), kPeerText);
  // The CID text of the same key names the same peer.
  auto cid = PeerId::from_text("bafzaajaiaejcbv22taayfmikw7kux7wtzfsaooqo4fzphwvgems26aq2nd3qoui2");
  ASSERT_TRUE(cid);
  EXPECT_EQ(*cid, *id);

  // Keys longer than 42 bytes are hashed.
  PublicKey rsa{KeyType::Rsa, std::vector<std::uint8_t>(300, 7)};
  auto hashed = PeerId::from_public_key(rsa);
  EXPECT_EQ(hashed.bytes().size(), 34u);
  EXPECT_EQ(hashed.bytes()[0], 0x12);
  EXPECT_EQ(hashed.to_text().substr(0, 2), "Qm");
  EXPECT_FALSE(hashed.inline_public_key());
  auto back = PeerId::from_text(hashed.to_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hashed);

  for (const std::string& bad : std::vector<std::string>{"", "12D3KooW0", "QmShort", "bafz", std::string(130, '1')}) {
    EXPECT_FALSE(PeerId::from_text(bad)) << bad;
  }
  EXPECT_FALSE(PeerId::from_bytes(hex("1221" + std::string(66, '0'))));  // SHA-256 of 33 bytes
  EXPECT_FALSE(PeerId::from_bytes(hex("0003aabb")));                      // length mismatch
  EXPECT_EQ(PeerId::from_bytes(hex("1302aabb")).error().kind, ErrorKind::Unsupported);
}

TEST(Multiaddr, TextAndBinaryForms) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
      {"/ip4/0.0.0.0/udp/1234", "0400000000910204d2"},
      {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
      {"/dns/a.b", "350361 2e62"},
      {"/dns6/x/tcp/0", "37017806 0000"},
      {std::string_view("/ip4/1.2.3.4/tcp/7777/p2p/12D3KooWQK1wnefoLrcVHbbnf5tLzbopUd3K3bFAoJpA7YJgL5pV"),
       "0401020304061e61a503260024080112 20" + std::string(kPublic)},
  };
  for (const auto& [text, bin] : cases) {
    std::string compact;
    for (char c : bin) if (c != ' ') compact += c;
    auto ma = Multiaddr::parse(text);
    ASSERT_TRUE(ma) << text << ": " << ma.error().message;
    EXPECT_EQ(ma->to_string(), text);
    EXPECT_EQ(crypto::hex_encode(ma->to_bytes()), compact) << text;
    auto back = Multiaddr::from_bytes(hex(compact));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *ma);
  }
  // Accepted spellings that print in their standard form.
  EXPECT_EQ(parsed("/ip4/1.2.3.4/tcp/1/").to_string(), "/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(parsed(std::string("/ipfs/") + std::string(kPeerText)).to_string(), std::string("/p2p/") + std::string(kPeerText));
  EXPECT_EQ(parsed("/ip6/0:0:0:0:0:0:0:1/tcp/1").to_string(), "/ip6/::1/tcp/1");
  EXPECT_TRUE(parsed("/").empty());
  EXPECT_TRUE(parsed("").empty());
}

TEST(Multiaddr, RefusesBadTextClearly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1:4001", "must begin with `/`"},
      {"/ip4/1.2.3", "invalid IPv4"},
      {"/ip4/01.2.3.4", "invalid IPv4"},
      {"/ip4/1.2.3.4/tcp/65536", "invalid port"},
      {"/ip4/1.2.3.4/tcp/-1", "invalid port"},
      {"/ip4/1.2.3.4/tcp", "has no value"},
      {"/ip6/::g", "invalid IPv6"},
      {"/quic-v1", "unsupported multiaddr protocol `quic-v1`"},
      {"/ip4/1.2.3.4//tcp/1", "empty protocol name"},
      {"/p2p/notapeer", "invalid p2p component"},
      {"/dns4//tcp/1", "empty DNS name"},
  };
  for (const auto& [text, needle] : cases) {
    auto r = Multiaddr::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find(needle), std::string::npos) << text << " -> " << r.error().message;
  }
  EXPECT_FALSE(Multiaddr::parse("/dns/" + std::string(300, 'a')));
}

TEST(Multiaddr, RefusesBadBinary) {
  for (std::string_view bad : {"04", "047f0000", "06", "cc03", "3605616263", "a50302aabb", "36022f61", "80"}) {
    EXPECT_FALSE(Multiaddr::from_bytes(hex(bad))) << bad;
  }
  EXPECT_EQ(Multiaddr::from_bytes(hex("cc03")).error().message, "unsupported multiaddr protocol code 460");
  EXPECT_FALSE(Multiaddr::from_bytes(std::vector<std::uint8_t>(2000, 4)));
}

TEST(Multiaddr, PeerIdAndTcpTarget) {
  auto ma = parsed(std::string("/ip4/10.0.0.1/tcp/7777/p2p/") + std::string(kPeerText));
  ASSERT_TRUE(ma.peer_id());
  EXPECT_EQ(ma.peer_id()->to_text(), kPeerText);
  auto target = ma.tcp_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->ip, "10.0.0.1");
  EXPECT_EQ(target->port, 7777);
  EXPECT_EQ(ma.without_peer_id().to_string(), "/ip4/10.0.0.1/tcp/7777");
  EXPECT_EQ(ma.without_peer_id().with_peer_id(*ma.peer_id()), ma);

  // A /p2p component that is not last does not name the peer.
  auto inner = parsed(std::string("/p2p/") + std::string(kPeerText) + "/tcp/1");
  EXPECT_FALSE(inner.peer_id());
  EXPECT_FALSE(parsed("/dns4/example.com/tcp/1").tcp_target());
  EXPECT_FALSE(parsed("/ip4/1.2.3.4/udp/1").tcp_target());
  auto v6 = parsed("/ip6/::1/tcp/9").tcp_target();
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
}

}  // namespace
}  // namespace tesmir::libp2p
