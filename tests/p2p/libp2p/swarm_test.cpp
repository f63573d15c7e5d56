#include "p2p/libp2p/swarm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>

#include "p2p/libp2p/ping.hpp"

namespace tesmir::libp2p {
namespace {

constexpr std::string_view kEcho = "/test/echo/1.0.0";

template <typename T>
T run_until(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  io.restart();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  while (!out && io.run_one() > 0) {
  }
  if (!out) throw std::runtime_error("context ran out of work");
  return std::move(*out);
}

std::shared_ptr<Swarm> make_swarm(asio::io_context& io, std::string agent, SwarmConfig cfg = {}) {
  auto key = IdentityKey::generate();
  EXPECT_TRUE(key);
  cfg.protocol_version = "/test/1.0.0";
  cfg.agent_version = std::move(agent);
  auto s = Swarm::create(io.get_executor(), *key, cfg);
  EXPECT_TRUE(s);
  (*s)->set_handler(std::string(kEcho), [](InboundStream in) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (true) {
      auto n = co_await in.stream->read_some(buf);
      if (!n) break;
      if (!co_await in.stream->write_all(std::span(buf.data(), *n))) co_return;
    }
    (void)co_await in.stream->close_write();
  });
  return *s;
}

// The next event of `kind`, skipping others.
asio::awaitable<SwarmEvent> wait_for(std::shared_ptr<Swarm> s, SwarmEventKind kind) {
  while (true) {
    auto e = co_await s->next_event();
    if (e.kind == kind) co_return e;
  }
}

asio::awaitable<bool> echo_one(std::shared_ptr<Swarm> s, PeerId peer, std::size_t size, std::uint8_t seed) {
  std::vector<std::string> protocols{std::string(kEcho)};
  auto st = co_await s->open_stream(peer, protocols);
  if (!st) co_return false;
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + seed);
  auto& stream = *st->stream;
  asio::co_spawn(s->executor(), [](ByteStream& st, std::vector<std::uint8_t>& d) -> asio::awaitable<void> {
    (void)co_await st.write_all(d);
    (void)co_await st.close_write();
  }(stream, data), asio::detached);
  std::vector<std::uint8_t> back;
  std::vector<std::uint8_t> buf(70000);
  while (true) {
    auto n = co_await stream.read_some(buf);
    if (!n) break;
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back == data;
}

TEST(Swarm, UpgradesIdentifiesPingsAndEchoesOverTcp) {
  asio::io_context io;
  auto a = make_swarm(io, "agent-a");
  auto b = make_swarm(io, "agent-b");
  auto la = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  EXPECT_EQ(run_until(io, wait_for(a, SwarmEventKind::NewListenAddr)).address, *la);

  auto conn = run_until(io, b->connect(la->with_peer_id(a->local_peer_id())));
  ASSERT_TRUE(conn) << conn.error().message;
  auto est_b = run_until(io, wait_for(b, SwarmEventKind::ConnectionEstablished));
  EXPECT_EQ(est_b.peer, a->local_peer_id());
  EXPECT_TRUE(est_b.outbound);
  EXPECT_EQ(est_b.address, *la);
  auto est_a = run_until(io, wait_for(a, SwarmEventKind::ConnectionEstablished));
  EXPECT_EQ(est_a.peer, b->local_peer_id());
  EXPECT_FALSE(est_a.outbound);

  auto id_b = run_until(io, wait_for(b, SwarmEventKind::IdentifyReceived));
  ASSERT_TRUE(id_b.identify);
  EXPECT_EQ(id_b.identify->agent_version, "agent-a");
  EXPECT_EQ(id_b.identify->protocol_version, "/test/1.0.0");
  EXPECT_EQ(id_b.identify->listen_addrs, std::vector<Multiaddr>{*la});
  EXPECT_NE(std::find(id_b.identify->protocols.begin(), id_b.identify->protocols.end(), kEcho),
            id_b.identify->protocols.end());
  auto id_a = run_until(io, wait_for(a, SwarmEventKind::IdentifyReceived));
  ASSERT_TRUE(id_a.identify);
  EXPECT_EQ(id_a.identify->agent_version, "agent-b");
  // What A sees as B's address is what B is told it was observed at.
  EXPECT_EQ(id_b.identify->observed_addr, est_a.address);
  EXPECT_TRUE(run_until(io, wait_for(b, SwarmEventKind::PingSucceeded)).rtt.count() > 0);

  // Several streams at once, 1 MiB each way, in both directions.
  int ok = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [](std::shared_ptr<Swarm> s, PeerId p, int i, int& ok) -> asio::awaitable<void> {
      if (co_await echo_one(s, p, 1 << 20, static_cast<std::uint8_t>(i))) ++ok;
    }(i % 2 ? a : b, i % 2 ? b->local_peer_id() : a->local_peer_id(), i, ok), asio::detached);
  }
  while (ok < 3 && io.run_one() > 0) {
  }
  EXPECT_EQ(ok, 3);

  a->disconnect(b->local_peer_id());
  auto closed = run_until(io, wait_for(b, SwarmEventKind::ConnectionClosed));
  EXPECT_EQ(closed.remaining, 0u);
  EXPECT_FALSE(b->is_connected(a->local_peer_id()));
  a->shutdown();
  b->shutdown();
}

TEST(Swarm, RefusesUndialableAddressesAndAPeerThatIsNotTheOneNamed) {
  asio::io_context io;
  auto a = make_swarm(io, "a");
  auto b = make_swarm(io, "b");
  EXPECT_FALSE(b->dial(*Multiaddr::parse("/dns4/example.invalid/tcp/1")));
  EXPECT_FALSE(a->listen(*Multiaddr::parse("/dns4/localhost/tcp/0")));
  auto la = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  auto other = make_swarm(io, "c");
  auto r = run_until(io, b->connect(la->with_peer_id(other->local_peer_id())));
  EXPECT_FALSE(r);
  EXPECT_EQ(b->connection_count(), 0u);
  a->shutdown();
  b->shutdown();
}

// A peer that connects and never speaks is dropped once the handshake time runs out; the
// swarm keeps nothing of it.
TEST(Swarm, DropsAPeerThatNeverFinishesTheHandshake) {
  asio::io_context io;
  SwarmConfig cfg;
  cfg.handshake_timeout = std::chrono::milliseconds(200);
  auto a = make_swarm(io, "a", cfg);
  auto la = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  auto ep = tcp_endpoint_of(*la);
  asio::ip::tcp::socket raw(io);
  raw.connect(*ep);
  auto failed = run_until(io, wait_for(a, SwarmEventKind::InboundFailed));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind, ErrorKind::Timeout);
  EXPECT_EQ(a->connection_count(), 0u);
  // Our side hung up: the raw peer reads its end after our multistream header.
  auto drained = run_until(io, [](asio::ip::tcp::socket& s) -> asio::awaitable<bool> {
    std::array<std::uint8_t, 256> buf;
    while (true) {
      boost::system::error_code ec;
      co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }(raw));
  EXPECT_TRUE(drained);
  a->shutdown();
}

}  // namespace
}  // namespace tesmir::libp2p
