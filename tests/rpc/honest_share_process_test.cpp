// The running node's RPC shares against crowds that would turn them on an honest caller: callers
// that take every whole-state read from a source never seen before, the node on one processor. Every source is an address of 127.0.0.0/8 (each loopback address is an address
// group of its own); what is asserted is who is answered and how the others are told, never a
// speed, and every wait is bounded. The figures each case prints (waits, the crowd's opens and
// refusals, the node's processor time) are what the probes report.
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
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/rpc_node_fixture.hpp"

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
};

// One request sent on `fd`, its answer read whole within `limit`.
Reply ask_on(int fd, const std::string& request, std::chrono::milliseconds limit) {
  Reply r;
  const auto t0 = Clock::now();
  std::string in;
  bool reset = false, closed = false;
  if (send_all(fd, request)) {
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
  r.wait_s = std::chrono::duration<double>(Clock::now() - t0).count();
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

// A fresh connection from `source` asks `body` once: what it met within `limit`.
Reply ask_fresh(std::uint16_t port, const std::string& source, const std::string& body,
                std::chrono::milliseconds limit) {
  const auto t0 = Clock::now();
  const int fd = dial_from(port, source, limit);
  if (fd < 0) return {Met::Nothing, std::chrono::duration<double>(Clock::now() - t0).count()};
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

// 200 callers each take every whole-state read from a source the node never saw, and the node
// runs on one processor. The honest caller, served before they came, asks one read every 300 ms
// from its own address: it waits its turn behind the sources in line when it came, as each of
// theirs does, so it is answered every time, never told busy, and waits no longer than they do.
TEST(HonestShareTurns, AWholeStateReadWaitsItsTurnBehindCallersThatEachComeFromANewSource) {
  RpcNode node("honest-share-turns");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const int cpu = bind_to_one_processor(node.child->pid());
  ASSERT_GE(cpu, 0) << "the node could not be bound to one processor";
  ASSERT_EQ(ask_fresh(node.rpc_port, "127.0.0.1", kChainStats, 5s).met, Met::Answered)
      << "the honest caller's first read";
  RotatingCallers crowd(node.rpc_port, 200);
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
  std::printf("node on processor %d: the honest caller answered %d of 20 (%s), median wait %.3f s; the rotating "
              "callers answered %d of %zu (busy %d), median wait %.3f s, %zu sources in all; node processor %.2f "
              "cores\n",
              cpu, count_met(honest, Met::Answered), mets_text(honest).c_str(), honest_median,
              count_met(rotating, Met::Answered), rotating.size(), count_met(rotating, Met::Busy), rotating_median,
              static_cast<std::size_t>(crowd.next_address.load()), node_cpu);
  EXPECT_EQ(count_met(honest, Met::Answered), 20) << mets_text(honest);
  EXPECT_EQ(count_met(honest, Met::Busy), 0);
  ASSERT_GT(count_met(rotating, Met::Answered), 100) << "the rotating callers were hardly answered meanwhile";
  // No longer than theirs, within the spread of a median of 20 reads against one of thousands.
  EXPECT_LE(honest_median, 1.5 * rotating_median) << "the honest caller waited longer than the callers from new sources";
}

}  // namespace
}  // namespace tesmir::node::test::honest_share
