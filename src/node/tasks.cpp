#include "node/tasks.hpp"

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "node/auditor.hpp"
#include "node/log.hpp"
#include "node/runtime_impl.hpp"
#include "node/text.hpp"
#include "node/version_check.hpp"

namespace tesmir::node {

void Termination::fire(std::string name) {
  std::vector<std::shared_ptr<Waiter>> watchers;
  {
    std::lock_guard lk(m_);
    if (fired_) return;
    fired_ = std::move(name);
    watchers.swap(watchers_);
  }
  cv_.notify_all();
  for (auto& w : watchers) w->notify();
}

std::optional<std::string> Termination::fired() {
  std::lock_guard lk(m_);
  return fired_;
}

void Termination::watch(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lk(m_);
    if (!fired_) {
      watchers_.push_back(w);
      return;
    }
  }
  w->notify();
}

std::string Termination::wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return fired_.has_value(); });
  return *fired_;
}

namespace {

// Runs `job` on the lane of the whole state's walks and resumes the caller on its own executor
// once the job has run (true), or once the lane dropped it unrun because the runtime is
// stopping (false): the caller's thread is never held while the walk runs.
asio::awaitable<bool> on_walks_lane(Runtime& rt, std::function<void()> job) {
  auto initiate = [&rt](auto handler, std::function<void()> work) {
    using Handler = decltype(handler);
    // Resumes the caller when the last copy of the lane's job goes, run or not.
    struct Resume {
      explicit Resume(Handler h) : handler(std::move(h)) {}
      Resume(const Resume&) = delete;
      Resume& operator=(const Resume&) = delete;
      ~Resume() {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), ran = ran]() mutable { std::move(h)(ran); });
      }
      Handler handler;
      bool ran = false;
    };
    auto resume = std::make_shared<Resume>(std::move(handler));
    (void)rt.post_low_priority([resume, work = std::move(work)] {
      work();
      resume->ran = true;
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate, asio::use_awaitable,
                                                                                       std::move(job));
}

// Tests only (TESMIR_TEST_HOLD_FIRST_AUDIT=1): the first audit, on its lane, says so and waits
// there for the node's stop, and three seconds past it, before it walks. A stop then always finds
// the audit under way, on however fast a machine, and has to wait for it: the store threads are
// joined without a bound, where the outside pool is left behind after two seconds.
namespace {
void hold_first_supply_audit(const Runtime& rt) {
  log::event(log::Level::Info, log::kNode, "supply audit held until the node stops (tests only)");
  while (!rt.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  log::event(log::Level::Info, log::kNode, "supply audit released after the stop (tests only)");
}
}  // namespace

asio::awaitable<void> run_supply_auditor(Runtime& rt, std::shared_ptr<LedgerEngine> engine) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks fall every 60 seconds from the start; one missed during a long audit fires at once.
  auto next = std::chrono::steady_clock::now();
  const char* hold = env_or_null("TESMIR_TEST_HOLD_FIRST_AUDIT");
  bool held = hold == nullptr || std::string_view(hold) != "1";
  for (;;) {
    // The walk looks at the runtime's stop at every row, so a stop never waits for a whole
    // audit, and one it cut short is counted for the shutdown's account, not reported.
    auto audit = [&rt, engine, first = !held] {
      if (first) hold_first_supply_audit(rt);
      if (!supply_audit_tick(*engine, &rt.stop_flag())) rt.note_walk_stopped();
    };
    held = true;
    if (!co_await on_walks_lane(rt, audit) || rt.stopping()) co_return;
    next += std::chrono::seconds(60);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// On the outside pool, timer and check alike: the check blocks on the network and never
// touches the store, and nothing of it ever comes back to the workers, so a check still
// running when the node stops can be left behind after its bound.
asio::awaitable<void> run_version_check_tick(bool offline, bool no_telemetry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(86'400));
    co_await timer.async_wait(asio::use_awaitable);
    check_node_version(offline, no_telemetry);
  }
}

}  // namespace

void spawn_supply_auditor(Runtime& rt, std::shared_ptr<LedgerEngine> engine) {
  // The walk on the low-priority lane: an audit takes no worker from the apply path's state
  // root, and it reads at a snapshot of one committed state, holding nothing a transaction
  // waits for. Only its timer is on the workers.
  asio::co_spawn(rt.impl().workers, run_supply_auditor(rt, std::move(engine)), asio::detached);
}

void spawn_version_check_tick(Runtime& rt, bool offline, bool no_telemetry) {
  asio::co_spawn(rt.impl().outside, run_version_check_tick(offline, no_telemetry), asio::detached);
}

std::expected<void, NodeError> install_signal_handlers(Runtime& rt, std::shared_ptr<Termination> termination) {
  auto install = [&](int signo, const char* name, const char* context) -> std::expected<void, NodeError> {
    boost::system::error_code ec;
    auto set = std::make_shared<asio::signal_set>(rt.impl().workers);
    set->add(signo, ec);
    if (ec) return std::unexpected(NodeError::caused(context, ec.message()));
    set->async_wait([set, termination, name](const boost::system::error_code& e, int) {
      // A stream that ends counts as its signal.
      (void)e;
      termination->fire(name);
    });
    return {};
  };
  if (auto r = install(SIGTERM, "SIGTERM", "installing SIGTERM handler"); !r) return r;
  return install(SIGINT, "SIGINT", "installing SIGINT handler");
}

}  // namespace tesmir::node
