// The running node's RPC server against clients that would keep it from others, on loopback
// with several source addresses (the crowding clients on 127.0.0.2 and up, the honest one on
// 127.0.0.1): one that renews hundreds of idle connections, and floods of large batches and of
// notifications from clients that close at once. Every wait is bounded; what is
// asserted is that the honest client is answered, not a speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "node/process.hpp"
#include "support/loopback_dial.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An offline node on the development genesis, six minutes past it, its RPC on 127.0.0.1.
struct RpcNode {
  TempDir tmp;
  std::uint16_t rpc_port = free_port();
  std::unique_ptr<Child> child;
  explicit RpcNode(const std::string& name) : tmp(name) {
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", (tmp.path / "d").string(), "--genesis-params", kDevManifest,
                     "--offline", "--no-emitter", "--no-telemetry", "--rpc-addr",
                     "127.0.0.1:" + std::to_string(rpc_port)}),
        era_env_at(1789040036 + 364));
  }
  ~RpcNode() {
    child->signal(SIGTERM);
    child->wait(60s);
  }
  bool ready() { return child->wait_for_output("node ready", 240s); }
  // The processor seconds the node has used.
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(child->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 (user and system time) are the 12th and 13th after the name.
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

using tesmir::test::dial_from;

std::string post(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

using tesmir::test::send_all;

const std::string kAccount = "11111111111111111111111111111111";  // 32 zero bytes: no such account
const std::string kSmallRead =
    R"({"jsonrpc":"2.0","id":9,"method":"tesmir_getBalance","params":[")" + kAccount + R"("]})";

// A fresh connection from `source` asks a small read: whether it was answered within 2 s.
bool answered_within_2s(std::uint16_t port, const std::string& source) {
  const auto t0 = Clock::now();
  const int fd = dial_from(port, source, 2s);
  if (fd < 0) return false;
  std::string in;
  if (send_all(fd, post(kSmallRead))) {
    char buf[4096];
    while (in.find(R"("result":"0"})") == std::string::npos && Clock::now() - t0 < 2s) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return in.starts_with("HTTP/1.1 200") && in.find(R"("result":"0"})") != std::string::npos && Clock::now() - t0 < 2s;
}

// `checks` fresh clients from 127.0.0.1, one every `gap`: how many were answered within 2 s.
int honest_checks(RpcNode& node, int checks, std::chrono::milliseconds gap) {
  int ok = 0;
  for (int i = 0; i < checks; ++i) {
    ok += answered_within_2s(node.rpc_port, "127.0.0.1");
    node.child->pump(static_cast<int>(gap.count()));
  }
  return ok;
}

TEST(FairSlotsProcess, AFreshClientIsAnsweredWhileAnotherRenewsHundredsOfIdleConnections) {
  RpcNode node("fair-slots-renewing");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  // 384 silent connections over 8 sources, each replaced 3 s after it was made.
  constexpr int kHeld = 384, kSources = 8;
  std::atomic<bool> on{true};
  std::atomic<int> open{0};
  std::thread renewer([&] {
    std::deque<std::pair<Clock::time_point, int>> held;
    int next = 0;
    while (on) {
      const auto now = Clock::now();
      while (!held.empty() && now - held.front().first >= 3s) {
        ::close(held.front().second);
        held.pop_front();
      }
      if (static_cast<int>(held.size()) < kHeld) {
        const int fd = dial_from(node.rpc_port, "127.0.0." + std::to_string(2 + next++ % kSources), 1s);
        if (fd >= 0) held.emplace_back(Clock::now(), fd);
      } else {
        std::this_thread::sleep_for(2ms);
      }
      open = static_cast<int>(held.size());
    }
    for (auto& [at, fd] : held) ::close(fd);
  });
  // The crowd is at its size and has renewed itself at least once.
  for (int i = 0; i < 100 && open.load() < kHeld; ++i) node.child->pump(50);
  node.child->pump(3500);
  ASSERT_EQ(open.load(), kHeld);
  const int ok = honest_checks(node, 30, 300ms);
  on = false;
  renewer.join();
  EXPECT_GE(ok, 29) << "fresh clients answered within 2 s, of 30";
}


// A batch of `n` small reads, as requests (with ids) or as notifications, of about
// 100 bytes each.
std::string read_batch(int n, bool notifications) {
  std::string b = "[";
  for (int i = 0; i < n; ++i) {
    b += i ? "," : "";
    b += notifications ? R"({"jsonrpc":"2.0","method":"tesmir_getBalance","params":[")"
                       : R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tesmir_getBalance","params":[")";
    b += kAccount + "\"]}";
  }
  return b + "]";
}

// Clients on 127.0.0.2 and up that send `body` and close at once, over and over, until stopped.
struct Flood {
  std::atomic<bool> on{true};
  std::atomic<long> sent{0};
  std::vector<std::thread> threads;
  Flood(std::uint16_t port, int clients, const std::string& body) {
    const std::string req = post(body);
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([this, port, c, req] {
        const std::string source = "127.0.0." + std::to_string(2 + c);
        while (on) {
          const int fd = dial_from(port, source, 5s);
          if (fd < 0) {
            std::this_thread::sleep_for(5ms);
            continue;
          }
          if (send_all(fd, req)) ++sent;
          ::close(fd);
        }
      });
  }
  void stop() {
    on = false;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Flood() { stop(); }
};

TEST(FairSlotsProcess, SmallReadsAreAnsweredDuringAFloodOfLargeBatchesClosedAtOnce) {
  RpcNode node("fair-slots-large-batches");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const std::string batch = read_batch(4900, false);  // about 490 KB
  Flood flood(node.rpc_port, 4, batch);
  node.child->pump(1000);
  const int ok = honest_checks(node, 30, 300ms);
  const long bodies = flood.sent.load();
  flood.stop();
  // A check may miss on a machine loaded past its cores; a node that serves the flood first
  // misses most of them.
  EXPECT_GE(ok, 27) << "small reads answered within 2 s, of 30";
  EXPECT_GT(bodies, 30) << "the flood hardly ran";
}

// The node's processor time per body, from the start of a flood of `body` from 8 clients that
// close at once until 3 s after the last of them closed, and whether the node was idle in the
// last of those seconds: back to idle within 2 s of the flood's end.
struct FloodCost {
  double per_body_ms = 0;
  bool quiet = false;
  std::string windows;  // the processor seconds of each second after the flood
};
FloodCost flood_cost(RpcNode& node, const std::string& body, double idle) {
  FloodCost out;
  const double t0 = node.cpu_seconds();
  long bodies = 0;
  {
    Flood flood(node.rpc_port, 8, body);
    node.child->pump_for(6000);
    bodies = flood.sent.load();
  }  // every sender has closed
  EXPECT_GT(bodies, 30) << "the flood hardly ran";
  for (int i = 0; i < 3; ++i) {
    const double w0 = node.cpu_seconds();
    node.child->pump_for(1000);
    const double used = node.cpu_seconds() - w0;
    out.windows += (i ? " " : "") + std::to_string(used);
    out.quiet = used < idle / 2 + 0.25;
  }
  out.per_body_ms = 1000 * (node.cpu_seconds() - t0) / static_cast<double>(std::max(bodies, 1L));
  return out;
}

TEST(FairSlotsProcess, TheNodeGoesIdleSoonAfterFloodsOfNotificationsFromClientsThatLeft) {
  RpcNode node("fair-slots-notifications");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  node.child->pump_for(2000);
  const double idle0 = node.cpu_seconds();
  node.child->pump_for(2000);
  const double idle = node.cpu_seconds() - idle0;  // the node's own use over 2 s, unloaded
  // A body of 4,900 notifications, and one of the same size holding one notification: the node
  // reads both to their end and looks through them for a guarded call, and then has nothing to
  // do for either, so each costs it what reading it costs. A node that goes on parsing, or
  // running, the departed clients' notifications pays several times as much for the batch. Two
  // seconds after the last sender closed it is idle.
  const std::string batch = read_batch(4900, true);
  const std::string one = R"({"jsonrpc":"2.0","method":"tesmir_getBalance","params":[")" +
                          std::string(batch.size() - 60, '1') + "\"]}";
  const FloodCost ref = flood_cost(node, one, idle);
  const FloodCost got = flood_cost(node, batch, idle);
  std::printf("processor seconds in each second after the floods: %s / %s; %.2f over 2 s before; ms per body %.3f "
              "of one notification, %.3f of the batch\n",
              ref.windows.c_str(), got.windows.c_str(), idle, ref.per_body_ms, got.per_body_ms);
  EXPECT_TRUE(ref.quiet && got.quiet) << "not idle 2 s after the floods: " << ref.windows << " / " << got.windows << "; "
                                      << idle << " over 2 s before";
  EXPECT_LT(got.per_body_ms, 1.6 * ref.per_body_ms)
      << "ms of processor time per body of notifications, against " << ref.per_body_ms << " per body of one";
  EXPECT_TRUE(answered_within_2s(node.rpc_port, "127.0.0.1"));
}

}  // namespace
}  // namespace tesmir::node::test
