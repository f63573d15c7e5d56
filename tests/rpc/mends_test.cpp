// The server and the frame under hostile clients: bodies that are not UTF-8, batches of
// notifications, a committed read behind an opening bracket, and memory and deadlines of
// the server in this process over real sockets on 127.0.0.1. Memory figures are the peak
// resident set of this process; every client loop is bounded in count and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/asio.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/envelope.hpp"
#include "rpc/live_server_fixture.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"
#include "state/db.hpp"
#include "support/proc_status.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

TEST(RpcMends, BodiesThatAreNotUtf8AreParseErrors) {
  MethodRegistry reg;
  reg.group(&no_deps).add<std::string>(Method::tesmir_getBalance,
                                       [](const NoDeps&, const std::string& a) -> RpcResult<std::string> { return a; });
  auto server = std::make_shared<RpcServer>();
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  const std::string bodies[] = {
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"tesmir_getBalance\",\"params\":[\"a\"]}",      // the id
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tesmir_getBalance\",\"params\":[\"\xc3\x28\"]}",      // a parameter
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tesmir_get\xe2\x82\",\"params\":[\"a\"]}",            // cut short
      "{\"jsonrpc\":\"2.0\",\"i\xe4\":1,\"method\":\"tesmir_getBalance\",\"params\":[\"a\"]}",          // a key: no notification
      "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tesmir_getBalance\",\"params\":[\"\xed\xa0\x80\"]}]",  // a surrogate
      // Escapes that name no character in the id, which alone is echoed unread.
      "{\"jsonrpc\":\"2.0\",\"id\":\"\\ud800\",\"method\":\"tesmir_getBalance\",\"params\":[\"a\"]}",
      "{\"jsonrpc\":\"2.0\",\"id\":\"x\\udc00\",\"method\":\"tesmir_getBalance\",\"params\":[\"a\"]}",
      "{\"jsonrpc\":\"2.0\",\"method\":\"tesmir_getBalance\",\"id\":\"\\ud83d\\u0041\"}",
  };
  for (const auto& b : bodies) EXPECT_EQ(handle_body_blocking(reg, server, b).value_or("<none>"), parse_error) << b;
  // Valid text of any script is echoed as written.
  EXPECT_EQ(handle_body_blocking(reg, server,
                                 "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xa9\\u00e9\",\"method\":\"tesmir_getBalance\","
                                 "\"params\":[\"\xe2\x82\xac\"]}"),
            "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xa9\\u00e9\",\"result\":\"\xe2\x82\xac\"}");
  EXPECT_EQ(handle_body_blocking(reg, server, R"({"jsonrpc":"2.0","id":"\ud83d\ude00","method":"tesmir_getBalance","params":["a"]})"),
            R"({"jsonrpc":"2.0","id":"\ud83d\ude00","result":"a"})");
  // A method named with escapes is the method its text names, alone and in a batch.
  const std::string escaped = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_get\u0042alance","params":["a"]})";
  EXPECT_EQ(handle_body_blocking(reg, server, escaped), R"({"jsonrpc":"2.0","id":1,"result":"a"})");
  EXPECT_EQ(handle_body_blocking(reg, server, "[" + escaped + "," + escaped + "]"),
            R"([{"jsonrpc":"2.0","id":1,"result":"a"},{"jsonrpc":"2.0","id":1,"result":"a"}])");
}

TEST(RpcMends, NotificationsInABatchCountAgainstItsResponseLimit) {
  MethodRegistry reg{MethodRegistry::AnyRow{}};
  std::atomic<int> runs{0};
  const std::string answer(64 * 1024, 'x');
  reg.group(&no_deps).add<>(Method::tesmir_getVersion, [&](const NoDeps&) -> RpcResult<std::string> {
    ++runs;
    return answer;
  });
  auto server = std::make_shared<RpcServer>();
  // 1000 notifications whose answers would come to 64 MiB: the batch stops as one with
  // ids would, once 10 MiB of answers have been counted.
  std::string body = "[";
  for (int i = 0; i < 1000; ++i) body += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"tesmir_getVersion"})";
  body += "]";
  EXPECT_EQ(handle_body_blocking(reg, server, body).value_or("<none>"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32011,"message":"The batch response was too large"}})");
  EXPECT_LE(runs.load(), 161);
  // Within the limit, notifications are still answered with nothing.
  runs = 0;
  body = R"([{"jsonrpc":"2.0","method":"tesmir_getVersion"},{"jsonrpc":"2.0","method":"tesmir_getVersion"}])";
  EXPECT_FALSE(handle_body_blocking(reg, server, body));
  EXPECT_EQ(runs.load(), 2);
}

TEST(RpcMends, ACommittedReadBehindAnOpeningBracketAnswersAtOnce) {
  tesmir::test::TempDir dir{tesmir::test::kMemoryBacked, "rpc-mends-gate"};
  auto db = state::StateDb::open(dir.path);
  ASSERT_TRUE(db);
  auto server = std::make_shared<RpcServer>();
  server->db = std::shared_ptr<state::StateDb>(std::move(*db));
  MethodRegistry reg{MethodRegistry::AnyRow{}};
  std::promise<void> release_long;
  std::shared_future<void> released = release_long.get_future().share();
  std::atomic<bool> long_inside{false};
  reg.group(&no_deps).add<>(Method::tesmir_listAccounts, [&](const NoDeps&) -> RpcResult<int> {
    long_inside = true;
    released.wait();
    return 1;
  });
  reg.group(&no_deps).add<std::string>(Method::tesmir_getAccount, [](const NoDeps&, const std::string&) -> RpcResult<int> {
    return 2;
  });
  const RegisteredMethod& long_read = *reg.find("tesmir_listAccounts");
  const RegisteredMethod& short_read = *reg.find("tesmir_getAccount");

  auto first = std::async(std::launch::async, [&] { return call_blocking(server, long_read, "1", std::nullopt).text; });
  for (int i = 0; i < 4000 && !long_inside; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(long_inside.load());
  // A bracket is the opening thread's own: that thread also ends it.
  std::promise<void> finish;
  auto opener = std::async(std::launch::async, [&, done = finish.get_future()]() mutable {
    if (!server->db->begin_atomic()) return false;
    done.wait();
    return server->db->commit_atomic().has_value();
  });
  // Once the bracket waits for the long read, a new committed read is refused at once
  // instead of waiting on the thread that runs it. (The bound on each wait is a hang guard.)
  std::string answer;
  for (int i = 0; i < 2000; ++i) {
    auto next = std::async(std::launch::async, [&] { return call_blocking(server, short_read, "2", R"(["a"])").text; });
    if (next.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "a committed read waited behind the opening bracket";
      release_long.set_value();
      next.wait();
      finish.set_value();
      opener.wait();
      return;
    }
    answer = next.get();
    if (answer.find("error") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(answer,
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"storage error: committed read: atomic work or recovery active"}})");
  release_long.set_value();
  EXPECT_EQ(first.get(), R"({"jsonrpc":"2.0","id":1,"result":1})");
  finish.set_value();
  ASSERT_TRUE(opener.get());
  EXPECT_EQ(call_blocking(server, short_read, "3", R"(["a"])").text, R"({"jsonrpc":"2.0","id":3,"result":2})");
}

// ---- the server over sockets

int dial(std::uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends until done or the peer stops taking bytes for the send timeout.
std::size_t send_some(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool ws_open(int fd) {
  if (send_some(fd, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") == 0)
    return false;
  std::string in;
  char c;
  while (in.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) in.push_back(c);
  return in.starts_with("HTTP/1.1 101");
}

// A masked text frame (zero mask) of `payload` bytes: the header alone.
std::string ws_header(std::size_t payload) {
  std::string h = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(payload >> (8 * i) & 0xff));
  h.append(4, '\0');
  return h;
}

// Whether the server closes the connection within `guard`, and the first byte of every
// frame it sent first.
bool closed_by_server(int fd, std::chrono::seconds guard, std::string& frames_seen) {
  const auto until = std::chrono::steady_clock::now() + guard;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    frames_seen.push_back(buf[0]);
  }
  return false;
}

using test::LiveServer;

std::shared_ptr<MethodRegistry> echo_registry() {
  auto reg = std::make_shared<MethodRegistry>(MethodRegistry::AnyRow{});
  reg->group(&no_deps).add<std::string>(Method::tesmir_getBalance,
                                        [](const NoDeps&, const std::string& a) -> RpcResult<std::string> { return a; });
  return reg;
}

TEST(RpcMends, PartialWebSocketMessagesAreHeldWithinTheRequestBudget) {
  LiveServer live({}, echo_registry());
  // 256 clients each send all but the last byte of a 10 MiB message and stop.
  const std::size_t payload = 10 * kMiB;
  const std::string frame = ws_header(payload) + std::string(payload - 1, ' ');
  ::tesmir::test::reset_peak();
  const long before = static_cast<long>(::tesmir::test::status_kib("VmHWM"));
  std::vector<int> fds(256, -1);
  std::vector<std::thread> clients;
  std::atomic<int> opened{0};
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      for (int i = t; i < 256; i += 16) {
        fds[i] = dial(live.port());
        if (fds[i] < 0 || !ws_open(fds[i])) continue;
        ++opened;
        send_some(fds[i], frame);
      }
    });
  }
  for (auto& c : clients) c.join();
  std::this_thread::sleep_for(1s);  // what the server still reads of them
  const long grown = static_cast<long>(::tesmir::test::status_kib("VmHWM")) - before;
  EXPECT_EQ(opened.load(), 256);
  std::printf("peak resident set grew by %ld MiB for 256 WebSockets holding 10 MiB messages but one byte\n",
              grown / 1024);
  // Unbounded, the 256 messages take more than 2.5 GiB.
  EXPECT_LT(static_cast<std::size_t>(grown) * 1024, ::tesmir::test::resident_bound(std::size_t{1} << 30))
      << "peak grew by " << grown / 1024 << " MiB";
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

TEST(RpcMends, WebSocketsMeetTheIdleAndBodyDeadlinesWithoutPings) {
  ServerLimits limits;
  limits.idle_timeout = 1s;
  limits.body_timeout = 1s;
  LiveServer live(limits, echo_registry());
  const int silent = dial(live.port());
  const int trickle = dial(live.port());
  ASSERT_TRUE(silent >= 0 && ws_open(silent));
  ASSERT_TRUE(trickle >= 0 && ws_open(trickle));
  // The start of a 64 KiB message, then nothing.
  ASSERT_GT(send_some(trickle, ws_header(64 * 1024) + std::string(20 * 1024, ' ')), 0u);
  std::string seen_silent, seen_trickle;
  EXPECT_TRUE(closed_by_server(silent, 30s, seen_silent)) << "a silent WebSocket stays open";
  EXPECT_TRUE(closed_by_server(trickle, 30s, seen_trickle)) << "an unfinished message keeps its WebSocket open";
  // A ping frame starts with 0x89; the server sends none.
  EXPECT_EQ(seen_silent.find(static_cast<char>(0x89)), std::string::npos);
  ::close(silent);
  ::close(trickle);
  // A connection that sends on time is answered.
  const int live_fd = dial(live.port());
  ASSERT_TRUE(ws_open(live_fd));
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":["ok"]})";
  std::string f = {static_cast<char>(0x81), static_cast<char>(0x80 | call.size())};
  f.append(4, '\0');
  send_some(live_fd, f + call);
  char head[2];
  ASSERT_EQ(::recv(live_fd, head, 2, MSG_WAITALL), 2);
  std::string body(static_cast<unsigned char>(head[1]), '\0');
  ASSERT_EQ(::recv(live_fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
  EXPECT_EQ(body, R"({"jsonrpc":"2.0","id":1,"result":"ok"})");
  ::close(live_fd);
}

// The deadlines of an HTTP connection move with each request (no timer is armed for each
// read): a connection that was answered and then falls silent is closed at its idle deadline,
// and a header or a body that stops halfway at the idle or the body deadline.
TEST(RpcMends, HttpConnectionsMeetTheIdleAndBodyDeadlines) {
  ServerLimits limits;
  limits.idle_timeout = 1s;
  limits.body_timeout = 1s;
  LiveServer live(limits, echo_registry());
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getBalance","params":["ok"]})";
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ";
  const int answered = dial(live.port());
  const int half_header = dial(live.port());
  const int half_body = dial(live.port());
  ASSERT_TRUE(answered >= 0 && half_header >= 0 && half_body >= 0);
  ASSERT_GT(send_some(answered, head + std::to_string(call.size()) + "\r\n\r\n" + call), 0u);
  std::string in;
  char buf[4096];
  while (in.find(R"("result":"ok")") == std::string::npos) {
    const ssize_t n = ::recv(answered, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "no answer: " << in;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_GT(send_some(half_header, "POST / HTTP/1.1\r\nHost: x\r\n"), 0u);
  ASSERT_GT(send_some(half_body, head + std::to_string(call.size()) + "\r\n\r\n" + call.substr(0, 10)), 0u);
  for (const auto& [fd, what] : {std::pair{answered, "an idle keep-alive connection"},
                                 std::pair{half_header, "half a header"}, std::pair{half_body, "half a body"}}) {
    std::string seen;
    EXPECT_TRUE(closed_by_server(fd, 30s, seen)) << what << " stays open";
    ::close(fd);
  }
}

TEST(RpcMends, AnswersClientsNeverReadAreBoundedAndCloseAtTheWriteDeadline) {
  ServerLimits limits;
  limits.write_timeout = 4s;
  auto reg = echo_registry();
  const std::string answer(64 * 1024, 'y');
  reg->group(&no_deps).add<>(Method::tesmir_getVersion, [&](const NoDeps&) -> RpcResult<std::string> { return answer; });
  LiveServer live(limits, reg);
  // A batch whose answer is nearly 10 MiB, from 200 keep-alive HTTP clients and 50
  // WebSockets that never read.
  std::string batch = "[";
  for (int i = 0; i < 155; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tesmir_getVersion"})";
  batch += "]";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(batch.size()) + "\r\n\r\n" + batch;
  std::string ws_frame = {static_cast<char>(0x81), static_cast<char>(0x80 | 126),
                          static_cast<char>(batch.size() >> 8), static_cast<char>(batch.size() & 0xff)};
  ws_frame.append(4, '\0');
  ws_frame += batch;
  ASSERT_LT(batch.size(), 65536u);

  // Past the write deadline a client that does not take its answer is closed: reading
  // late, it finds only what the sockets had buffered, then the end.
  const int late = dial(live.port(), 4096);
  ASSERT_GT(send_some(late, post), 0u);
  timeval tv{20, 0};
  ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The deadline runs from when the answer is being written, which on a loaded machine may be
  // a while after the request, and its timer may fire late: the client reads once the kernel
  // shows the server's end of the connection closed (no longer established, or gone), having
  // waited at least the deadline from the answer's first byte (peeked, left in the socket).
  char buf[65536];
  ASSERT_EQ(::recv(late, buf, 1, MSG_PEEK), 1) << "no answer began";
  const auto began = std::chrono::steady_clock::now();
  const std::uint16_t late_port = tesmir::test::local_port_of(late);
  const auto server_end = [&]() -> std::optional<unsigned> {
    const auto row = tesmir::test::tcp_row(live.port(), late_port);
    return row ? std::optional<unsigned>(row->state) : std::nullopt;
  };
  bool shown = false;
  for (int i = 0; i < 100 && !(shown = server_end().has_value()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(shown) << "the server's end of the connection is not shown";
  // A row not found in one read may have been skipped: gone is five reads without it.
  bool closed = false;
  for (int unseen = 0; !closed && std::chrono::steady_clock::now() < began + limits.write_timeout + 30s;) {
    std::this_thread::sleep_for(20ms);
    const auto state = server_end();
    unseen = state ? 0 : unseen + 1;
    closed = std::chrono::steady_clock::now() >= began + limits.write_timeout &&
             ((state && *state != tesmir::test::kTcpEstablished) || unseen >= 5);
  }
  ASSERT_TRUE(closed) << "the server kept the connection past its write deadline and 30 s";
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::recv(late, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_LT(got, 155u * 64 * 1024) << "the whole answer was still there to read";
  ::close(late);

  ::tesmir::test::reset_peak();
  const long before = static_cast<long>(::tesmir::test::status_kib("VmHWM"));
  std::vector<int> fds(250, -1);
  std::vector<std::thread> clients;
  for (int t = 0; t < 10; ++t) {
    clients.emplace_back([&, t] {
      for (int i = t; i < 250; i += 10) {
        fds[i] = dial(live.port(), 4096);
        if (fds[i] < 0) continue;
        if (i < 200) send_some(fds[i], post);
        else if (ws_open(fds[i])) send_some(fds[i], ws_frame);
      }
    });
  }
  for (auto& c : clients) c.join();
  // Meanwhile an ordinary call from another client is answered.
  {
    const int fd = dial(live.port());
    const std::string small = R"({"jsonrpc":"2.0","id":9,"method":"tesmir_getBalance","params":["s"]})";
    send_some(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(small.size()) + "\r\n\r\n" + small);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    while (in.find(R"("result":"s")") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_NE(in.find(R"({"jsonrpc":"2.0","id":9,"result":"s"})"), std::string::npos) << in.substr(0, 200);
    ::close(fd);
  }
  // The peak is read once the server has read every request (its ends of the connections
  // hold nothing unread, in two reads running, since one may skip a row) and as many answers
  // have begun as the answer budget holds at once (their ends hold unsent bytes or have been
  // closed at the deadline), then a while more.
  std::set<std::uint16_t> client_ports;
  for (int fd : fds)
    if (fd >= 0) client_ports.insert(tesmir::test::local_port_of(fd));
  const std::size_t at_once = std::min(client_ports.size(), limits.answer_bytes / limits.max_response_bytes);
  const auto count_ends = [&] {
    std::size_t unread = 0, begun = 0;
    for (const auto& row : tesmir::test::tcp_table()) {
      if (row.local_port != live.port() || !client_ports.contains(row.remote_port)) continue;
      unread += row.rx_queue != 0;
      begun += row.tx_queue != 0 || row.state != tesmir::test::kTcpEstablished;
    }
    return std::pair{unread, begun};
  };
  const auto read_by = std::chrono::steady_clock::now() + 30s;
  bool settled = false;
  for (int clean = 0; !settled && std::chrono::steady_clock::now() < read_by;) {
    const auto [unread, begun] = count_ends();
    clean = unread == 0 ? clean + 1 : 0;
    settled = clean >= 2 && begun >= at_once;
    if (!settled) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(settled) << "in 30 s the server neither read every request nor began " << at_once << " answers";
  std::this_thread::sleep_for(2s);
  const long grown = static_cast<long>(::tesmir::test::status_kib("VmHWM")) - before;
  std::printf("peak resident set grew by %ld MiB for 250 clients not reading 10 MiB answers\n", grown / 1024);
  // Unbounded, the 250 answers take about 2.5 GiB.
  EXPECT_LT(static_cast<std::size_t>(grown) * 1024, ::tesmir::test::resident_bound(std::size_t{1} << 30))
      << "peak grew by " << grown / 1024 << " MiB";
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// The whole answer of one POST over a fresh connection (empty when there is none in 20 s).
std::string http_answer(std::uint16_t port, const std::string& body) {
  const int fd = dial(port);
  if (fd < 0) return {};
  send_some(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[65536];
  for (;;) {
    const auto end = in.find("\r\n\r\n");
    const auto length = in.find("Content-Length: ");
    if (end != std::string::npos && length != std::string::npos &&
        in.size() >= end + 4 + std::stoul(in.substr(length + 16)))
      break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      in.clear();
      break;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = in.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : in.substr(end + 4);
}

// What costs in step with a body's size (checking it, reading its requests, decoding a
// large params text) is done off the workers that every connection's small reads need; a
// large batch, read a slice of requests at a time there, keeps every request in its order.
TEST(RpcMends, LargeBodiesAreReadAndDecodedOffTheWorkers) {
  auto reg = std::make_shared<MethodRegistry>(MethodRegistry::AnyRow{});
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::thread::id>> calls;  // params text size, thread
  reg->group(&no_deps).add<std::string>(Method::tesmir_getBalance,
                                        [&](const NoDeps&, const std::string& a) -> RpcResult<std::size_t> {
                                          std::lock_guard lock(mutex);
                                          calls.emplace_back(a.size(), std::this_thread::get_id());
                                          return a.size();
                                        });
  LiveServer live({}, reg);
  const std::thread::id blocking_thread = live.pool.back().get_id();
  const std::string big(300 * 1024, 'b');
  auto request = [](const std::string& id, const std::string& param,
                    const std::string& method = "tesmir_getBalance") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":[")" + param + R"("]})";
  };

  EXPECT_EQ(http_answer(live.port(), request(R"("one")", big)),
            R"({"jsonrpc":"2.0","id":"one","result":)" + std::to_string(big.size()) + "}");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, blocking_thread) << "a large single request was decoded on a worker";
    calls.clear();
  }

  // Many slices of small requests around one that holds most of the body; some name their
  // method with escapes, which their items carry from slice to queue to call.
  std::string batch = "[", want = "[";
  for (int i = 0; i < 2001; ++i) {
    const std::string param = i == 1000 ? big : std::string(static_cast<std::size_t>(i % 7), 's');
    const char* method = i % 3 ? "tesmir_getBalance" : R"(tesmir_get\u0042alance)";
    batch += (i ? "," : "") + request(std::to_string(i), param, method);
    want += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) + R"(,"result":)" +
            std::to_string(param.size()) + "}";
  }
  batch += "]";
  want += "]";
  EXPECT_EQ(http_answer(live.port(), batch), want);
  std::lock_guard lock(mutex);
  ASSERT_EQ(calls.size(), 2001u);
  EXPECT_EQ(calls[1000].first, big.size());
  EXPECT_EQ(calls[1000].second, blocking_thread) << "a batch's large request was decoded on a worker";
}


// The server's own frame, not only the blocking one of the tests above: a batch of
// notifications stops once its answers would pass the response limit, and a body that is
// not UTF-8 is a parse error, whatever the body's size.
TEST(RpcMends, TheServerBoundsNotificationBatchesAndRefusesBodiesThatAreNotUtf8) {
  auto reg = std::make_shared<MethodRegistry>(MethodRegistry::AnyRow{});
  std::atomic<int> runs{0};
  const std::string answer(64 * 1024, 'x');
  reg->group(&no_deps).add<>(Method::tesmir_getVersion, [&](const NoDeps&) -> RpcResult<std::string> {
    ++runs;
    return answer;
  });
  reg->group(&no_deps).add<std::string>(Method::tesmir_getBalance,
                                        [](const NoDeps&, const std::string& a) -> RpcResult<std::string> { return a; });
  LiveServer live({}, reg);
  const std::string too_large =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32011,"message":"The batch response was too large"}})";
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  // 1000 notifications whose answers would come to 64 MiB, in a small body and (padded
  // past the small-request size) in a large one.
  for (const std::size_t pad : {std::size_t{0}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(pad);
    std::string body = "[";
    for (int i = 0; i < 1000; ++i) body += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"tesmir_getVersion"})";
    body += std::string(pad, ' ') + "]";
    runs = 0;
    EXPECT_EQ(http_answer(live.port(), body), too_large);
    EXPECT_LE(runs.load(), 161);
    const std::string bad = "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"tesmir_getBalance\",\"params\":[\"a\"]}";
    EXPECT_EQ(http_answer(live.port(), bad + std::string(pad, ' ')), parse_error);
  }
}

}  // namespace
}  // namespace tesmir::rpc
