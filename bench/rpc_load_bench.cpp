// Load on the JSON-RPC server: requests per second and p50/p99 latency of a small read
// (tesmir_getVersion, through the whole frame) over HTTP keep-alive with 1, 64 and 256
// connections and over WebSocket,
// beside a minimal Beast echo server built from the same primitives (tcp_stream, one
// flat_buffer per connection, coroutine sessions on the same thread pool) as the ceiling.
// Both servers run in this process, on 127.0.0.1, in the same run.
//
// Then the same small read over one keep-alive connection while three other clients send
// 670 KB bodies over and over (a parameter list of 4096 header-sized hex texts to a method
// the table does not have, so that all the server does with them is read and scan them),
// first to the echo server, whose sessions share the same threads, then to the RPC server:
// the p99 of the second beside the first is what reading and scanning large bodies on the
// workers costs a small read.
//
//   rpc_load_bench [seconds per figure, default 3] [http|websocket CONNS [rpc|echo] | large]
//
// With a transport and a connection count it measures that row alone, and with a server
// name that server alone (for a profiler; the threads are named "server" and "client" so
// that a profile can be split by thread name).
#include <arpa/inet.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/asio.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"

namespace {

using namespace tesmir;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getVersion","params":[]})";

// ---- the ceiling: the same Beast primitives, no JSON-RPC work
asio::awaitable<void> echo_session(tcp::socket s) {
  beast::tcp_stream stream(std::move(s));
  beast::flat_buffer buf;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::empty_body> hp;
    co_await http::async_read_header(stream, buf, hp, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (websocket::is_upgrade(hp.get())) {
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      co_await ws.async_accept(hp.release(), asio::redirect_error(asio::use_awaitable, ec));
      for (;;) {
        beast::flat_buffer b;
        co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ws.text(true);
        co_await ws.async_write(b.data(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }
    http::request_parser<http::string_body> bp(std::move(hp));
    co_await http::async_read(stream, buf, bp, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(bp.get().body());
    res.keep_alive(true);
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> echo_accept(tcp::acceptor& acc, asio::io_context& ctx) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acc.async_accept(asio::make_strand(ctx), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true), ec);
    auto ex = s.get_executor();
    asio::co_spawn(ex, echo_session(std::move(s)), asio::detached);
  }
}

// ---- the client: one thread per connection, requests one after another
int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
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

bool http_roundtrip(int fd, const std::string& req, std::string& in) {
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

bool ws_open(int fd) {
  if (!send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
    return false;
  std::string in;
  char c;
  while (in.find("\r\n\r\n") == std::string::npos)
    if (::recv(fd, &c, 1, 0) != 1) return false;
    else in.push_back(c);
  return in.starts_with("HTTP/1.1 101");
}

std::string ws_frame(const std::string& text) {
  std::string f = {static_cast<char>(0x81)};
  if (text.size() < 126) f.push_back(static_cast<char>(0x80 | text.size()));
  else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xff));
  }
  f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
  f += text;
  return f;
}

bool ws_roundtrip(int fd, const std::string& frame) {
  if (!send_all(fd, frame)) return false;
  unsigned char h[4];
  if (::recv(fd, h, 2, MSG_WAITALL) != 2) return false;
  std::size_t len = h[1] & 0x7f;
  if (len == 126) {
    if (::recv(fd, h + 2, 2, MSG_WAITALL) != 2) return false;
    len = static_cast<std::size_t>(h[2]) << 8 | h[3];
  }
  std::string body(len, '\0');
  return len == 0 || ::recv(fd, body.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len);
}

struct Figure {
  double rps = 0, p50_us = 0, p99_us = 0;
  double cpu_us = 0;  // processor time of the server's threads per request
  std::size_t errors = 0;
};

// The server's threads, whose processor time is summed: a figure that a loaded machine
// disturbs far less than latency.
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

Figure load(std::uint16_t port, int conns, bool ws, double seconds) {
  std::vector<std::vector<float>> lat(conns);
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::size_t> errors{0};
  std::vector<std::thread> ts;
  const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  const std::string frame = ws_frame(kBody);
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "client");
      const int fd = dial(port);
      if (fd < 0 || (ws && !ws_open(fd))) {
        ++errors;
        return;
      }
      lat[i].reserve(1 << 16);
      std::string in;
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        const auto t0 = Clock::now();
        if (!(ws ? ws_roundtrip(fd, frame) : http_roundtrip(fd, req, in))) {
          ++errors;
          break;
        }
        lat[i].push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.cpu_us = cpu / static_cast<double>(all.size()) * 1e6;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string only_transport = argc > 2 ? argv[2] : "";
  const int only_conns = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string only_server = argc > 4 ? argv[4] : "";
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context workers, blocking;
  auto guard_w = asio::make_work_guard(workers);
  auto guard_b = asio::make_work_guard(blocking);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads + 1; ++i)
    pool.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "server");
      (i < threads ? workers : blocking).run();
    });
  for (auto& t : pool) g_server_threads.push_back(t.native_handle());

  auto rpc = rpc::HttpServer::bind(workers, blocking, "127.0.0.1", 0);
  if (!rpc) return 1;
  auto handle = std::make_shared<rpc::RpcServer>();
  (*rpc)->start(handle, std::make_shared<const rpc::MethodRegistry>(rpc::build_registry()));

  tcp::acceptor echo(workers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  echo.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(workers, echo_accept(echo, workers), asio::detached);

  std::printf("server threads %u, %.1f s per figure, call: tesmir_getVersion (%zu-byte body)\n", threads, seconds,
              kBody.size());
  if (only_transport != "large")
    std::printf("%-10s %6s %12s %10s %10s %12s %10s %10s %8s %8s %8s\n", "transport", "conns", "rpc req/s", "p50 us",
                "p99 us", "echo req/s", "p50 us", "p99 us", "rate", "p99 x", "cpu x");
  for (bool ws : {false, true}) {
    if (!only_transport.empty() && only_transport != (ws ? "websocket" : "http")) continue;
    for (int conns : {1, 64, 256}) {
      if (only_conns != 0 && conns != only_conns) continue;
      const Figure e = only_server == "rpc" ? Figure{} : load(echo.local_endpoint().port(), conns, ws, seconds);
      const Figure r = only_server == "echo" ? Figure{} : load((*rpc)->port(), conns, ws, seconds);
      std::printf("%-10s %6d %12.0f %10.0f %10.0f %12.0f %10.0f %10.0f %7.0f%% %8.2f %8.2f%s\n",
                  ws ? "websocket" : "http", conns, r.rps, r.p50_us, r.p99_us, e.rps, e.p50_us, e.p99_us,
                  e.rps > 0 ? 100.0 * r.rps / e.rps : 0.0, e.p99_us > 0 ? r.p99_us / e.p99_us : 0.0,
                  e.cpu_us > 0 ? r.cpu_us / e.cpu_us : 0.0, r.errors + e.errors ? "  (errors)" : "");
      std::fflush(stdout);
    }
  }
  if (only_transport.empty() || only_transport == "large") {
    std::string params = "[";
    for (int i = 0; i < 4096; ++i) params += (i ? ",\"" : "\"") + std::string(160, "0123456789abcdef"[i % 16]) + "\"";
    params += "]";
    const std::string large = R"({"jsonrpc":"2.0","id":2,"method":"tesmir_noSuchMethod","params":)" + params + "}";
    const std::string large_req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(large.size()) + "\r\n\r\n" + large;
    struct Beside {
      Figure small;
      std::size_t bodies = 0;
      double cpu_us_per_body = 0;  // the server's threads' time per large body, measured alone
    };
    // The senders run alone for one window (the server's time per body), then beside the
    // small read (its latency).
    auto beside_large = [&](std::uint16_t large_port) {
      Beside b;
      for (const bool with_small : {false, true}) {
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> sent{0};
        std::vector<std::thread> senders;
        const double cpu0 = server_cpu_seconds();
        for (int i = 0; i < 3; ++i)
          senders.emplace_back([&] {
            pthread_setname_np(pthread_self(), "client");
            const int fd = dial(large_port);
            std::string in;
            while (fd >= 0 && !stop && http_roundtrip(fd, large_req, in)) ++sent;
            if (fd >= 0) ::close(fd);
          });
        if (with_small) b.small = load((*rpc)->port(), 1, false, seconds);
        else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (auto& t : senders) t.join();
        if (!with_small) {
          b.bodies = sent.load();
          b.cpu_us_per_body = (server_cpu_seconds() - cpu0) * 1e6 / static_cast<double>(std::max<std::size_t>(b.bodies, 1));
        }
      }
      return b;
    };
    const Beside e = beside_large(echo.local_endpoint().port());
    const Beside r = beside_large((*rpc)->port());
    std::printf("\ntesmir_getVersion, one connection, beside 3 clients sending %zu-byte bodies:\n", large.size());
    for (const auto& [name, b] : {std::pair{"echo server", &e}, std::pair{"RPC server ", &r}})
      std::printf("  bodies to the %s: p50 %.0f us, p99 %.0f us; server time %.0f us a body (%zu bodies alone)\n",
                  name, b->small.p50_us, b->small.p99_us, b->cpu_us_per_body, b->bodies);
    std::printf("  RPC / echo: p99 %.2f, server time a body %.2f\n", e.small.p99_us > 0 ? r.small.p99_us / e.small.p99_us : 0.0,
                e.cpu_us_per_body > 0 ? r.cpu_us_per_body / e.cpu_us_per_body : 0.0);
  }

  (*rpc)->stop();
  echo.close();
  workers.stop();
  blocking.stop();
  for (auto& t : pool) t.join();
  return 0;
}
