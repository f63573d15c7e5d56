// multistream-select: the wire form of messages, both sides of a negotiation over an in-memory
// stream, and refusal of peers that break the exchange.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "p2p/libp2p/async_run.hpp"
#include "p2p/libp2p/multistream_io.hpp"

namespace tesmir::libp2p {
namespace {

using testing::run_one;
using testing::run_pair;

std::string hex_of(const std::vector<std::uint8_t>& v) { return crypto::hex_encode(v); }

TEST(Multistream, MessageWireForm) {
  // 0x13 = 19 bytes: the header and its newline.
  EXPECT_EQ(hex_of(multistream_encode("/multistream/1.0.0")), "132f6d756c746973747265616d2f312e302e300a");
  EXPECT_EQ(hex_of(multistream_encode("na")), "036e610a");

  auto two = multistream_encode("/noise");
  auto tail = multistream_encode("na");
  two.insert(two.end(), tail.begin(), tail.end());
  auto first = multistream_decode(two);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, "/noise");
  EXPECT_EQ((*first)->consumed, 8u);
  auto partial = multistream_decode(std::span(two).first(5));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
}

TEST(Multistream, DecoderRefusesBadMessages) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      {0x02, 'n', 'a'},                // no newline
      {0x04, 'n', '\n', 'a', '\n'},    // newline inside
      {0x00},                          // empty: not even a newline
      {0x81, 0x08},                    // 1025 bytes declared
  };
  for (const auto& b : bad) EXPECT_FALSE(multistream_decode(b)) << hex_of(b);
}

TEST(Multistream, DialerFallsBackAndListenerPicksTheSupportedProtocol) {
  asio::io_context io;
  auto [a, b] = memory_stream_pair(io.get_executor());
  auto [dialed, listened] = run_pair(io, multistream_select(*a, {"/tls/1.0.0", "/noise"}),
                                     multistream_listen(*b, std::vector<std::string>{"/noise", "/yamux/1.0.0"}));
  ASSERT_TRUE(dialed) << dialed.error().message;
  ASSERT_TRUE(listened) << listened.error().message;
  EXPECT_EQ(*dialed, "/noise");
  EXPECT_EQ(*listened, "/noise");

  // Bytes of the next protocol that follow the negotiation are not swallowed by it.
  auto data = std::vector<std::uint8_t>{9, 8, 7};
  std::vector<std::uint8_t> got(3);
  auto [w, r] = run_pair(io, a->write_all(data), read_exact(*b, got));
  ASSERT_TRUE(w && r);
  EXPECT_EQ(got, data);
}

asio::awaitable<Expected<std::string>> select_then_abort(ByteStream& s, std::vector<std::string> protocols) {
  auto r = co_await multistream_select(s, std::move(protocols));
  s.abort();
  co_return r;
}

TEST(Multistream, NoCommonProtocolIsRefused) {
  asio::io_context io;
  auto [a, b] = memory_stream_pair(io.get_executor());
  // The listener waits for more proposals; the dialer gives up and closes.
  auto [dialed, listened] = run_pair(io, select_then_abort(*a, {"/a", "/b"}),
                                     multistream_listen(*b, std::vector<std::string>{"/c"}));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, ErrorKind::Refused);
  EXPECT_FALSE(listened);
}

TEST(Multistream, ListenerStateMachine) {
  MultistreamListener l([](std::string_view p) { return p == "/x"; });
  // Anything before the header ends the exchange.
  EXPECT_FALSE(MultistreamListener([](std::string_view) { return true; }).on_message("/x"));
  ASSERT_TRUE(l.on_message("/multistream/1.0.0"));
  auto ls = l.on_message("ls");
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->reply, multistream_encode("na"));
  EXPECT_FALSE(ls->selected);
  auto ok = l.on_message("/x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->reply, multistream_encode("/x"));
  EXPECT_EQ(ok->selected, "/x");

  // A dialer that keeps proposing is cut off.
  MultistreamListener patient([](std::string_view) { return false; });
  ASSERT_TRUE(patient.on_message("/multistream/1.0.0"));
  std::size_t answered = 0;
  for (int i = 0; i < 100; ++i) {
    if (!patient.on_message("/p" + std::to_string(i))) break;
    ++answered;
  }
  EXPECT_EQ(answered, kMultistreamMaxProposals);
}

TEST(Multistream, DialerRefusesAWrongHeaderOrAnswer) {
  MultistreamDialer d({"/x"});
  ASSERT_TRUE(d.opening());
  EXPECT_FALSE(d.on_message("/multistream/2.0.0"));
  MultistreamDialer e({"/x"});
  ASSERT_TRUE(e.opening());
  ASSERT_TRUE(e.on_message("/multistream/1.0.0"));
  EXPECT_EQ(e.on_message("/y").error().kind, ErrorKind::Protocol);
  EXPECT_FALSE(MultistreamDialer({}).opening());
  EXPECT_FALSE(MultistreamDialer({"bad\nname"}).opening());
}

TEST(Multistream, ReadRefusesAnOversizedPrefixWithoutWaitingForItsBody) {
  asio::io_context io;
  auto [a, b] = memory_stream_pair(io.get_executor());
  auto big = std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0x03};  // about 8 MB declared
  auto [w, r] = run_pair(io, a->write_all(big), multistream_read(*b));
  ASSERT_TRUE(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
}

}  // namespace
}  // namespace tesmir::libp2p
