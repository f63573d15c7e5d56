#include "p2p/libp2p/swarm.hpp"

#include <algorithm>
#include <deque>
#include <list>
#include <set>

#include <boost/asio/redirect_error.hpp>

#include "core/address_group.hpp"
#include "p2p/libp2p/multistream_io.hpp"
#include "p2p/libp2p/noise_io.hpp"
#include "p2p/libp2p/peer_slots.hpp"
#include "p2p/libp2p/ping.hpp"
#include "p2p/libp2p/task_group.hpp"
#include "p2p/libp2p/yamux_signal.hpp"

namespace tesmir::libp2p {

namespace {

using Clock = std::chrono::steady_clock;

// A connection whose upgrade is under way. A newer inbound socket may displace an inbound
// one, and shutdown aborts every one, so that no upgrade waits on a socket after the swarm
// has stopped.
struct PendingHandshake {
  std::string group;  // of its source address (inbound)
  asio::ip::tcp::socket* socket = nullptr;  // an outbound dial's socket, while it connects
  ByteStream* stream = nullptr;  // the socket, while the upgrade still holds it
  std::list<std::shared_ptr<PendingHandshake>>* list = nullptr;  // the list it is on, if any
  std::list<std::shared_ptr<PendingHandshake>>::iterator at;
};

// The socket of a pending handshake, which can be aborted from outside while the upgrade
// owns it (and no longer once it is gone).
class HandshakeStream final : public ForwardingByteStream {
 public:
  HandshakeStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<PendingHandshake> h)
      : ForwardingByteStream(std::move(inner)), h_(std::move(h)) {
    h_->stream = this;
  }
  ~HandshakeStream() override {
    if (h_->stream == this) h_->stream = nullptr;
  }

 private:
  std::shared_ptr<PendingHandshake> h_;
};

// The socket of a connection, noting when a byte last came from the peer: the one measure of
// a live link that neither side's protocol layers can fake or hold back.
class HeardStream final : public ForwardingByteStream {
 public:
  HeardStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<Clock::time_point> heard)
      : ForwardingByteStream(std::move(inner)), heard_(std::move(heard)) {
    *heard_ = Clock::now();
  }
  asio::awaitable<Expected<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto n = co_await inner_->read_some(buf);
    if (n && *n > 0) *heard_ = Clock::now();
    co_return n;
  }

 private:
  std::shared_ptr<Clock::time_point> heard_;
};

std::string source_ip(const asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

struct Connection {
  explicit Connection(PeerId p) : peer(std::move(p)) {}
  ConnectionId id = 0;
  PeerId peer;
  Multiaddr remote;
  std::string group;       // the source address's group (narrow) of an inbound connection
  std::string wide_group;  // and its wide group, which eviction compares
  bool outbound = false;
  bool identified = false;
  std::optional<Error> close_reason;  // set when the swarm itself closes it
  std::shared_ptr<YamuxSession> mux;
  std::optional<IdentifyInfo> info;
  Clock::time_point established = Clock::now();
  Clock::time_point last_useful = established;  // or when it was established
  std::optional<Clock::time_point> last_vertex;   // the peer's last new vertex the ledger applied
  std::optional<std::chrono::nanoseconds> ping;   // the last round trip measured
  // When the socket last delivered a byte (HeardStream).
  std::shared_ptr<Clock::time_point> heard = std::make_shared<Clock::time_point>(established);
  bool closed = false;
  // Timers of the connection's tasks that are sleeping; closing wakes them so that a closed
  // connection is let go at once rather than when its longest timer runs out.
  std::set<asio::steady_timer*> sleepers;
};

struct Upgraded {
  PeerId peer;
  std::shared_ptr<YamuxSession> mux;
  std::shared_ptr<Clock::time_point> heard;  // of its socket
};

// Sleeps for `d`, or until the connection closes.
asio::awaitable<void> nap(std::shared_ptr<Connection> c, Clock::duration d) {
  if (c->closed) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  c->sleepers.insert(&t);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  c->sleepers.erase(&t);
}

}  // namespace

struct Swarm::Impl {
  Impl(asio::any_io_executor ex_, SwarmConfig cfg_, std::shared_ptr<const NoiseIdentity> noise_, PublicKey pub_,
       std::shared_ptr<TaskGroup> tasks_)
      : ex(ex_), cfg(std::move(cfg_)), noise(std::move(noise_)), public_key(std::move(pub_)), tasks(std::move(tasks_)),
        event_sig(ex) {}

  asio::any_io_executor ex;
  SwarmConfig cfg;
  std::shared_ptr<const NoiseIdentity> noise;
  PublicKey public_key;
  // Every task of the swarm, its sessions' readers and writers included.
  std::shared_ptr<TaskGroup> tasks;
  std::map<std::string, Handler> handlers;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::vector<Multiaddr> listening;
  std::map<ConnectionId, std::shared_ptr<Connection>> conns;
  ConnectionId next_conn = 1;
  std::list<std::shared_ptr<PendingHandshake>> handshakes;  // inbound, oldest first
  std::list<std::shared_ptr<PendingHandshake>> dials;       // outbound, in progress
  std::deque<SwarmEvent> events;
  AsyncSignal event_sig;
  std::uint64_t dropped = 0;
  bool shut = false;
  std::weak_ptr<Swarm> owner;

  std::shared_ptr<Swarm> self() { return owner.lock(); }

  void emit(SwarmEvent e) {
    if (events.size() >= cfg.max_queued_events) {
      events.pop_front();
      ++dropped;
    }
    events.push_back(std::move(e));
    event_sig.notify();
  }

  std::size_t inbound_from(const std::string& group) const {
    std::size_t n = 0;
    for (const auto& [id, c] : conns)
      if (!c->outbound && c->group == group) ++n;
    return n;
  }

  void enlist(std::list<std::shared_ptr<PendingHandshake>>& list, const std::shared_ptr<PendingHandshake>& h) {
    h->at = list.insert(list.end(), h);
    h->list = &list;
  }

  void unlist(const std::shared_ptr<PendingHandshake>& h) {
    if (!h->list) return;
    h->list->erase(h->at);
    h->list = nullptr;
  }

  void drop_handshake(const std::shared_ptr<PendingHandshake>& h) {
    unlist(h);
    boost::system::error_code ec;
    if (h->stream) h->stream->abort();
    else if (h->socket) h->socket->close(ec);
  }

  // Room for one more inbound handshake from `group`: its own oldest goes when it is at its
  // share, otherwise the oldest of all when every place is taken.
  void make_room_for_handshake(const std::string& group) {
    std::shared_ptr<PendingHandshake> oldest_of_ip;
    std::size_t of_ip = 0;
    for (const auto& h : handshakes) {
      if (h->group != group) continue;
      if (!oldest_of_ip) oldest_of_ip = h;
      ++of_ip;
    }
    if (oldest_of_ip && of_ip >= cfg.max_pending_per_ip) {
      drop_handshake(oldest_of_ip);
    } else if (!handshakes.empty() && handshakes.size() >= cfg.max_pending) {
      drop_handshake(handshakes.front());
    }
  }

  std::size_t connections_of(const PeerId& p) const {
    std::size_t n = 0;
    for (const auto& [id, c] : conns)
      if (c->peer == p) ++n;
    return n;
  }

  std::vector<std::string> served_protocols() const {
    std::vector<std::string> out{std::string(kIdentifyProtocol), std::string(kPingProtocol)};
    for (const auto& [p, h] : handlers) out.push_back(p);
    return out;
  }

  IdentifyInfo our_info(const Connection& c) const {
    IdentifyInfo info;
    info.protocol_version = cfg.protocol_version;
    info.agent_version = cfg.agent_version;
    info.public_key = public_key;
    info.listen_addrs = listening;
    info.observed_addr = c.remote;
    info.protocols = served_protocols();
    return info;
  }

  Clock::duration left(Clock::time_point deadline) const {
    auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration(1);
  }

  // The upgrade of a fresh TCP connection, within one deadline for all its steps.
  asio::awaitable<Expected<Upgraded>> upgrade(std::unique_ptr<ByteStream> tcp, bool outbound,
                                              std::optional<PeerId> expected, Clock::time_point deadline) {
    std::vector<std::string> noise_id{std::string(kNoiseProtocolId)};
    // (Each co_await stands in a statement of its own: g++ 12 mishandles one inside ?:.)
    Expected<std::string> sel;
    if (outbound) {
      sel = co_await with_deadline(*tcp, left(deadline), multistream_select(*tcp, noise_id));
    } else {
      sel = co_await with_deadline(*tcp, left(deadline), multistream_listen(*tcp, noise_id));
    }
    if (!sel) co_return std::unexpected(sel.error());
    NoiseOptions opts;
    opts.handshake_timeout = left(deadline);
    std::optional<Expected<SecureSession>> secure;
    if (outbound) {
      secure.emplace(co_await noise_secure_outbound(std::move(tcp), noise, expected, opts));
    } else {
      secure.emplace(co_await noise_secure_inbound(std::move(tcp), noise, opts));
    }
    if (!*secure) co_return std::unexpected(secure->error());
    auto& s = *(*secure)->stream;
    std::vector<std::string> mux_id{std::string(kYamuxProtocol)};
    // We offer yamux in the handshake payload; when the peer offers it too the muxer is agreed
    // there and both sides go straight to yamux frames.
    const auto& theirs = (*secure)->remote_stream_muxers;
    bool agreed = std::find(theirs.begin(), theirs.end(), kYamuxProtocol) != theirs.end();
    Expected<std::string> mux = std::string(kYamuxProtocol);
    if (agreed) {
      // nothing to negotiate
    } else if (outbound) {
      mux = co_await with_deadline(s, left(deadline), multistream_select(s, mux_id));
    } else {
      mux = co_await with_deadline(s, left(deadline), multistream_listen(s, mux_id));
    }
    if (!mux) co_return std::unexpected(mux.error());
    auto session = YamuxSession::create(ex, std::move((*secure)->stream),
                                        outbound ? YamuxRole::Client : YamuxRole::Server, cfg.yamux);
    co_return Upgraded{(*secure)->remote_peer, std::move(session), nullptr};
  }

  std::vector<SlotHolder> inbound_holders() const {
    std::vector<SlotHolder> inbound;
    for (const auto& [id, c] : conns)
      if (!c->outbound && !c->closed)
        inbound.push_back({id, c->wide_group, c->identified, c->established, c->last_useful, c->last_vertex, c->ping});
    return inbound;
  }

  // Frees a slot for a newcomer when all are taken; false when no connection may give one up.
  bool make_room() {
    if (conns.size() < cfg.max_connections) return true;
    const std::vector<SlotHolder> inbound = inbound_holders();
    auto victim = choose_eviction(inbound, Clock::now(), cfg.identify_grace, cfg.protection);
    if (!victim) return false;
    auto c = conns.at(*victim);
    const Error why{ErrorKind::Refused, "slot taken by a new peer"};
    c->close_reason = why;
    c->mux->close();
    // The slot is free now, not once the session has wound down.
    closed(c, why);
    return conns.size() < cfg.max_connections;
  }

  Expected<ConnectionId> establish(Upgraded up, Multiaddr remote, bool outbound, std::string ip = {}) {
    const std::string group = outbound ? std::string() : address_group(ip);
    if (shut) {
      up.mux->close();
      return fail(ErrorKind::Refused, "swarm is shut down");
    }
    // Handshakes of one source may finish together: its share is held here too.
    if (!outbound && inbound_from(group) >= cfg.max_inbound_per_ip) {
      up.mux->close();
      return fail(ErrorKind::Refused, "connection limit of " + group + " reached");
    }
    if (!make_room()) {
      up.mux->close();
      return fail(ErrorKind::Refused, "connection limit reached");
    }
    auto c = std::make_shared<Connection>(up.peer);
    c->id = next_conn++;
    c->remote = std::move(remote);
    if (!outbound) {
      c->group = group;
      c->wide_group = address_group(ip, GroupWidth::Wide);
    }
    c->outbound = outbound;
    c->mux = std::move(up.mux);
    if (up.heard) c->heard = std::move(up.heard);
    conns.emplace(c->id, c);
    std::weak_ptr<Swarm> weak = owner;
    c->mux->on_closed([weak, c](const Error& why) {
      if (auto s = weak.lock()) s->impl_->closed(c, why);
    });
    c->mux->start();
    SwarmEvent e{SwarmEventKind::ConnectionEstablished};
    e.connection = c->id;
    e.peer = c->peer;
    e.address = c->remote;
    e.outbound = outbound;
    emit(std::move(e));
    auto me = self();
    tasks->spawn(accept_loop(me, c));
    tasks->spawn(identify_loop(me, c));
    tasks->spawn(ping_loop(me, c));
    tasks->spawn(idle_loop(me, c));
    tasks->spawn(silence_guard(me, c));
    tasks->spawn(identify_guard(me, c));
    return c->id;
  }

  void closed(const std::shared_ptr<Connection>& c, const Error& why) {
    if (c->closed) return;
    c->closed = true;
    for (auto* t : c->sleepers) t->cancel();
    conns.erase(c->id);
    SwarmEvent e{SwarmEventKind::ConnectionClosed};
    e.connection = c->id;
    e.peer = c->peer;
    e.address = c->remote;
    e.outbound = c->outbound;
    e.remaining = connections_of(c->peer);
    e.error = c->close_reason.value_or(why);
    emit(std::move(e));
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<Swarm> keep, std::shared_ptr<Connection> c) {
    (void)keep;  // holds the swarm for the life of the task
    while (!c->closed) {
      auto st = co_await c->mux->accept_stream();
      if (!st) break;
      tasks->spawn(serve_inbound(keep, c, std::move(*st)));
    }
  }

  asio::awaitable<void> serve_inbound(std::shared_ptr<Swarm> keep, std::shared_ptr<Connection> c,
                                      std::unique_ptr<YamuxStream> st) {
    (void)keep;  // holds the swarm for the life of the task
    auto supported = served_protocols();
    auto proto = co_await with_deadline(*st, cfg.handshake_timeout, multistream_listen(*st, supported));
    if (!proto) co_return;
    if (*proto == kIdentifyProtocol) {
      auto info = our_info(*c);
      (void)co_await identify_answer(*st, info);
      co_return;
    }
    if (*proto == kPingProtocol) {
      (void)co_await ping_serve(*st);
      co_return;
    }
    auto h = handlers.find(*proto);
    if (h == handlers.end()) co_return;
    auto handler = h->second;
    InboundStream in{c->peer, c->id, *proto, std::move(st), c->group};
    if (c->outbound) {
      const auto dialled = c->remote.tcp_target();
      in.group = dialled ? address_group(dialled->ip) : std::string();
    }
    co_await handler(std::move(in));
  }

  asio::awaitable<Expected<std::unique_ptr<ByteStream>>> negotiate(const std::shared_ptr<Connection>& c,
                                                                   std::vector<std::string> protocols,
                                                                   std::string* chosen) {
    auto st = c->mux->open_stream();
    if (!st) co_return std::unexpected(st.error());
    auto& s = **st;
    auto proto = co_await with_deadline(s, cfg.handshake_timeout, multistream_select(s, std::move(protocols)));
    if (!proto) co_return std::unexpected(proto.error());
    if (chosen) *chosen = *proto;
    co_return std::unique_ptr<ByteStream>(std::move(*st));
  }

  asio::awaitable<void> identify_loop(std::shared_ptr<Swarm> keep, std::shared_ptr<Connection> c) {
    (void)keep;  // holds the swarm for the life of the task
    const std::vector<std::string> protocols(1, std::string(kIdentifyProtocol));
    while (!c->closed) {
      auto st = co_await negotiate(c, protocols, nullptr);
      Expected<IdentifyInfo> info = fail(ErrorKind::Closed, std::string("no identify stream"));
      if (st) {
        info = co_await with_deadline(**st, cfg.handshake_timeout, identify_read(**st));
      } else {
        info = std::unexpected(st.error());
      }
      if (c->closed) break;
      if (info && info->public_key && !c->peer.matches(*info->public_key))
        info = fail(ErrorKind::Protocol, "identify: public key does not match the peer id");
      if (info) {
        c->identified = true;
        c->info = *info;
        SwarmEvent e{SwarmEventKind::IdentifyReceived};
        e.connection = c->id;
        e.peer = c->peer;
        e.address = c->remote;
        e.outbound = c->outbound;
        e.identify = std::move(*info);
        emit(std::move(e));
      } else {
        SwarmEvent e{SwarmEventKind::IdentifyFailed};
        e.connection = c->id;
        e.peer = c->peer;
        e.address = c->remote;
        e.error = info.error();
        emit(std::move(e));
      }
      co_await nap(c, cfg.identify_interval);
    }
  }

  asio::awaitable<void> ping_loop(std::shared_ptr<Swarm> keep, std::shared_ptr<Connection> c) {
    (void)keep;  // holds the swarm for the life of the task
    std::unique_ptr<ByteStream> st;
    const std::vector<std::string> protocols(1, std::string(kPingProtocol));
    while (!c->closed) {
      Expected<std::chrono::nanoseconds> rtt = fail(ErrorKind::Closed, std::string("no ping stream"));
      if (!st) {
        auto opened = co_await negotiate(c, protocols, nullptr);
        if (opened) st = std::move(*opened); else rtt = std::unexpected(opened.error());
      }
      if (st) {
        rtt = co_await with_deadline(*st, cfg.ping_timeout, ping_round(*st));
        if (!rtt) st.reset();
      }
      if (c->closed) break;
      SwarmEvent e{rtt ? SwarmEventKind::PingSucceeded : SwarmEventKind::PingFailed};
      e.connection = c->id;
      e.peer = c->peer;
      e.address = c->remote;
      if (rtt) {
        e.rtt = *rtt;
        c->ping = *rtt;
      } else {
        e.error = rtt.error();
      }
      emit(std::move(e));
      co_await nap(c, cfg.ping_interval);
    }
  }

  asio::awaitable<void> identify_guard(std::shared_ptr<Swarm> keep, std::shared_ptr<Connection> c) {
    (void)keep;  // holds the swarm for the life of the task
    co_await nap(c, cfg.identify_deadline);
    if (c->closed || c->identified) co_return;
    c->close_reason = Error{ErrorKind::Timeout, "identify: no answer within the deadline"};
    c->mux->close();
  }

  // Closed as a reset connection is (one ConnectionClosed for every holder to see), with its
  // own reason, once the socket has delivered nothing for the silence timeout.
  asio::awaitable<void> silence_guard(std::shared_ptr<Swarm> keep, std::shared_ptr<Connection> c) {
    (void)keep;  // holds the swarm for the life of the task
    while (!c->closed) {
      const auto due = *c->heard + cfg.silence_timeout;
      const auto now = Clock::now();
      if (now < due) {
        co_await nap(c, due - now);
        continue;
      }
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg.silence_timeout).count();
      c->close_reason = Error{ErrorKind::Timeout, "keep-alive: nothing heard from the peer for " +
                                                      std::to_string(secs) + " s"};
      c->mux->close();
      break;
    }
  }

  // Inbound connections only: a slot a stranger holds must be earned, while a connection the
  // node dialled is its own choice and stays until one side ends it. The cut waits for pressure
  // on the table (three quarters of its slots taken): on a quiet network honest peers say
  // nothing useful for long stretches (their peer exchange comes once an idle timeout), and
  // cutting them then frees a slot nobody is waiting for.
  bool slots_under_pressure() const { return conns.size() * 4 >= cfg.max_connections * 3; }

  asio::awaitable<void> idle_loop(std::shared_ptr<Swarm> keep, std::shared_ptr<Connection> c) {
    (void)keep;  // holds the swarm for the life of the task
    if (c->outbound) co_return;
    const auto recheck = std::max<Clock::duration>(cfg.idle_timeout / 8, std::chrono::milliseconds(100));
    while (!c->closed) {
      const auto due = c->last_useful + cfg.idle_timeout;
      const auto now = Clock::now();
      if (now < due) {
        co_await nap(c, due - now);
        continue;
      }
      // A connection eviction sets aside has earned its place, quiet or not (a bounded few).
      const auto spared = slots_under_pressure() ? protected_slots(inbound_holders(), cfg.protection)
                                                 : std::vector<std::uint64_t>{};
      if (slots_under_pressure() && std::find(spared.begin(), spared.end(), c->id) == spared.end()) {
        c->close_reason = Error{ErrorKind::Timeout, "idle: no useful message within the idle timeout"};
        c->mux->close();
        break;
      }
      co_await nap(c, recheck);
    }
  }

  asio::awaitable<void> accept_tcp(std::shared_ptr<Swarm> keep, std::shared_ptr<asio::ip::tcp::acceptor> acc) {
    (void)keep;  // holds the swarm for the life of the task
    while (!shut) {
      boost::system::error_code ec;
      asio::ip::tcp::socket sock(ex);
      co_await acc->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (shut || ec == asio::error::operation_aborted || !acc->is_open()) break;
        continue;
      }
      std::string ip = source_ip(sock);
      const std::string group = address_group(ip);
      // A full table does not refuse here: the newcomer may take a slot once it has finished
      // its handshake (establish), which is what keeps a table of silent peers open to others.
      if (inbound_from(group) >= cfg.max_inbound_per_ip) {
        sock.close(ec);
        continue;
      }
      make_room_for_handshake(group);
      tasks->spawn(inbound(keep, std::move(sock), std::move(ip)));
    }
  }

  asio::awaitable<void> inbound(std::shared_ptr<Swarm> keep, asio::ip::tcp::socket sock, std::string ip) {
    (void)keep;  // holds the swarm for the life of the task
    auto h = std::make_shared<PendingHandshake>();
    h->group = address_group(ip);
    enlist(handshakes, h);
    auto tcp = std::make_unique<TcpByteStream>(std::move(sock));
    Multiaddr remote = tcp->remote_address().value_or(Multiaddr());
    auto heard = std::make_shared<Clock::time_point>();
    auto guarded = std::make_unique<HandshakeStream>(std::make_unique<HeardStream>(std::move(tcp), heard), h);
    auto up = co_await upgrade(std::move(guarded), false, std::nullopt, Clock::now() + cfg.handshake_timeout);
    if (up) up->heard = std::move(heard);
    // Upgraded or failed: nothing may displace it any more.
    unlist(h);
    h->stream = nullptr;
    Expected<ConnectionId> r = up ? establish(std::move(*up), remote, false, std::move(ip)) : std::unexpected(up.error());
    if (!r) {
      SwarmEvent e{SwarmEventKind::InboundFailed};
      e.address = remote;
      e.error = r.error();
      emit(std::move(e));
    }
  }

  asio::awaitable<Expected<ConnectionId>> connect(Multiaddr addr) {
    if (shut) co_return fail(ErrorKind::Closed, "swarm is shut down");
    auto ep = tcp_endpoint_of(addr);
    if (!ep) co_return std::unexpected(ep.error());
    if (dials.size() >= cfg.max_pending) co_return fail(ErrorKind::Refused, "too many connections in progress");
    auto h = std::make_shared<PendingHandshake>();
    enlist(dials, h);
    struct Pending {
      Impl& swarm;
      std::shared_ptr<PendingHandshake> h;
      ~Pending() { swarm.unlist(h); }
    } guard{*this, h};
    auto deadline = Clock::now() + cfg.handshake_timeout;
    asio::ip::tcp::socket sock(ex);
    h->socket = &sock;
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    bool timed_out = false;
    timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      timed_out = true;
      boost::system::error_code ignored;
      sock.close(ignored);
    });
    boost::system::error_code ec;
    co_await sock.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    // The timer's handler may still be queued; let it run while its captures are alive.
    co_await asio::post(ex, asio::use_awaitable);
    h->socket = nullptr;
    if (timed_out) co_return fail(ErrorKind::Timeout, "connect to " + addr.to_string() + " timed out");
    if (ec) co_return fail(ErrorKind::Io, "connect to " + addr.to_string() + ": " + ec.message());
    if (shut) co_return fail(ErrorKind::Closed, "swarm is shut down");
    auto heard = std::make_shared<Clock::time_point>();
    auto tcp = std::make_unique<HandshakeStream>(
        std::make_unique<HeardStream>(std::make_unique<TcpByteStream>(std::move(sock)), heard), h);
    auto up = co_await upgrade(std::move(tcp), true, addr.peer_id(), deadline);
    if (up) up->heard = std::move(heard);
    h->stream = nullptr;
    if (!up) co_return std::unexpected(up.error());
    co_return establish(std::move(*up), addr.without_peer_id(), true);
  }
};

Expected<std::shared_ptr<Swarm>> Swarm::create(asio::any_io_executor ex, const IdentityKey& identity,
                                               SwarmConfig config) {
  auto noise = NoiseIdentity::create(identity, {std::string(kYamuxProtocol)});
  if (!noise) return std::unexpected(noise.error());
  if (!config.yamux.memory && config.max_unread_total > 0)
    config.yamux.memory = std::make_shared<YamuxMemory>(config.max_unread_total);
  auto tasks = std::make_shared<TaskGroup>(ex);
  config.yamux.tasks = tasks;
  std::shared_ptr<Swarm> s(new Swarm());
  s->impl_ = std::make_unique<Impl>(ex, std::move(config), std::move(*noise), identity.public_key(), std::move(tasks));
  s->impl_->owner = s;
  return s;
}

Swarm::~Swarm() = default;

const PeerId& Swarm::local_peer_id() const { return impl_->noise->peer_id(); }
const asio::any_io_executor& Swarm::executor() const { return impl_->ex; }

void Swarm::set_handler(std::string protocol, Handler handler) { impl_->handlers[std::move(protocol)] = std::move(handler); }

Expected<Multiaddr> Swarm::listen(const Multiaddr& addr) {
  auto ep = tcp_endpoint_of(addr);
  if (!ep) return std::unexpected(ep.error());
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(impl_->ex);
  boost::system::error_code ec;
  acc->open(ep->protocol(), ec);
  if (!ec) acc->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(*ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::Io, "cannot listen on " + addr.to_string() + ": " + ec.message());
  auto bound = multiaddr_of(acc->local_endpoint(ec));
  impl_->acceptors.push_back(acc);
  impl_->listening.push_back(bound);
  SwarmEvent e{SwarmEventKind::NewListenAddr};
  e.address = bound;
  impl_->emit(std::move(e));
  impl_->tasks->spawn(impl_->accept_tcp(shared_from_this(), acc));
  return bound;
}

std::vector<Multiaddr> Swarm::listen_addrs() const { return impl_->listening; }

Expected<void> Swarm::dial(const Multiaddr& addr) {
  if (auto ep = tcp_endpoint_of(addr); !ep) return std::unexpected(ep.error());
  auto self = shared_from_this();
  impl_->tasks->spawn([](std::shared_ptr<Swarm> s, Multiaddr a) -> asio::awaitable<void> {
    auto r = co_await s->impl_->connect(a);
    if (!r) {
      SwarmEvent e{SwarmEventKind::DialFailed};
      e.peer = a.peer_id();
      e.address = a;
      e.error = r.error();
      s->impl_->emit(std::move(e));
    }
  }(self, addr));
  return {};
}

asio::awaitable<Expected<ConnectionId>> Swarm::connect(Multiaddr addr) {
  auto keep = shared_from_this();
  co_return co_await impl_->connect(std::move(addr));
}

asio::awaitable<Expected<NegotiatedStream>> Swarm::open_stream(PeerId peer, std::vector<std::string> protocols) {
  auto keep = shared_from_this();
  std::shared_ptr<Connection> newest;
  for (const auto& [id, c] : impl_->conns)
    if (c->peer == peer && !c->closed) newest = c;
  if (!newest) co_return fail(ErrorKind::Closed, "not connected to " + peer.to_text());
  std::string chosen;
  auto st = co_await impl_->negotiate(newest, std::move(protocols), &chosen);
  if (!st) co_return std::unexpected(st.error());
  co_return NegotiatedStream{chosen, std::move(*st)};
}

void Swarm::disconnect(const PeerId& peer) {
  std::vector<std::shared_ptr<Connection>> of;
  for (const auto& [id, c] : impl_->conns)
    if (c->peer == peer) of.push_back(c);
  for (auto& c : of) c->mux->close();
}

void Swarm::shutdown() {
  auto& m = *impl_;
  m.shut = true;
  for (auto& a : m.acceptors) {
    boost::system::error_code ec;
    a->close(ec);
  }
  m.acceptors.clear();
  // Upgrades under way would otherwise wait out their deadline on sockets nobody reads.
  for (auto* list : {&m.handshakes, &m.dials}) {
    const std::vector<std::shared_ptr<PendingHandshake>> pending(list->begin(), list->end());
    for (const auto& h : pending) m.drop_handshake(h);
  }
  std::vector<std::shared_ptr<Connection>> all;
  for (const auto& [id, c] : m.conns) all.push_back(c);
  for (auto& c : all) c->mux->close();
  m.event_sig.notify();
}

void Swarm::note_useful(const PeerId& peer) {
  const auto now = Clock::now();
  for (const auto& [id, c] : impl_->conns)
    if (c->peer == peer) c->last_useful = now;
}

void Swarm::note_vertex(const PeerId& peer) {
  const auto now = Clock::now();
  for (const auto& [id, c] : impl_->conns)
    if (c->peer == peer) c->last_vertex = now;
}

bool Swarm::is_connected(const PeerId& peer) const { return impl_->connections_of(peer) > 0; }
std::size_t Swarm::connection_count() const { return impl_->conns.size(); }

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [id, c] : impl_->conns)
    if (std::find(out.begin(), out.end(), c->peer) == out.end()) out.push_back(c->peer);
  return out;
}

std::optional<IdentifyInfo> Swarm::peer_info(const PeerId& peer) const {
  std::optional<IdentifyInfo> out;
  for (const auto& [id, c] : impl_->conns)
    if (c->peer == peer && c->info) out = c->info;
  return out;
}

asio::awaitable<SwarmEvent> Swarm::next_event() {
  auto keep = shared_from_this();
  while (impl_->events.empty()) co_await impl_->event_sig.wait();
  auto e = std::move(impl_->events.front());
  impl_->events.pop_front();
  co_return e;
}

asio::awaitable<std::optional<SwarmEvent>> Swarm::next_event_until_shutdown() {
  auto keep = shared_from_this();
  while (impl_->events.empty() && !impl_->shut) co_await impl_->event_sig.wait();
  if (impl_->shut) co_return std::nullopt;
  auto e = std::move(impl_->events.front());
  impl_->events.pop_front();
  co_return e;
}

const std::shared_ptr<TaskGroup>& Swarm::tasks() const { return impl_->tasks; }

std::optional<SwarmEvent> Swarm::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  auto e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::uint64_t Swarm::dropped_events() const { return impl_->dropped; }
const std::shared_ptr<YamuxMemory>& Swarm::yamux_memory() const { return impl_->cfg.yamux.memory; }

}  // namespace tesmir::libp2p
