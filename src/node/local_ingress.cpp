#include "node/local_ingress.hpp"

#include <chrono>
#include <random>

#include "core/clock.hpp"
#include "core/channel_async.hpp"
#include "node/log.hpp"
#include "node/pipeline.hpp"
#include "node/runtime_impl.hpp"
#include "p2p/time_quarantine.hpp"

namespace tesmir::node {

namespace {

using std::chrono::steady_clock;

asio::awaitable<void> run_local_ingress(Runtime& rt, Strand strand, LocalIngress in) {
  const Clock& clock = in.clock ? *in.clock : system_clock();
  p2p::Quarantine quarantine(in.skew_secs, clock);
  auto waiter = std::make_shared<TaskWaiter>(strand);
  std::minstd_rand rng(std::random_device{}());
  const auto period = std::chrono::seconds(LOCAL_INGRESS_RELEASE_SECS);
  auto next_tick = steady_clock::now();  // the first tick fires at once

  // Forwarding waits for room in the inbound channel; a channel whose receiver is gone drops
  // the transaction silently.
  auto forward = [&](Transaction tx) -> asio::awaitable<void> {
    co_await send_async(in.inbound, preverified_inbound(rt, std::move(tx), in.signing_domain), waiter);
  };
  auto release = [&]() -> asio::awaitable<void> {
    for (auto& tx : quarantine.release_due()) co_await forward(std::move(tx));
  };

  for (;;) {
    const bool tick_first = (rng() & 1) != 0;
    bool handled = false;
    for (int k = 0; k < 2 && !handled; ++k) {
      const bool tick = (k == 0) == tick_first;
      if (tick) {
        const auto now = steady_clock::now();
        if (now < next_tick) continue;
        // Missed ticks are skipped, not made up in a burst.
        while (next_tick <= now) next_tick += period;
        co_await release();
        handled = true;
      } else if (auto tx = in.pipeline.try_receive()) {
        co_await release();
        auto outcome = quarantine.hold(std::move(*tx));
        if (auto* admit = std::get_if<p2p::Admit>(&outcome)) {
          co_await forward(std::move(admit->transaction));
        } else {
          const auto& held = std::get<p2p::Held>(outcome);
          log::event(log::Level::Info, log::kNode,
                     "local ingress: vertex held by the quarantine until the clock catches up",
                     {log::Field("tx_id", held.tx_id.to_hex()), log::Field("claimed_time", static_cast<long long>(held.claimed_time)),
                      log::Field("local_time", static_cast<unsigned long long>(held.local_time))});
        }
        handled = true;
      } else if (in.pipeline.ended()) {
        co_return;
      }
    }
    if (handled) continue;
    in.pipeline.watch(waiter);
    co_await waiter->wait_until(next_tick);
  }
}

}  // namespace

void spawn_local_ingress(Runtime& rt, LocalIngress ingress) {
  Strand strand = asio::make_strand(rt.impl().workers);
  asio::co_spawn(strand, run_local_ingress(rt, strand, std::move(ingress)), asio::detached);
}

}  // namespace tesmir::node
