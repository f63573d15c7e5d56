#include "rpc/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <tuple>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include "core/address_group.hpp"
#include "core/log_budget.hpp"
#include "rpc/connection_strand.hpp"
#include "rpc/server_http.hpp"
#include "rpc/server_state.hpp"
#include "rpc/slot_table.hpp"

namespace tesmir::rpc {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The connections the accept loop takes from the listener's queue at one turn.
constexpr int kAcceptTurn = 1024;
constexpr std::string_view kTooMany = "Too many connections. Please try again later.";

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) return false;
  return true;
}

std::string source_ip(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// What a newcomer refused a slot is told (RefusalPen), before anything of its request is read.
const std::string& refusal_text() {
  static const std::string kRefusal = [] {
    http::response<http::string_body> res{http::status::too_many_requests, 11};
    res.set(http::field::content_type, "text/plain");
    res.set(http::field::vary, boost::beast::string_view(serving::kVary.data(), serving::kVary.size()));
    res.body() = std::string(kTooMany);
    res.keep_alive(false);
    res.prepare_payload();
    std::ostringstream text;
    text << res;
    return text.str();
  }();
  return kRefusal;
}

}  // namespace

std::string slot_source(std::string_view ip) { return address_group(ip); }

std::optional<std::uint64_t> choose_slot_to_free(std::span<const SlotView> open,
                                                 std::chrono::steady_clock::time_point now, std::string_view newcomer) {
  std::map<std::string_view, std::size_t> counted;
  for (const auto& v : open) ++counted[v.ip];
  std::vector<std::size_t> held;
  held.reserve(open.size());
  for (const auto& v : open) held.push_back(counted[v.ip]);
  const auto it = counted.find(newcomer);
  return choose_slot_to_free(open, held, it == counted.end() ? 0 : it->second, now, newcomer);
}

std::optional<std::uint64_t> choose_slot_to_free(std::span<const SlotView> open, std::span<const std::size_t> held,
                                                 std::size_t mine, std::chrono::steady_clock::time_point now,
                                                 std::string_view newcomer) {
  const SlotView* idle = nullptr;     // waiting for a request, longest
  const SlotView* between = nullptr;  // of the newcomer's own, between two requests for a moment, longest
  const SlotView* stalled = nullptr;  // stalled mid-request past the give-way, longest
  const SlotView* queued = nullptr;   // waiting on a budget, youngest
  const SlotView* unused = nullptr;   // not used yet, in its first second, for a source holding none: of the
                                      // source holding the most, longest
  std::size_t unused_held = 0;        // the slots its source holds
  std::size_t most = 0;               // the slots the source holding the most holds
  const auto longer = [](const SlotView& v, const SlotView* pick) {
    return !pick || std::tie(v.waiting_since, v.id) < std::tie(pick->waiting_since, pick->id);
  };
  for (std::size_t i = 0; i < open.size(); ++i) {
    const SlotView& v = open[i];
    most = std::max(most, held[i]);
    if (v.queued) {
      // Of the newcomer's own source, or of one holding more: a request of a source holding
      // fewer, waiting behind the bodies of the source holding the most, keeps its place.
      const bool takes = v.ip == newcomer || held[i] > mine;
      if (takes && (!queued || v.id > queued->id)) queued = &v;
    } else if (!v.waiting) {
      continue;  // at work
    } else if (!v.mid_request) {
      if (!v.fresh && v.ip == newcomer && now - v.waiting_since < kOwnIdleGiveWay) {
        if (longer(v, between)) between = &v;
        continue;
      }
      const bool grace = v.fresh && now - v.waiting_since < kFirstRequestGrace;
      if (!grace || (!v.unseen && v.ip == newcomer)) {
        if (longer(v, idle)) idle = &v;
      } else if (!v.unseen && mine == 0 && (held[i] > unused_held || (held[i] == unused_held && longer(v, unused)))) {
        unused = &v;
        unused_held = held[i];
      }
    } else if (now - v.waiting_since >= kStalledGiveWay && longer(v, stalled)) {
      stalled = &v;
    }
  }
  // The one idle longest is the newcomer's own between two requests: its source keeps what it
  // holds, and no connection idle a shorter while is cut in its place.
  if (idle && between && longer(*between, idle)) idle = nullptr;
  if (unused && between && longer(*between, unused)) unused = nullptr;
  // Never the slot of a source holding fewer than another.
  if (unused && unused_held < most) unused = nullptr;
  for (const SlotView* pick : {idle, stalled})
    if (pick) return pick->id;
  // Every connection is in use: the slots each source holds decide.
  if (most >= mine + 2) {
    // Of the connections of the sources holding the most: the slowest-moving, then the youngest
    // waiting for a budget, then the youngest at work.
    const auto rank = [](const SlotView& v) {
      const int kind = v.queued ? 1 : v.waiting ? 0 : 2;
      const auto age = kind == 0 ? v.waiting_since.time_since_epoch().count()
                                 : -static_cast<std::chrono::steady_clock::rep>(v.id);
      return std::tuple(kind, age, v.id);
    };
    const SlotView* pick = nullptr;
    for (std::size_t i = 0; i < open.size(); ++i)
      if (held[i] == most && (!pick || rank(open[i]) < rank(*pick))) pick = &open[i];
    return pick->id;
  }
  for (const SlotView* pick : {unused, queued})
    if (pick) return pick->id;
  return std::nullopt;
}

void SourceRates::refill(Buckets& b, time_point now, const ServerLimits& limits) {
  const double secs = std::chrono::duration<double>(now - b.at).count();
  b.opens = std::min(static_cast<double>(limits.source_open_burst), b.opens + secs * limits.source_opens_per_second);
  b.claims = std::min(static_cast<double>(limits.source_claim_burst), b.claims + secs * limits.source_claims_per_second);
  b.at = now;
}

std::vector<std::uint64_t> slots_waiting_past(std::span<const SlotView> open, std::chrono::steady_clock::time_point now,
                                              std::chrono::steady_clock::duration limit) {
  std::vector<std::uint64_t> out;
  for (const auto& v : open)
    if (v.waiting && now - v.waiting_since >= limit) out.push_back(v.id);
  return out;
}

const std::vector<std::string>& builtin_origins() {
  static const std::vector<std::string> kOrigins = {
      "http://127.0.0.1",      "http://localhost",      "https://127.0.0.1",    "https://localhost",
      "http://127.0.0.1:8899", "http://localhost:8899", "tesmir-wallet://localhost",
  };
  return kOrigins;
}

std::vector<std::string> cors_origins(const std::vector<std::string>& configured) {
  if (configured.empty()) return builtin_origins();
  std::vector<std::string> out;
  for (const auto& o : configured)
    if (header_value_ok(o) && o != "*") out.push_back(o);
  return out;
}

HttpServer::State::State(asio::io_context& w, asio::io_context& b)
    : workers(w),
      blocking(b),
      acceptor(asio::make_strand(w)),
      refused(std::make_shared<RefusalPen>(w, serving::kMaxRefused, serving::kRefusedPerGroup, serving::kRejectTimeout,
                                           serving::kRefusedReadLimit)) {}

void HttpServer::State::write_summary(std::chrono::steady_clock::time_point now) {
  if (auto s = log_budget->take_summary(now))
    spdlog::info("[tesmir_rpc::server] log lines caused by outside input suppressed {}",
                 log_budget_summary_text(*s, log_budget->settings()));
}

bool HttpServer::State::may_log(std::string_view ip) {
  const auto now = std::chrono::steady_clock::now();
  const bool ok = log_budget->allow(address_group(ip), now);
  write_summary(now);
  if (!ok && !summary_armed.exchange(true)) arm_summary();
  return ok;
}

void HttpServer::State::arm_summary() {
  // The window holding the line began before it, so it has closed one window after it.
  const auto due = std::chrono::steady_clock::now() + log_budget->settings().window + std::chrono::milliseconds(20);
  asio::post(summary_strand, [weak = weak_from_this(), due] {
    auto self = weak.lock();
    if (!self || self->stopped.load()) return;
    self->summary_timer.expires_at(due);
    self->summary_timer.async_wait([weak](const boost::system::error_code& ec) {
      auto st = weak.lock();
      if (ec || !st) return;
      st->summary_armed.store(false);
      st->write_summary(std::chrono::steady_clock::now());
    });
  });
}

void HttpServer::State::note_refused(const SlotRef& slot, http::status status) {
  if (may_log(slot->ip))
    spdlog::info("[tesmir_rpc::server] request refused source={} status={}", slot->ip, static_cast<unsigned>(status));
}

awaitable<void> HttpServer::State::accept_loop() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  // Every connection waiting in the listener's queue is taken at one turn (up to a bound):
  // one accept a turn waits each time behind every other connection's ready work, and a
  // flood of connections would keep an honest one in the queue for seconds.
  acceptor.non_blocking(true, ec);
  for (;;) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(use_awaitable, ec));
    if (stopped.load()) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    for (int i = 0; !ec && i < kAcceptTurn && !stopped.load(); ++i) {
      // Taken as a bare descriptor: a newcomer refused costs no socket object, strand or
      // registration with the reactor, only its refusal.
      tcp::endpoint peer;
      auto length = static_cast<socklen_t>(peer.capacity());
      const int fd = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == ECONNABORTED || errno == EINTR) continue;  // gone before it was taken
        ec.assign(errno, asio::error::get_system_category());
        break;
      }
      peer.resize(length);
      admit_accepted(fd, peer, self);
    }
    if (stopped.load()) co_return;
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors and the like: pause briefly rather than spin.
      asio::steady_timer t(workers, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      ec = {};
    }
  }
}

void HttpServer::State::admit_accepted(int fd, const tcp::endpoint& peer, const std::shared_ptr<State>& self) {
  const std::string ip = source_ip(peer);
  const auto admission = slots.admit(ip, limits);
  const auto& slot = admission.slot;
  if (admission.idle_cut != 0 && may_log(ip))
    spdlog::info("[tesmir_rpc::server] connections closed for waiting on their clients too long count={} newcomer={}",
                 admission.idle_cut, ip);
  if (!admission.freed_source.empty() && may_log(ip))
    spdlog::info("[tesmir_rpc::server] a connection's slot given to a newcomer source={} newcomer={}",
                 admission.freed_source, ip);
  if (!slot) {
    if (may_log(ip))
      spdlog::info("[tesmir_rpc::server] connection refused: too many connections source={} reason={}", ip,
                   admission.refused);
    refused->refuse(fd, slot_source(ip), refusal_text());
    return;
  }
  tcp::socket socket{ConnectionStrand(workers)};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    slots.remove(slot);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  const auto ex = socket.get_executor();
  asio::co_spawn(
      ex,
      [self, s = std::move(socket), slot]() mutable { return serving::serve_connection(*self, std::move(s), slot); },
      asio::detached);
}

RpcResult<std::shared_ptr<HttpServer>> HttpServer::bind(asio::io_context& workers, asio::io_context& blocking,
                                                        const std::string& ip, std::uint16_t port) {
  auto server = std::shared_ptr<HttpServer>(new HttpServer());
  server->state_ = std::make_shared<State>(workers, blocking);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return std::unexpected(internal_error(ec.message()));
  const tcp::endpoint ep(addr, port);
  auto& acc = server->state_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  server->state_->protocol = ep.protocol();
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(internal_error(ec.message()));
  return server;
}

void HttpServer::start(std::shared_ptr<const RpcServer> handle, std::shared_ptr<const MethodRegistry> registry,
                       ServerLimits limits, std::shared_ptr<LogBudget> log_budget) {
  auto& st = *state_;
  st.handle = std::move(handle);
  st.registry = std::move(registry);
  st.limits = limits;
  st.origins = cors_origins(st.handle->allowed_origins);
  st.budget = std::make_unique<serving::ByteBudget>(limits.in_flight_bytes);
  st.small_budget = std::make_unique<serving::ByteBudget>(limits.in_flight_small_bytes);
  st.decode_budget = std::make_unique<serving::ByteBudget>(limits.decode_bytes);
  st.answer_budget = std::make_unique<serving::ByteBudget>(limits.answer_bytes);
  st.log_budget = log_budget ? std::move(log_budget) : std::make_shared<LogBudget>();
  // An answer's writes complete as its client takes it, a least progress or so at a time: the
  // socket holds at most this much of it unsent (in flight is not bounded by it), and is ready for
  // more once half of that has gone. With the system's default the socket would take megabytes
  // at once and be ready again only once a third of its buffer had drained, seconds apart for a
  // client reading steadily, so an answer being taken would look stalled. Accepted sockets
  // inherit it from the listener.
  const int unsent = static_cast<int>(std::min<std::size_t>(2 * limits.least_progress_bytes, 1 << 30));
  ::setsockopt(st.acceptor.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  asio::co_spawn(st.acceptor.get_executor(), [s = state_]() { return s->accept_loop(); }, asio::detached);
}

void HttpServer::stop() {
  if (!state_ || state_->stopped.exchange(true)) return;
  auto s = state_;
  // The accept loop runs on the acceptor's strand, where it reads the descriptor for accept4 and
  // waits on it: the close is made there too, between two of its steps, so the loop never meets
  // a descriptor closed under it, or one the system has meanwhile handed to another socket.
  asio::post(s->acceptor.get_executor(), [s] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
  });
  s->refused->close_all();
  asio::post(s->summary_strand, [s] { s->summary_timer.cancel(); });
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

HttpServer::~HttpServer() { stop(); }

}  // namespace tesmir::rpc
