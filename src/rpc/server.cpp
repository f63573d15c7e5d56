#include "rpc/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include "core/address_group.hpp"
#include "core/log_budget.hpp"
#include "rpc/call.hpp"
#include "rpc/connection_strand.hpp"
#include "rpc/context.hpp"
#include "rpc/envelope.hpp"
#include "rpc/refusal_pen.hpp"
#include "rpc/slot_table.hpp"

namespace tesmir::rpc {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr auto kRejectTimeout = std::chrono::seconds(5);
// Refused newcomers held at once for their clients to read the refusal and go (RefusalPen), and
// what each may still send before it is closed.
constexpr std::size_t kMaxRejecting = 64;
constexpr std::size_t kRejectReadLimit = 16 * 1024 * 1024;
constexpr std::size_t kHeaderLimit = 16 * 1024;
// The room an answer's head keeps for the connection's next answer.
constexpr std::size_t kHeadKept = 512;
constexpr std::size_t kSmallRequest = 256 * 1024;
// The answer bytes a request may hold without a share of the answer budget.
constexpr std::size_t kFreeAnswer = 64 * 1024;
// The first read of a WebSocket message, taken before any budget: a message that ends
// within it is a small request.
constexpr std::size_t kFirstChunk = 16 * 1024;
// What a connection's first read takes: a head and a small body, as a client sends them at once.
constexpr std::size_t kFirstLook = 4096;
// The most a read of a request's body asks of the socket at once.
constexpr std::size_t kBodyRead = 64 * 1024;
// The connections the accept loop takes from the listener's queue at one turn.
constexpr int kAcceptTurn = 1024;
// A batch lets other connections' work run after this many items or answer bytes.
constexpr std::size_t kYieldItems = 256;
constexpr std::size_t kYieldBytes = 256 * 1024;
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kTooMany = "Too many connections. Please try again later.";
constexpr std::string_view kNotPost = "Used HTTP Method is not allowed. POST is required\n";
constexpr std::string_view kNotJson = "Supplied content type is not allowed. Content-Type: application/json is required\n";

std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }
beast::string_view bsv(std::string_view v) { return {v.data(), v.size()}; }

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) return false;
  return true;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // nearly always written as expected
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// "application/json", with or without parameters.
bool is_json_content_type(std::string_view v) {
  const std::size_t semi = v.find(';');
  std::string_view media = v.substr(0, semi);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return ieq(media, "application/json");
}

// An async counting budget of bytes: acquire() waits in order of arrival. Every request
// takes and gives back a share, so the path with bytes free and no one waiting is one atomic
// exchange each way; the lock guards only the queue of waiters.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity), free_(capacity) {}

  awaitable<std::size_t> acquire(std::size_t n) {
    if (auto now = try_acquire(n)) co_return *now;
    n = std::min(n, capacity_);
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, n);
    std::vector<std::shared_ptr<Waiter>> wake;
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      queued_.fetch_add(1);
      waiters_.push_back(waiter);
      // Bytes given back after the attempt above, while nobody was queued, are granted here.
      grant_locked(wake);
      granted = waiter->granted;
    }
    for (auto& w : wake)
      if (w != waiter) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    if (granted) co_return n;
    // The timer never expires on its own: release() grants the bytes and cancels it.
    for (;;) {
      boost::system::error_code ec;
      co_await waiter->timer.async_wait(asio::redirect_error(use_awaitable, ec));
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return n;
    }
  }

  // The bytes at once (as many as acquire() would give), or nothing: never ahead of a
  // waiter. A caller that gets them needs no coroutine and no timer.
  std::optional<std::size_t> try_acquire(std::size_t n) {
    n = std::min(n, capacity_);
    if (queued_.load() != 0) return std::nullopt;
    std::size_t f = free_.load();
    while (f >= n)
      if (free_.compare_exchange_weak(f, f - n)) return n;
    return std::nullopt;
  }

  void release(std::size_t n) {
    free_.fetch_add(n);
    // A waiter that queued before this load is granted below; one that queues after it
    // sees these bytes when it grants under the lock itself.
    if (queued_.load() == 0) return;
    std::vector<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lock(mutex_);
      grant_locked(wake);
    }
    // The timer belongs to its connection's strand: cancel it there.
    for (auto& w : wake) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

 private:
  struct Waiter {
    Waiter(const asio::any_io_executor& ex, std::size_t n) : timer(ex, asio::steady_timer::time_point::max()), bytes(n) {}
    asio::steady_timer timer;
    std::size_t bytes;
    bool granted = false;
  };

  // Grants the waiters at the front of the queue while the free bytes cover them.
  void grant_locked(std::vector<std::shared_ptr<Waiter>>& wake) {
    while (!waiters_.empty()) {
      const std::size_t want = waiters_.front()->bytes;
      std::size_t f = free_.load();
      while (f >= want && !free_.compare_exchange_weak(f, f - want)) {
      }
      if (f < want) return;
      waiters_.front()->granted = true;
      wake.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
      queued_.fetch_sub(1);
    }
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::atomic<std::size_t> free_;
  std::atomic<std::size_t> queued_{0};  // waiters in the queue
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A connection's share of the answer budget: taken whole when a request's answers pass the
// free allowance, cut to what the answer holds once it is built, given back once the client
// has taken it.
struct AnswerHold {
  explicit AnswerHold(ByteBudget& b) : budget(b) {}
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;
  ~AnswerHold() { release(); }
  void keep(std::size_t n) {
    if (n <= kFreeAnswer) n = 0;
    if (held > n) {
      budget.release(held - n);
      held = n;
    }
  }
  void release() { keep(0); }

  ByteBudget& budget;
  std::size_t held = 0;
};

// A connection's deadline, kept without a timer operation for each read and write (every
// such operation takes the reactor's lock and its cancellation is one more completion to
// run): the session moves the deadline with a plain store, and one timer sleeps until the
// earliest moment the deadline can have passed. Waking, it closes the socket if the deadline
// has passed and otherwise sleeps on until the current one, so the timer is touched once a
// timeout period, or when a deadline comes before the moment it sleeps for. The session, the
// timer and the socket all live on the connection's strand.
class Watchdog {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  static std::shared_ptr<Watchdog> start(tcp::socket& socket) {
    auto dog = std::shared_ptr<Watchdog>(new Watchdog(socket));
    asio::co_spawn(socket.get_executor(), [dog]() { return dog->run(); }, asio::detached);
    return dog;
  }
  // The socket it closes, once a stream that owns it has moved it.
  void watch(tcp::socket& socket) { socket_ = &socket; }
  void expires_after(std::chrono::milliseconds d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (deadline_ < armed_) {
      armed_ = deadline_;
      timer_.expires_at(armed_);
    }
  }
  void expires_never() { deadline_ = time_point::max(); }
  // The session is over: the socket is not touched again.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  // Closes the socket now (its slot is wanted), unless the session is already over.
  void cut() {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ec;
    socket_->close(ec);
    timer_.cancel();
  }

 private:
  explicit Watchdog(tcp::socket& socket) : timer_(socket.get_executor(), time_point::max()), socket_(&socket) {}

  awaitable<void> run() {
    for (;;) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (stopped_) co_return;
      const time_point now = std::chrono::steady_clock::now();
      if (deadline_ <= now) {
        // What is pending on the socket ends with an error, and with it the session.
        stopped_ = true;
        socket_->close(ec);
        co_return;
      }
      // Woken at a moment it slept for (not by a nearer deadline): sleep until the current one.
      if (armed_ <= now) {
        armed_ = deadline_;
        timer_.expires_at(armed_);
      }
    }
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  time_point deadline_ = time_point::max();
  time_point armed_ = time_point::max();  // what the timer sleeps until
  bool stopped_ = false;
};

// Whether the client of the request being answered is still there. One that has closed its
// end (or whose connection has failed) will never read the answer, so the request is given up
// at its next step (the next request of a batch, a retry of the read guard, the moment a
// budget wait ends) instead of being computed for nobody; asked between steps, never inside a
// body. A client that merely half-closes after its request counts as gone too: what it sends
// next can only be the end of the connection.
//
// Asking the socket is a system call, which costs about what a small read's whole answer does:
// a request that asks at each step pays for its question more than for its answer. So a request
// asks only once a step of it costs more than the question (State::asks_first, asks_before):
// a batch or a large body before it is run, a call that is no small read run at once (a
// guarded, blocking or whole-state one), and whatever follows a wait (for a budget, a turn, a
// retry); from then on each of its steps asks, at most once a millisecond, so a long batch asks
// once a millisecond of its work. A single small read, nearly every request, never asks: what
// is known is enough (the socket closed here for its slot, or the client found gone before), and
// a client that left meanwhile is found by the connection's next read, which ends it.
class Presence {
 public:
  // Asked on the session's strand only, where the socket may also have been closed for its slot.
  explicit Presence(tcp::socket& socket) : socket_(socket) {}
  // A request begins: until one of its steps is worth a question, none asks.
  void next_request() { asking_ = false; }
  // Whether the client is known to have gone, asking the socket when the step is `worth` it or
  // an earlier step of the request was.
  bool gone(bool worth) {
    if (gone_) return true;
    if (!socket_.is_open()) return gone_ = true;
    asking_ = asking_ || worth;
    if (!asking_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_ask_) return false;
    next_ask_ = now + kAskEvery;
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) gone_ = true;
    return gone_;
  }

 private:
  static constexpr auto kAskEvery = std::chrono::milliseconds(1);
  tcp::socket& socket_;
  bool gone_ = false;
  bool asking_ = false;
  std::chrono::steady_clock::time_point next_ask_{};
};

// While it lives, the connection waits for a budget other connections hold: a newcomer may
// take its place when no other is left (a source could otherwise hold every slot with requests
// queued behind its own), but no idle cut takes it for silence, since the client has sent what
// it wanted.
class WaitingOnServer {
 public:
  explicit WaitingOnServer(const SlotRef& slot) : slot_(slot) { slot_->queued.store(true, std::memory_order_relaxed); }
  WaitingOnServer(const WaitingOnServer&) = delete;
  WaitingOnServer& operator=(const WaitingOnServer&) = delete;
  ~WaitingOnServer() { slot_->queued.store(false, std::memory_order_relaxed); }

 private:
  const SlotRef& slot_;
};

// How far the client has moved its current request (a body, a WebSocket message) on since the
// request's clock last started. Each least progress starts the clock again and puts the
// connection in the middle of the request (SlotTable::moved_on); before the first, the request
// has not begun, and its connection is as idle as one waiting for a request. Kept by the
// session, on its strand: only a least progress touches the slot's marks.
struct RequestProgress {
  explicit RequestProgress(std::size_t least_bytes) : least(least_bytes) {}
  void add(const SlotRef& slot, std::size_t n) {
    moved += n;
    if (moved < least) return;
    moved = 0;
    begun = true;
    SlotTable::moved_on(slot);
  }
  const std::size_t least;
  std::size_t moved = 0;
  bool begun = false;  // in the middle of the request: the clock starts again at each least progress
};

// What the client's socket takes of what its connection writes, counted while an answer waits
// on the client (WaitingOnClient): the rate policy of the connection's stream, which limits
// nothing. The stream reports each write as it completes, on the connection's strand.
class TakenBytes {
 public:
  void watch(RequestProgress* progress, const SlotRef* slot) {
    progress_ = progress;
    slot_ = slot;
  }

 private:
  friend beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t n) noexcept {
    if (progress_) progress_->add(*slot_, n);
  }
  void on_timer() const noexcept {}

  RequestProgress* progress_ = nullptr;
  const SlotRef* slot_ = nullptr;
};
using Stream = beast::basic_stream<tcp, asio::any_io_executor, TakenBytes>;

// While it lives, the connection waits on its client to take its answer, so the slot rules may
// take its place once its client has left it stalled, and the pressure cut may close it: an
// answer the client does not take would otherwise keep a slot that no newcomer can ever have.
// It is in the middle of a request, not idle: no newcomer takes it for idling. Each least
// progress the client's socket takes of the answer starts its clock again, as a body's does, so
// an answer read steadily keeps its place however long it takes, within the write deadline.
class WaitingOnClient {
 public:
  WaitingOnClient(Stream& stream, const SlotRef& slot, std::size_t least_bytes)
      : stream_(stream), slot_(slot), taken_(least_bytes) {
    SlotTable::set_waiting(slot_, true, true);
    stream_.rate_policy().watch(&taken_, &slot_);
  }
  WaitingOnClient(const WaitingOnClient&) = delete;
  WaitingOnClient& operator=(const WaitingOnClient&) = delete;
  ~WaitingOnClient() {
    stream_.rate_policy().watch(nullptr, nullptr);
    SlotTable::set_waiting(slot_, false);
  }

 private:
  Stream& stream_;
  const SlotRef& slot_;
  RequestProgress taken_;
};

// Whether a body may hold a call that runs whether or not its client stays: a guarded
// method's name as the value of a "method" member, or an escape that could spell a name or a
// key. Exact otherwise: without an escape, a member's key and a method's name stand in the
// text as they are, so a body of a client that has gone can be dropped without parsing it.
bool may_hold_guarded_call(std::string_view body) {
  static const std::vector<std::string_view> guarded = [] {
    std::vector<std::string_view> out;
    for (const auto& row : method_rows())
      if (row.token != TokenFrom::None) out.push_back(row.name);
    return out;
  }();
  // Both looks find a byte with memchr, which goes through many bytes at once, and check what
  // stands around it: the C library's memmem takes a two-byte needle a byte at a time (4 ms for
  // a body of 450 KB, where this takes 10 us), and a look for the key from its quote stops at
  // every quote of the body. The key's 'h' is rarer: in a batch of reads, once an item. After a
  // flood of large bodies from clients that closed at once, this look is most of what the node
  // does.
  const char* const end = body.data() + body.size();
  for (const char* at = body.data(); const void* hit = ::memchr(at, '\\', static_cast<std::size_t>(end - at));) {
    at = static_cast<const char*>(hit) + 1;
    if (at < end && *at == 'u') return true;
  }
  constexpr std::string_view kKey = "\"method\"";
  constexpr std::size_t kAnchor = 4;  // the key's 'h'
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (const char* at = body.size() < kKey.size() ? end : body.data() + kAnchor; at < end;) {
    const char* h = static_cast<const char*>(::memchr(at, 'h', static_cast<std::size_t>(end - at)));
    if (h == nullptr) break;
    if (static_cast<std::size_t>(end - h) < kKey.size() - kAnchor ||
        std::memcmp(h - kAnchor, kKey.data(), kKey.size()) != 0) {
      at = h + 1;
      continue;
    }
    const char* p = h - kAnchor + kKey.size();
    at = p + kAnchor;
    while (p < end && space(*p)) ++p;
    if (p == end || *p != ':') continue;  // a value, not a key
    ++p;
    while (p < end && space(*p)) ++p;
    if (p == end || *p != '"') continue;  // not a name: refused when parsed
    const char* name = ++p;
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p == end || *p == '\\') return true;
    const std::string_view m(name, static_cast<std::size_t>(p - name));
    for (const auto g : guarded)
      if (g == m) return true;
  }
  return false;
}

std::string source_ip(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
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
  const SlotView* unused = nullptr;   // not used yet, in its first second, for a source holding none, longest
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
      } else if (!v.unseen && mine == 0 && longer(v, unused)) {
        unused = &v;
      }
    } else if (now - v.waiting_since >= kStalledGiveWay && longer(v, stalled)) {
      stalled = &v;
    }
  }
  // The one idle longest is the newcomer's own between two requests: its source keeps what it
  // holds, and no connection idle a shorter while is cut in its place.
  if (idle && between && longer(*between, idle)) idle = nullptr;
  if (unused && between && longer(*between, unused)) unused = nullptr;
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

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& w, asio::io_context& b)
      : workers(w),
        blocking(b),
        acceptor(w),
        refused(std::make_shared<RefusalPen>(w, kMaxRejecting, kRejectTimeout, kRejectReadLimit)) {}

  asio::io_context& workers;
  asio::io_context& blocking;
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();  // the listener's, and so its connections'
  const std::shared_ptr<RefusalPen> refused;
  std::shared_ptr<const RpcServer> handle;
  std::shared_ptr<const MethodRegistry> registry;
  ServerLimits limits;
  std::vector<std::string> origins;
  SlotTable slots;
  // Large bodies share one budget; small ones another, so a flood of large bodies never
  // holds up ordinary calls.
  std::unique_ptr<ByteBudget> budget;
  std::unique_ptr<ByteBudget> small_budget;
  std::unique_ptr<ByteBudget> decode_budget;
  std::unique_ptr<ByteBudget> answer_budget;
  ByteBudget& budget_for(std::size_t n) { return n <= kSmallRequest ? *small_budget : *budget; }
  std::atomic<bool> stopped{false};
  std::shared_ptr<LogBudget> log_budget;
  // One timer for the summary of the lines held back, on a strand of its own: armed by the
  // first line held back while it is idle, it fires once that line's window has closed, so the
  // summary comes whether or not a later line does.
  asio::strand<asio::io_context::executor_type> summary_strand{asio::make_strand(workers)};
  asio::steady_timer summary_timer{summary_strand};
  std::atomic<bool> summary_armed{false};

  void write_summary(std::chrono::steady_clock::time_point now) {
    if (auto s = log_budget->take_summary(now))
      spdlog::info("[tesmir_rpc::server] log lines caused by outside input suppressed {}",
                   log_budget_summary_text(*s, log_budget->settings()));
  }

  // Whether a line caused by a client of `ip` may be written now: its address group's share
  // and the node's allow it. A window's lines held back are summed up once it has closed: by
  // the next line, or by the summary timer.
  bool may_log(std::string_view ip) {
    const auto now = std::chrono::steady_clock::now();
    const bool ok = log_budget->allow(address_group(ip), now);
    write_summary(now);
    if (!ok && !summary_armed.exchange(true)) arm_summary();
    return ok;
  }
  void arm_summary() {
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
  // A request refused for what it is (its method, type, size or origin), as its client's line.
  void note_refused(const SlotRef& slot, http::status status) {
    if (may_log(slot->ip))
      spdlog::info("[tesmir_rpc::server] request refused source={} status={}", slot->ip, static_cast<unsigned>(status));
  }

  // What the gate of the lines a call's input causes asks: whether the call's client may
  // cause one more.
  struct LogGateOf {
    State* st;
    const std::string* ip;
    CallLogGate gate() const {
      return {[](const void* c) {
                const auto* g = static_cast<const LogGateOf*>(c);
                return g->st->may_log(*g->ip);
              },
              this};
    }
  };

  bool origin_allowed(std::string_view o) const {
    for (const auto& a : origins)
      if (a == o) return true;
    return false;
  }

  template <class Res>
  void add_cors(Res& res, const std::optional<std::string_view>& origin) const {
    res.set(http::field::vary, bsv(kVary));
    if (origin && origin_allowed(*origin)) res.set(http::field::access_control_allow_origin, bsv(*origin));
  }

  // Whether a request is still run for a client that has gone: a guarded call (a submission,
  // a mint, a block) is what the client asked the node to do, whether or not it stays to hear
  // that it was done, notification or not. Anything else only makes an answer, and a
  // notification of it not even that: for a client that has gone it does nothing for anyone.
  static bool runs_without_client(const RequestItem&, const RegisteredMethod* m) {
    return m != nullptr && m->row->token != TokenFrom::None;
  }

  // Whether a body costs more than asking its socket whether its client is still there, before
  // any of it is run (Presence): a large one, or a batch.
  static bool asks_first(std::string_view body) {
    if (body.size() > kSmallRequest) return true;
    const std::size_t at = body.find_first_not_of(" \t\r\n");
    return at != std::string_view::npos && body[at] == '[';
  }
  // Whether a request does: a guarded call, one run off the workers or in a whole-state turn, or
  // one whose params are large. Anything else (a small read run at once, a refusal) costs less
  // than the question.
  static bool asks_before(const RequestItem& item, const RegisteredMethod* m) {
    if (item.error || m == nullptr) return false;
    return m->row->token != TokenFrom::None || m->options.blocking || m->options.whole_state ||
           (item.params && item.params->size() > kSmallRequest);
  }

  // Waits for the call's turn of the node's whole-state permits, by the source of its client:
  // Held once the call holds one, None when none came within the wait (the call is answered
  // busy), Gone when its client left or its slot was cut meanwhile. Meanwhile the
  // connection waits on the server, not on its client; it looks at its client every
  // kTurnLook, so that a wait nobody is left for gives up its place in line, and the body's
  // bytes with it, at once rather than at the end of the wait.
  enum class TurnGot { Held, None, Gone };
  static constexpr auto kTurnLook = std::chrono::milliseconds(100);
  awaitable<TurnGot> whole_state_turn(SourcePermits& permits, const SlotRef& slot, Presence* client) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto granted = std::make_shared<bool>(false);  // touched on the connection's strand only
    // The timer belongs to the connection's strand: the permit given back wakes it there.
    const std::uint64_t ticket = permits.acquire_or_wait(slot_source(slot->ip), [timer, granted] {
      asio::post(timer->get_executor(), [timer, granted] {
        *granted = true;
        timer->cancel();
      });
    });
    if (ticket == 0) co_return TurnGot::Held;
    // A wait ended any other way (its coroutine dropped as the runtime stops) leaves the line,
    // and gives back a permit granted meanwhile.
    struct InLine {
      SourcePermits& permits;
      std::uint64_t ticket;
      bool settled = false;
      ~InLine() {
        if (!settled && permits.leave(ticket)) permits.release();
      }
    } in_line{permits, ticket};
    WaitingOnServer queued(slot);
    const auto until = std::chrono::steady_clock::now() + limits.whole_state_wait;
    bool gone = false;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (*granted || now >= until) break;
      if (client && client->gone(true)) {
        gone = true;
        break;
      }
      timer->expires_at(std::min(until, now + kTurnLook));
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    }
    in_line.settled = true;
    if (permits.leave(ticket)) {
      if (!gone) co_return TurnGot::Held;
      permits.release();  // granted as its client left: handed on at once
    }
    co_return gone ? TurnGot::Gone : TurnGot::None;
  }

  // The answer of one request of a body, as envelope text; nothing when the client has gone
  // (before the call was done) and the request is one given up for it. A request that runs
  // whether or not its client stays watches no client. The call runs in this coroutine, not in
  // one of its own: each coroutine a request awaits is a frame allocated for it.
  awaitable<std::optional<std::string>> item_text(const RequestItem& item, const RegisteredMethod* found,
                                                  Presence& client, const LogGateOf& log_gate, const SlotRef& slot) {
    Presence* watched = runs_without_client(item, found) ? nullptr : &client;
    if (watched && watched->gone(false)) co_return std::nullopt;
    if (item.error || found == nullptr) {
      ScopedCallLogGate gate(log_gate.gate());
      co_return error_response(item.id_json, item.error ? *item.error : method_not_found(), limits.max_response_bytes)
          .text;
    }
    const RegisteredMethod& m = *found;
    // A whole-state walk waits for its turn before anything else is reserved for it.
    struct Turn {
      SourcePermits* held = nullptr;
      ~Turn() {
        if (held) held->release();
      }
    } turn;
    if (m.options.whole_state && handle->whole_state_permits) {
      const TurnGot got = co_await whole_state_turn(*handle->whole_state_permits, slot, watched);
      if (got == TurnGot::Gone) co_return std::nullopt;
      if (got == TurnGot::None) {
        ScopedCallLogGate gate(log_gate.gate());
        co_return error_response(item.id_json, busy_whole_state_error(), limits.max_response_bytes).text;
      }
      turn.held = handle->whole_state_permits.get();
    }
    // A generic value read from the params costs up to kValueExpansion bytes per byte of
    // text: that cost is reserved before it is built.
    std::size_t reserved = 0;
    if (m.builds_value && item.params && item.params->size() > kSmallRequest)
      reserved = co_await decode_budget->acquire(item.params->size() * kValueExpansion);
    struct Release {
      ByteBudget& b;
      std::size_t n;
      ~Release() {
        if (n) b.release(n);
      }
    } release{*decode_budget, reserved};
    if (watched && watched->gone(reserved != 0)) co_return std::nullopt;
    Call call(*handle, m, item.id_json, item.params, limits.max_response_bytes);
    std::optional<asio::steady_timer> timer;  // only a retrying read ever waits
    // Decoding a large params text is a walk in step with its size, which would hold a
    // worker every other connection's small reads need.
    const bool off_workers = m.options.blocking || (item.params && item.params->size() > kSmallRequest);
    for (;;) {
      Call::Next next;
      if (off_workers) {
        next = co_await asio::co_spawn(
            blocking,
            [&]() -> awaitable<Call::Next> {
              ScopedCallLogGate gate(log_gate.gate());
              ScopedWholeStateTurn held(turn.held != nullptr);
              co_return call.advance();
            },
            use_awaitable);
      } else {
        ScopedCallLogGate gate(log_gate.gate());
        ScopedWholeStateTurn held(turn.held != nullptr);
        next = call.advance();
      }
      if (next == Call::Next::Done) break;
      if (!timer) timer.emplace(co_await asio::this_coro::executor);
      timer->expires_after(Call::kRetryStep);
      co_await timer->async_wait(use_awaitable);
      if (watched && watched->gone(true)) co_return std::nullopt;
    }
    co_return call.take_response().text;
  }

  // The answer of a whole body; nothing for notifications only, and nothing once the client
  // has gone (`client` says so): its reads stop at their next step, while its notifications
  // and guarded calls, the rest of the batch's too, still run. A notification's answer
  // is counted against a batch's response limit as if it were sent, so that a batch does no
  // more work than an answered one could.
  awaitable<std::optional<std::string>> answer(std::string_view body, AnswerHold& hold, Presence& client,
                                               const SlotRef& slot) {
    // A large body is checked, and its requests read, off the workers, which every other
    // connection's small reads need: those passes cost in step with the body, and one
    // request of a batch may hold nearly all of it. Its requests come a slice at a time.
    const bool large = body.size() > kSmallRequest;
    // A client that has gone takes only its guarded calls with it: a body without one is
    // not even parsed. The look is in step with the body, so a large one is looked at off the
    // workers too.
    auto worth_going_on = [&]() -> awaitable<bool> {
      if (large)
        co_return co_await asio::co_spawn(
            blocking, [&]() -> awaitable<bool> { co_return may_hold_guarded_call(body); }, use_awaitable);
      co_return may_hold_guarded_call(body);
    };
    if (client.gone(asks_first(body)) && !co_await worth_going_on()) co_return std::nullopt;
    std::optional<BodyCursor> opened;
    // Only a large body is read a slice at a time; a small one (nearly every request) makes no
    // queue, whose empty form alone costs two allocations.
    std::optional<std::deque<RequestItem>> queued;
    bool rest = true;
    auto read_slice = [&] {
      if (!opened) opened.emplace(body);
      if (!queued) queued.emplace();
      std::deque<RequestItem>& slice = *queued;
      const std::size_t from = opened->position();
      while (rest && slice.size() < kYieldItems && opened->position() - from < kYieldBytes)
        if (!opened->next(slice.emplace_back())) {
          slice.pop_back();
          rest = false;
        }
    };
    if (large)
      co_await asio::co_spawn(
          blocking, [&]() -> awaitable<void> {
            read_slice();
            co_return;
          },
          use_awaitable);
    else
      opened.emplace(body);
    BodyCursor& cursor = *opened;
    if (cursor.error()) co_return error_response("null", *cursor.error()).text;
    // A large body's next request, from its slices. A small body's is read from the cursor
    // straight, with no coroutine (whose frame is an allocation each time it is asked).
    auto next_item = [&](RequestItem& item) -> awaitable<bool> {
      if (queued->empty() && rest)
        co_await asio::co_spawn(
            blocking, [&]() -> awaitable<void> {
              read_slice();
              co_return;
            },
            use_awaitable);
      if (queued->empty()) co_return false;
      item = std::move(queued->front());
      queued->pop_front();
      co_return true;
    };
    BatchJoiner joiner(limits.max_response_bytes);
    const LogGateOf log_gate{this, &slot->ip};
    std::optional<std::string> single;
    RequestItem item;
    std::size_t items = 0, bytes = 0;
    std::size_t noted = 0;  // the batch's notifications' answers
    // The client has gone: nothing more is answered, and only the requests that run without
    // it still do, their sizes counted as before so that the batch does no more work.
    bool left = false;
    for (;;) {
      bool more = false;
      if (large) more = co_await next_item(item);
      else more = cursor.next(item);
      if (!more) break;
      const RegisteredMethod* m = item.error ? nullptr : registry->find(item.method);
      // A request worth asking about asks first; a client found gone frees its slot, and only its
      // guarded calls are still made.
      if (!left && client.gone(cursor.batch() || asks_before(item, m))) {
        left = true;
        slots.remove(slot);
        if (!co_await worth_going_on()) break;
      }
      if (left && !runs_without_client(item, m)) continue;
      std::optional<std::string> got = co_await item_text(item, m, client, log_gate, slot);
      if (!got) {
        // Gone: its slot is free for another, and the rest of the body is read only for the
        // guarded calls it may hold.
        left = true;
        slots.remove(slot);
        if (!co_await worth_going_on()) break;
        continue;
      }
      std::string text = std::move(*got);
      got.reset();
      // A notification's answer costs what an answered one does, though it is never sent:
      // it counts towards the share as if joined.
      const std::size_t holding = (cursor.batch() ? joiner.size() + noted : 0) + text.size();
      if (item.notification && cursor.batch()) noted += text.size();
      if (!left && holding > kFreeAnswer && hold.held == 0) {
        // Past the allowance the request needs its share. Without one free, a read's answer
        // is dropped while it waits and read again after, so that a waiting request holds
        // no large answer; a guarded call's answer (small, and its effect done) is kept, and
        // so is a notification's (only its size is still wanted).
        // The share granted may be smaller than asked (capped at the budget's size): hold
        // exactly what was granted, so its release gives back no more than was taken.
        if (auto share = answer_budget->try_acquire(limits.max_response_bytes)) {
          hold.held = *share;
        } else {
          const bool again = !item.notification && m != nullptr && m->row->token == TokenFrom::None;
          if (again) text = std::string();
          {
            WaitingOnServer queued(slot);
            hold.held = co_await answer_budget->acquire(limits.max_response_bytes);
          }
          // The wait may have been long: a client gone meanwhile has its share back at once.
          if (client.gone(true)) {
            left = true;
            hold.keep(0);
            slots.remove(slot);
            if (!co_await worth_going_on()) break;
          } else if (again) {
            got = co_await item_text(item, m, client, log_gate, slot);
            if (!got) {
              left = true;
              slots.remove(slot);
              if (!co_await worth_going_on()) break;
            } else {
              text = std::move(*got);
            }
          }
        }
      }
      bytes += text.size();
      if (++items % kYieldItems == 0 || bytes > kYieldBytes) {
        bytes = 0;
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
      }
      if (left) {
        if (cursor.batch() && !joiner.count(text.size())) break;
      } else if (!cursor.batch()) {
        if (!item.notification) single = std::move(text);
      } else if (!(item.notification ? joiner.count(text.size()) : joiner.add(text))) {
        break;
      }
    }
    if (left) co_return std::nullopt;
    std::optional<std::string> out = cursor.batch() ? joiner.finish() : std::move(single);
    hold.keep(out ? out->size() : 0);
    co_return out;
  }

  template <class Stream>
  static awaitable<void> write_plain(Stream& stream, http::status status, std::string_view body, bool keep_alive,
                                     const State& st, const std::optional<std::string_view>& origin,
                                     std::string_view content_type = "text/plain") {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, bsv(content_type));
    st.add_cors(res, origin);
    res.body() = std::string(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    co_await http::async_write(stream, res, use_awaitable);
  }

  // Reads and drops what the client still sends (up to a bound), so that closing does not
  // reset the connection before the client has read the refusal.
  static awaitable<void> linger(Stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kRejectTimeout);
    std::array<char, 16384> sink{};
    std::size_t total = 0;
    while (total < 16 * 1024 * 1024) {
      const std::size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      total += n;
    }
  }

  // A connection that lingers only waits on its client to go.
  awaitable<void> linger_in_slot(Stream& stream, const SlotRef& slot) {
    slots.set_waiting(slot, true);
    co_await linger(stream);
  }

  // What a newcomer refused a slot is told (RefusalPen), before anything of its request is read.
  static const std::string& refusal_text() {
    static const std::string kRefusal = [] {
      http::response<http::string_body> res{http::status::too_many_requests, 11};
      res.set(http::field::content_type, "text/plain");
      res.set(http::field::vary, bsv(kVary));
      res.body() = std::string(kTooMany);
      res.keep_alive(false);
      res.prepare_payload();
      std::ostringstream text;
      text << res;
      return text.str();
    }();
    return kRefusal;
  }

  // Reads the rest of the current WebSocket message into `buf` until it is done or `buf`
  // holds `cap` bytes, waiting on the client meanwhile: a read at a time, so that each least
  // progress of the message is seen as it comes.
  awaitable<void> read_message_part(websocket::stream<Stream>& ws, beast::flat_buffer& buf, std::size_t cap,
                                    RequestProgress& progress, const SlotRef& slot, boost::system::error_code& ec) {
    slots.set_waiting(slot, true, progress.begun);
    while (!ec && !ws.is_message_done() && buf.size() < cap)
      progress.add(slot, co_await ws.async_read_some(buf, cap - buf.size(), asio::redirect_error(use_awaitable, ec)));
    slots.set_waiting(slot, false);
  }

  awaitable<void> websocket_session(Stream stream, http::request<http::string_body> req, Watchdog& deadline,
                                    const SlotRef& slot) {
    websocket::stream<Stream> ws(std::move(stream));
    deadline.watch(beast::get_lowest_layer(ws).socket());
    Presence client(beast::get_lowest_layer(ws).socket());
    // The deadlines are the server's own, on the socket, as for HTTP; no keep-alive pings.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.read_message_max(limits.max_request_bytes);
    deadline.expires_after(limits.idle_timeout);
    co_await ws.async_accept(req, use_awaitable);
    AnswerHold hold(*answer_budget);
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      deadline.expires_after(limits.idle_timeout);
      slots.set_waiting(slot, true);
      co_await ws.async_read_some(buf, kFirstChunk, asio::redirect_error(use_awaitable, ec));
      slots.set_waiting(slot, false);
      client.next_request();
      // A wait for the budget is the server's, not the client's: no deadline runs in it
      // until the message has begun to count against the body deadline.
      deadline.expires_never();
      // A message longer than the first read takes its budget before more of it is
      // buffered: a small request's share, then, past that, a whole request limit's.
      ByteBudget* pool = nullptr;
      std::size_t held = 0;
      // The first read began the message; the rest of it waits on the client.
      RequestProgress progress(limits.least_progress_bytes);
      progress.add(slot, buf.size());
      if (!ec && !ws.is_message_done()) {
        pool = small_budget.get();
        {
          WaitingOnServer queued(slot);
          held = co_await pool->acquire(kSmallRequest);
        }
        if (client.gone(true)) {  // queued for a client that has gone: dropped unread
          pool->release(held);
          co_return;
        }
        deadline.expires_after(limits.body_timeout);
        co_await read_message_part(ws, buf, kSmallRequest, progress, slot, ec);
        if (!ec && !ws.is_message_done()) {
          pool->release(held);
          pool = budget.get();
          {
            WaitingOnServer queued(slot);
            held = co_await pool->acquire(limits.max_request_bytes);
          }
          if (client.gone(true)) {  // queued for a client that has gone: dropped unread
            pool->release(held);
            co_return;
          }
          co_await read_message_part(ws, buf, limits.max_request_bytes + 1, progress, slot, ec);
        }
      }
      if (!ec && pool == nullptr) {
        pool = &budget_for(buf.size());
        if (auto now = pool->try_acquire(buf.size())) {
          held = *now;
        } else {
          {
            WaitingOnServer queued(slot);
            held = co_await pool->acquire(buf.size());
          }
          if (client.gone(true)) {  // queued for a client that has gone: dropped unread
            pool->release(held);
            co_return;
          }
        }
      }
      struct Release {
        ByteBudget* b;
        std::size_t n;
        ~Release() {
          if (b) b->release(n);
        }
      } release{pool, held};
      if (ec) {
        if (ec == websocket::error::message_too_big) {
          note_refused(slot, http::status::payload_too_large);
          const std::string refusal = error_response("null", request_too_big()).text;
          ws.text(true);
          deadline.expires_after(limits.write_timeout);
          WaitingOnClient waiting(beast::get_lowest_layer(ws), slot, limits.least_progress_bytes);
          co_await ws.async_write(asio::buffer(refusal), asio::redirect_error(use_awaitable, ec));
        }
        co_return;
      }
      deadline.expires_never();  // the answer is the server's work
      std::optional<std::string> out;
      {
        const auto data = buf.cdata();
        const std::string_view message(static_cast<const char*>(data.data()), data.size());
        if (client.gone(asks_first(message))) slots.remove(slot);
        out = co_await answer(message, hold, client, slot);
      }
      if (client.gone(false)) co_return;
      buf.consume(buf.size());
      // A large message leaves a large buffer behind; a waiting connection keeps none.
      if (buf.capacity() > kFirstChunk) buf = beast::flat_buffer();
      pool->release(held);
      release.b = nullptr;
      if (!out) continue;
      ws.text(true);
      deadline.expires_after(limits.write_timeout);
      {
        WaitingOnClient waiting(beast::get_lowest_layer(ws), slot, limits.least_progress_bytes);
        co_await ws.async_write(asio::buffer(*out), asio::redirect_error(use_awaitable, ec));
      }
      out.reset();
      hold.release();
      if (ec) co_return;
    }
  }

  // The session's first look at what came with its connection: what the client sent as it
  // connected is read at once, in one read. Until that read has found a whole head, which the
  // session then reads, the connection is not seen (SlotView::unseen), so that no newcomer cuts it
  // with the request unread. Nothing there yet, or no whole head in what came, and it is seen:
  // kept from then on only as any connection not used yet is.
  static awaitable<void> first_look(Stream& stream, beast::flat_buffer& buf, const SlotRef& slot,
                                    boost::system::error_code& ec) {
    boost::system::error_code asked;
    if (stream.socket().available(asked) != 0 && !asked) {
      const std::size_t n =
          co_await stream.async_read_some(buf.prepare(kFirstLook), asio::redirect_error(use_awaitable, ec));
      buf.commit(n);
      const auto data = buf.cdata();
      if (!ec && std::string_view(static_cast<const char*>(data.data()), data.size()).find("\r\n\r\n") !=
                     std::string_view::npos)
        co_return;
    }
    slot->unseen.store(false, std::memory_order_relaxed);
  }

  awaitable<void> http_session(tcp::socket socket, SlotRef slot) {
    Stream stream(std::move(socket));
    const auto dog = Watchdog::start(stream.socket());
    struct Stop {
      Watchdog& d;
      ~Stop() { d.stop(); }
    } stop{*dog};
    Watchdog& deadline = *dog;
    if (!slots.attach(slot, [ex = stream.get_executor(), weak = std::weak_ptr<Watchdog>(dog)] {
          asio::post(ex, [weak] {
            if (auto d = weak.lock()) d->cut();
          });
        }))
      co_return;
    Presence client(stream.socket());
    // Writes made on the strand itself must never block it: what the socket does not take at
    // once goes to an asynchronous write.
    {
      boost::system::error_code ec;
      stream.socket().non_blocking(true, ec);
    }
    beast::flat_buffer buf;
    // The answer's head, its room kept from one answer to the next (one allocation less an
    // answer); a head grown past kHeadKept by a long origin is let go once written.
    std::string head;
    AnswerHold hold(*answer_budget);
    for (;;) {
      // One parser per request, header and body: the body's limit is set once the header
      // has been judged.
      http::request_parser<http::string_body> hp;
      hp.header_limit(kHeaderLimit);
      // The body's size is checked below, to answer it with the JSON-RPC refusal.
      hp.body_limit(std::numeric_limits<std::uint64_t>::max());
      deadline.expires_after(limits.idle_timeout);
      slots.set_waiting(slot, true);
      boost::system::error_code ec;
      if (slot->unseen.load(std::memory_order_relaxed)) co_await first_look(stream, buf, slot, ec);
      if (!ec) co_await http::async_read_header(stream, buf, hp, asio::redirect_error(use_awaitable, ec));
      slots.set_waiting(slot, false);
      slot->fresh.store(false, std::memory_order_relaxed);
      slot->unseen.store(false, std::memory_order_relaxed);
      client.next_request();
      if (ec) {
        // A head that is no HTTP (not the end of the connection, nor one cut short).
        if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message && may_log(slot->ip))
          spdlog::info("[tesmir_rpc::server] bad request head source={} error={}", slot->ip, ec.message());
        co_return;
      }
      const auto& req = hp.get();
      std::optional<std::string_view> origin;
      if (auto it = req.find(http::field::origin); it != req.end()) origin = sv(it->value());
      const bool keep_alive = req.keep_alive();

      if (websocket::is_upgrade(req)) {
        // Browsers send Origin; a page from an origin not allowed must not drive the node.
        if (origin && !origin_allowed(*origin)) {
          note_refused(slot, http::status::forbidden);
          co_await write_plain(stream, http::status::forbidden, "Origin not allowed\n", false, *this, origin);
          co_return;
        }
        co_await websocket_session(std::move(stream), hp.release(), deadline, slot);
        co_return;
      }
      if (req.method() == http::verb::options) {
        http::response<http::empty_body> res{http::status::ok, 11};
        add_cors(res, origin);
        res.set(http::field::access_control_allow_methods, "*");
        res.set(http::field::access_control_allow_headers, "*");
        res.keep_alive(keep_alive && hp.content_length().value_or(0) == 0 && !hp.chunked());
        res.prepare_payload();
        co_await http::async_write(stream, res, use_awaitable);
        if (!res.keep_alive()) co_return co_await linger_in_slot(stream, slot);
        continue;
      }
      if (req.method() != http::verb::post) {
        note_refused(slot, http::status::method_not_allowed);
        co_await write_plain(stream, http::status::method_not_allowed, kNotPost, false, *this, origin);
        co_return co_await linger_in_slot(stream, slot);
      }
      if (auto ct = req.find(http::field::content_type); ct == req.end() || !is_json_content_type(sv(ct->value()))) {
        note_refused(slot, http::status::unsupported_media_type);
        co_await write_plain(stream, http::status::unsupported_media_type, kNotJson, false, *this, origin);
        co_return co_await linger_in_slot(stream, slot);
      }
      const auto length = hp.content_length();
      if (length && *length > limits.max_request_bytes) {
        note_refused(slot, http::status::payload_too_large);
        co_await write_plain(stream, http::status::payload_too_large, error_response("null", request_too_big()).text,
                             false, *this, origin, "application/json");
        co_return co_await linger_in_slot(stream, slot);
      }
      const std::size_t want = length ? static_cast<std::size_t>(*length) : limits.max_request_bytes;
      ByteBudget& pool = budget_for(want);
      // A wait for the budget is the server's, not the client's: no deadline runs in it.
      deadline.expires_never();
      std::size_t held = 0;
      if (auto now = pool.try_acquire(want)) {
        held = *now;
      } else {
        {
          WaitingOnServer queued(slot);
          held = co_await pool.acquire(want);
        }
        // A client that has gone while its body waited for the budget is not read for.
        if (client.gone(true)) {
          pool.release(held);
          co_return;
        }
      }
      deadline.expires_after(limits.body_timeout);
      struct Release {
        ByteBudget& b;
        std::size_t n;
        ~Release() {
          if (n) b.release(n);
        }
      } release{pool, held};

      if (auto ex = req.find(http::field::expect); ex != req.end() && ieq(sv(ex->value()), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        co_await http::async_write(stream, cont, use_awaitable);
      }
      hp.body_limit(limits.max_request_bytes);
      RequestProgress progress(limits.least_progress_bytes);
      // A body that came with its header is parsed from the buffer here: the read below would
      // find it there too, but hand its completion to the pool as a task of its own, one more
      // wake-up of another thread for every small request.
      while (!hp.is_done() && buf.size() != 0) {
        const std::size_t used = hp.put(buf.data(), ec);
        buf.consume(used);
        progress.add(slot, used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) break;
      }
      if (!ec && !hp.is_done()) {
        // Each read asks the socket for what the buffer has room for, and the parser empties
        // the buffer after each: left at the header's size, a large body would come a
        // kilobyte a read, hundreds of hand-overs between threads for every body.
        if (want > buf.capacity()) buf.reserve(std::min<std::size_t>(want, kBodyRead));
        // A read at a time, so that each least progress of the body is seen as it comes: a body
        // that keeps arriving keeps its place, however long it takes in all.
        slots.set_waiting(slot, true, progress.begun);
        while (!ec && !hp.is_done())
          progress.add(slot, co_await http::async_read_some(stream, buf, hp, asio::redirect_error(use_awaitable, ec)));
        slots.set_waiting(slot, false);
      }
      if (ec == http::error::body_limit) {
        note_refused(slot, http::status::payload_too_large);
        co_await write_plain(stream, http::status::payload_too_large, error_response("null", request_too_big()).text,
                             false, *this, origin, "application/json");
        co_return co_await linger_in_slot(stream, slot);
      }
      if (ec) co_return;
      deadline.expires_never();
      std::string body = std::move(hp.get().body());
      // A client that has gone frees its slot before its body is read for the calls that
      // still run without it.
      if (client.gone(asks_first(body))) slots.remove(slot);
      std::optional<std::string> out = co_await answer(body, hold, client, slot);
      body = std::string();
      pool.release(held);
      release.n = 0;
      if (client.gone(false)) co_return;

      // The answer's head never changes but for its origin, its length and a closing
      // connection: it is written as text beside the body, with no field table per answer.
      std::string body_out = out ? std::move(*out) : std::string();
      out.reset();
      head.clear();
      head.reserve(192);
      head += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nVary: ";
      head += kVary;
      head += "\r\n";
      if (origin && origin_allowed(*origin)) {
        head += "Access-Control-Allow-Origin: ";
        head += *origin;
        head += "\r\n";
      }
      if (!keep_alive) head += "Connection: close\r\n";
      head += "Content-Length: ";
      head += std::to_string(body_out.size());
      head += "\r\n\r\n";
      // An answer the client does not take within the write deadline closes the connection,
      // and with it the share of the answer budget it held.
      deadline.expires_after(limits.write_timeout);
      std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body_out)};
      // What the socket takes at once is written here: only the rest waits on the client, as
      // a task, so that an answer that fits the socket's buffer (nearly every one) costs no
      // hand-over to another thread.
      std::size_t sent = stream.socket().write_some(parts, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      const bool written_at_once = !ec && sent == head.size() + body_out.size();
      if (!ec && !written_at_once) {
        if (sent < head.size()) {
          parts[0] = asio::buffer(head) + sent;
        } else {
          parts[0] = asio::const_buffer();
          parts[1] = asio::buffer(body_out) + (sent - head.size());
        }
        WaitingOnClient waiting(stream, slot, limits.least_progress_bytes);
        co_await asio::async_write(stream, parts, asio::redirect_error(use_awaitable, ec));
      }
      std::string().swap(body_out);
      if (head.capacity() > kHeadKept) std::string().swap(head);
      hold.release();
      if (ec) co_return;
      if (!keep_alive) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      // A large read leaves a large buffer behind; an idle connection keeps none.
      if (buf.capacity() > 64 * 1024) {
        beast::flat_buffer fresh;
        fresh.commit(asio::buffer_copy(fresh.prepare(buf.size()), buf.data()));
        buf = std::move(fresh);
      }
      // The client sends its next request once it has this answer, so a read issued now would
      // find nothing: a system call for nothing, and the request then comes by a second read
      // once the socket says it has come, from a thread that slept in the poller until then.
      // The connection first lets the work ready on the workers run, as a write's completion
      // would: under load the next request is most often there by the connection's turn, and
      // one read takes it. The turn is posted, not kept as this thread's continuation: that
      // wakes an idle worker, if there is one, once an answer, and a lone connection's read then
      // comes from a thread woken while the client was still reading the answer. As a
      // continuation, on a quiet machine the read came at once, found nothing, and the wake out
      // of the poller came after the request (its round trip 1.2-1.6 times that of a bare HTTP
      // server on the same library, against 1.05-1.12 posted); with many connections there is
      // seldom an idle worker to wake, and at 8 and 64 the processor time a request stayed
      // within the noise of that server's. One that came ahead, already in the buffer, is read
      // at once; an answer written in part waited on its client already.
      if (written_at_once && buf.size() == 0) co_await asio::post(workers.get_executor(), use_awaitable);
    }
  }

  awaitable<void> serve(tcp::socket socket, SlotRef slot) {
    struct Leave {
      SlotTable& t;
      const SlotRef& slot;
      ~Leave() { t.remove(slot); }
    } leave{slots, slot};
    try {
      co_await http_session(std::move(socket), slot);
    } catch (const std::exception& e) {
      spdlog::debug("[tesmir_rpc::server] connection ended: {}", e.what());
    }
  }

  awaitable<void> accept_loop() {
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

  // A connection taken from the listener: served in a slot, or refused.
  void admit_accepted(int fd, const tcp::endpoint& peer, const std::shared_ptr<State>& self) {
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
      refused->refuse(fd, refusal_text());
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
    asio::co_spawn(ex, [self, s = std::move(socket), slot]() mutable { return self->serve(std::move(s), slot); },
                   asio::detached);
  }
};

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
  st.budget = std::make_unique<ByteBudget>(limits.in_flight_bytes);
  st.small_budget = std::make_unique<ByteBudget>(limits.in_flight_small_bytes);
  st.decode_budget = std::make_unique<ByteBudget>(limits.decode_bytes);
  st.answer_budget = std::make_unique<ByteBudget>(limits.answer_bytes);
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
