// Noise XX: the published known-answer vector for this cipher suite, the handshake with the
// signed identity payload between our two sides, tampering and impostors, the transport framing
// and a peer that never finishes.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "p2p/libp2p/async_run.hpp"
#include "p2p/libp2p/multistream_io.hpp"
#include "p2p/libp2p/noise_io.hpp"

namespace tesmir::libp2p {
namespace {

using testing::run_one;
using testing::run_pair;

std::vector<std::uint8_t> unhex(std::string_view s) { return *crypto::hex_decode(s); }
crypto::X25519KeyPair pair_of(std::string_view secret) { return *crypto::X25519KeyPair::from_secret(unhex(secret)); }

// Transport messages are sealed on a kept cipher context, handshake messages with libsodium's
// one-shot call: the two must give the same bytes for the same key, nonce and plaintext.
TEST(NoiseCipher, TransportPathMatchesTheOneShotCipher) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 29 + 3);
  CipherState one_shot(key), kept(key), opener(key), checker(key);
  for (std::size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 1000u, 4096u, 4200u, 65519u}) {
    std::vector<std::uint8_t> plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + n);
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(one_shot.encrypt_with_ad({}, plain, expected).has_value());
    std::vector<std::uint8_t> sealed(n + kNoiseTagSize);
    ASSERT_TRUE(kept.encrypt_to(plain, sealed.data()).has_value());
    EXPECT_EQ(sealed, expected) << n;

    std::vector<std::uint8_t> opened(n);
    auto got = opener.decrypt_to(sealed, opened.data());
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(*got, n);
    EXPECT_EQ(opened, plain);
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(checker.decrypt_with_ad({}, sealed, again).has_value());
    EXPECT_EQ(again, plain);
  }
  // A tampered message is refused, its bytes are not handed out, and the nonce does not move:
  // the genuine message still opens afterwards.
  std::vector<std::uint8_t> plain(100, 0x42);
  std::vector<std::uint8_t> sealed(plain.size() + kNoiseTagSize);
  ASSERT_TRUE(kept.encrypt_to(plain, sealed.data()).has_value());
  for (std::size_t at : {std::size_t{0}, std::size_t{99}, std::size_t{100}, sealed.size() - 1}) {
    auto bad = sealed;
    bad[at] ^= 0x01;
    std::vector<std::uint8_t> out(plain.size(), 0xee);
    const auto before = opener.nonce();
    EXPECT_FALSE(opener.decrypt_to(bad, out.data()).has_value()) << at;
    EXPECT_EQ(opener.nonce(), before);
    EXPECT_EQ(out, std::vector<std::uint8_t>(plain.size(), 0));
  }
  std::vector<std::uint8_t> out(plain.size());
  ASSERT_TRUE(opener.decrypt_to(sealed, out.data()).has_value());
  EXPECT_EQ(out, plain);
  // A moved cipher state carries its context and nonce along.
  CipherState moved = std::move(kept);
  std::vector<std::uint8_t> next(plain.size() + kNoiseTagSize);
  ASSERT_TRUE(moved.encrypt_to(plain, next.data()).has_value());
  EXPECT_TRUE(opener.decrypt_to(next, out.data()).has_value());
}

// The Noise_XX_25519_ChaChaPoly_SHA256 vector of the public Noise test-vector set: prologue
// "John Galt", fixed static and ephemeral keys, three handshake messages and three transport
// messages (alternating sides), with the handshake hash.
TEST(NoiseXX, KnownAnswerVector) {
  const auto prologue = unhex("4a6f686e2047616c74");
  auto init_s = pair_of("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
  auto init_e = pair_of("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
  auto resp_s = pair_of("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
  auto resp_e = pair_of("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b");
  const std::pair<std::string_view, std::string_view> messages[] = {
      {"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa362"
       "9a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec82a2"
       "86427402f113e4b6ae769a1d95941d49b25030"},
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
  };
  auto init = XXHandshake::create(true, init_s, prologue, &init_e);
  auto resp = XXHandshake::create(false, resp_s, prologue, &resp_e);
  ASSERT_TRUE(init && resp);
  for (int i = 0; i < 3; ++i) {
    auto& writer = (i % 2 == 0) ? *init : *resp;
    auto& reader = (i % 2 == 0) ? *resp : *init;
    auto msg = writer.write_message(unhex(messages[i].first));
    ASSERT_TRUE(msg) << i;
    EXPECT_EQ(crypto::hex_encode(*msg), messages[i].second) << "message " << i;
    auto payload = reader.read_message(*msg);
    ASSERT_TRUE(payload) << i << ": " << payload.error().message;
    EXPECT_EQ(crypto::hex_encode(*payload), messages[i].first);
  }
  ASSERT_TRUE(init->finished() && resp->finished());
  EXPECT_EQ(crypto::hex_encode(init->handshake_hash()), "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e");
  EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());
  EXPECT_EQ(init->remote_static(), resp_s.public_key);
  EXPECT_EQ(resp->remote_static(), init_s.public_key);

  auto ik = init->split();
  auto rk = resp->split();
  ASSERT_TRUE(ik && rk);
  for (int i = 3; i < 6; ++i) {
    // Transport messages go on alternating: responder, initiator, responder.
    auto& send = (i % 2 == 0) ? ik->send : rk->send;
    auto& recv = (i % 2 == 0) ? rk->recv : ik->recv;
    std::vector<std::uint8_t> ct;
    ASSERT_TRUE(send.encrypt_with_ad({}, unhex(messages[i].first), ct));
    EXPECT_EQ(crypto::hex_encode(ct), messages[i].second) << "message " << i;
    std::vector<std::uint8_t> pt;
    ASSERT_TRUE(recv.decrypt_with_ad({}, ct, pt));
    EXPECT_EQ(crypto::hex_encode(pt), messages[i].first);
  }
}

TEST(NoiseXX, OutOfTurnShortAndTamperedMessagesAreRefused) {
  auto s1 = *crypto::X25519KeyPair::generate();
  auto s2 = *crypto::X25519KeyPair::generate();
  auto init = *XXHandshake::create(true, s1);
  auto resp = *XXHandshake::create(false, s2);
  EXPECT_FALSE(resp.write_message({}));       // the responder cannot speak first
  EXPECT_FALSE(init.read_message({}));        // nor the initiator read first
  EXPECT_FALSE(resp.read_message(unhex("00")));  // shorter than a key
  auto m1 = *init.write_message({});
  ASSERT_TRUE(resp.read_message(m1));
  auto m2 = *resp.write_message({});
  auto bad = m2;
  bad[40] ^= 0x01;  // inside the encrypted static key
  EXPECT_EQ(init.read_message(bad).error().kind, ErrorKind::Crypto);
  EXPECT_EQ(init.read_message(std::span(m2).first(60)).error().kind, ErrorKind::Protocol);
  EXPECT_FALSE(init.split());

  // A small-order ephemeral key gives an all-zero shared secret and is refused.
  auto fresh = *XXHandshake::create(false, s2);
  ASSERT_TRUE(fresh.read_message(std::vector<std::uint8_t>(32, 0)));
  EXPECT_EQ(fresh.write_message({}).error().kind, ErrorKind::Crypto);
}

TEST(NoisePayload, SignatureBindsTheStaticKey) {
  auto id = *IdentityKey::generate();
  auto s = *crypto::X25519KeyPair::generate();
  auto other = *crypto::X25519KeyPair::generate();
  auto payload = encode_handshake_payload(id, s.public_key, std::vector<std::string>{"/yamux/1.0.0"});
  ASSERT_TRUE(payload);
  auto ok = verify_handshake_payload(*payload, s.public_key);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->identity_key, id.public_key());
  EXPECT_EQ(ok->stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});
  // The same payload presented with another static key is an impostor.
  EXPECT_EQ(verify_handshake_payload(*payload, other.public_key).error().kind, ErrorKind::Crypto);
  EXPECT_FALSE(verify_handshake_payload(unhex("0a03010203"), s.public_key));  // no signature, bad key
  EXPECT_FALSE(verify_handshake_payload(unhex("ff"), s.public_key));
  EXPECT_FALSE(verify_handshake_payload({}, s.public_key));
}

struct Peers {
  std::shared_ptr<const NoiseIdentity> a;
  std::shared_ptr<const NoiseIdentity> b;
};

Peers make_peers() {
  auto ka = *IdentityKey::generate();
  auto kb = *IdentityKey::generate();
  return {*NoiseIdentity::create(ka), *NoiseIdentity::create(kb)};
}

asio::awaitable<Expected<std::vector<std::uint8_t>>> read_n(ByteStream& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto r = co_await read_exact(s, out); !r) co_return std::unexpected(r.error());
  co_return out;
}

TEST(NoiseChannel, HandshakeAuthenticatesBothSidesAndCarriesLargeWrites) {
  asio::io_context io;
  auto peers = make_peers();
  auto [x, y] = memory_stream_pair(io.get_executor());
  auto [out, in] = run_pair(io, noise_secure_outbound(std::move(x), peers.a, peers.b->peer_id()),
                            noise_secure_inbound(std::move(y), peers.b));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(out->remote_peer, peers.b->peer_id());
  EXPECT_EQ(in->remote_peer, peers.a->peer_id());

  // 1 MiB plus a bit: many full transport messages and a short last one, both ways.
  std::vector<std::uint8_t> big((1 << 20) + 12345);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  auto [w, r] = run_pair(io, out->stream->write_all(big), read_n(*in->stream, big.size()));
  ASSERT_TRUE(w && r);
  EXPECT_EQ(*r, big);
  auto [w2, r2] = run_pair(io, in->stream->write_all(std::span(big).first(5)), read_n(*out->stream, 5));
  ASSERT_TRUE(w2 && r2);
  EXPECT_EQ(*r2, std::vector<std::uint8_t>(big.begin(), big.begin() + 5));
}

// Reads n bytes in pieces of at most `piece`, so a message is handed out over several reads.
asio::awaitable<Expected<std::vector<std::uint8_t>>> read_in_pieces(ByteStream& s, std::size_t n, std::size_t piece) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(piece);
  while (out.size() < n) {
    auto got = co_await s.read_some(std::span(buf).first(std::min(piece, n - out.size())));
    if (!got) co_return std::unexpected(got.error());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  co_return out;
}

TEST(NoiseChannel, SmallReadsAndEmptyWritesKeepTheStreamInOrder) {
  asio::io_context io;
  auto peers = make_peers();
  auto [x, y] = memory_stream_pair(io.get_executor());
  auto [out, in] = run_pair(io, noise_secure_outbound(std::move(x), peers.a), noise_secure_inbound(std::move(y), peers.b));
  ASSERT_TRUE(out && in);
  std::vector<std::uint8_t> data(70000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  auto [w0, w] = run_pair(io, out->stream->write_all({}), out->stream->write_all(data));
  ASSERT_TRUE(w0 && w);
  auto r = run_one(io, read_in_pieces(*in->stream, data.size(), 777));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, data);
}

TEST(NoiseChannel, DialerRefusesAPeerWithAnotherIdentity) {
  asio::io_context io;
  auto peers = make_peers();
  auto stranger = PeerId::from_public_key(IdentityKey::generate()->public_key());
  auto [x, y] = memory_stream_pair(io.get_executor());
  auto [out, in] = run_pair(io, noise_secure_outbound(std::move(x), peers.a, stranger),
                            noise_secure_inbound(std::move(y), peers.b));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::Crypto);
  EXPECT_NE(out.error().message.find("not the expected"), std::string::npos);
  EXPECT_FALSE(in);  // the dialer hung up before the third message
}

asio::awaitable<Expected<void>> write_then_wait(ByteStream& s, std::vector<std::uint8_t> bytes) {
  co_return co_await s.write_all(bytes);
}

TEST(NoiseChannel, PeerThatStallsIsDroppedAtTheDeadline) {
  // One peer sends nothing at all, another claims a full-size message and stops after a byte of
  // it: both handshakes end with a time-out, holding no more than one message's buffer.
  for (const auto& prefix : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xff, 0xff, 0x01}}) {
    asio::io_context io;
    auto peers = make_peers();
    auto [x, y] = memory_stream_pair(io.get_executor());
    NoiseOptions quick;
    quick.handshake_timeout = std::chrono::milliseconds(50);
    auto [w, in] = run_pair(io, write_then_wait(*x, prefix), noise_secure_inbound(std::move(y), peers.b, quick));
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().kind, ErrorKind::Timeout);
  }
}

asio::awaitable<Expected<SecureSession>> accept_with_deadline(asio::ip::tcp::acceptor& acc,
                                                              std::shared_ptr<const NoiseIdentity> id) {
  auto sock = co_await acc.async_accept(asio::use_awaitable);
  NoiseOptions quick;
  quick.handshake_timeout = std::chrono::milliseconds(50);
  co_return co_await noise_secure_inbound(std::make_unique<TcpByteStream>(std::move(sock)), id, quick);
}

asio::awaitable<Expected<std::size_t>> connect_and_stay_silent(asio::ip::tcp::endpoint ep) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(ep, asio::use_awaitable);
  TcpByteStream stream(std::move(sock));
  // Waits until the listener gives up and closes the connection.
  std::array<std::uint8_t, 64> buf{};
  co_return co_await stream.read_some(buf);
}

TEST(NoiseChannel, SilentTcpPeerIsDisconnectedAtTheDeadline) {
  asio::io_context io;
  auto peers = make_peers();
  asio::ip::tcp::acceptor acc(io, *tcp_endpoint_of(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  auto [in, silent] = run_pair(io, accept_with_deadline(acc, peers.b), connect_and_stay_silent(acc.local_endpoint()));
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().kind, ErrorKind::Timeout);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, ErrorKind::Closed);
}

TEST(NoiseChannel, GarbageAfterTheHandshakeEndsTheChannel) {
  asio::io_context io;
  auto peers = make_peers();
  auto [x, y] = memory_stream_pair(io.get_executor());
  ByteStream* raw_x = x.get();
  auto [out, in] = run_pair(io, noise_secure_outbound(std::move(x), peers.a), noise_secure_inbound(std::move(y), peers.b));
  ASSERT_TRUE(out && in);
  // A transport message the sender's key did not make: 0x20 bytes of noise.
  std::vector<std::uint8_t> forged(2 + 32, 0x5a);
  forged[0] = 0;
  forged[1] = 32;
  auto [w, r] = run_pair(io, raw_x->write_all(forged), read_n(*in->stream, 1));
  ASSERT_TRUE(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Crypto);
}

// The full upgrade on a real socket: multistream-select agrees on "/noise", then the handshake.
asio::awaitable<Expected<SecureSession>> dial(asio::ip::tcp::endpoint ep, std::shared_ptr<const NoiseIdentity> id,
                                              PeerId expected) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorKind::Io, ec.message());
  auto stream = std::make_unique<TcpByteStream>(std::move(sock));
  std::vector<std::string> protocols{std::string(kNoiseProtocolId)};
  auto proto = co_await multistream_select(*stream, std::move(protocols));
  if (!proto) co_return std::unexpected(proto.error());
  co_return co_await noise_secure_outbound(std::move(stream), id, expected);
}

asio::awaitable<Expected<SecureSession>> accept(asio::ip::tcp::acceptor& acc, std::shared_ptr<const NoiseIdentity> id) {
  boost::system::error_code ec;
  auto sock = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorKind::Io, ec.message());
  auto stream = std::make_unique<TcpByteStream>(std::move(sock));
  std::vector<std::string> protocols{std::string(kNoiseProtocolId)};
  auto proto = co_await multistream_listen(*stream, std::move(protocols));
  if (!proto) co_return std::unexpected(proto.error());
  co_return co_await noise_secure_inbound(std::move(stream), id);
}

TEST(NoiseChannel, UpgradesATcpConnection) {
  asio::io_context io;
  auto peers = make_peers();
  auto ep = *tcp_endpoint_of(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  asio::ip::tcp::acceptor acc(io, ep);
  auto [out, in] = run_pair(io, dial(acc.local_endpoint(), peers.a, peers.b->peer_id()), accept(acc, peers.b));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->remote_peer, peers.a->peer_id());
  ASSERT_TRUE(in->stream->remote_address());
  EXPECT_EQ(in->stream->remote_address()->components()[0].value_text(), "127.0.0.1");
  std::vector<std::uint8_t> msg{'p', 'i', 'n', 'g'};
  auto [w, r] = run_pair(io, out->stream->write_all(msg), read_n(*in->stream, 4));
  ASSERT_TRUE(w && r);
  EXPECT_EQ(*r, msg);
}

}  // namespace
}  // namespace tesmir::libp2p
