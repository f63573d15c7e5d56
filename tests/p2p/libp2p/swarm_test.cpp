#include "p2p/libp2p/swarm.hpp"

#include <gtest/gtest.h>

#include <map>

#include "p2p/libp2p/async_run.hpp"

#include <boost/asio/redirect_error.hpp>

#include "p2p/libp2p/multistream_io.hpp"
#include "p2p/libp2p/noise_io.hpp"
#include "p2p/libp2p/ping.hpp"
#include "p2p/libp2p/task_group.hpp"
#include "support/link_proxy.hpp"

namespace tesmir::libp2p {
namespace {

constexpr std::string_view kTestEcho = "/test/echo/1.0.0";

std::shared_ptr<Swarm> make_swarm(asio::io_context& io, std::string agent, SwarmConfig cfg = {}) {
  auto key = IdentityKey::generate();
  EXPECT_TRUE(key);
  cfg.protocol_version = "/test/1.0.0";
  cfg.agent_version = std::move(agent);
  auto s = Swarm::create(io.get_executor(), *key, cfg);
  EXPECT_TRUE(s);
  (*s)->set_handler(std::string(kTestEcho), [](InboundStream in) -> asio::awaitable<void> {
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
  std::vector<std::string> protocols{std::string(kTestEcho)};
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

// What a peer's identify message may hold: unusable addresses are left out, lists are cut at
// their bounds, a bad key or a body that is not protobuf is refused, and a declared length
// beyond the limit is refused before its body is awaited.
TEST(Identify, DecodesBoundedAndRefusesBadMessages) {
  auto key = IdentityKey::generate();
  IdentifyInfo info;
  info.protocol_version = "/p/1";
  info.agent_version = "agent";
  info.public_key = key->public_key();
  for (int i = 0; i < 100; ++i) info.listen_addrs.push_back(Multiaddr::tcp("127.0.0.1", static_cast<std::uint16_t>(1000 + i)));
  info.observed_addr = Multiaddr::tcp("10.0.0.1", 7);
  for (int i = 0; i < 200; ++i) info.protocols.push_back("/x/" + std::to_string(i));
  auto back = identify_decode(identify_encode(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->agent_version, "agent");
  EXPECT_EQ(back->public_key, info.public_key);
  EXPECT_EQ(back->listen_addrs.size(), kIdentifyMaxAddrs);
  EXPECT_EQ(back->protocols.size(), kIdentifyMaxProtocols);
  EXPECT_EQ(back->observed_addr, info.observed_addr);

  // listenAddrs (field 2) holding bytes that are no multiaddr: skipped, not fatal.
  std::vector<std::uint8_t> junk_addr{0x12, 0x02, 0xFF, 0xFF};
  auto skipped = identify_decode(junk_addr);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->listen_addrs.empty());
  // publicKey (field 1) that is no key, and bytes that are no protobuf.
  EXPECT_FALSE(identify_decode(std::vector<std::uint8_t>{0x0A, 0x02, 0x08, 0x09}));
  EXPECT_FALSE(identify_decode(std::vector<std::uint8_t>{0x0A, 0x7F, 0x00}));

  asio::io_context io;
  auto [w, r] = memory_stream_pair(io.get_executor());
  // A length prefix of 1 GiB and no body: refused at once, nothing allocated for it.
  std::vector<std::uint8_t> prefix{0x80, 0x80, 0x80, 0x80, 0x04};
  ASSERT_TRUE(testing::run_task(io, w->write_all(prefix)));
  auto got = testing::run_task(io, identify_read(*r));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Protocol);
}

TEST(Swarm, UpgradesIdentifiesPingsAndEchoesOverTcp) {
  asio::io_context io;
  auto a = make_swarm(io, "agent-a");
  auto b = make_swarm(io, "agent-b");
  auto la = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  EXPECT_EQ(testing::run_task(io, wait_for(a, SwarmEventKind::NewListenAddr)).address, *la);

  auto conn = testing::run_task(io, b->connect(la->with_peer_id(a->local_peer_id())));
  ASSERT_TRUE(conn) << conn.error().message;
  auto est_b = testing::run_task(io, wait_for(b, SwarmEventKind::ConnectionEstablished));
  EXPECT_EQ(est_b.peer, a->local_peer_id());
  EXPECT_TRUE(est_b.outbound);
  EXPECT_EQ(est_b.address, *la);
  auto est_a = testing::run_task(io, wait_for(a, SwarmEventKind::ConnectionEstablished));
  EXPECT_EQ(est_a.peer, b->local_peer_id());
  EXPECT_FALSE(est_a.outbound);

  auto id_b = testing::run_task(io, wait_for(b, SwarmEventKind::IdentifyReceived));
  ASSERT_TRUE(id_b.identify);
  EXPECT_EQ(id_b.identify->agent_version, "agent-a");
  EXPECT_EQ(id_b.identify->protocol_version, "/test/1.0.0");
  EXPECT_EQ(id_b.identify->listen_addrs, std::vector<Multiaddr>{*la});
  EXPECT_NE(std::find(id_b.identify->protocols.begin(), id_b.identify->protocols.end(), kTestEcho),
            id_b.identify->protocols.end());
  auto id_a = testing::run_task(io, wait_for(a, SwarmEventKind::IdentifyReceived));
  ASSERT_TRUE(id_a.identify);
  EXPECT_EQ(id_a.identify->agent_version, "agent-b");
  // What A sees as B's address is what B is told it was observed at.
  EXPECT_EQ(id_b.identify->observed_addr, est_a.address);
  EXPECT_TRUE(testing::run_task(io, wait_for(b, SwarmEventKind::PingSucceeded)).rtt.count() > 0);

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
  auto closed = testing::run_task(io, wait_for(b, SwarmEventKind::ConnectionClosed));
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
  auto r = testing::run_task(io, b->connect(la->with_peer_id(other->local_peer_id())));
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
  auto failed = testing::run_task(io, wait_for(a, SwarmEventKind::InboundFailed));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind, ErrorKind::Timeout);
  EXPECT_EQ(a->connection_count(), 0u);
  // Our side hung up: the raw peer reads its end after our multistream header.
  auto drained = testing::run_task(io, [](asio::ip::tcp::socket& s) -> asio::awaitable<bool> {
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

// A peer that completes the upgrade and then sends hostile yamux frames: each one ends its
// connection at once with a protocol error, without the swarm buffering what the frame claims.
TEST(Swarm, DropsAnUpgradedPeerThatBreaksYamux) {
  const std::array<std::array<std::uint8_t, 12>, 2> hostile = {{
      // A window update of 2^32-1 on a stream the peer opens in the same frame.
      {0, 1, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF},
      // A data frame claiming 1 GiB.
      {0, 0, 0, 1, 0, 0, 0, 3, 0x40, 0, 0, 0},
  }};
  for (const auto& frame : hostile) {
    asio::io_context io;
    auto a = make_swarm(io, "a");
    auto la = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(la);
    auto key = IdentityKey::generate();
    auto me = NoiseIdentity::create(*key, {std::string(kYamuxProtocol)});
    ASSERT_TRUE(me);
    auto secure = testing::run_task(io, [](Multiaddr addr, std::shared_ptr<const NoiseIdentity> me)
                                    -> asio::awaitable<Expected<SecureSession>> {
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      co_await sock.async_connect(*tcp_endpoint_of(addr), asio::redirect_error(asio::use_awaitable, ec));
      auto tcp = std::make_unique<TcpByteStream>(std::move(sock));
      const std::vector<std::string> noise_id(1, std::string(kNoiseProtocolId));
      auto sel = co_await multistream_select(*tcp, noise_id);
      if (!sel) co_return std::unexpected(sel.error());
      co_return co_await noise_secure_outbound(std::move(tcp), me);
    }(*la, *me));
    ASSERT_TRUE(secure) << secure.error().message;
    EXPECT_EQ(testing::run_task(io, wait_for(a, SwarmEventKind::ConnectionEstablished)).peer, PeerId::from_public_key(key->public_key()));
    ASSERT_TRUE(testing::run_task(io, secure->stream->write_all(frame)));
    auto closed = testing::run_task(io, wait_for(a, SwarmEventKind::ConnectionClosed));
    ASSERT_TRUE(closed.error);
    EXPECT_EQ(closed.error->kind, ErrorKind::Protocol) << closed.error->message;
    EXPECT_EQ(a->connection_count(), 0u);
    a->shutdown();
  }
}

// A peer whose handshake payload names no muxer gets yamux through multistream-select instead,
// and its streams negotiate and carry data as usual.
TEST(Swarm, NegotiatesYamuxByMultistreamWhenTheHandshakeNamesNoMuxer) {
  asio::io_context io;
  auto a = make_swarm(io, "a");
  auto la = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  auto key = IdentityKey::generate();
  auto me = NoiseIdentity::create(*key);
  ASSERT_TRUE(me);
  auto echoed = testing::run_task(io, [](Multiaddr addr, std::shared_ptr<const NoiseIdentity> me) -> asio::awaitable<std::string> {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await sock.async_connect(*tcp_endpoint_of(addr), asio::redirect_error(asio::use_awaitable, ec));
    auto tcp = std::make_unique<TcpByteStream>(std::move(sock));
    const std::vector<std::string> noise_id(1, std::string(kNoiseProtocolId));
    if (!co_await multistream_select(*tcp, noise_id)) co_return "noise not selected";
    auto secure = co_await noise_secure_outbound(std::move(tcp), me);
    if (!secure) co_return secure.error().message;
    const std::vector<std::string> mux_id(1, std::string(kYamuxProtocol));
    if (!co_await multistream_select(*secure->stream, mux_id)) co_return "yamux not selected";
    auto session = YamuxSession::create(co_await asio::this_coro::executor, std::move(secure->stream), YamuxRole::Client);
    session->start();
    auto st = session->open_stream();
    if (!st) co_return "no stream";
    const std::vector<std::string> echo_id(1, std::string(kTestEcho));
    if (!co_await multistream_select(**st, echo_id)) co_return "echo not selected";
    const std::string hello = "hello over yamux";
    (void)co_await (*st)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    std::string back(hello.size(), '\0');
    auto r = co_await read_exact(**st, std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
    session->close();
    co_return r ? back : r.error().message;
  }(*la, *me));
  EXPECT_EQ(echoed, "hello over yamux");
  a->shutdown();
}

// With no stream of a registered protocol open (identify and ping do not count), a connection
// is closed once the idle time has passed.
// With its one slot taken the table is under pressure, so the idle connection is cut.
TEST(Swarm, ClosesAnIdleConnection) {
  asio::io_context io;
  SwarmConfig cfg;
  cfg.idle_timeout = std::chrono::milliseconds(100);
  cfg.max_connections = 1;
  cfg.protection = SlotProtection{0, 0, 0};  // the one connection would be the longest connected
  auto a = make_swarm(io, "a", cfg);
  auto b = make_swarm(io, "b");
  auto la = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  ASSERT_TRUE(testing::run_task(io, b->connect(la->with_peer_id(a->local_peer_id()))));
  auto closed = testing::run_task(io, wait_for(b, SwarmEventKind::ConnectionClosed));
  EXPECT_EQ(closed.peer, a->local_peer_id());
  EXPECT_EQ(a->connection_count(), 0u);
  // Nothing of the closed connection stays behind: its identify and ping tasks, which sleep for
  // minutes, end with it, and once shut down the swarms leave no work on the context.
  std::weak_ptr<Swarm> wa = a, wb = b;
  a->shutdown();
  b->shutdown();
  a.reset();
  b.reset();
  io.restart();
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());
}

// A link that goes silent (a relay that moves no byte and closes nothing) is seen dead at both
// ends once nothing has come through for the silence timeout, and closed as a reset connection
// is, with its own reason; a peer on a live link is kept through many such timeouts with the
// pings of both sides as the only traffic.
TEST(ForkSeenDeadLink, ASilentLinkIsClosedAtBothEndsAndALiveQuietOneIsKept) {
  using namespace std::chrono_literals;
  asio::io_context io;
  SwarmConfig cfg;
  cfg.ping_interval = 100ms;
  cfg.silence_timeout = 500ms;
  auto a = make_swarm(io, "a", cfg), b = make_swarm(io, "b", cfg), c = make_swarm(io, "c", cfg);
  auto la = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  tesmir::test::LinkProxy link(la->tcp_target()->port);
  ASSERT_TRUE(link.listening());
  ASSERT_TRUE(testing::run_task(io, b->connect(Multiaddr::tcp("127.0.0.1", link.port()).with_peer_id(a->local_peer_id()))));
  ASSERT_TRUE(testing::run_task(io, c->connect(la->with_peer_id(a->local_peer_id()))));
  ASSERT_EQ(link.open_pairs(), 1u);

  std::map<const Swarm*, std::vector<SwarmEvent>> closed;
  const auto drain = [&] {
    for (const auto& s : {a, b, c})
      while (auto e = s->poll_event())
        if (e->kind == SwarmEventKind::ConnectionClosed) closed[s.get()].push_back(std::move(*e));
  };
  const auto run_for = [&](std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    testing::run_while_not(io, [&] {
      drain();
      return std::chrono::steady_clock::now() >= end;
    });
  };
  run_for(3000ms);  // six silence timeouts
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(a->is_connected(b->local_peer_id()));
  EXPECT_TRUE(a->is_connected(c->local_peer_id()));
  const auto moved = link.bytes_moved();
  EXPECT_GT(moved, 0u);

  link.set(tesmir::test::LinkState::Blackholed);
  EXPECT_TRUE(testing::run_while_not(io, [&] {
    drain();
    return closed[a.get()].size() == 1 && closed[b.get()].size() == 1;
  }, std::chrono::seconds(20)));
  for (const auto& [s, of] : {std::pair{a.get(), b->local_peer_id()}, std::pair{b.get(), a->local_peer_id()}}) {
    ASSERT_EQ(closed[s].size(), 1u);
    const SwarmEvent& e = closed[s].front();
    EXPECT_EQ(e.peer, of);
    EXPECT_EQ(e.remaining, 0u);
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.error->kind, ErrorKind::Timeout);
    EXPECT_TRUE(e.error->message.starts_with("keep-alive: nothing heard from the peer")) << e.error->message;
  }
  EXPECT_FALSE(a->is_connected(b->local_peer_id()));
  EXPECT_FALSE(b->is_connected(a->local_peer_id()));
  // Nothing came through the cut to close it.
  EXPECT_EQ(link.bytes_moved(), moved);
  run_for(1000ms);
  EXPECT_TRUE(a->is_connected(c->local_peer_id()));
  EXPECT_TRUE(closed[c.get()].empty());
  for (const auto& s : {a, b, c}) s->shutdown();
}

// A task still suspended when its executor stops is never freed. The tasks of a connection
// end when its peer leaves, a stream held open and all; and shutdown ends every task of the
// swarm, upgrades under way in both directions included, well before their handshake deadline.
TEST(SwarmTasks, EndWhenThePeerLeavesAndAllEndAtShutdown) {
  asio::io_context io;
  SwarmConfig cfg;
  cfg.handshake_timeout = std::chrono::seconds(60);
  auto a = make_swarm(io, "a", cfg);
  auto b = make_swarm(io, "b", cfg);
  auto la = a->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(la);
  const auto listening = a->tasks()->running();
  const auto connect_holding_a_stream = [&] {
    EXPECT_TRUE(testing::run_task(io, b->connect(la->with_peer_id(a->local_peer_id()))));
    testing::run_task(io, wait_for(a, SwarmEventKind::IdentifyReceived));
    std::vector<std::string> protocols{std::string(kTestEcho)};
    auto st = testing::run_task(io, b->open_stream(a->local_peer_id(), protocols));
    EXPECT_TRUE(st);
    return st ? std::move(st->stream) : nullptr;
  };

  auto held = connect_holding_a_stream();
  EXPECT_GT(a->tasks()->running(), listening);
  b->disconnect(a->local_peer_id());
  EXPECT_TRUE(testing::run_while_not(io, [&] { return a->tasks()->running() == listening && b->tasks()->running() == 0; }))
      << a->tasks()->running() << " " << b->tasks()->running();
  held.reset();

  // Under way at shutdown: a connection with a stream held open, an inbound socket that never
  // starts its handshake, and a dial to a listener that never answers.
  held = connect_holding_a_stream();
  const auto connected = a->tasks()->running();
  asio::ip::tcp::socket silent_in(io);
  silent_in.connect(*tcp_endpoint_of(*la));
  asio::ip::tcp::acceptor mute(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(a->dial(multiaddr_of(mute.local_endpoint())));
  ASSERT_TRUE(testing::run_while_not(io, [&] { return a->tasks()->running() == connected + 2; }));
  a->shutdown();
  EXPECT_TRUE(testing::run_while_not(io, [&] { return a->tasks()->running() == 0 && b->tasks()->running() == 0; },
                                     std::chrono::seconds(20)))
      << a->tasks()->running() << " " << b->tasks()->running();
  EXPECT_TRUE(testing::run_task(io, wait_for(a, SwarmEventKind::DialFailed)).error);
  b->shutdown();
}

}  // namespace
}  // namespace tesmir::libp2p
