#include "node/tasks.hpp"

#include <chrono>

#include "node/auditor.hpp"
#include "node/runtime_impl.hpp"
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

asio::awaitable<void> run_supply_auditor(std::shared_ptr<LedgerEngine> engine) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks fall every 60 seconds from the start; one missed during a long audit fires at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    supply_audit_tick(*engine);
    next += std::chrono::seconds(60);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> run_version_check_tick(asio::io_context::executor_type blocking, bool offline,
                                             bool no_telemetry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(86'400));
    co_await timer.async_wait(asio::use_awaitable);
    // The check blocks on the network: it runs on the blocking pool.
    co_await asio::co_spawn(
        blocking,
        [offline, no_telemetry]() -> asio::awaitable<void> {
          check_node_version(offline, no_telemetry);
          co_return;
        },
        asio::use_awaitable);
  }
}

}  // namespace

void spawn_supply_auditor(Runtime& rt, std::shared_ptr<LedgerEngine> engine) {
  // On the low-priority lane, timer and walk alike: an audit takes no worker from the apply
  // path's state root, and it reads at a snapshot of one committed state, holding nothing a
  // transaction waits for.
  asio::co_spawn(rt.impl().low_priority, run_supply_auditor(std::move(engine)), asio::detached);
}

void spawn_version_check_tick(Runtime& rt, bool offline, bool no_telemetry) {
  asio::co_spawn(rt.impl().workers,
                 run_version_check_tick(rt.impl().blocking.get_executor(), offline, no_telemetry), asio::detached);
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
