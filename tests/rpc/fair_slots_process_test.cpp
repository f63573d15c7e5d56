// The running node's RPC server against clients that would keep it from others, on loopback
// with several source addresses (the crowding clients on 127.0.0.2 and up, the honest one on
// 127.0.0.1): one that renews hundreds of idle connections, one keep-alive caller on each of 256
// addresses, floods of large batches and of notifications from clients that close at once, and
// honest bodies sent at a steady rate beside trickled ones while the table is past its pressure
// mark. Every wait is bounded; what is asserted is that the honest client is answered, not a
// speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/rpc_node_fixture.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

TEST(FairSlotsProcess, AFreshClientIsAnsweredWhileAnotherRenewsHundredsOfIdleConnections) {
  RpcNode node("fair-slots-renewing");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  // 384 silent connections over 8 sources, each replaced 3 s after it was made.
  constexpr int kHeld = 384;
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i) sources.push_back("127.0.0." + std::to_string(2 + i));
  SilentCrowd crowd(node.rpc_port, kHeld, sources, 3s);
  ASSERT_TRUE(crowd.gathered(node, kHeld));
  const int ok = honest_checks(node, 30, 300ms);
  crowd.stop();
  EXPECT_GE(ok, 29) << "fresh clients answered within 2 s, of 30";
}

// One keep-alive connection from each of `count` loopback addresses (127.0.1.1 and up), each
// asking `tesmir_getVersion` every `every` and dialling again at once when the node closes it:
// every slot held, by one cheap caller per address.
struct KeepAliveCallers {
  std::atomic<bool> on{true};
  std::atomic<int> holding{0};  // callers connected and answered since they last dialled
  std::atomic<long> answers{0}, redials{0};
  std::atomic<double> cpu_seconds{0};  // the callers' own processor time
  std::thread thread;

  static std::string source(int i) { return "127.0." + std::to_string(1 + i / 255) + "." + std::to_string(1 + i % 255); }

  KeepAliveCallers(std::uint16_t port, int count, std::chrono::milliseconds every)
      : thread([this, port, count, every] { run(port, count, every); }) {}
  void stop() {
    on = false;
    if (thread.joinable()) thread.join();
  }
  ~KeepAliveCallers() { stop(); }

 private:
  struct Caller {
    int fd = -1;
    Clock::time_point next{};  // its next request, or its next dial
    bool asking = false;       // a request is out
    bool answered = false;     // answered since it last dialled
    std::string in;
  };
  void run(std::uint16_t port, int count, std::chrono::milliseconds every) {
    const std::string ask = post(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getVersion"})");
    std::vector<Caller> callers(static_cast<std::size_t>(count));
    const auto t0 = Clock::now();
    // The first dials spread over one period, so that the requests come evenly.
    for (int i = 0; i < count; ++i) callers[static_cast<std::size_t>(i)].next = t0 + every * i / count;
    std::vector<pollfd> polled;
    std::vector<std::size_t> whose;
    char buf[4096];
    while (on) {
      const auto now = Clock::now();
      polled.clear();
      whose.clear();
      for (std::size_t i = 0; i < callers.size(); ++i) {
        Caller& c = callers[i];
        if (c.fd < 0 && now >= c.next) {
          c.fd = dial_from(port, source(static_cast<int>(i)), 1s);
          c.in.clear();
          c.asking = false;
          c.answered = false;
          if (c.fd < 0) c.next = now + 50ms;
        }
        if (c.fd >= 0 && !c.asking && now >= c.next) {
          c.asking = send_all(c.fd, ask);
          c.next = now + every;
        }
        if (c.fd >= 0) {
          polled.push_back({c.fd, POLLIN, 0});
          whose.push_back(i);
        }
      }
      if (::poll(polled.data(), polled.size(), 10) > 0) {
        for (std::size_t k = 0; k < polled.size(); ++k) {
          if (polled[k].revents == 0) continue;
          Caller& c = callers[whose[k]];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) {
            // Closed by the node (its slot given away, or refused): dial again at once.
            ::close(c.fd);
            c.fd = -1;
            c.next = Clock::now();
            ++redials;
            continue;
          }
          c.in.append(buf, static_cast<std::size_t>(n));
          const auto end = c.in.find("\r\n\r\n");
          const auto length = c.in.find("Content-Length: ");
          if (end == std::string::npos || length == std::string::npos) continue;
          const std::size_t body = std::stoul(c.in.substr(length + 16));
          if (c.in.size() < end + 4 + body) continue;
          if (c.in.starts_with("HTTP/1.1 200")) {
            c.answered = true;
            ++answers;
          }
          c.in.erase(0, end + 4 + body);
          c.asking = false;
        }
      }
      int held = 0;
      for (const auto& c : callers) held += c.fd >= 0 && c.answered;
      holding = held;
    }
    for (auto& c : callers)
      if (c.fd >= 0) ::close(c.fd);
    cpu_seconds = this_thread_cpu_seconds();
  }
};

// Every slot is held by one keep-alive caller from each of 256 addresses, each asking a cheap
// request every 3 s: no caller is ever idle for long, and no address holds more than another. A
// fresh client still takes the place of the one idle longest, and is answered within 2 s.
TEST(FairShareProcess, AFreshClientIsAnsweredWhile256AddressesEachHoldOneKeepAliveCaller) {
  RpcNode node("fair-share-keep-alive");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  constexpr int kCallers = 256;  // the node's connection limit
  KeepAliveCallers callers(node.rpc_port, kCallers, 3s);
  const auto until = Clock::now() + 30s;
  while (callers.holding.load() < kCallers && Clock::now() < until) node.child->pump(50);
  ASSERT_EQ(callers.holding.load(), kCallers) << "the callers did not all get a slot";
  node.child->pump_for(3000);
  const double node_cpu0 = node.cpu_seconds();
  const long answers0 = callers.answers.load();
  const auto t0 = Clock::now();
  const int ok = honest_checks(node, 20, 300ms);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double node_cpu = node.cpu_seconds() - node_cpu0;
  const long answers = callers.answers.load() - answers0;
  const int holding = callers.holding.load();
  callers.stop();
  std::printf("fresh clients answered within 2 s: %d of 20; over %.1f s the callers were answered %ld times "
              "(%.1f a second), dialled again %ld times, held %d slots at the end; node processor time %.2f s "
              "(%.3f s a second), the callers' own %.2f s in all\n",
              ok, secs, answers, static_cast<double>(answers) / secs, callers.redials.load(), holding, node_cpu,
              node_cpu / secs, callers.cpu_seconds.load());
  EXPECT_GE(ok, 19) << "fresh clients answered within 2 s, of 20";
  EXPECT_GT(answers, static_cast<long>(kCallers * secs / 3 / 2)) << "the callers hardly asked";
}

// A client that sends a request's body over its connection, after its head, at a steady pace or
// a byte at a time: whether the node answered it, or closed the connection first, and when.
struct PacedUpload {
  const char* what;
  bool websocket;
  std::size_t length;                // of the body or message
  std::size_t step;                  // bytes sent at each pace
  std::chrono::milliseconds pace;
  std::string source;
  // What came of it.
  bool answered = false;
  bool cut = false;
  double after_s = 0;  // from the head
};

void send_paced(std::uint16_t port, PacedUpload& u) {
  const int fd = dial_from(port, u.source, 30s);
  ASSERT_GE(fd, 0);
  // A body that reads the balance of no account, padded to its length.
  const std::string body = kSmallRead + std::string(u.length - kSmallRead.size(), ' ');
  std::string head;
  if (u.websocket) {
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string in;
    char c;
    while (in.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) in.push_back(c);
    ASSERT_TRUE(in.starts_with("HTTP/1.1 101")) << in;
    head = frame_head_for(body.size());
  } else {
    head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  }
  const auto t0 = Clock::now();
  bool closed = !send_all(fd, head);
  std::string in;
  char buf[4096];
  for (std::size_t sent = 0, i = 1; !closed; ++i) {
    if (sent < body.size()) {
      const std::size_t n = std::min(u.step, body.size() - sent);
      closed = !send_all(fd, std::string_view(body).substr(sent, n));
      sent += n;
    }
    // Until the next pace, whatever the node sends: its answer, or the end of the connection.
    const auto until = t0 + u.pace * i;
    while (!closed && in.find(R"("result":"0")") == std::string::npos) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0)
        closed = true;
      else
        in.append(buf, static_cast<std::size_t>(got));
    }
    u.after_s = std::chrono::duration<double>(Clock::now() - t0).count();
    u.answered = in.find(R"("result":"0")") != std::string::npos;
    if (u.answered || u.after_s > 60) break;
  }
  u.cut = closed && !u.answered;
  ::close(fd);
}

// Another address keeps the table past its pressure mark (192 of 256), with newcomers coming all
// the time. An honest body of 2 MB arriving at a steady 200 KB/s, over HTTP and over WebSocket,
// is answered once whole, some 10 s after its head: its clock starts again as it comes. A body
// trickled a byte every 1.5 s, over either, is cut as a connection idle past the pressure cut.
TEST(FairShareProcess, AnHonestBodyIsAnsweredUnderPressureWhileATrickleIsCut) {
  RpcNode node("fair-share-bodies");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  constexpr int kCrowd = 240;
  SilentCrowd crowd(node.rpc_port, kCrowd, {"127.0.0.2"}, 3s);
  ASSERT_TRUE(crowd.gathered(node, kCrowd));
  std::vector<PacedUpload> uploads = {
      {"an honest body over HTTP", false, 2'000'000, 20'000, 100ms, "127.0.0.10"},
      {"an honest message over WebSocket", true, 2'000'000, 20'000, 100ms, "127.0.0.11"},
      {"a trickle over HTTP", false, 100, 1, 1500ms, "127.0.0.12"},
      {"a trickle over WebSocket", true, 100, 1, 1500ms, "127.0.0.13"},
  };
  std::vector<std::function<void()>> senders;
  for (auto& u : uploads) senders.emplace_back([&node, &u] { send_paced(node.rpc_port, u); });
  run_reading_output(node, std::move(senders));
  const bool crowd_stood = crowd.standing(node, kCrowd);
  crowd.stop();
  for (const auto& u : uploads)
    std::printf("%s: %s %.1f s after its head\n", u.what, u.answered ? "answered" : u.cut ? "cut" : "neither",
                u.after_s);
  EXPECT_TRUE(crowd_stood) << "the crowd did not keep the table past its pressure mark";
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(uploads[i].answered) << uploads[i].what << ": " << (uploads[i].cut ? "cut" : "unanswered") << " after "
                                     << uploads[i].after_s << " s";
    if (uploads[i].answered) {
      EXPECT_GT(uploads[i].after_s, 8.0) << uploads[i].what << " came faster than its pace";
    }
  }
  for (std::size_t i = 2; i < 4; ++i)
    EXPECT_TRUE(uploads[i].cut && uploads[i].after_s < 15) << uploads[i].what << ": not cut within 15 s ("
                                                           << uploads[i].after_s << " s)";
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
  // A check may miss on a machine loaded past its cores (two loaded cores, the flood's own
  // clients among the load, have missed four); a node that serves the flood first misses most
  // of them.
  EXPECT_GE(ok, 24) << "small reads answered within 2 s, of 30";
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
