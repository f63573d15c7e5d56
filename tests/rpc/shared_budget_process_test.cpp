// The running node's shared RPC budgets against one source that would use them up: every slot
// held by bodies kept moving from one address, an answer read slowly while the table is past its
// pressure mark, silent connections renewed from the honest client's own address, and a caller
// looping whole-state reads. The crowding clients are on 127.0.0.2 and up unless the case says
// otherwise; what is asserted is that the other client is answered (or told why not), never a
// speed, and every wait is bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/rpc_node_fixture.hpp"
#include "support/sanitizer.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

const std::string kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// The length of the whole answer at the start of `in`, once its head has come: an HTTP answer's
// head and body, or a WebSocket frame (the server's are unmasked). Zero while the head is short.
std::size_t answer_length(std::string_view in, bool websocket) {
  if (websocket) {
    if (in.size() < 2) return 0;
    const std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f;
    if (len < 126) return 2 + len;
    const std::size_t extra = len == 126 ? 2 : 8;
    if (in.size() < 2 + extra) return 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < extra; ++i) n = n << 8 | static_cast<unsigned char>(in[2 + i]);
    return 2 + extra + n;
  }
  const auto end = in.find("\r\n\r\n");
  const auto field = in.find("Content-Length: ");
  if (end == std::string_view::npos || field == std::string_view::npos || field > end) return 0;
  return end + 4 + std::stoul(std::string(in.substr(field + 16, 12)));
}

// What a fresh client from `source` that asks one small read meets within 2 s.
enum class Met { Answered, TooManyConnections, Reset, ClosedSilently, NothingIn2s };
const char* met_name(Met m) {
  constexpr const char* kNames[] = {"answered", "429 too many connections", "reset", "closed silently", "nothing"};
  return kNames[static_cast<int>(m)];
}
Met ask_once(std::uint16_t port, const std::string& source) {
  const auto t0 = Clock::now();
  const int fd = dial_from(port, source, 2s);
  if (fd < 0) return Met::NothingIn2s;
  std::string in;
  bool reset = false, closed = false;
  if (send_all(fd, post(kSmallRead))) {
    char buf[4096];
    while (Clock::now() - t0 < 2s) {
      const std::size_t whole = answer_length(in, false);
      if (whole != 0 && in.size() >= whole) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        reset = n < 0 && errno == ECONNRESET;
        closed = n == 0;
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    reset = errno == ECONNRESET || errno == EPIPE;
  }
  ::close(fd);
  if (in.starts_with("HTTP/1.1 200") && in.find(R"("result":"0"})") != std::string::npos && Clock::now() - t0 < 2s)
    return Met::Answered;
  if (in.starts_with("HTTP/1.1 429") && in.find("Too many connections. Please try again later.") != std::string::npos)
    return Met::TooManyConnections;
  if (reset) return Met::Reset;
  return closed ? Met::ClosedSilently : Met::NothingIn2s;
}

// `checks` fresh clients from `source`, one every 300 ms, the node's output read meanwhile.
struct Checks {
  int answered = 0;
  std::vector<Met> met;
  // What they met in order, a run of the same as one entry: "answered x18, reset, answered".
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < met.size();) {
      std::size_t j = i;
      while (j < met.size() && met[j] == met[i]) ++j;
      out += std::string(out.empty() ? "" : ", ") + met_name(met[i]) + (j - i > 1 ? " x" + std::to_string(j - i) : "");
      i = j;
    }
    return out;
  }
};
Checks fresh_clients(RpcNode& node, int checks, const std::string& source) {
  Checks out;
  for (int i = 0; i < checks; ++i) {
    out.met.push_back(ask_once(node.rpc_port, source));
    out.answered += out.met.back() == Met::Answered;
    node.child->pump_for(300);
  }
  return out;
}

// Connections from `sources` in turn, `count` of them, each sending a body (an HTTP POST, or a
// WebSocket message after the upgrade) of `length` bytes, `step` of them every `pace`, and once
// it is answered the next at once: every connection is always in the middle of a moving body.
// A connection the node closes is dialled again at once.
struct MovingBodies {
  struct Shape {
    std::vector<std::string> sources;
    int count = 256;
    bool websocket = false;
    std::size_t length = 200'000;
    std::size_t step = 33'000;
    std::chrono::milliseconds pace{1800};
  };
  std::atomic<bool> on{true};
  std::atomic<int> moving{0};  // connections in the middle of a body
  std::atomic<long> answers{0};
  std::atomic<long> cut{0};      // bodies the node closed the connection of before answering
  std::atomic<long> refused{0};  // newcomers answered 429
  std::thread thread;

  explicit MovingBodies(std::uint16_t port, Shape shape) : thread([this, port, shape] { run(port, shape); }) {}
  // Whether every connection has begun its body and moved it on twice, and then all are seen in
  // the middle of a body at once, the node's output read meanwhile. A connection the node refused
  // is a moment without one: that all are moving is waited for, never read off at one moment.
  bool gathered(RpcNode& node, int count, std::chrono::milliseconds pace) {
    const auto all_moving = [&](std::chrono::seconds limit) {
      const auto until = Clock::now() + limit;
      while (moving.load() < count && Clock::now() < until) node.child->pump(20);
      return moving.load() == count;
    };
    if (!all_moving(60s)) return false;
    node.child->pump_for(static_cast<int>(2 * pace.count() + 200));
    return all_moving(10s);
  }
  void stop() {
    on = false;
    if (thread.joinable()) thread.join();
  }
  ~MovingBodies() { stop(); }

 private:
  struct Conn {
    int fd = -1;
    bool upgraded = false;
    std::size_t sent = 0;  // of the body, queued
    Clock::time_point next{};
    std::string out;  // queued, not yet taken by the socket
    std::string in;
  };
  void run(std::uint16_t port, const Shape& shape) {
    const std::string body = kSmallRead + std::string(shape.length - kSmallRead.size(), ' ');
    const std::string head = shape.websocket ? frame_head_for(body.size())
                                             : "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                               "Content-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n";
    std::vector<Conn> conns(static_cast<std::size_t>(shape.count));
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < conns.size(); ++i) conns[i].next = t0 + shape.pace * i / conns.size();
    std::vector<pollfd> polled;
    std::vector<std::size_t> whose;
    char buf[16384];
    const auto drop = [&](Conn& c, std::chrono::milliseconds after) {
      ::close(c.fd);
      c = Conn{};
      c.next = Clock::now() + after;
    };
    const auto begin_body = [&](Conn& c) {
      c.out += head + body.substr(0, shape.step);
      c.sent = shape.step;
      c.next = Clock::now() + shape.pace;
    };
    while (on) {
      const auto now = Clock::now();
      polled.clear();
      whose.clear();
      int in_body = 0;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (c.fd < 0 && now >= c.next) {
          c.fd = dial_from(port, shape.sources[i % shape.sources.size()], 2s);
          if (c.fd < 0) {
            c.next = now + 50ms;
            continue;
          }
          ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
          if (shape.websocket) c.out = kUpgradeRequest;
          else begin_body(c);
        }
        if (c.fd < 0) continue;
        if (c.sent != 0 && c.sent < body.size() && now >= c.next) {
          c.out += body.substr(c.sent, shape.step);
          c.sent += shape.step;
          c.next += shape.pace;
        }
        if (!c.out.empty()) {
          const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
        }
        in_body += c.sent != 0;
        polled.push_back({c.fd, POLLIN, 0});
        whose.push_back(i);
      }
      moving = in_body;
      if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents == 0) continue;
        Conn& c = conns[whose[k]];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          cut += c.sent != 0;
          drop(c, 0ms);
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        if (shape.websocket && !c.upgraded) {
          const auto end = c.in.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          if (!c.in.starts_with("HTTP/1.1 101")) {
            ++refused;
            drop(c, 100ms);
            continue;
          }
          c.upgraded = true;
          c.in.erase(0, end + 4);
          begin_body(c);
        }
        const std::size_t whole = answer_length(c.in, shape.websocket && c.upgraded);
        if (whole == 0 || c.in.size() < whole) continue;
        if (!shape.websocket && !c.in.starts_with("HTTP/1.1 200")) {
          ++refused;
          drop(c, 100ms);
          continue;
        }
        ++answers;
        c.in.erase(0, whole);
        begin_body(c);
      }
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
  }
};

// A crowd of moving bodies of `shape`, gathered, and 20 fresh clients from 127.0.0.1 meanwhile:
// what they met, and what came of the crowd's bodies while they came (printed).
struct CrowdRun {
  Checks got;
  long answers = 0, cut = 0, refused = 0;
};
CrowdRun fresh_clients_beside(RpcNode& node, const MovingBodies::Shape& shape, const char* what) {
  CrowdRun run;
  MovingBodies crowd(node.rpc_port, shape);
  EXPECT_TRUE(crowd.gathered(node, shape.count, shape.pace)) << "only " << crowd.moving.load() << " bodies moving";
  const long answers0 = crowd.answers.load(), cut0 = crowd.cut.load(), refused0 = crowd.refused.load();
  run.got = fresh_clients(node, 20, "127.0.0.1");
  run.answers = crowd.answers.load() - answers0;
  run.cut = crowd.cut.load() - cut0;
  run.refused = crowd.refused.load() - refused0;
  crowd.stop();
  std::printf("%s: fresh clients answered within 2 s: %d of 20 (%s); meanwhile the crowd's bodies were answered "
              "%ld times, cut %ld times, its newcomers refused %ld times\n",
              what, run.got.answered, run.got.text().c_str(), run.answers, run.cut, run.refused);
  return run;
}

// The 256 addresses 127.0.1.1 and up, each an address group of its own.
std::vector<std::string> addresses_256() {
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) out.push_back("127.0." + std::to_string(1 + i / 255) + "." + std::to_string(1 + i % 255));
  return out;
}

// One address keeps every slot with bodies that move 33 KB every 1.8 s (200 KB bodies, the next
// begun at once): however many it holds, a fresh client from another address takes the slot of its
// body that moved on longest ago, over HTTP and over WebSocket. Over WebSocket the crowd's
// messages may hold all of the small requests' budget, so the fresh client's request waits for a
// share of it: the crowd's next newcomer must not take its slot, and no fresh client is closed
// without its answer.
TEST(SharedBudgetProcess, AFreshClientIsAnsweredWhileOneAddressKeeps256BodiesMoving) {
  RpcNode node("shared-budget-moving");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  for (const bool websocket : {false, true}) {
    SCOPED_TRACE(websocket ? "WebSocket" : "HTTP");
    const CrowdRun run =
        fresh_clients_beside(node, {.sources = {"127.0.0.2"}, .websocket = websocket}, websocket ? "WebSocket" : "HTTP");
    EXPECT_GE(run.got.answered, 15) << run.got.text();
    EXPECT_EQ(std::count(run.got.met.begin(), run.got.met.end(), Met::ClosedSilently), 0) << run.got.text();
    EXPECT_GT(run.answers, 0) << "the crowd's bodies were not moving";
    // Each fresh client takes one body's slot, no more.
    EXPECT_LE(run.cut, 20 + 5) << "the node cut more of the crowd's bodies than the fresh clients took";
  }
}

// 256 addresses each keep one body moving as above: every group holds its one slot, none more
// than the fresh client's would, and every connection is in use, so the fresh client from a
// 257th address is refused, and told so (429) rather than reset; no body of the crowd is cut
// for it.
TEST(SharedBudgetProcess, AFreshClientIsToldWhyWhile256AddressesEachKeepABodyMoving) {
  RpcNode node("shared-budget-moving-groups");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  for (const bool websocket : {false, true}) {
    SCOPED_TRACE(websocket ? "WebSocket" : "HTTP");
    const CrowdRun run = fresh_clients_beside(node, {.sources = addresses_256(), .websocket = websocket},
                                              websocket ? "256 addresses, WebSocket" : "256 addresses, HTTP");
    for (Met m : run.got.met)
      EXPECT_TRUE(m == Met::Answered || m == Met::TooManyConnections) << "a refusal that did not say why: "
                                                                      << run.got.text();
    EXPECT_GT(run.answers, 0) << "the crowd's bodies were not moving";
    EXPECT_LE(run.cut, run.got.answered + 5) << "the node cut more of the crowd's bodies than the fresh clients took";
  }
}

// A client that asks for an answer of nearly 10 MiB (a batch of the serialization profile) and
// reads it at `rate` bytes a second through a small receive buffer: whether it got the whole
// answer, or the node closed the connection first, and when.
struct SlowReader {
  const char* what;
  bool websocket;
  std::string source;
  double rate;
  // What came of it.
  bool whole = false;
  bool cut = false;
  std::size_t got = 0, length = 0;  // bytes of the answer, a WebSocket answer's frame heads with them
  double after_s = 0;  // from the request
};

// 362 profiles of about 28.7 KB each: just under the 10 MiB answer limit.
std::string profile_batch() {
  std::string b = "[";
  for (int i = 0; i < 362; ++i)
    b += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
         R"(,"method":"tesmir_getSerializationSourceProfile"})";
  return b + "]";
}

void read_slowly(std::uint16_t port, SlowReader& r) {
  const int fd = dial_from(port, r.source, 30s);
  ASSERT_GE(fd, 0);
  // A small buffer on this side: the answer waits in the node's socket, which takes it only as
  // this client reads.
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string in;
  char buf[65536];
  if (r.websocket) {
    ASSERT_TRUE(send_all(fd, kUpgradeRequest));
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, 1, 0);
      ASSERT_EQ(n, 1) << "no upgrade";
      in.push_back(buf[0]);
    }
    ASSERT_TRUE(in.starts_with("HTTP/1.1 101")) << in;
    in.clear();
  }
  const std::string batch = profile_batch();
  ASSERT_TRUE(send_all(fd, r.websocket ? frame_head_for(batch.size()) + batch : post(batch)));
  const auto t0 = Clock::now();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Only the answer's head and its last item are kept. A WebSocket answer may come as several
  // frames: the walk keeps what is left of the current one, and the message ends with a final one.
  std::string tail;
  constexpr std::size_t kHead = 512, kTail = 64 * 1024;
  std::string frame_head;
  std::size_t frame_left = 0;
  bool final_frame = false, done = false;
  const auto walk_frames = [&](std::string_view got) {
    while (!got.empty() && !done) {
      if (frame_left == 0) {
        frame_head.push_back(got.front());
        got.remove_prefix(1);
        const std::size_t whole = answer_length(frame_head, true);
        if (whole == 0) continue;
        final_frame = (static_cast<unsigned char>(frame_head[0]) & 0x80) != 0;
        frame_left = whole - frame_head.size();
        r.length += whole;  // the frame's head and payload, as `got` counts them
        frame_head.clear();
        done = frame_left == 0 && final_frame;
        continue;
      }
      const std::size_t take = std::min(frame_left, got.size());
      frame_left -= take;
      got.remove_prefix(take);
      done = frame_left == 0 && final_frame;
    }
  };
  while (Clock::now() - t0 < 120s && !done) {
    // Read up to what the rate allows so far, whatever this thread's delays.
    const double allowed = r.rate * std::chrono::duration<double>(Clock::now() - t0).count();
    if (static_cast<double>(r.got) + 1024 > allowed) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    const std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(allowed) - r.got);
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    if (n <= 0) {
      r.cut = true;
      break;
    }
    const std::string_view got(buf, static_cast<std::size_t>(n));
    r.got += got.size();
    if (in.size() < kHead) in.append(got.substr(0, kHead - in.size()));
    tail.append(got);
    if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
    if (r.websocket) {
      walk_frames(got);
    } else if (const std::size_t whole = answer_length(in, false); whole != 0) {
      r.length = whole;
      done = r.got >= whole;
    }
  }
  r.after_s = std::chrono::duration<double>(Clock::now() - t0).count();
  r.whole = done && r.length > 1'000'000 && tail.find(R"("id":361,"result")") != std::string::npos;
  ::close(fd);
}

// Another address keeps the table past its pressure mark (240 of 256) with silent connections
// renewed all the time. An answer of nearly 10 MiB read at 250 KB/s, 500 KB/s or 1 MB/s, over
// HTTP and over WebSocket, is taken whole at its reader's pace (some 40, 20 and 10 s after its
// request, each past the 5 s pressure cut): each 32 KiB its client takes starts its clock again,
// as for a body.
TEST(SharedBudgetProcess, AnAnswerReadSlowlyUnderPressureIsTakenWhole) {
  RpcNode node("shared-budget-slow-answer");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  // Renewed evenly, a newcomer comes every 12 ms, and each brings the pressure cut.
  constexpr int kCrowd = 240;
  SilentCrowd crowd(node.rpc_port, kCrowd, {"127.0.0.2"}, 3s, SilentCrowd::Renewal::Spread);
  ASSERT_TRUE(crowd.gathered(node, kCrowd));
  std::vector<SlowReader> readers = {
      {"HTTP at 250 KB/s", false, "127.0.0.10", 250'000}, {"WebSocket at 250 KB/s", true, "127.0.0.11", 250'000},
      {"HTTP at 500 KB/s", false, "127.0.0.12", 500'000}, {"WebSocket at 500 KB/s", true, "127.0.0.13", 500'000},
      {"HTTP at 1 MB/s", false, "127.0.0.14", 1'000'000}, {"WebSocket at 1 MB/s", true, "127.0.0.15", 1'000'000},
  };
  std::vector<std::function<void()>> jobs;
  for (auto& r : readers) jobs.emplace_back([&node, &r] { read_slowly(node.rpc_port, r); });
  run_reading_output(node, std::move(jobs));
  const bool crowd_stood = crowd.standing(node, kCrowd);
  crowd.stop();
  for (const auto& r : readers)
    std::printf("%s: %s, %zu of %zu bytes taken %.1f s after the request\n", r.what,
                r.whole ? "whole" : r.cut ? "cut" : "unfinished", r.got, r.length, r.after_s);
  EXPECT_TRUE(crowd_stood) << "the crowd did not keep the table past its pressure mark";
  for (const auto& r : readers) {
    EXPECT_TRUE(r.whole) << r.what << ": " << (r.cut ? "cut" : "unfinished") << " after " << r.after_s << " s, "
                         << r.got << " bytes";
    // Taken at the reader's pace: long enough that pressure cuts came while it was read.
    if (r.whole) {
      EXPECT_GT(r.after_s, 0.8 * static_cast<double>(r.length) / r.rate) << r.what << " came faster than its pace";
    }
  }
}

// 384 silent connections from 127.0.0.1 itself, each replaced 3 s after it was made, 128 a second
// evenly: the honest client shares the crowd's address, so it has no share of its own to claim,
// yet it is answered, and a refusal it meets says why.
TEST(SharedBudgetProcess, AFreshClientIsAnsweredWhileItsOwnAddressRenewsHundredsOfIdleSockets) {
  RpcNode node("shared-budget-own-address");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  constexpr int kHeld = 384;
  SilentCrowd crowd(node.rpc_port, kHeld, {"127.0.0.1"}, 3s, SilentCrowd::Renewal::Spread);
  ASSERT_TRUE(crowd.gathered(node, kHeld));
  const Checks got = fresh_clients(node, 30, "127.0.0.1");
  crowd.stop();
  std::printf("fresh clients answered within 2 s: %d of 30 (%s)\n", got.answered, got.text().c_str());
  EXPECT_GE(got.answered, 25) << got.text();
  for (Met m : got.met)
    EXPECT_TRUE(m == Met::Answered || m == Met::TooManyConnections) << "a refusal that did not say why: " << got.text();
}

// What a caller of the node's whole-state reads meets: answered, or told busy, and for each
// answered read when its request went and when its answer came.
struct WholeStateAsks {
  struct Span {
    Clock::time_point asked, answered;
  };
  std::atomic<long> answered{0}, busy{0};
  std::mutex mutex;
  std::vector<Span> spans;  // guarded by `mutex`
  void answered_between(Clock::time_point asked, Clock::time_point at) {
    ++answered;
    std::lock_guard lock(mutex);
    spans.push_back({asked, at});
  }
  // The reads answered since the last call.
  std::vector<Span> take() {
    std::lock_guard lock(mutex);
    return std::exchange(spans, {});
  }
};
double median_wait(const std::vector<WholeStateAsks::Span>& spans) {
  std::vector<double> w;
  for (const auto& s : spans) w.push_back(std::chrono::duration<double>(s.answered - s.asked).count());
  if (w.empty()) return 0;
  std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(w.size() / 2), w.end());
  return w[w.size() / 2];
}
// Asks `body` on a keep-alive connection from `source`, over and over, until `on` goes false.
void loop_whole_state(std::uint16_t port, const std::string& source, const std::string& body,
                      const std::atomic<bool>& on, WholeStateAsks& asks) {
  int fd = -1;
  char buf[65536];
  while (on) {
    if (fd < 0) fd = dial_from(port, source, 5s);
    if (fd < 0 || !send_all(fd, post(body))) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    const auto asked = Clock::now();
    std::string in;
    for (std::size_t whole = 0; whole == 0 || in.size() < whole; whole = answer_length(in, false)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (in.find(R"("result":)") != std::string::npos) asks.answered_between(asked, Clock::now());
    else if (in.find("-32001") != std::string::npos) ++asks.busy;
    else {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

// One address loops the supply walk on 64 keep-alive connections at once, each asking again as
// soon as it is answered; another caller's whole-state read (the chain's statistics), asked again
// each time the loop has been answered once per connection, is answered in its turn rather than
// told busy, and the loop is not kept out meanwhile. The turns go by source: the loop's
// address is the one source in line when the other read comes, so of the loop's walks only the
// one running and the one of its turn come before that read's answer (and a few more the node
// ran before it had read the request), where a line in order of asking puts every one of the
// loop's waiting reads before it. The walks still run one at a time.
TEST(SharedBudgetProcess, AWholeStateReadIsAnsweredWhileAnotherAddressLoopsTheSupplyWalk) {
  RpcNode node("shared-budget-whole-state");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  constexpr int kLoopers = 64;
  std::atomic<bool> on{true};
  WholeStateAsks loop;
  std::vector<std::thread> loopers;
  for (int i = 0; i < kLoopers; ++i)
    loopers.emplace_back([&] {
      loop_whole_state(node.rpc_port, "127.0.0.2",
                       R"({"jsonrpc":"2.0","id":1,"method":"tesmir_verifySupplyInvariant"})", on, loop);
    });
  // The loop in its stride before the other caller comes: a count of its answers, however long
  // the machine takes to give them.
  const auto warm_limit = tesmir::test::patient(std::chrono::seconds(120));
  const auto until = Clock::now() + warm_limit;
  while (loop.answered.load() < 50 * kLoopers && Clock::now() < until) node.child->pump(20);
  if (loop.answered.load() < 50 * kLoopers) {
    on = false;
    for (auto& t : loopers) t.join();
    FAIL() << "the loop's walks were answered " << loop.answered.load() << " times in " << warm_limit.count() << " s";
  }
  int answered = 0, busy = 0;
  bool kept_out = false;
  std::vector<WholeStateAsks::Span> reads;
  const long loop0 = loop.answered.load();
  loop.take();
  for (int i = 0; i < 20; ++i) {
    const int fd = dial_from(node.rpc_port, "127.0.0.1", 5s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, post(R"({"jsonrpc":"2.0","id":2,"method":"tesmir_getChainStats"})")));
    const auto asked = Clock::now();
    std::string in;
    char buf[8192];
    for (std::size_t whole = 0; whole == 0 || in.size() < whole; whole = answer_length(in, false)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = Clock::now();
    ::close(fd);
    if (in.find(R"("result":{)") != std::string::npos) {
      ++answered;
      reads.push_back({asked, at});
    }
    busy += in.find("-32001") != std::string::npos;
    // The next read goes once the loop has been answered as many times again as it has
    // connections: the loop goes on between the reads at whatever pace the machine gives,
    // and a loop the other caller's turns keep out never gets there.
    const long before_gap = loop.answered.load();
    const auto gap_limit = Clock::now() + tesmir::test::patient(std::chrono::seconds(30));
    while (loop.answered.load() - before_gap < kLoopers && Clock::now() < gap_limit) node.child->pump(5);
    if (loop.answered.load() - before_gap < kLoopers) {
      kept_out = true;
      break;
    }
  }
  const long looped = loop.answered.load() - loop0;
  const std::vector<WholeStateAsks::Span> walks = loop.take();
  on = false;
  for (auto& t : loopers) t.join();
  // For each answered read, the loop's walks answered between its request and its answer.
  std::vector<long> meanwhile;
  std::string each;
  for (const auto& r : reads) {
    meanwhile.push_back(std::count_if(walks.begin(), walks.end(), [&](const WholeStateAsks::Span& w) {
      return w.answered > r.asked && w.answered < r.answered;
    }));
    each += " " + std::to_string(meanwhile.back());
  }
  std::sort(meanwhile.begin(), meanwhile.end());
  const long median_meanwhile = meanwhile.empty() ? 0 : meanwhile[meanwhile.size() / 2];
  std::printf("the other caller's whole-state reads: %d of 20 answered, %d told busy, median wait %.4f s; the loop's "
              "walks answered %ld times meanwhile, median wait %.4f s, told busy %ld times in all\n",
              answered, busy, median_wait(reads), looped, median_wait(walks), loop.busy.load());
  std::printf("the loop's walks answered between each read and its answer:%s; median %ld\n", each.c_str(),
              median_meanwhile);
  EXPECT_FALSE(kept_out) << "the looping address was kept out in turn: " << looped << " walks answered after "
                         << reads.size() << " of the other caller's reads";
  EXPECT_GE(answered, 15) << busy << " told busy";
  // Two by the turns, a few more while the node had not yet read the request; a line in order
  // of asking shows every one of the loopers.
  EXPECT_LE(median_meanwhile, kLoopers / 8) << "the other caller waited in line behind the loop's reads";
}

}  // namespace
}  // namespace tesmir::node::test
