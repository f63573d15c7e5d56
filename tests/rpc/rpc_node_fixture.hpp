#pragma once
// The running node's RPC server as the whole-process slot and budget tests drive it: an offline
// node near genesis, fresh clients that ask one small read from a chosen loopback source, and a
// crowd of silent connections renewed from a list of sources.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/process.hpp"
#include "support/loopback_dial.hpp"

namespace tesmir::node::test {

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
    child->wait(std::chrono::seconds(60));
  }
  bool ready() { return child->wait_for_output("node ready", kNodeStartLimit); }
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
using tesmir::test::send_all;

// The processor time the calling thread has used, in seconds.
inline double this_thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

inline std::string post(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline const std::string kAccount = "11111111111111111111111111111111";  // 32 zero bytes: no such account
inline const std::string kSmallRead =
    R"({"jsonrpc":"2.0","id":9,"method":"tesmir_getBalance","params":[")" + kAccount + R"("]})";

// A fresh connection from `source` asks a small read: whether it was answered within 2 s.
inline bool answered_within_2s(std::uint16_t port, const std::string& source) {
  const auto t0 = Clock::now();
  const int fd = dial_from(port, source, std::chrono::seconds(2));
  if (fd < 0) return false;
  std::string in;
  if (send_all(fd, post(kSmallRead))) {
    char buf[4096];
    while (in.find(R"("result":"0"})") == std::string::npos && Clock::now() - t0 < std::chrono::seconds(2)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return in.starts_with("HTTP/1.1 200") && in.find(R"("result":"0"})") != std::string::npos &&
         Clock::now() - t0 < std::chrono::seconds(2);
}

// `checks` fresh clients from 127.0.0.1, one every `gap`: how many were answered within 2 s.
inline int honest_checks(RpcNode& node, int checks, std::chrono::milliseconds gap) {
  int ok = 0;
  for (int i = 0; i < checks; ++i) {
    ok += answered_within_2s(node.rpc_port, "127.0.0.1");
    node.child->pump_for(static_cast<int>(gap.count()));
  }
  return ok;
}

// Silent connections held from `sources` in turn, `held` of them at once, each closed and
// replaced `renew_after` after it was made: a steady stream of newcomers at a table kept past its
// pressure mark, none of them idle long enough for the pressure cut. Made all at once they are
// renewed in bursts; spread, the first ones are made evenly over one period, and so are their
// renewals ever after.
struct SilentCrowd {
  enum class Renewal { InBursts, Spread };
  std::atomic<bool> on{true};
  std::atomic<int> open{0};
  std::atomic<int> renewed{0};  // connections closed for their age, to be made again
  std::thread thread;
  SilentCrowd(std::uint16_t port, int held, std::vector<std::string> sources, std::chrono::milliseconds renew_after,
              Renewal renewal = Renewal::InBursts)
      : thread([this, port, held, sources = std::move(sources), renew_after, renewal] {
          std::deque<std::pair<Clock::time_point, int>> fds;
          std::size_t next = 0;
          const auto t0 = Clock::now();
          while (on) {
            const auto now = Clock::now();
            while (!fds.empty() && now - fds.front().first >= renew_after) {
              ::close(fds.front().second);
              fds.pop_front();
              ++renewed;
            }
            const bool due = renewal == Renewal::InBursts || next >= static_cast<std::size_t>(held) ||
                             now >= t0 + renew_after * static_cast<int>(next) / held;
            if (static_cast<int>(fds.size()) < held && due) {
              const int fd = dial_from(port, sources[next++ % sources.size()], std::chrono::seconds(1));
              if (fd >= 0) fds.emplace_back(Clock::now(), fd);
            } else {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            open = static_cast<int>(fds.size());
          }
          for (auto& [at, fd] : fds) ::close(fd);
        }) {}
  // Whether the crowd reached its size, renewed itself once and stood at its size again, the
  // node's output read meanwhile.
  bool gathered(RpcNode& node, int held) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (renewed.load() < held && Clock::now() < until) node.child->pump(50);
    return renewed.load() >= held && standing(node, held);
  }
  // Whether the crowd stands at its size within `limit`, the node's output read meanwhile.
  // Renewing, it is a few connections short from time to time (all of them at once, renewed in
  // bursts): that it stands at its size is waited for, never read off at one moment.
  bool standing(RpcNode& node, int held, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = Clock::now() + limit;
    while (open.load() != held && Clock::now() < until) node.child->pump(20);
    return open.load() == held;
  }
  void stop() {
    on = false;
    if (thread.joinable()) thread.join();
  }
  ~SilentCrowd() { stop(); }
};

// Runs each job on a thread of its own, the node's output read until all are done.
inline void run_reading_output(RpcNode& node, std::vector<std::function<void()>> jobs) {
  std::vector<std::thread> threads;
  for (auto& job : jobs) threads.emplace_back(std::move(job));
  std::atomic<bool> running{true};
  std::thread done([&] {
    for (auto& t : threads) t.join();
    running = false;
  });
  while (running) node.child->pump(50);
  done.join();
}

// A masked text frame's head for `payload` bytes (the mask is zero, so the bytes go as they are).
// The length takes as few bytes as it can, as the protocol requires.
inline std::string frame_head_for(std::size_t payload) {
  const int bytes = payload < 126 ? 0 : payload < 65536 ? 2 : 8;
  std::string h = {static_cast<char>(0x81),
                   static_cast<char>(0x80 | (bytes == 0 ? payload : bytes == 2 ? 126 : 127))};
  for (int i = bytes - 1; i >= 0; --i) h.push_back(static_cast<char>(payload >> (8 * i) & 0xff));
  h.append(4, '\0');
  return h;
}

}  // namespace tesmir::node::test
