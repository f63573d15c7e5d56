// The server in this process: generic-value params of 10 MiB, sent at once by several
// clients, are decoded within the decode budget instead of all together.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/asio.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"
#include "support/proc_status.hpp"
#include "support/sanitizer.hpp"

namespace tesmir::rpc {
namespace {

TEST(ServerMemory, GenericValueParamsAreDecodedWithinTheBudget) {
  asio::io_context workers, blocking;
  auto gw = asio::make_work_guard(workers);
  auto gb = asio::make_work_guard(blocking);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { workers.run(); });
  pool.emplace_back([&] { blocking.run(); });

  auto registry = std::make_shared<MethodRegistry>(MethodRegistry::AnyRow{});
  std::atomic<std::size_t> elements{0};
  registry->group(&no_deps).add<json::Value>(Method::tesmir_sendOperatorComms, [&](const NoDeps&, const json::Value& v) -> RpcResult<bool> {
    elements += v.is_array() ? v.as_array().size() : 0;
    return true;
  });
  auto server = HttpServer::bind(workers, blocking, "127.0.0.1", 0);
  ASSERT_TRUE(server);
  ServerLimits limits;
  limits.decode_bytes = 640 * 1024 * 1024;  // one 10 MiB value at a time
  (*server)->start(std::make_shared<RpcServer>(), registry, limits);

  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_sendOperatorComms","params":[[0)";
  std::size_t zeros = 1;
  for (; body.size() + 2 + 3 <= 10 * 1024 * 1024; ++zeros) body += ",0";
  body += "]]}";
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const long before = static_cast<long>(::tesmir::test::status_kib("VmHWM"));
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons((*server)->port());
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      std::size_t done = 0;
      while (done < request.size()) {
        const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      std::string in;
      char buf[4096];
      while (in.find(R"("result":true)") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (in.find(R"("result":true)") != std::string::npos) ++ok;
      else ADD_FAILURE() << in.substr(0, 300);
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  const long grown = static_cast<long>(::tesmir::test::status_kib("VmHWM")) - before;
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(elements.load(), 6 * zeros);  // every value was read whole
  // Six trees at once would take well over 2 GiB; one at a time stays near one tree.
  EXPECT_LT(static_cast<std::size_t>(grown) * 1024, ::tesmir::test::resident_bound(std::size_t{1200} << 20))
      << "peak grew by " << grown / 1024 << " MiB";
  std::printf("peak resident set grew by %ld MiB for six concurrent 10 MiB generic-value params\n", grown / 1024);

  (*server)->stop();
  workers.stop();
  blocking.stop();
  for (auto& t : pool) t.join();
}

}  // namespace
}  // namespace tesmir::rpc
