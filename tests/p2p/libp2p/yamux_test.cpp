#include "p2p/libp2p/yamux.hpp"

#include <gtest/gtest.h>

#include "p2p/libp2p/async_run.hpp"

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace tesmir::libp2p {
namespace {


void run_idle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return v;
}

// Everything up to the peer's half-close.
asio::awaitable<Expected<std::vector<std::uint8_t>>> read_to_end(ByteStream& s) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(10000);
  while (true) {
    auto n = co_await s.read_some(buf);
    if (!n && n.error().kind == ErrorKind::Closed) co_return got;
    if (!n) co_return std::unexpected(n.error());
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Hands out what arrives a little at a time, yielding before each piece, as a real connection
// does: a frame's payload then arrives over several reads while readers of the stream run.
class TrickleStream final : public ByteStream {
 public:
  explicit TrickleStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Expected<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await inner_->read_some(buf.first(std::min<std::size_t>(buf.size(), 1000)));
  }
  asio::awaitable<Expected<void>> write_all(std::span<const std::uint8_t> data) override {
    return inner_->write_all(data);
  }
  asio::awaitable<Expected<void>> close_write() override { return inner_->close_write(); }
  void abort() noexcept override { inner_->abort(); }

 private:
  std::unique_ptr<ByteStream> inner_;
};

struct Pair {
  asio::io_context io;
  std::shared_ptr<YamuxSession> client, server;
  explicit Pair(YamuxConfig cfg = {}, bool trickle = false) {
    auto [a, b] = memory_stream_pair(io.get_executor());
    if (trickle) {
      a = std::make_unique<TrickleStream>(std::move(a));
      b = std::make_unique<TrickleStream>(std::move(b));
    }
    client = YamuxSession::create(io.get_executor(), std::move(a), YamuxRole::Client, cfg);
    server = YamuxSession::create(io.get_executor(), std::move(b), YamuxRole::Server, cfg);
    client->start();
    server->start();
  }
};

// Echoes every accepted stream back to its opener, then half-closes.
asio::awaitable<void> echo_server(std::shared_ptr<YamuxSession> s) {
  while (true) {
    auto st = co_await s->accept_stream();
    if (!st) co_return;
    asio::co_spawn(s->executor(), [](std::unique_ptr<YamuxStream> st) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(50000);
      while (true) {
        auto n = co_await st->read_some(buf);
        if (!n) break;
        if (!co_await st->write_all(std::span(buf.data(), *n))) co_return;
      }
      st->finish_write();
    }(std::move(*st)), asio::detached);
  }
}

TEST(YamuxHeader, EncodesBigEndianAndRefusesUnknownVersionOrType) {
  auto b = encode_yamux_header({0, YamuxType::WindowUpdate, yamux_flag::Syn | yamux_flag::Fin, 0x01020304, 0xA0B0C0D0});
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()),
            (std::vector<std::uint8_t>{0, 1, 0, 5, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  auto h = decode_yamux_header(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, YamuxType::WindowUpdate);
  EXPECT_EQ(h->flags, 5);
  EXPECT_EQ(h->stream_id, 0x01020304u);
  EXPECT_EQ(h->length, 0xA0B0C0D0u);
  b[0] = 1;
  EXPECT_FALSE(decode_yamux_header(b));
  b[0] = 0;
  b[1] = 4;
  EXPECT_FALSE(decode_yamux_header(b));
}

// Several streams at once, each carrying 1 MiB through the 256 KiB windows and back, opened
// from both ends.
TEST(YamuxSession, ConcurrentStreamsEchoOneMebibyteIntactBothWays) {
  Pair p({}, /*trickle=*/true);
  asio::co_spawn(p.io, echo_server(p.server), asio::detached);
  asio::co_spawn(p.io, echo_server(p.client), asio::detached);
  constexpr int kStreams = 4;
  int done = 0;
  for (int i = 0; i < kStreams; ++i) {
    auto opener = i % 2 == 0 ? p.client : p.server;
    asio::co_spawn(p.io, [](std::shared_ptr<YamuxSession> s, int i, int& done) -> asio::awaitable<void> {
      auto st = s->open_stream();
      EXPECT_TRUE(st);
      auto data = pattern(1 << 20, static_cast<std::uint8_t>(i));
      // Write and read at once: the echo cannot hold more than its window.
      asio::co_spawn(s->executor(), [](YamuxStream& st, const std::vector<std::uint8_t>& d) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await st.write_all(d));
        st.finish_write();
      }((**st), data), asio::detached);
      auto back = co_await read_to_end(**st);
      EXPECT_TRUE(back);
      EXPECT_TRUE(*back == data) << "stream " << i;
      ++done;
    }(opener, i, done), asio::detached);
  }
  while (done < kStreams && p.io.run_one() > 0) {
  }
  EXPECT_EQ(done, kStreams);
  run_idle(p.io);
  EXPECT_EQ(p.client->open_streams(), 0u);
  EXPECT_EQ(p.server->open_streams(), 0u);
}

// A reader that does not read holds back the writer after one window: memory stays bounded.
TEST(YamuxSession, FlowControlStopsWriterAtTheWindow) {
  Pair p;
  auto st = p.client->open_stream();
  ASSERT_TRUE(st);
  bool written = false;
  auto data = pattern(1 << 20, 7);
  asio::co_spawn(p.io, [](YamuxStream& st, const std::vector<std::uint8_t>& d, bool& w) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await st.write_all(d));
    w = true;
  }(**st, data, written), asio::detached);
  run_idle(p.io);
  EXPECT_FALSE(written);
  auto in = testing::run_task(p.io, p.server->accept_stream());
  ASSERT_TRUE(in);
  auto got = testing::run_task(p.io, [](YamuxStream& s) -> asio::awaitable<std::size_t> {
    std::vector<std::uint8_t> buf(2 << 20);
    auto n = co_await s.read_some(buf);
    co_return n ? *n : 0;
  }(**in));
  EXPECT_EQ(got, kYamuxInitialWindow);
  run_idle(p.io);
  EXPECT_FALSE(written);
}

TEST(YamuxSession, PingRoundTripAndResetReachesThePeer) {
  Pair p;
  auto rtt = testing::run_task(p.io, p.client->ping());
  ASSERT_TRUE(rtt);
  EXPECT_GE(rtt->count(), 0);

  auto st = p.client->open_stream();
  ASSERT_TRUE(st);
  EXPECT_TRUE(testing::run_task(p.io, (*st)->write_all(pattern(10, 1))));
  auto in = testing::run_task(p.io, p.server->accept_stream());
  ASSERT_TRUE(in);
  st->reset();  // dropping an unfinished stream resets it
  auto r = testing::run_task(p.io, read_to_end(**in));
  EXPECT_FALSE(r);
  run_idle(p.io);
  EXPECT_EQ(p.server->open_streams(), 0u);
  EXPECT_EQ(p.client->open_streams(), 0u);
}

TEST(YamuxSession, GoAwayEndsAcceptAndOpen) {
  Pair p;
  p.client->close();
  auto r = testing::run_task(p.io, p.server->accept_stream());
  EXPECT_FALSE(r);
  EXPECT_TRUE(p.server->closed());
  EXPECT_FALSE(p.client->open_stream());
}

// A session closed with a go-away gives the peer a short while to take it before it drops the
// connection. Here that while runs out, and in the same turn, before the guard's handler runs,
// the last owner lets the session go: the handler, already due, must leave the freed session
// alone.
TEST(SaysTrueYamuxSession, CloseGuardDueAfterTheSessionIsFreedLeavesItAlone) {
  asio::io_context io;
  auto [mine, theirs] = memory_stream_pair(io.get_executor());
  auto session = YamuxSession::create(io.get_executor(), std::move(mine), YamuxRole::Client, {});
  std::weak_ptr<YamuxSession> seen = session;
  // Due just before the guard, so the same turn runs it first.
  asio::steady_timer release(io);
  release.expires_after(std::chrono::milliseconds(1));
  release.async_wait([&](boost::system::error_code) { session.reset(); });
  session->close(YamuxGoAway::Normal);
  // Nothing runs until both are due: the next turn finds the two together.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  io.run();
  EXPECT_TRUE(seen.expired());
}

// A raw peer speaking to our session: what it sends and what comes back.
struct RawPeer {
  asio::io_context io;
  std::shared_ptr<YamuxSession> session;
  std::unique_ptr<ByteStream> raw;
  explicit RawPeer(YamuxConfig cfg = {}) {
    auto [a, b] = memory_stream_pair(io.get_executor());
    raw = std::move(a);
    session = YamuxSession::create(io.get_executor(), std::move(b), YamuxRole::Server, cfg);
    session->start();
  }
  void send(YamuxHeader h, std::size_t payload = 0) {
    auto b = encode_yamux_header(h);
    std::vector<std::uint8_t> bytes(b.begin(), b.end());
    bytes.resize(bytes.size() + payload, 0xEE);
    EXPECT_TRUE(testing::run_task(io, raw->write_all(bytes)));
    run_idle(io);
  }
  // Every frame our session wrote so far (headers; data payloads skipped).
  std::vector<YamuxHeader> frames() {
    std::vector<YamuxHeader> out;
    run_idle(io);
    auto all = testing::run_task(io, [](ByteStream& c) -> asio::awaitable<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> got(1 << 16);
      auto n = co_await c.read_some(got);
      got.resize(n ? *n : 0);
      co_return got;
    }(*raw));
    for (std::size_t at = 0; at + kYamuxHeaderSize <= all.size();) {
      auto h = decode_yamux_header(std::span<const std::uint8_t, kYamuxHeaderSize>(all.data() + at, kYamuxHeaderSize));
      if (!h) break;
      out.push_back(*h);
      at += kYamuxHeaderSize + (h->type == YamuxType::Data ? h->length : 0);
    }
    return out;
  }
};

TEST(YamuxSession, HostileFramesEndTheSessionWithAProtocolErrorAndNoAllocation) {
  struct Case {
    const char* name;
    std::vector<YamuxHeader> frames;
  };
  const YamuxHeader open{0, YamuxType::WindowUpdate, yamux_flag::Syn, 1, 0};
  std::vector<Case> cases = {
      {"window update to 2^32-1", {open, {0, YamuxType::WindowUpdate, 0, 1, 0xFFFFFFFFu}}},
      {"data frame claiming 1 GiB", {open, {0, YamuxType::Data, 0, 1, 1u << 30}}},
      {"1 GiB on a stream never opened", {{0, YamuxType::Data, 0, 9, 1u << 30}}},
      {"1 GiB with its SYN", {{0, YamuxType::Data, yamux_flag::Syn, 3, 1u << 30}}},
      {"one byte beyond the window", {open, {0, YamuxType::Data, 0, 1, kYamuxInitialWindow + 1}}},
      {"stream opened twice", {open, open}},
      {"our own numbering", {{0, YamuxType::WindowUpdate, yamux_flag::Syn, 2, 0}}},
      {"data on the session id", {{0, YamuxType::Data, 0, 0, 4}}},
      {"ping on a stream id", {{0, YamuxType::Ping, yamux_flag::Syn, 5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    for (const auto& f : c.frames) peer.send(f);
    EXPECT_TRUE(peer.session->closed());
    ASSERT_TRUE(peer.session->close_reason());
    auto got = peer.frames();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, YamuxType::GoAway);
    EXPECT_EQ(got.back().length, static_cast<std::uint32_t>(YamuxGoAway::ProtocolError));
  }
  // A bad version: the raw bytes, as no header of ours carries one.
  RawPeer peer;
  std::vector<std::uint8_t> bad{1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(testing::run_task(peer.io, peer.raw->write_all(bad)));
  run_idle(peer.io);
  EXPECT_TRUE(peer.session->closed());
}

TEST(YamuxSession, AnswersPingsAndRefusesStreamsBeyondTheLimit) {
  YamuxConfig cfg;
  cfg.max_streams = 2;
  RawPeer peer(cfg);
  peer.send({0, YamuxType::Ping, yamux_flag::Syn, 0, 0xDEADBEEF});
  for (std::uint32_t id : {1u, 3u, 5u}) peer.send({0, YamuxType::WindowUpdate, yamux_flag::Syn, id, 0});
  // Data the peer had credit for on the refused stream is read and dropped.
  peer.send({0, YamuxType::Data, 0, 5, 100}, 100);
  auto got = peer.frames();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, YamuxType::Ping);
  EXPECT_EQ(got[0].flags, yamux_flag::Ack);
  EXPECT_EQ(got[0].length, 0xDEADBEEFu);
  EXPECT_EQ(got[1].flags, yamux_flag::Ack);
  EXPECT_EQ(got[2].flags, yamux_flag::Ack);
  EXPECT_EQ(got[3].stream_id, 5u);
  EXPECT_EQ(got[3].flags, yamux_flag::Rst);
  EXPECT_FALSE(peer.session->closed());
}

// Every window filled on streams nobody reads: once the unread total passes the session's
// bound the peer is dropped, though no single stream overran its window.
TEST(YamuxSession, BoundsUnreadDataAcrossStreams) {
  YamuxConfig cfg;
  cfg.max_unread = 1024 * 1024;
  RawPeer peer(cfg);
  std::uint32_t id = 1;
  for (; id < 2 * 8; id += 2) {
    peer.send({0, YamuxType::Data, yamux_flag::Syn, id, kYamuxInitialWindow}, kYamuxInitialWindow);
    if (peer.session->closed()) break;
  }
  EXPECT_TRUE(peer.session->closed());
  EXPECT_EQ(id, 9u);  // the fifth full window is one too many
  auto got = peer.frames();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type, YamuxType::GoAway);
}

}  // namespace
}  // namespace tesmir::libp2p
