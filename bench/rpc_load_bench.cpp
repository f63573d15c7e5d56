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
#include <pthread.h>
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
#include "rpc_load_client.hpp"

namespace {

using namespace tesmir;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bench::Figure;
using bench::dial;
using bench::http_roundtrip;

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
  bench::ServerThreads server_threads;
  for (auto& t : pool) server_threads.add(t.native_handle());
  const std::string http_req = bench::http_post(kBody);
  const std::string ws_req = bench::ws_frame(kBody);
  const auto load = [&](std::uint16_t port, int conns, bool ws, double secs) {
    return bench::run_load({.port = port, .conns = conns, .seconds = secs, .websocket = ws, .request = ws ? ws_req : http_req, .cpus = {}, .draw = {}},
                           server_threads);
  };
  const auto server_cpu_seconds = [&] { return server_threads.cpu_seconds(); };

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
