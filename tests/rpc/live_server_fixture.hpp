#pragma once
// The RPC server on a thread pool of its own on 127.0.0.1, and the raw-socket client side the
// connection tests drive it with: dialling from a chosen loopback source, whole requests,
// reads bounded by the socket's receive timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/asio.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"
#include "support/loopback_dial.hpp"

namespace tesmir::rpc::test {

using SteadyClock = std::chrono::steady_clock;

using tesmir::test::dial_from;

inline std::string post(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

using tesmir::test::send_all;

// What arrives until `text` is in it, the connection ends or the receive timeout passes.
inline std::string read_until(int fd, std::string_view text) {
  std::string in;
  char buf[65536];
  std::size_t from = 0;  // where the text may start in what is new
  while (in.find(text, from) == std::string::npos) {
    from = in.size() >= text.size() ? in.size() - text.size() + 1 : 0;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

// Whether the server has closed the connection (what it sent is read and dropped).
inline bool closed_by_server(int fd, std::chrono::milliseconds within) {
  const auto until = SteadyClock::now() + within;
  char buf[4096];
  while (SteadyClock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

struct LiveServer {
  LiveServer(ServerLimits limits, std::shared_ptr<MethodRegistry> reg, std::shared_ptr<LogBudget> log_budget = nullptr)
      : registry(std::move(reg)) {
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { workers.run(); });
    pool.emplace_back([&] { blocking.run(); });
    auto s = HttpServer::bind(workers, blocking, "127.0.0.1", 0);
    EXPECT_TRUE(s);
    server = *s;
    server->start(handle, registry, limits, std::move(log_budget));
  }
  ~LiveServer() {
    server->stop();
    workers.stop();
    blocking.stop();
    for (auto& t : pool) t.join();
  }
  std::uint16_t port() const { return server->port(); }

  asio::io_context workers, blocking;
  asio::executor_work_guard<asio::io_context::executor_type> gw = asio::make_work_guard(workers);
  asio::executor_work_guard<asio::io_context::executor_type> gb = asio::make_work_guard(blocking);
  std::vector<std::thread> pool;
  std::shared_ptr<RpcServer> handle = std::make_shared<RpcServer>();
  std::shared_ptr<MethodRegistry> registry;
  std::shared_ptr<HttpServer> server;
};

inline const std::string kRead = R"({"jsonrpc":"2.0","id":7,"method":"tesmir_getBalance","params":["r"]})";

// tesmir_getBalance answers its parameter.
inline std::shared_ptr<MethodRegistry> echo_registry() {
  auto reg = std::make_shared<MethodRegistry>(MethodRegistry::AnyRow{});
  reg->group(&no_deps).add<std::string>(Method::tesmir_getBalance,
                                        [](const NoDeps&, const std::string& a) -> RpcResult<std::string> { return a; });
  return reg;
}

// A gate the test opens: the method's calls are counted, and the first one waits at the gate
// (every one, when the gate holds them all).
struct Gate {
  explicit Gate(bool holds_all = false) : holds_every_call(holds_all) {}
  const bool holds_every_call;
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> runs{0};
  void pass() {
    if (++runs > 1 && !holds_every_call) return;
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  // Whether `n` calls have reached the gate within 10 s.
  bool reached(int n) {
    for (int i = 0; i < 2000 && runs.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return runs.load() >= n;
  }
};

// The echo registry with tesmir_getVersion behind `gate`, answering "v".
inline std::shared_ptr<MethodRegistry> gated_registry(Gate& gate) {
  auto reg = echo_registry();
  reg->group(&no_deps).add<>(Method::tesmir_getVersion, [&gate](const NoDeps&) -> RpcResult<std::string> {
    gate.pass();
    return std::string("v");
  });
  return reg;
}

}  // namespace tesmir::rpc::test
