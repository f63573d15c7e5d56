#pragma once
// A node's network in process, a hostile client of our own stack against it, and the check
// that an honest peer is still served afterwards. Everything talks over 127.0.0.1 (a hostile
// client may take another loopback source address); every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/libp2p/gossipsub.hpp"
#include "p2p/libp2p/identify.hpp"
#include "p2p/libp2p/multistream_io.hpp"
#include "p2p/libp2p/noise_io.hpp"
#include "p2p/libp2p/ping.hpp"
#include "p2p/libp2p/swarm.hpp"
#include "p2p/libp2p/task_group.hpp"
#include "p2p/libp2p/varint.hpp"
#include "p2p/network.hpp"
#include "p2p/protocol_identity.hpp"
#include "support/proc_status.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/redirect_error.hpp>

namespace tesmir::p2p::hostile {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- memory of this process ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count of the bytes in live blocks (its interface header is not
// installed beside this compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the allocator has handed out and not had back.
inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator answers mallinfo with zeros, which would make every bound on the
  // heap hold; it counts the bytes of its live blocks itself.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

using test::peak_rss_bytes;
using test::rss_bytes;
using test::status_kib;
using test::reset_peak;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Peers in a child process of their own, so that this process's memory is the node's alone.
// Made before the node (and its threads) exist; start() hands the child the node's address,
// the child runs `body`, which says one line back through its link and keeps its peers until
// the parent ends the child.
class PeersInChild {
 public:
  struct Link {
    int in = -1;
    int out = -1;
    void say(const std::string& line) const {
      const std::string l = line + "\n";
      (void)!::write(out, l.data(), l.size());
    }
    // Returns once the parent has ended the child (or gone).
    void wait_for_end() const {
      char c;
      while (::read(in, &c, 1) > 0) {
      }
    }
  };
  explicit PeersInChild(std::function<void(const std::string& node_address, const Link&)> body) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      Link link{down[0], up[1]};
      std::string address;
      for (char c; ::read(link.in, &c, 1) == 1 && c != '\n';) address += c;
      if (!address.empty()) body(address, link);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
  }
  PeersInChild(const PeersInChild&) = delete;
  PeersInChild& operator=(const PeersInChild&) = delete;
  ~PeersInChild() { end(); }

  bool running() const { return pid_ > 0; }
  void start(const std::string& node_address) const {
    const std::string l = node_address + "\n";
    (void)!::write(to_child_, l.data(), l.size());
  }
  // The child's line, within `limit`.
  std::optional<std::string> reply(std::chrono::milliseconds limit) const {
    std::string line;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(from_child_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }
  // Ends the child: its peers' connections close with it.
  void end() {
    if (pid_ <= 0) return;
    ::close(to_child_);
    ::close(from_child_);
    const auto until = Clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

inline Bytes32 chain_root() {
  Bytes32 r{};
  r.fill(0x31);
  return r;
}

// Runs `f` on `io` and waits for its result.
template <class F>
auto on(asio::io_context& io, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

// One node's network (swarm, router, loop) on a context and thread of its own.
class NetworkNode {
 public:
  explicit NetworkNode(NetworkTuning tuning = {}, std::vector<std::string> bootstrap = {}) : dir(test::kMemoryBacked) {
    thread = std::thread([this] { io.run(); });
    NetworkConfig cfg;
    cfg.listen_addr = "/ip4/127.0.0.1/tcp/0";
    cfg.genesis_params_root = chain_root();
    cfg.data_dir = dir.path;
    cfg.bootstrap = std::move(bootstrap);
    auto g = make_channel<P2pMessage>(kGossipQueue);
    auto c = make_channel<PeerCommand>(kCommandQueue);
    gossip_tx = std::move(g.sender);
    command_tx = std::move(c.sender);
    on(io, [&] {
      auto built = build_network(asio::make_strand(io), cfg, NodeChannels{std::move(g.receiver), std::move(c.receiver)},
                                 [](const char*) -> const char* { return nullptr; }, tuning);
      if (!built) {
        ADD_FAILURE() << built.error();
        return 0;
      }
      handles = std::move(built->handles);
      network = built->network;
      spawn_network_loop(built->network);
      return 0;
    });
    names = *derive_protocol_identity(chain_root());
  }
  // The network ends while its context still runs, every task of it returned: a test that
  // stops it otherwise leaves their frames behind.
  ~NetworkNode() {
    EXPECT_TRUE(stop_network(std::move(network))) << "the network's tasks did not all end";
    guard.reset();
    io.stop();
    thread.join();
  }
  std::string address() const { return handles.listen_addrs.at(0) + "/p2p/" + handles.local_peer_id; }
  libp2p::Multiaddr multiaddr() const { return *libp2p::Multiaddr::parse(address()); }

  // The next item of the node's inbound queue that satisfies `pred`, within `limit`.
  std::optional<InboundGossip> take(const std::function<bool(const InboundGossip&)>& pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      while (auto got = handles.inbound_rx.try_receive()) {
        if (pred(*got)) return got;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  void drain() {
    while (handles.inbound_rx.try_receive()) {
    }
  }
  std::optional<PeerEntry> registry_entry(const std::string& peer) const {
    for (auto& e : handles.registry->snapshot())
      if (e.peer_id == peer) return e;
    return std::nullopt;
  }

  test::TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
  std::shared_ptr<P2pNetwork> network;
  Sender<P2pMessage> gossip_tx;
  Sender<PeerCommand> command_tx;
  P2pHandles handles;
  ProtocolIdentity names;
};

// A peer of our own stack that does as a test tells it: its swarm upgrades, identifies (with
// the chain's protocol version unless told otherwise) and answers pings like any other, and
// the test writes whatever it wants on streams it opens.
class HostileClient {
 public:
  explicit HostileClient(const ProtocolIdentity& names, std::string protocol_version = {}, libp2p::SwarmConfig sc = {})
      : names_(names) {
    thread = std::thread([this] { io.run(); });
    sc.protocol_version = protocol_version.empty() ? names.protocol_version : std::move(protocol_version);
    swarm = on(io, [&] { return *libp2p::Swarm::create(io.get_executor(), key, sc); });
    id = swarm->local_peer_id();
  }
  // Its tasks (the swarm's and the test's own, which run in the swarm's group) end before the
  // context stops.
  ~HostileClient() {
    on(io, [&] {
      stream_.reset();
      swarm->shutdown();
      for (auto& st : silent_) st->abort();
      for (auto& st : pings_) st->abort();
      for (auto& m : muxes_) m->close();
      return 0;
    });
    EXPECT_TRUE(eventually([&] { return on(io, [&] { return swarm->tasks()->running(); }) == 0; }, 10s))
        << "the client's tasks did not all end";
    guard.reset();
    io.stop();
    thread.join();
  }

  bool connect(const libp2p::Multiaddr& addr) {
    std::promise<bool> done;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await swarm->connect(addr);
      done.set_value(r.has_value());
    }, asio::detached);
    return done.get_future().get();
  }

  // Opens a gossipsub stream to `peer`; false when the peer refused it.
  bool open_gossip(const libp2p::PeerId& peer) {
    std::promise<bool> done;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::vector<std::string> protocols{names_.meshsub_v11()};
      auto st = co_await swarm->open_stream(peer, std::move(protocols));
      if (st) stream_ = std::move(st->stream);
      done.set_value(st.has_value());
    }, asio::detached);
    return done.get_future().get();
  }

  // One RPC frame that subscribes to the chain's topic, or that carries one signed message.
  std::vector<std::uint8_t> subscribe_frame() const {
    libp2p::Rpc rpc;
    rpc.subscriptions.push_back({true, names_.topic});
    return frame_of(rpc);
  }
  std::vector<std::uint8_t> message_frame(std::span<const std::uint8_t> data) {
    const Bytes one(data.begin(), data.end());
    return signed_frame(key, names_.topic, seqno_, std::span(&one, 1));
  }

  // Writes frames on the gossipsub stream until `next` gives none or the deadline passes;
  // each write waits for the peer's window, so the peer sets the pace. The frames written.
  std::size_t write_frames(const std::function<std::optional<std::vector<std::uint8_t>>()>& next, Clock::time_point deadline) {
    std::promise<std::size_t> done;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::size_t n = 0;
      while (Clock::now() < deadline) {
        auto f = next();
        if (!f) break;
        if (!co_await stream_->write_all(*f)) break;
        ++n;
      }
      done.set_value(n);
    }, asio::detached);
    return done.get_future().get();
  }

  // A connection from `source_ip` (a loopback address) through Noise, with yamux agreed in the
  // handshake; nothing when a step fails.
  asio::awaitable<std::unique_ptr<libp2p::ByteStream>> secure_from(const libp2p::Multiaddr& target,
                                                                    const std::string& source_ip) {
    co_return co_await secure_from(target, source_ip, key);
  }
  // The same under another identity.
  asio::awaitable<std::unique_ptr<libp2p::ByteStream>> secure_from(const libp2p::Multiaddr& target,
                                                                    const std::string& source_ip,
                                                                    const libp2p::IdentityKey& as) {
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    auto endpoint = libp2p::tcp_endpoint_of(target);
    if (!endpoint) {
      ADD_FAILURE() << target.to_string() << ": " << endpoint.error().message;
      co_return nullptr;
    }
    const auto ep = *endpoint;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source_ip), 0), ec);
    if (!ec) co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    auto tcp = std::make_unique<libp2p::TcpByteStream>(std::move(sock));
    std::vector<std::string> noise_id{std::string(libp2p::kNoiseProtocolId)};
    auto sel = co_await libp2p::multistream_select(*tcp, std::move(noise_id));
    if (!sel) co_return nullptr;
    auto noise = libp2p::NoiseIdentity::create(as, {std::string(libp2p::kYamuxProtocol)});
    if (!noise) {
      ADD_FAILURE() << "no Noise identity: " << noise.error().message;
      co_return nullptr;
    }
    auto secure = co_await libp2p::noise_secure_outbound(std::move(tcp), *noise, target.peer_id());
    if (!secure) co_return nullptr;
    co_return std::move(secure->stream);
  }

  // Finishes the Noise handshake from `source_ip` (a loopback address) and then says nothing:
  // no identify answer, no stream. The connection is kept until the client goes.
  bool connect_silent(const libp2p::Multiaddr& target, const std::string& source_ip) {
    std::promise<bool> done;
    spawn([&]() -> asio::awaitable<void> {
      auto secure = co_await secure_from(target, source_ip);
      if (!secure) {
        done.set_value(false);
        co_return;
      }
      silent_.push_back(std::move(secure));
      done.set_value(true);
      // What the peer sends is read and dropped, never answered, until it closes.
      libp2p::ByteStream& st = *silent_.back();
      std::vector<std::uint8_t> buf(64 * 1024);
      while (co_await st.read_some(buf)) {
      }
      ++silent_closed_;
    });
    return done.get_future().get();
  }
  // Opens `streams` ping streams to `peer` on the newest connection and on each writes pings
  // as long as the peer takes them, never reading an echo. The streams opened.
  std::size_t flood_pings(const libp2p::PeerId& peer, std::size_t streams) {
    std::promise<std::size_t> done;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::size_t n = 0;
      for (std::size_t i = 0; i < streams; ++i) {
        std::vector<std::string> protocols{std::string(libp2p::kPingProtocol)};
        auto st = co_await swarm->open_stream(peer, std::move(protocols));
        if (!st) break;
        pings_.push_back(std::move(st->stream));
        swarm->tasks()->spawn([](libp2p::ByteStream& s) -> asio::awaitable<void> {
          std::vector<std::uint8_t> ping(32 * 1024, 0x5A);
          while (co_await s.write_all(ping)) {
          }
        }(*pings_.back()));
        ++n;
      }
      done.set_value(n);
    }, asio::detached);
    return done.get_future().get();
  }

  // Of the silent connections, those the peer has closed.
  std::size_t silent_closed() const { return silent_closed_.load(); }

  // Upgrades a connection from `source_ip` to yamux, answers identify (with the chain's protocol
  // version) and ping on it like an honest peer, and otherwise says nothing: no gossip, no
  // stream of its own. Kept until the client goes.
  bool connect_identified(const libp2p::Multiaddr& target, const std::string& source_ip) {
    // The client's own key, not owned by the pointer.
    return connect_identified_as(target, source_ip, std::shared_ptr<const libp2p::IdentityKey>(std::shared_ptr<const libp2p::IdentityKey>(), &key),
                                 names_.protocol_version);
  }
  // The same under the identity `as`, answering identify with `protocol_version`.
  bool connect_identified_as(const libp2p::Multiaddr& target, const std::string& source_ip,
                             std::shared_ptr<const libp2p::IdentityKey> as, const std::string& protocol_version) {
    std::promise<bool> done;
    spawn([&, as_key = std::move(as), version = protocol_version]() -> asio::awaitable<void> {
      auto mux = co_await identified_session(target, source_ip, as_key);
      if (mux) muxes_.push_back(mux);
      done.set_value(mux != nullptr);
      if (!mux) co_return;
      co_await answer_identify(mux, as_key, version);
      ++identified_closed_;
    });
    return done.get_future().get();
  }

  // What gossip_session_as opens: the session and a gossipsub stream on it, both the caller's.
  struct GossipSession {
    std::shared_ptr<libp2p::YamuxSession> mux;
    std::unique_ptr<libp2p::ByteStream> stream;
  };
  // For a task on the client's own context (see run): an identified connection from
  // `source_ip` under the identity `as`, answering identify and ping as connect_identified_as's
  // does, with a gossipsub stream opened on it; none when a step fails. The caller closes the
  // session before the client goes.
  asio::awaitable<std::optional<GossipSession>> gossip_session_as(libp2p::Multiaddr target, std::string source_ip,
                                                                  std::shared_ptr<const libp2p::IdentityKey> as) {
    auto mux = co_await identified_session(target, source_ip, as);
    if (!mux) co_return std::nullopt;
    spawn([this, mux, as]() -> asio::awaitable<void> { co_await answer_identify(mux, as, names_.protocol_version); });
    auto st = mux->open_stream();
    std::vector<std::string> protocols{names_.meshsub_v11()};
    if (!st || !co_await libp2p::multistream_select(**st, std::move(protocols))) {
      mux->close();
      co_return std::nullopt;
    }
    co_return GossipSession{mux, std::move(*st)};
  }
  // Runs the coroutine `fn` returns on the client's context, as a task of its swarm's group.
  template <class F>
  void run(F fn) {
    spawn(std::move(fn));
  }
  // One RPC frame that carries each of `datas` as a message on `topic` signed by `as`, their
  // sequence numbers counted on from `seqno`.
  static std::vector<std::uint8_t> signed_frame(const libp2p::IdentityKey& as, const std::string& topic,
                                                std::uint64_t& seqno, std::span<const Bytes> datas) {
    libp2p::Rpc rpc;
    const auto author = libp2p::PeerId::from_public_key(as.public_key()).bytes();
    for (const Bytes& data : datas) {
      libp2p::RpcMessage m;
      m.from = author;
      m.data.assign(data.begin(), data.end());
      m.seqno = std::vector<std::uint8_t>(8);
      std::uint64_t n = ++seqno;
      for (int i = 7; i >= 0; --i, n >>= 8) (*m.seqno)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
      m.topic = topic;
      auto sig = as.sign(libp2p::message_signing_bytes(m));
      if (!sig) {
        ADD_FAILURE() << "signing failed: " << sig.error().message;
        return {};
      }
      m.signature.emplace(sig->begin(), sig->end());
      rpc.messages.push_back(std::move(m));
    }
    return frame_of(rpc);
  }
  // Of the identified connections, those the peer has closed.
  std::size_t identified_closed() const { return identified_closed_.load(); }

  // An identified connection from `source_ip`, as connect_identified's, with a gossipsub
  // stream opened on it for write_frames; false when a step fails.
  bool open_gossip_from(const libp2p::Multiaddr& target, const std::string& source_ip) {
    if (!connect_identified(target, source_ip)) return false;
    std::promise<bool> done;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto st = muxes_.back()->open_stream();
      std::vector<std::string> protocols{names_.meshsub_v11()};
      if (st && co_await libp2p::multistream_select(**st, std::move(protocols))) {
        stream_ = std::move(*st);
        done.set_value(true);
      } else {
        done.set_value(false);
      }
    }, asio::detached);
    return done.get_future().get();
  }

  void disconnect(const libp2p::PeerId& peer) {
    on(io, [&] {
      stream_.reset();
      swarm->disconnect(peer);
      return 0;
    });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
  libp2p::IdentityKey key = *libp2p::IdentityKey::generate();
  std::shared_ptr<libp2p::Swarm> swarm;
  libp2p::PeerId id = libp2p::PeerId::from_public_key(key.public_key());

 private:
  // Runs the coroutine `fn` returns on the client's context, as a task of its swarm's group
  // (whose count is kept on that context alone).
  template <class F>
  void spawn(F fn) {
    asio::post(io, [this, fn = std::move(fn)]() mutable { swarm->tasks()->spawn(std::move(fn)); });
  }
  // A connection from `source_ip` under `as`, upgraded to a running yamux session.
  asio::awaitable<std::shared_ptr<libp2p::YamuxSession>> identified_session(libp2p::Multiaddr target,
                                                                          std::string source_ip,
                                                                          std::shared_ptr<const libp2p::IdentityKey> as) {
    auto secure = co_await secure_from(target, source_ip, *as);
    if (!secure) co_return nullptr;
    libp2p::YamuxConfig yc;
    yc.tasks = swarm->tasks();
    auto mux = libp2p::YamuxSession::create(io.get_executor(), std::move(secure), libp2p::YamuxRole::Client, yc);
    mux->start();
    co_return mux;
  }
  // Answers identify (as `as`, with `protocol_version`) and ping on every stream the peer opens
  // on `mux`, and nothing else, until the session ends.
  asio::awaitable<void> answer_identify(std::shared_ptr<libp2p::YamuxSession> mux,
                                        std::shared_ptr<const libp2p::IdentityKey> as, std::string protocol_version) {
    libp2p::IdentifyInfo info;
    info.protocol_version = std::move(protocol_version);
    info.agent_version = "hostile/1";
    info.public_key = as->public_key();
    info.protocols = {std::string(libp2p::kIdentifyProtocol), std::string(libp2p::kPingProtocol)};
    for (;;) {
      auto st = co_await mux->accept_stream();
      if (!st) break;
      swarm->tasks()->spawn([](std::unique_ptr<libp2p::YamuxStream> s, libp2p::IdentifyInfo ours) -> asio::awaitable<void> {
        std::vector<std::string> served{std::string(libp2p::kIdentifyProtocol), std::string(libp2p::kPingProtocol)};
        auto proto = co_await libp2p::multistream_listen(*s, std::move(served));
        if (!proto) co_return;
        if (*proto == libp2p::kIdentifyProtocol) (void)co_await libp2p::identify_answer(*s, ours);
        else (void)co_await libp2p::ping_serve(*s);
      }(std::move(*st), info));
    }
  }
  static std::vector<std::uint8_t> frame_of(const libp2p::Rpc& rpc) {
    const auto body = libp2p::rpc_encode(rpc);
    std::vector<std::uint8_t> out;
    libp2p::varint_append(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  ProtocolIdentity names_;
  std::unique_ptr<libp2p::ByteStream> stream_;
  std::vector<std::unique_ptr<libp2p::ByteStream>> silent_;
  std::vector<std::unique_ptr<libp2p::ByteStream>> pings_;
  std::vector<std::shared_ptr<libp2p::YamuxSession>> muxes_;
  std::atomic<std::size_t> silent_closed_{0};
  std::atomic<std::size_t> identified_closed_{0};
  std::uint64_t seqno_ = 0;
};

// A plain TCP connection from `source_ip` to the node that sends `bytes` and then nothing.
class RawSocket {
 public:
  RawSocket(std::uint16_t port, const std::string& source_ip, std::string_view bytes = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    if (ok_ && !bytes.empty()) ok_ = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  bool ok() const { return ok_; }
  // Whether the far end has closed or reset the connection (what it sent is read and dropped).
  bool closed_by_peer() {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return n == 0 || errno != EAGAIN;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

inline std::uint16_t port_of(const NetworkNode& node) {
  const std::string a = node.handles.listen_addrs.at(0);
  return static_cast<std::uint16_t>(std::stoul(a.substr(a.rfind('/') + 1)));
}

// An honest node that dials `target`: it connects, is identified (its registry entry carries
// its protocol version) and gossip reaches the target from it and it from the target.
inline ::testing::AssertionResult honest_peer_is_served(NetworkNode& target, std::chrono::milliseconds limit = 60s) {
  NetworkNode honest({}, {target.address()});
  const std::string id = honest.handles.local_peer_id;
  if (!eventually([&] {
        auto e = target.registry_entry(id);
        return e && e->active && e->protocol_version == target.names.protocol_version;
      }, limit))
    return ::testing::AssertionFailure() << "the honest peer was not connected and identified";
  target.drain();
  // The mesh forms within a heartbeat or two; until then a publish may find no peer.
  const auto to_target = [&](const InboundGossip& g) {
    return g.source && g.source->to_text() == id && std::holds_alternative<NewVertex>(g.message);
  };
  std::optional<InboundGossip> got;
  const auto end = Clock::now() + limit;
  for (int round = 0; !got && Clock::now() < end; ++round) {
    P2pMessage m = NewVertex{Bytes{1, 0, 7, 7, static_cast<std::uint8_t>(round)}};
    (void)honest.gossip_tx.try_send(m);
    got = target.take(to_target, 1s);
  }
  if (!got) return ::testing::AssertionFailure() << "gossip of the honest peer did not reach the node";
  const std::string target_id = target.handles.local_peer_id;
  std::optional<InboundGossip> back;
  for (int round = 0; !back && Clock::now() < end; ++round) {
    P2pMessage m = SyncTips{{TxId{}}};
    std::get<SyncTips>(m).tips[0].bytes[0] = static_cast<std::uint8_t>(round);
    (void)target.gossip_tx.try_send(m);
    back = honest.take([&](const InboundGossip& g) { return g.source && g.source->to_text() == target_id; }, 1s);
  }
  if (!back) return ::testing::AssertionFailure() << "gossip of the node did not reach the honest peer";
  return ::testing::AssertionSuccess();
}

}  // namespace tesmir::p2p::hostile
