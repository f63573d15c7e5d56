// How the JSON-RPC server scales with its clients: tesmir_getBalance over 1, 8, 64 and 256
// keep-alive HTTP connections, through the node's own server (frame, read, envelope, the
// connection's slot and budgets), beside a floor: an HTTP server built from the same Beast
// primitives on the same thread pool (a strand per connection, one flat_buffer, a request
// parser) that answers every request with the node's own answer bytes and does nothing else.
// Both servers run in this process on 127.0.0.1, and each figure is taken for both, one after
// the other, twice; the best of each is kept. The ratios are what the figures are for.
//
//   rpc_scale_bench [seconds per figure, default 2] [server threads, default 7] [method] [conns]
//
// The method is "getBalance" (default) or "getAccount". Columns: requests a second, p50
// latency, the server threads' processor time a request, and the node's rate as a share of
// the floor's and of its own one-connection rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/asio.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"

namespace {

using namespace tesmir;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- the floor: read a request, answer fixed bytes
asio::awaitable<void> floor_session(tcp::socket s, const std::string& head, const std::string& body) {
  beast::tcp_stream stream(std::move(s));
  beast::flat_buffer buf;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> p;
    co_await http::async_read(stream, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
    co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> floor_accept(tcp::acceptor& acc, asio::io_context& ctx, const std::string& head,
                                   const std::string& body) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acc.async_accept(asio::make_strand(ctx), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true), ec);
    auto ex = s.get_executor();
    asio::co_spawn(ex, floor_session(std::move(s), head, body), asio::detached);
  }
}

// ---- the clients: one thread per connection, requests one after another
int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& d) {
  std::size_t done = 0;
  while (done < d.size()) {
    const ssize_t n = ::send(fd, d.data() + done, d.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One request and its whole answer; `in` ends holding the answer.
bool roundtrip(int fd, const std::string& req, std::string& in) {
  if (!send_all(fd, req)) return false;
  in.clear();
  char buf[16384];
  for (;;) {
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = in.find("Content-Length: ");
      const std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) return true;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<pthread_t> g_server_threads;

double server_cpu_seconds() {
  double total = 0;
  for (pthread_t t : g_server_threads) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t, &id) == 0 && clock_gettime(id, &ts) == 0) total += ts.tv_sec + ts.tv_nsec * 1e-9;
  }
  return total;
}

struct Figure {
  double rps = 0, p50_us = 0, cpu_us = 0;
  std::size_t errors = 0;
};

Figure load(std::uint16_t port, int conns, const std::string& req, double seconds) {
  std::vector<std::vector<float>> lat(conns);
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<std::size_t> errors{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "client");
      const int fd = dial(port);
      ++ready;
      if (fd < 0) {
        ++errors;
        return;
      }
      lat[i].reserve(1 << 16);
      std::string in;
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        const auto t0 = Clock::now();
        if (!roundtrip(fd, req, in)) {
          ++errors;
          break;
        }
        lat[i].push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  while (ready.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  const double cpu0 = server_cpu_seconds();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double cpu = server_cpu_seconds() - cpu0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : ts) t.join();
  std::vector<float> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Figure f;
  f.errors = errors.load();
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rps = static_cast<double>(all.size()) / elapsed;
  f.p50_us = all[all.size() / 2];
  f.cpu_us = cpu / static_cast<double>(all.size()) * 1e6;
  return f;
}

AccountId nth_id(std::uint64_t n) {
  std::mt19937_64 g(n * 0x9E3779B97F4A7C15ull + 1);
  AccountId id;
  for (std::size_t i = 0; i < 32; i += 8) {
    const std::uint64_t x = g();
    for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 7;
  const std::string method = argc > 3 ? argv[3] : "getBalance";
  const int only_conns = argc > 4 ? std::atoi(argv[4]) : 0;

  const auto dir = std::filesystem::temp_directory_path() / ("tesmir-rpc-scale-bench-" + std::to_string(::getpid()));
  auto opened = state::StateDb::open(dir.string());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto db = std::shared_ptr<state::StateDb>(std::move(*opened));
  constexpr std::uint64_t kAccounts = 10'000;
  if (!db->begin_atomic()) return 1;
  for (std::uint64_t i = 0; i < kAccounts; ++i) {
    records::Account a;
    a.account_id = nth_id(i);
    a.balance = 1'000'000 + i;
    a.nonce = i;
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, static_cast<std::uint8_t>(i))};
    if (!db->put_account(a)) return 1;
  }
  if (!db->commit_atomic()) return 1;
  (void)db->flush();

  asio::io_context workers, blocking;
  auto guard_w = asio::make_work_guard(workers);
  auto guard_b = asio::make_work_guard(blocking);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads + 4; ++i)
    pool.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "server");
      (i < threads ? workers : blocking).run();
    });
  for (auto& t : pool) g_server_threads.push_back(t.native_handle());

  auto rpc = rpc::HttpServer::bind(workers, blocking, "127.0.0.1", 0);
  if (!rpc) return 1;
  auto handle = std::make_shared<rpc::RpcServer>();
  handle->db = db;
  (*rpc)->start(handle, std::make_shared<const rpc::MethodRegistry>(rpc::build_registry()));

  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_)" + method + R"(","params":[")" +
                           nth_id(kAccounts / 2).to_b58() + R"("]})";
  const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  // The node's own answer, head and body, is what the floor sends back.
  std::string answer;
  {
    const int fd = dial((*rpc)->port());
    if (fd < 0 || !roundtrip(fd, req, answer) || answer.find("\"result\"") == std::string::npos) {
      std::fprintf(stderr, "no answer: %s\n", answer.c_str());
      return 1;
    }
    ::close(fd);
  }
  const std::size_t split = answer.find("\r\n\r\n") + 4;
  const std::string floor_head = answer.substr(0, split), floor_body = answer.substr(split);

  tcp::acceptor floor(workers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  floor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(workers, floor_accept(floor, workers, floor_head, floor_body), asio::detached);

  std::printf("server threads %u, %.1f s per figure, tesmir_%s, answer %zu bytes\n", threads, seconds, method.c_str(),
              floor_body.size());
  std::printf("%6s %11s %9s %9s %11s %9s %9s %8s %8s\n", "conns", "node req/s", "p50 us", "cpu us", "floor req/s",
              "p50 us", "cpu us", "of floor", "of 1");
  double one = 0;
  for (int conns : {1, 8, 64, 256}) {
    if (only_conns != 0 && conns != only_conns && conns != 1) continue;
    Figure r, f;
    for (int round = 0; round < 2; ++round) {
      const Figure fr = load(floor.local_endpoint().port(), conns, req, seconds);
      const Figure rr = load((*rpc)->port(), conns, req, seconds);
      if (fr.rps > f.rps) f = fr;
      if (rr.rps > r.rps) r = rr;
    }
    if (conns == 1) one = r.rps;
    std::printf("%6d %11.0f %9.0f %9.1f %11.0f %9.0f %9.1f %7.0f%% %7.2fx%s\n", conns, r.rps, r.p50_us, r.cpu_us, f.rps,
                f.p50_us, f.cpu_us, f.rps > 0 ? 100.0 * r.rps / f.rps : 0.0, one > 0 ? r.rps / one : 0.0,
                r.errors + f.errors ? "  (errors)" : "");
    std::fflush(stdout);
  }

  (*rpc)->stop();
  floor.close();
  workers.stop();
  blocking.stop();
  for (auto& t : pool) t.join();
  db.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
