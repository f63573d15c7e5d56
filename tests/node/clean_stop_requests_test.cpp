// The node's outside requests at its stop: an HTTPS request handed the stop ends about a
// second after it is raised whatever the server does, here one that accepts and never says a
// word; so the jobs that the stop joins (the executor-withdrawal alert, the heartbeat, the
// notices poll) no longer hold it for their time-outs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "node/apply_fixture.hpp"
#include "node/fleet_fixture.hpp"
#include "node/heartbeat.hpp"
#include "node/http.hpp"
#include "node/notices.hpp"
#include "node/runtime.hpp"
#include "node/withdraw_alert.hpp"
#include "support/checked.hpp"
#include "support/sanitizer.hpp"

namespace tesmir::node::test {
namespace {
namespace clean_stop_request_cases {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that takes every connection and never writes a byte to it.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (!closing_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard l(m_);
        held_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    closing_ = true;
    acceptor_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url(const char* scheme, const char* path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_.load(); }
  // Waits until `n` connections in all were taken; false after a long while.
  bool wait_for(int n) const {
    for (int i = 0; i < 3000 && accepted_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return accepted_.load() >= n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<int> held_;
  std::thread acceptor_;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

struct ScopedVariable {
  std::string name;
  std::optional<std::string> old;
  ScopedVariable(std::string n, const std::string& v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    setenv(name.c_str(), v.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST(CleanStopRequests, ARequestToAServerThatNeverAnswersEndsSoonAfterItsStop) {
  SilentServer server;
  const struct {
    const char* name;
    bool plain;
    std::function<http::Failure::Kind(const http::Client&, const std::string&, const std::atomic<bool>*)> request;
  } requests[] = {
      {"GET over HTTPS", false,
       [](const http::Client& c, const std::string& url, const std::atomic<bool>* stop) {
         auto r = c.get(url, 1024, stop);
         return r ? http::Failure::Kind::Transport : r.error().kind;
       }},
      {"POST over HTTPS", false,
       [](const http::Client& c, const std::string& url, const std::atomic<bool>* stop) {
         auto r = c.post(url, "application/json", "{}", stop);
         return r ? http::Failure::Kind::Transport : r.error().kind;
       }},
      {"POST for a body over plain HTTP", true,
       [](const http::Client& c, const std::string& url, const std::atomic<bool>* stop) {
         auto r = c.post_for_body(url, "application/json", "{}", {}, 1024, stop);
         return r ? http::Failure::Kind::Transport : r.error().kind;
       }},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.name);
    // The server never answers, so the request ends at its time-out unless the stop ends it
    // first; the time-out is long enough that a loaded machine cannot blur the two.
    constexpr std::uint64_t kTimeoutSeconds = 60;
    const auto timeout = std::chrono::seconds(kTimeoutSeconds);
    auto client = http::Client::create(kTimeoutSeconds, http::ClientOptions{.plain_http = r.plain});
    ASSERT_TRUE(client);
    const std::string url = server.url(r.plain ? "http" : "https", "/never");
    std::atomic<bool> stop{false};
    const int before = server.accepted();
    const auto sent = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { return r.request(**client, url, &stop); });
    ASSERT_TRUE(server.wait_for(before + 1));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(done.wait_for(0ms), std::future_status::timeout) << "the request ended before its stop";
    const auto raised = std::chrono::steady_clock::now();
    stop = true;
    ASSERT_EQ(done.wait_for(2 * timeout), std::future_status::ready);
    const auto took = since(raised);
    std::printf("%s: ended %lld ms after its stop\n", r.name, static_cast<long long>(took.count()));
    // Ended by the stop, soon after it and before the time-out could have ended it.
    EXPECT_LT(took, tesmir::test::patient(3s));
    EXPECT_LT(since(sent), timeout);
    EXPECT_EQ(done.get(), http::Failure::Kind::Stopped);

    // A stop raised before the request: nothing is sent at all.
    const int now = server.accepted();
    EXPECT_EQ(r.request(**client, url, &stop), http::Failure::Kind::Stopped);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.accepted(), now);
  }
}

std::shared_ptr<const ::tesmir::KeyPair> heartbeat_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x42);
  auto out = std::make_shared<::tesmir::KeyPair>();
  out->keys = tesmir::test::checked(crypto::mldsa44::keygen(seed), "heartbeat key");
  return out;
}

TEST(CleanStopRequests, TheOutsideJobsInFlightDoNotHoldTheStop) {
  SilentServer server;
  TempDir tmp("clean-stop-requests");
  ScopedVariable relay("NOTIFY_API_URL", server.url("https", "/notify"));
  auto built = Runtime::build(2);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  LogCapture logs;

  // The alert, as the apply loop starts it after a withdrawal (its own client, 15 s).
  const auto spawned = std::chrono::steady_clock::now();
  spawn_executor_withdraw_alert(
      rt, ExecutorWithdrawAlert{"TL:" + std::string(64, 'a'), "Destination", 1, 1789040100, 1789126500, false, false});
  // The heartbeat and the notices poll, each due at once in virtual time, with 10 s clients.
  auto clock = std::make_shared<VirtualClock>();
  HeartbeatTelemetry t;
  t.operator_wallet = "OperatorWallet1";
  t.key = heartbeat_key();
  t.peer_id = "12D3KooWPeer";
  t.version = "9.5.0";
  t.binary_sha256 = std::string(64, 'a');
  t.started = clock->start();
  t.peer_count = std::make_shared<std::atomic<std::uint64_t>>(1);
  t.state = std::make_shared<ScriptedState>();
  auto heartbeat_client = http::Client::create(kHeartbeatTimeoutSeconds);
  auto notices_client = http::Client::create(kNoticesTimeoutSeconds);
  ASSERT_TRUE(heartbeat_client && notices_client);
  t.client = std::shared_ptr<const http::Client>(std::move(*heartbeat_client));
  t.url = server.url("https", "/api/heartbeat.php");
  t.clock = clock;
  spawn_heartbeat_telemetry(rt, std::move(t));
  spawn_notices_poller(rt, {server.url("https", "/notices.json")},
                       std::shared_ptr<const http::Client>(std::move(*notices_client)),
                       tmp.path / "operator-notices.json", clock);

  ASSERT_TRUE(server.wait_for(3)) << "the three requests did not all reach the server";
  std::this_thread::sleep_for(300ms);
  const StoreWorkEnded e = rt.end_store_work();
  const std::string out = logs.take();
  std::printf("the stop joined its threads in %llu ms with three requests in flight\n",
              static_cast<unsigned long long>(e.joined_ms));
  // No job held the stop until its client's time-out: the stop ended every request before the
  // first of them could have timed out, counted from before any was sent.
  const auto first_timeout =
      std::chrono::seconds(std::min({kExecutorAlertTimeoutSeconds, kHeartbeatTimeoutSeconds, kNoticesTimeoutSeconds}));
  EXPECT_LT(since(spawned), first_timeout) << out;
  EXPECT_LT(e.joined_ms, tesmir::test::patient(std::uint64_t{3'000})) << out;
  // The alert is lost and says so; a poll or a report the stop cut short is no failure to tell.
  EXPECT_EQ(lines_with(out, "failed to send ExecutorWithdraw alert email").size(), 1u) << out;
  EXPECT_NE(out.find("the node is stopping"), std::string::npos) << out;
  EXPECT_TRUE(lines_with(out, "heartbeat send failed").empty()) << out;
  EXPECT_TRUE(lines_with(out, "failed to fetch or verify feed").empty()) << out;
  rt.shutdown();
}

}  // namespace clean_stop_request_cases
}  // namespace
}  // namespace tesmir::node::test
