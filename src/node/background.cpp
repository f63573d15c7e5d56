#include "node/background.hpp"

#include <chrono>
#include <functional>

#include "node/anchor_sweep.hpp"
#include "node/guardian_sweep.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/runtime_impl.hpp"
#include "node/tasks.hpp"

namespace tesmir::node {

namespace {

// A pass looks at the runtime's stop as it walks; false when the stop ended it early.
using Pass = bool (*)(engine::StateEngine&, const std::atomic<bool>* stop);

// A fixed-rate tick: the first pass at once, later ones every period from the start; ticks
// that fell due during a long pass follow one another as soon as it ends. The pass itself
// reads and writes the store, so it runs on the blocking pool.
asio::awaitable<void> run_periodic(Runtime& rt, std::shared_ptr<LedgerEngine> engine, std::uint64_t period_seconds,
                                   Pass pass) {
  const asio::io_context::executor_type blocking = rt.impl().blocking.get_executor();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // A named job, not a lambda written inside the co_await expression: g++ 12 destroys such a
    // temporary twice, and with it the job's reference to the engine, one per pass, until the
    // engine is freed under the running node.
    auto job = [engine, pass, &rt]() -> asio::awaitable<void> {
      if (!pass(state_engine(*engine), &rt.stop_flag())) rt.note_walk_stopped();
      co_return;
    };
    co_await asio::co_spawn(blocking, job, asio::use_awaitable);
    next += std::chrono::seconds(period_seconds);
  }
}

void spawn_periodic(Runtime& rt, std::shared_ptr<LedgerEngine> engine, std::uint64_t period_seconds, Pass pass) {
  asio::co_spawn(rt.impl().workers, run_periodic(rt, std::move(engine), period_seconds, pass), asio::detached);
}

}  // namespace

void spawn_humanity_stake_tick(Runtime& rt, std::shared_ptr<LedgerEngine> engine, std::uint64_t period_seconds) {
  // One meta read a tick: nothing for the stop to cut.
  spawn_periodic(rt, std::move(engine), period_seconds, [](engine::StateEngine& e, const std::atomic<bool>*) {
    humanity_stake_tick(e);
    return true;
  });
}

void spawn_guardian_sweep(Runtime& rt, std::shared_ptr<LedgerEngine> engine, std::uint64_t period_seconds) {
  spawn_periodic(rt, std::move(engine), period_seconds, &run_guardian_pass);
}

void spawn_promise_chain_anchor_sweep(Runtime& rt, std::shared_ptr<LedgerEngine> engine,
                                      std::uint64_t period_seconds) {
  spawn_periodic(rt, std::move(engine), period_seconds, &run_promise_chain_anchor_pass);
}

SweepIntervals start_background_tasks(Runtime& rt, const std::shared_ptr<LedgerEngine>& engine, const Args& args) {
  const SweepIntervals s = read_sweep_intervals(args.node_operational, args.genesis_params);
  log_sweep_intervals(s);

  auto period = [](std::string_view key, std::uint64_t v, std::uint64_t fallback) {
    return usable_period(key, v, fallback);
  };
  // The humanity-stake tick moves nothing; it keeps the e-mail lock interval as its pace.
  spawn_humanity_stake_tick(rt, engine, period("sweep_email_lock_interval_seconds", s.email, 300));
  log::event(log::Level::Info, log::kNode, "genesis7 stub sweep started");
  spawn_guardian_sweep(rt, engine, period("sweep_guardian_transition_interval_seconds", s.guardian, 3'600));
  log::event(log::Level::Info, log::kNode, "guardian transition sweep started (hourly)");
  spawn_promise_chain_anchor_sweep(rt, engine, period("sweep_promise_chain_interval_seconds", s.promise, 86'400));
  log::event(log::Level::Info, log::kNode, "promise chain anchor sweep started (daily)");
  spawn_supply_auditor(rt, engine);
  log::event(log::Level::Info, log::kNode, "absolute supply invariant auditor started (every 60 seconds)");
  if (!args.offline && !args.no_telemetry) {
    spawn_version_check_tick(rt, args.offline, args.no_telemetry);
    log::event(log::Level::Info, log::kNode, "advisory node version check scheduled (every 24 hours; never exits)");
  }
  return s;
}

}  // namespace tesmir::node
