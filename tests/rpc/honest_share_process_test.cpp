// The running node's RPC shares against crowds that would turn them on an honest caller: callers
// that take every whole-state read from a source never seen before, the node on one processor; a
// crowd of two connections from each of 254 addresses that dials again at once whenever the node
// closes one; and one address's pool of 256 keep-alive connections kept busy while its own
// newcomers come. Every source is an address of 127.0.0.0/8 (each loopback address is an address
// group of its own); what is asserted is who is answered and how the others are told, never a
// speed, and every wait is bounded. The figures each case prints (waits, the crowd's opens and
// refusals, the node's processor time) are what the probes report.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/rpc_node_fixture.hpp"
#include "support/proc_status.hpp"

// The folder's sources share one scope in a batch: this file's helpers have a namespace of their own.
namespace tesmir::node::test::honest_share {
namespace {

using namespace std::chrono_literals;

// The n-th address of a block of 127.0.0.0/8 that begins at 127.`second`.0.1, none ending in 0 or 255.
std::string nth_address(int second, std::uint32_t n) {
  const std::uint32_t third = n / 254, fourth = 1 + n % 254;
  return "127." + std::to_string(second + third / 256) + "." + std::to_string(third % 256) + "." +
         std::to_string(fourth);
}

// The length of the whole HTTP answer at the start of `in` once its head has come, else 0.
std::size_t http_answer_length(std::string_view in) {
  const auto end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  const auto field = in.find("Content-Length: ");
  if (field == std::string_view::npos || field > end) return end + 4;
  return end + 4 + std::stoul(std::string(in.substr(field + 16, 12)));
}

constexpr std::string_view kTooMany = "Too many connections. Please try again later.";

// What a request on a connection met.
enum class Met { Answered, Busy, TooMany, Reset, Closed, Nothing };
const char* met_text(Met m) {
  constexpr const char* kNames[] = {"answered", "busy", "429 too many connections", "reset", "closed", "nothing"};
  return kNames[static_cast<int>(m)];
}
struct Reply {
  Met met = Met::Nothing;
  double wait_s = 0;  // from the request to the end of its answer (or of the connection)
  Clock::time_point asked{}, ended{};  // its request sent whole, and its answer (or the connection) ended
};

// One request sent on `fd`, its answer read whole within `limit`.
Reply ask_on(int fd, const std::string& request, std::chrono::milliseconds limit) {
  Reply r;
  const auto t0 = Clock::now();
  std::string in;
  bool reset = false, closed = false;
  r.asked = t0;
  if (send_all(fd, request)) {
    r.asked = Clock::now();
    char buf[8192];
    while (Clock::now() - t0 < limit) {
      const std::size_t whole = http_answer_length(in);
      if (whole != 0 && in.size() >= whole) break;
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - (Clock::now() - t0)).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        reset = n < 0;
        closed = n == 0;
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    reset = true;
  }
  r.ended = Clock::now();
  r.wait_s = std::chrono::duration<double>(r.ended - t0).count();
  const std::size_t whole = http_answer_length(in);
  const bool complete = whole != 0 && in.size() >= whole;
  if (complete && in.starts_with("HTTP/1.1 200") && in.find(R"("result":)") != std::string::npos)
    r.met = Met::Answered;
  else if (complete && in.starts_with("HTTP/1.1 200") && in.find("-32001") != std::string::npos)
    r.met = Met::Busy;
  else if (complete && in.starts_with("HTTP/1.1 429") && in.find(kTooMany) != std::string::npos)
    r.met = Met::TooMany;
  else
    r.met = reset ? Met::Reset : closed ? Met::Closed : Met::Nothing;
  return r;
}

// What a row of replies met, a run of the same as one entry: "answered x18, reset, answered".
std::string mets_text(const std::vector<Reply>& replies) {
  std::string out;
  for (std::size_t i = 0; i < replies.size();) {
    std::size_t j = i;
    while (j < replies.size() && replies[j].met == replies[i].met) ++j;
    out += std::string(out.empty() ? "" : ", ") + met_text(replies[i].met) +
           (j - i > 1 ? " x" + std::to_string(j - i) : "");
    i = j;
  }
  return out;
}
int count_met(const std::vector<Reply>& replies, Met m) {
  return static_cast<int>(std::count_if(replies.begin(), replies.end(), [m](const Reply& r) { return r.met == m; }));
}
double median_wait(std::vector<double> waits) {
  if (waits.empty()) return 0;
  std::nth_element(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(waits.size() / 2), waits.end());
  return waits[waits.size() / 2];
}
double median_wait_of(const std::vector<Reply>& replies, Met m) {
  std::vector<double> w;
  for (const auto& r : replies)
    if (r.met == m) w.push_back(r.wait_s);
  return median_wait(w);
}

// A fresh connection from `source` asks `body` once, `first_after` after it is made: what it met
// within `limit`.
Reply ask_fresh(std::uint16_t port, const std::string& source, const std::string& body,
                std::chrono::milliseconds limit, std::chrono::milliseconds first_after = {}) {
  const auto t0 = Clock::now();
  const int fd = dial_from(port, source, limit);
  if (fd < 0) return {Met::Nothing, std::chrono::duration<double>(Clock::now() - t0).count()};
  std::this_thread::sleep_for(first_after);
  Reply r = ask_on(fd, post(body), limit);
  ::close(fd);
  return r;
}

// Every thread of process `pid` bound to one processor of those this process may use (the last);
// the threads it makes later inherit it. Which processor, or -1 when it could not be bound.
int bind_to_one_processor(pid_t pid) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return -1;
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &mine)) cpu = i;
  if (cpu < 0) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Twice: a thread made while the first pass ran may have taken its maker's mask from before it.
  for (int pass = 0; pass < 2; ++pass) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
      if (::sched_setaffinity(static_cast<pid_t>(std::stoi(task.path().filename().string())), sizeof one, &one) != 0 &&
          errno != ESRCH)
        return -1;
    if (ec) return -1;
  }
  return cpu;
}

// Two whole-state reads: the supply walk (the longest near genesis, a millisecond or so) and the
// chain's statistics.
const std::string kSupplyWalk = R"({"jsonrpc":"2.0","id":5,"method":"tesmir_verifySupplyInvariant"})";
const std::string kChainStats = R"({"jsonrpc":"2.0","id":6,"method":"tesmir_getChainStats"})";

// Callers that each take every whole-state read from an address it never used before, one read
// after another: a crowd of sources every one of which is new to the node's turns.
struct RotatingCallers {
  std::atomic<bool> on{true};
  std::atomic<std::uint32_t> next_address{0};
  std::mutex mutex;
  std::vector<Reply> replies;  // guarded by `mutex`
  std::vector<std::thread> threads;

  RotatingCallers(std::uint16_t port, int callers) {
    for (int i = 0; i < callers; ++i)
      threads.emplace_back([this, port] {
        while (on) {
          const Reply r = ask_fresh(port, nth_address(16, next_address++), kSupplyWalk, 20s);
          std::lock_guard lock(mutex);
          replies.push_back(r);
        }
      });
  }
  std::size_t answered() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(count_met(replies, Met::Answered));
  }
  std::vector<Reply> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(replies, {});
  }
  void stop() {
    on = false;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  ~RotatingCallers() { stop(); }
};

// Of the other callers' answers that ended between `read`'s request and its answer: those to
// requests sent before it, and those to requests sent after it.
struct Meanwhile {
  int before = 0, after = 0;
};
Meanwhile answered_meanwhile(const Reply& read, const std::vector<Reply>& others) {
  Meanwhile m;
  for (const auto& r : others)
    if (r.met == Met::Answered && r.ended > read.asked && r.ended < read.ended) ++(r.asked < read.asked ? m.before : m.after);
  return m;
}
int median_of(std::vector<int> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// 200 callers each take every whole-state read from a source the node never saw, and the node
// runs on one processor. The honest caller, served before they came, asks one read every 300 ms
// from its own address: it waits its turn behind the sources in line when it came, as each of
// theirs does, so it is answered every time and never told busy. Each of the crowd's callers has
// one request out at a time, from a source of its own, so what the node shows of the honest
// read's turn is which of their answers come before its own: those of requests out when it came
// (at most one a source), and of those sent after it only the few the node took up before it had
// read the honest request. A line that put the never-seen sources first answers every source that
// comes while the honest read waits before it: hundreds of them.
TEST(HonestShareTurns, AWholeStateReadWaitsItsTurnBehindCallersThatEachComeFromANewSource) {
  constexpr int kCallers = 200;
  RpcNode node("honest-share-turns");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const int cpu = bind_to_one_processor(node.child->pid());
  ASSERT_GE(cpu, 0) << "the node could not be bound to one processor";
  ASSERT_EQ(ask_fresh(node.rpc_port, "127.0.0.1", kChainStats, 5s).met, Met::Answered)
      << "the honest caller's first read";
  RotatingCallers crowd(node.rpc_port, kCallers);
  const auto until = Clock::now() + 60s;
  while (crowd.answered() < 1000 && Clock::now() < until) node.child->pump(20);
  ASSERT_GE(crowd.answered(), 1000u) << "the rotating callers were hardly answered";
  crowd.taken();
  const double cpu0 = node.cpu_seconds();
  const auto t0 = Clock::now();
  std::vector<Reply> honest;
  for (int i = 0; i < 20; ++i) {
    honest.push_back(ask_fresh(node.rpc_port, "127.0.0.1", kChainStats, 20s));
    node.child->pump_for(300);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double node_cpu = (node.cpu_seconds() - cpu0) / secs;
  const std::vector<Reply> rotating = crowd.taken();
  crowd.stop();
  const double honest_median = median_wait_of(honest, Met::Answered);
  const double rotating_median = median_wait_of(rotating, Met::Answered);
  std::vector<int> before, after;
  std::string each;
  for (const auto& h : honest)
    if (h.met == Met::Answered) {
      const Meanwhile m = answered_meanwhile(h, rotating);
      before.push_back(m.before);
      after.push_back(m.after);
      each += " " + std::to_string(m.before) + "+" + std::to_string(m.after);
    }
  std::printf("node on processor %d: the honest caller answered %d of 20 (%s), median wait %.3f s; the rotating "
              "callers answered %d of %zu (busy %d), median wait %.3f s, %zu sources in all; node processor %.2f "
              "cores\n",
              cpu, count_met(honest, Met::Answered), mets_text(honest).c_str(), honest_median,
              count_met(rotating, Met::Answered), rotating.size(), count_met(rotating, Met::Busy), rotating_median,
              static_cast<std::size_t>(crowd.next_address.load()), node_cpu);
  std::printf("the crowd's answers before each honest answer, of requests sent before it + after it:%s; median %d + %d\n",
              each.c_str(), median_of(before), median_of(after));
  EXPECT_EQ(count_met(honest, Met::Answered), 20) << mets_text(honest);
  EXPECT_EQ(count_met(honest, Met::Busy), 0);
  ASSERT_GT(count_met(rotating, Met::Answered), 100) << "the rotating callers were hardly answered meanwhile";
  // Of those sent after it, only what the node took up before it had read the honest request:
  // far fewer than a tenth of the crowd, where sources put first pass it by the hundred.
  EXPECT_LE(median_of(after), kCallers / 10) << "sources that came after the honest read were answered before it";
}


// Connections from `source(i)` for each i below `count`, each sending `request` once it is
// connected and again `every` after each answer (at once when zero), dialled again at once
// whenever the node closes or refuses it: what a pool, or a crowd, that never lets go looks like.
// A request with a `step` goes that many bytes every `pace`, its head with the first: a body kept
// moving. One thread, every socket non-blocking, so that a dial never waits behind another.
struct RedialingCallers {
  struct Shape {
    int count = 0;
    std::function<std::string(int)> source;
    std::string request;
    std::chrono::milliseconds every{0};
    std::size_t step = 0;  // 0: the whole request at once
    std::chrono::milliseconds pace{0};
  };
  std::atomic<bool> on{true};
  std::atomic<long> opens{0}, answers{0};
  std::atomic<long> too_many{0};       // refused with the 429 and its text
  std::atomic<long> reset{0};          // ended by a reset
  std::atomic<long> closed_asking{0};  // closed by the node with a request out, neither answered nor told why
  std::atomic<long> closed_idle{0};    // closed by the node with no request out
  std::atomic<long> dial_failures{0};
  std::atomic<int> connected{0}, moving{0};  // connections open, and those with a request out
  // Connections the node has kept open a quarter of a second or more: longer than it takes to
  // refuse one, so in its table.
  std::atomic<int> lasting{0};
  std::atomic<double> cpu_seconds{0};  // the processor time the callers' thread has used
  std::thread thread;

  explicit RedialingCallers(std::uint16_t port, Shape shape) : thread([this, port, shape] { run(port, shape); }) {}
  // The requests that failed: a connection closed or reset while one was out, or a 429.
  long failed() const { return too_many.load() + reset.load() + closed_asking.load(); }
  void stop() {
    on = false;
    if (thread.joinable()) thread.join();
  }
  ~RedialingCallers() { stop(); }

 private:
  struct Conn {
    int fd = -1;
    bool connecting = false;
    bool asking = false;
    std::size_t sent = 0;  // of the request, queued
    Clock::time_point since{};  // connected
    Clock::time_point next{};  // its next request, or the next step of its body
    std::string out;  // queued, not yet taken by the socket
    std::string in;
  };
  static int start_dial(std::uint16_t port, const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The port is chosen at connect, for the four parts together: a source dialling thousands of
    // times a minute does not run out of ports of its own.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run(std::uint16_t port, const Shape& shape) {
    std::vector<Conn> conns(static_cast<std::size_t>(shape.count));
    const std::size_t step = shape.step == 0 ? shape.request.size() : shape.step;
    std::vector<pollfd> polled;
    std::vector<std::size_t> whose;
    char buf[16384];
    const auto drop = [&](Conn& c) {
      ::close(c.fd);
      if (!c.connecting) --connected;
      c = Conn{};
      c.next = Clock::now();
    };
    while (on) {
      const auto now = Clock::now();
      polled.clear();
      whose.clear();
      int out_now = 0, lasting_now = 0;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (c.fd < 0 && now >= c.next) {
          c.fd = start_dial(port, shape.source(static_cast<int>(i)));
          if (c.fd < 0) {
            ++dial_failures;
            c.next = now + 20ms;
            continue;
          }
          c.connecting = true;
        }
        if (c.fd < 0) continue;
        if (!c.connecting && now >= c.next && (!c.asking || c.sent < shape.request.size())) {
          if (!c.asking) c.sent = 0;
          c.asking = true;
          c.out += shape.request.substr(c.sent, step);
          c.sent += step;
          c.next = now + shape.pace;
        }
        if (!c.out.empty()) {
          const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
        }
        out_now += c.asking;
        lasting_now += !c.connecting && now - c.since >= 250ms;
        polled.push_back({c.fd, static_cast<short>(c.connecting ? POLLOUT : POLLIN), 0});
        whose.push_back(i);
      }
      moving = out_now;
      lasting = lasting_now;
      cpu_seconds = this_thread_cpu_seconds();
      if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents == 0) continue;
        Conn& c = conns[whose[k]];
        if (c.connecting) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            ++dial_failures;
            ::close(c.fd);
            c = Conn{};
            c.next = Clock::now() + 20ms;
            continue;
          }
          c.connecting = false;
          ++connected;
          ++opens;
          c.next = c.since = Clock::now();
          continue;
        }
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
          if (n < 0) ++reset;
          else if (c.asking) ++closed_asking;
          else ++closed_idle;
          drop(c);
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        const std::size_t whole = http_answer_length(c.in);
        if (whole == 0 || c.in.size() < whole) continue;
        if (c.in.starts_with("HTTP/1.1 200")) {
          ++answers;
          c.in.erase(0, whole);
          c.asking = false;
          c.next = Clock::now() + shape.every;
          continue;
        }
        if (c.in.starts_with("HTTP/1.1 429") && c.in.find(kTooMany) != std::string::npos) ++too_many;
        else ++closed_asking;
        drop(c);
      }
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
  }
};

// Lines of the node's output holding `text`, from `from` on.
long lines_with(const std::string& out, std::string_view text, std::size_t from = 0) {
  long n = 0;
  for (auto at = out.find(text, from); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// Two connections from each of 254 addresses that dial again at once whenever the node closes
// one, each asking a small read once it is connected and every second after: twice as many as the
// node holds, so that every newcomer of the crowd would take the place of one of its own. A fresh
// client from an address of its own, one every 300 ms, is answered; what the crowd is refused is
// told it (429 and its text), not cut short by a reset.
TEST(HonestShareRpcCrowd, AFreshClientGetsInWhileTwoConnectionsFromEach254AddressesDialAgainAtOnce) {
  RpcNode node("honest-share-rpc-crowd");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  // 200 KB bodies, 33 KB of each every 1.8 s: every connection the crowd holds is in the middle of
  // a request, never idle, so a newcomer of the crowd finds none to take but another newcomer's.
  RedialingCallers crowd(node.rpc_port,
                         {.count = 508,
                          .source = [](int i) { return nth_address(1, static_cast<std::uint32_t>(i / 2)); },
                          .request = post(kSmallRead + std::string(200'000 - kSmallRead.size(), ' ')),
                          .step = 33'000,
                          .pace = 1800ms});
  const auto until = Clock::now() + 60s;
  while ((crowd.opens.load() < 508 || crowd.too_many.load() < 100) && Clock::now() < until) node.child->pump(20);
  ASSERT_GE(crowd.opens.load(), 508) << "the crowd never gathered";
  ASSERT_GE(crowd.too_many.load(), 100) << "the crowd never filled the node's table";
  node.child->pump_for(3000);
  const std::size_t out0 = node.child->out.size();
  const long opens0 = crowd.opens.load(), answers0 = crowd.answers.load(), too_many0 = crowd.too_many.load(),
             reset0 = crowd.reset.load(), closed_asking0 = crowd.closed_asking.load(),
             closed_idle0 = crowd.closed_idle.load();
  const double cpu0 = node.cpu_seconds();
  const auto t0 = Clock::now();
  std::vector<Reply> fresh;
  for (int i = 0; i < 20; ++i) {
    fresh.push_back(ask_fresh(node.rpc_port, nth_address(3, static_cast<std::uint32_t>(i)), kSmallRead, 2s));
    node.child->pump_for(300);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double node_cpu = (node.cpu_seconds() - cpu0) / secs;
  const long opens = crowd.opens.load() - opens0, answers = crowd.answers.load() - answers0,
             too_many = crowd.too_many.load() - too_many0, reset = crowd.reset.load() - reset0,
             closed_asking = crowd.closed_asking.load() - closed_asking0,
             closed_idle = crowd.closed_idle.load() - closed_idle0;
  crowd.stop();
  node.child->pump_for(1500);
  const long refused_lines = lines_with(node.child->out, "connection refused: too many connections", out0);
  const long given_lines = lines_with(node.child->out, "a connection's slot given to a newcomer", out0);
  std::printf("fresh clients: %d of 20 answered (%s); over %.1f s the crowd opened %ld connections (%.0f a second), "
              "was answered %ld times, refused with a 429 %ld times, reset %ld times, closed with a request out "
              "%ld times and idle %ld times; the node's lines: %ld refusals, %ld slots given; node processor %.2f "
              "cores\n",
              count_met(fresh, Met::Answered), mets_text(fresh).c_str(), secs, opens, opens / secs, answers, too_many,
              reset, closed_asking, closed_idle, refused_lines, given_lines, node_cpu);
  EXPECT_GE(count_met(fresh, Met::Answered), 15) << mets_text(fresh);
  for (const Reply& r : fresh)
    EXPECT_TRUE(r.met == Met::Answered || r.met == Met::TooMany) << "a fresh client not told why: " << mets_text(fresh);
  EXPECT_GT(too_many, reset + closed_asking) << "what the crowd met was mostly not a refusal that says why";
}

// While it lives, this thread and those it makes run on the processors this process may use but
// `cpu`, when there are others: a crowd that must not share the node's one processor with it.
struct OffProcessor {
  cpu_set_t before{};
  bool moved = false;
  explicit OffProcessor(int cpu) {
    if (::sched_getaffinity(0, sizeof before, &before) != 0) return;
    cpu_set_t others = before;
    CPU_CLR(cpu, &others);
    moved = CPU_COUNT(&others) > 0 && ::sched_setaffinity(0, sizeof others, &others) == 0;
  }
  ~OffProcessor() {
    if (moved) ::sched_setaffinity(0, sizeof before, &before);
  }
};

// The churning crowd above with the node on one processor and the crowd on the others, so that
// the crowd dials as fast as the node lets it whatever else the machine runs. Fresh clients from
// new addresses, one every 300 ms, in two forms by turns: one that sends its request as it
// connects, and one that connects 50 ms before it asks, as a client that opens its connection
// ahead of its request does (and as any client's request comes a moment after its connection to
// a server on a quiet machine, which looks at once). The second holds a slot not used yet: a
// newcomer of the crowd, whose source holds as many slots as the fresh client's, must not take its
// place, as the crowd's newcomers once took each other's and the fresh clients' before any request
// was read, each a connection closed with nothing said. What the crowd is refused is told it. The
// figures printed (the crowd's opens, the processor time the node and the crowd's thread spend on
// each) are the probe's.
TEST(StallFreeRpcCrowd, FreshClientsGetInAndTheChurningCrowdIsToldWhyWithTheNodeOnOneProcessor) {
  RpcNode node("stall-free-rpc-crowd");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const int cpu = bind_to_one_processor(node.child->pid());
  ASSERT_GE(cpu, 0) << "the node could not be bound to one processor";
  const OffProcessor elsewhere(cpu);
  RedialingCallers crowd(node.rpc_port,
                         {.count = 508,
                          .source = [](int i) { return nth_address(1, static_cast<std::uint32_t>(i / 2)); },
                          .request = post(kSmallRead + std::string(200'000 - kSmallRead.size(), ' ')),
                          .step = 33'000,
                          .pace = 1800ms});
  const auto until = Clock::now() + 60s;
  while ((crowd.opens.load() < 508 || crowd.too_many.load() < 100) && Clock::now() < until) node.child->pump(20);
  ASSERT_GE(crowd.opens.load(), 508) << "the crowd never gathered";
  ASSERT_GE(crowd.too_many.load(), 100) << "the crowd never filled the node's table";
  node.child->pump_for(3000);
  const std::size_t out0 = node.child->out.size();
  const long opens0 = crowd.opens.load(), answers0 = crowd.answers.load(), too_many0 = crowd.too_many.load(),
             reset0 = crowd.reset.load(), closed_asking0 = crowd.closed_asking.load(),
             closed_idle0 = crowd.closed_idle.load();
  const std::size_t waits0 = tesmir::test::thread_waits(node.child->pid());
  const double cpu0 = node.cpu_seconds(), crowd_cpu0 = crowd.cpu_seconds.load();
  const auto t0 = Clock::now();
  struct Form {
    const char* what;
    std::chrono::milliseconds first_after;
    std::vector<Reply> replies;
  };
  std::vector<Form> forms = {{"asking as it connects", 0ms, {}}, {"asking 50 ms after it connects", 50ms, {}}};
  std::vector<int> lasting;  // the crowd's connections in the node's table, as each fresh client ended
  for (std::uint32_t i = 0; i < 40; ++i) {
    Form& f = forms[i % forms.size()];
    f.replies.push_back(ask_fresh(node.rpc_port, nth_address(3, i), kSmallRead, 2s, f.first_after));
    lasting.push_back(crowd.lasting.load());
    node.child->pump_for(300);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double node_cpu = (node.cpu_seconds() - cpu0) / secs;
  const double crowd_cpu = (crowd.cpu_seconds.load() - crowd_cpu0) / secs;
  const long opens = crowd.opens.load() - opens0, answers = crowd.answers.load() - answers0,
             too_many = crowd.too_many.load() - too_many0, reset = crowd.reset.load() - reset0,
             closed_asking = crowd.closed_asking.load() - closed_asking0,
             closed_idle = crowd.closed_idle.load() - closed_idle0;
  const double waits = static_cast<double>(tesmir::test::thread_waits(node.child->pid()) - waits0) /
                       static_cast<double>(std::max(opens, 1L));
  crowd.stop();
  node.child->pump_for(1500);
  const long refused_lines = lines_with(node.child->out, "connection refused: too many connections", out0);
  const long summed = lines_with(node.child->out, "log lines caused by outside input suppressed", out0);
  for (const Form& f : forms)
    std::printf("fresh clients %s: %d of %zu answered (%s)\n", f.what, count_met(f.replies, Met::Answered),
                f.replies.size(), mets_text(f.replies).c_str());
  std::printf("node on processor %d: over %.1f s the crowd opened %ld connections (%.0f a second), held %d of them "
              "in the node's table (median), was answered %ld times, refused with a 429 %ld times, reset %ld times, closed "
              "with a request out %ld times and idle %ld times; the node's lines: %ld refusals, %ld summaries; "
              "processor: node %.2f cores (%.1f us an opening), the crowd's thread %.2f (%.1f us); the node's "
              "threads waited %.2f times an opening\n",
              cpu, secs, opens, opens / secs, median_of(lasting), answers, too_many, reset, closed_asking, closed_idle,
              refused_lines, summed, node_cpu, 1e6 * node_cpu * secs / static_cast<double>(std::max(opens, 1L)),
              crowd_cpu, 1e6 * crowd_cpu * secs / static_cast<double>(std::max(opens, 1L)), waits);
  // The premise, in counts, whatever the machine's speed: the crowd held the node's table and was
  // refused again and again while the fresh clients came (a quiet machine refuses it some tens of
  // thousands of times here, two loaded processors some thousands).
  ASSERT_GE(median_of(lasting), 240) << "the crowd did not hold the node's table";
  ASSERT_GE(too_many, 1000) << "the crowd hardly churned";
  for (const Form& f : forms) {
    EXPECT_GE(count_met(f.replies, Met::Answered), 15) << f.what << ": " << mets_text(f.replies);
    EXPECT_EQ(count_met(f.replies, Met::Answered) + count_met(f.replies, Met::TooMany),
              static_cast<int>(f.replies.size()))
        << "fresh clients " << f.what << " not told why: " << mets_text(f.replies);
  }
  EXPECT_GT(too_many, 10 * (reset + closed_asking)) << "what the crowd met was mostly not a refusal that says why";
  // A refusal is written on the accepting thread and its socket held in the pen: the node's threads wait
  // about once a turn of its accept loop, never several times for each refusal, as they did while
  // a refused socket lingered in a session of its own on a strand of its own.
  EXPECT_LT(waits, 4.0) << "the node's threads were woken for each refusal";
}

// One address opens 256 keep-alive connections at once and asks small reads on each, one after
// another, for a minute, dialling again at once any the node closes; now and then one more of its
// connections asks a read. No other source waits for a slot: none of the pool's connections is
// cut, and none of its answers fails; the newcomer is told the node is full.
TEST(HonestSharePool, APoolOf256BusyConnectionsIsNeverCutWhileNoOtherSourceWaits) {
  RpcNode node("honest-share-pool");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const std::size_t out0 = node.child->out.size();
  const double cpu0 = node.cpu_seconds();
  RedialingCallers pool(node.rpc_port,
                        {.count = 256, .source = [](int) { return std::string("127.0.0.2"); }, .request = post(kSmallRead)});
  const auto gathered = Clock::now() + 30s;
  while ((pool.connected.load() < 256 || pool.answers.load() < 256 * 10) && Clock::now() < gathered)
    node.child->pump(20);
  ASSERT_EQ(pool.connected.load(), 256) << "the pool never stood whole";
  const auto t0 = Clock::now();
  std::vector<Reply> extra;
  while (Clock::now() - t0 < 60s) {
    node.child->pump_for(2000);
    extra.push_back(ask_fresh(node.rpc_port, "127.0.0.2", kSmallRead, 2s));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double node_cpu = (node.cpu_seconds() - cpu0) / secs;
  pool.stop();
  node.child->pump_for(1500);
  const long given_lines = lines_with(node.child->out, "a connection's slot given to a newcomer", out0);
  const long refused_lines = lines_with(node.child->out, "connection refused", out0);
  std::printf("the pool: %ld connections opened, %ld answers in %.1f s, %ld failed (429 %ld, reset %ld, closed with a "
              "request out %ld), closed idle %ld; its newcomers met: %s; the node's lines: %ld slots given, %ld "
              "refusals; node processor %.2f cores\n",
              pool.opens.load(), pool.answers.load(), secs, pool.failed(), pool.too_many.load(), pool.reset.load(),
              pool.closed_asking.load(), pool.closed_idle.load(), mets_text(extra).c_str(), given_lines, refused_lines,
              node_cpu);
  EXPECT_EQ(pool.opens.load(), 256) << "the node closed connections of the pool";
  EXPECT_EQ(pool.failed(), 0);
  EXPECT_EQ(pool.closed_idle.load(), 0);
  EXPECT_GT(pool.answers.load(), 256 * 10) << "the pool was hardly answered";
  for (const Reply& r : extra)
    EXPECT_TRUE(r.met == Met::Answered || r.met == Met::TooMany) << "a newcomer not told why: " << mets_text(extra);
}

}  // namespace
}  // namespace tesmir::node::test::honest_share
