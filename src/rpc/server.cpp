#include "rpc/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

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
      acceptor(asio::make_strand(w)),
      refused(std::make_shared<RefusalPen>(w, serving::kMaxRefused, serving::kRefusedPerGroup, serving::kRejectTimeout,
                                           serving::kRefusedReadLimit)),
      sessions(w, b) {}

namespace serving {

void ClientLines::write_summary(std::chrono::steady_clock::time_point now) {
  if (auto s = budget_->take_summary(now))
    spdlog::info("[tesmir_rpc::server] log lines caused by outside input suppressed {}",
                 log_budget_summary_text(*s, budget_->settings()));
}

bool ClientLines::allow(std::string_view ip) {
  const auto now = std::chrono::steady_clock::now();
  const bool ok = budget_->allow(address_group(ip), now);
  write_summary(now);
  if (!ok && !armed_.exchange(true)) arm_summary();
  return ok;
}

void ClientLines::arm_summary() {
  // The window holding the line began before it, so it has closed one window after it.
  const auto due = std::chrono::steady_clock::now() + budget_->settings().window + std::chrono::milliseconds(20);
  asio::post(strand_, [weak = weak_from_this(), due] {
    auto self = weak.lock();
    if (!self || self->closed_.load()) return;
    self->timer_.expires_at(due);
    self->timer_.async_wait([weak](const boost::system::error_code& ec) {
      auto lines = weak.lock();
      if (ec || !lines) return;
      lines->armed_.store(false);
      lines->write_summary(std::chrono::steady_clock::now());
    });
  });
}

void ClientLines::close() {
  closed_.store(true);
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

void SessionFace::note_refused(const SlotRef& slot, http::status status) {
  if (may_log(slot->ip))
    spdlog::info("[tesmir_rpc::server] request refused source={} status={}", slot->ip, static_cast<unsigned>(status));
}

}  // namespace serving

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
  serving::SessionFace& face = sessions;
  const auto admission = face.slots.admit(ip, face.limits);
  const auto& slot = admission.slot;
  if (admission.idle_cut != 0 && face.may_log(ip))
    spdlog::info("[tesmir_rpc::server] connections closed for waiting on their clients too long count={} newcomer={}",
                 admission.idle_cut, ip);
  if (!admission.freed_source.empty() && face.may_log(ip))
    spdlog::info("[tesmir_rpc::server] a connection's slot given to a newcomer source={} newcomer={}",
                 admission.freed_source, ip);
  if (!slot) {
    if (face.may_log(ip))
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
    face.slots.remove(slot);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  const auto ex = socket.get_executor();
  asio::co_spawn(
      ex,
      [self, s = std::move(socket), slot]() mutable {
        return serving::serve_connection(self->sessions, std::move(s), slot);
      },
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
  serving::SessionFace& st = state_->sessions;
  st.handle = std::move(handle);
  st.registry = std::move(registry);
  st.limits = limits;
  st.origins = cors_origins(st.handle->allowed_origins);
  st.budget = std::make_unique<serving::ByteBudget>(limits.in_flight_bytes);
  st.small_budget = std::make_unique<serving::ByteBudget>(limits.in_flight_small_bytes);
  st.decode_budget = std::make_unique<serving::ByteBudget>(limits.decode_bytes);
  st.answer_budget = std::make_unique<serving::ByteBudget>(limits.answer_bytes);
  if (log_budget) st.lines->use(std::move(log_budget));
  // An answer's writes complete as its client takes it, a least progress or so at a time: the
  // socket holds at most this much of it unsent (in flight is not bounded by it), and is ready for
  // more once half of that has gone. With the system's default the socket would take megabytes
  // at once and be ready again only once a third of its buffer had drained, seconds apart for a
  // client reading steadily, so an answer being taken would look stalled. Accepted sockets
  // inherit it from the listener.
  const int unsent = static_cast<int>(std::min<std::size_t>(2 * limits.least_progress_bytes, 1 << 30));
  ::setsockopt(state_->acceptor.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  asio::co_spawn(state_->acceptor.get_executor(), [s = state_]() { return s->accept_loop(); }, asio::detached);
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
  s->sessions.lines->close();
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::size_t HttpServer::open_connections() const { return state_->sessions.slots.open(); }

HttpServer::~HttpServer() { stop(); }

}  // namespace tesmir::rpc
