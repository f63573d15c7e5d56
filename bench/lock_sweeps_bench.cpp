// The lock sweeps before the lock transition model run for every applied transaction. Signed
// one-Transfer transactions through admission, apply_inner and the commit on the development
// genesis holding 1,000, 100,000 and 1,000,000 pending locks that are not due: the sweeps read
// their due indexes, so the figure at 1,000,000 locks should stay that of 1,000. The same
// transfer with the engine's full-walk switch (every lock and every withdrawal walked by every
// sweep) is the reference the indexes replace. Then one transaction that finds 512 locks due
// against one that finds a single one: the pass costs at most 512 deliveries and a constant.
// The data directory is TESMIR_BENCH_DIR (default ./lock-sweeps-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>

#include "bench_main.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "dag/vertex.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;

fs::path bench_dir() { return bench::data_dir("lock-sweeps-bench-data"); }
using bench::must;
using bench::Signer;

struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  records::Account funder;
  Timestamp ts = kGenesisTs + 10;
  std::vector<TxId> parents;
  std::size_t next = 0;
  std::uint64_t planted = 0;

  explicit Chain(std::size_t locks) {
    dir = bench_dir() / ("locks-" + std::to_string(locks));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    funder = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + locks + 10'000'000);
    signers = bench::fund_signers(*db, funder, kSigners, 0x36);
    // Locks maturing in a year, each with a month's acceptance window: never due here.
    for (std::size_t i = 0; i < locks; ++i) plant(kGenesisTs + 31'536'000, 0x36);
    must(db->put_account(funder).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    parents = *db->get_dag_tips();
    bench::warm_up(*engine, transfer_tx());
  }

  void plant(Timestamp unlock_at, std::uint8_t tag) {
    records::TimeLockContract l;
    l.sender = funder.account_id;
    l.amount = 1;
    l.created_at = kGenesisTs;
    l.unlock_at = unlock_at;
    l.status = records::timelock_status::Pending{};
    l.maturity_acceptance_window_secs = 2'592'000;
    const std::uint64_t i = planted++;
    for (int b = 0; b < 8; ++b) l.id.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    l.id.bytes[31] = tag;
    const Signer& to = signers[i % kSigners];
    l.recipient_key = to.public_key();
    l.recipient_account_id = to.id;
    funder.balance -= 1;
    must(state::put_timelock(*db, l).has_value(), "lock");
  }

  // `n` locks due at the next transaction, planted outside the measurement.
  void plant_due(std::size_t n) {
    auto stored = *db->get_account(funder.account_id);
    funder = *stored;
    for (std::size_t i = 0; i < n; ++i) plant(ts, 0x37);
    must(db->put_account(funder).has_value(), "funder");
    engine->supply_tracker.forget();
    must(engine->supply_tracker.before(*db).has_value(), "supply totals");
  }

  void advance() { bench::advance_clock(*db, engine.get(), kGenesisTs, ts, parents); }

  Transaction transfer_tx() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    Transfer t;
    t.to = to.id;
    t.amount = 1;
    advance();
    return bench::signed_tx(*db, *engine, s, parents, ts, Action(std::move(t)));
  }
};

Chain& chain(std::size_t locks) {
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::size_t, std::unique_ptr<Chain>>());
  auto& c = (*chains)[locks];
  if (!c) c = std::make_unique<Chain>(locks);
  return *c;
}

void run(benchmark::State& state, Chain& c, std::size_t due) {
  spdlog::set_level(spdlog::level::err);
  engine::ApplyProfile profile;
  engine::set_apply_profile(*c.engine, &profile);
  for (auto _ : state) {
    state.PauseTiming();
    Transaction tx = c.transfer_tx();
    if (due) c.plant_due(due);
    state.ResumeTiming();
    auto r = engine::apply_transaction(*c.engine, tx);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  engine::set_apply_profile(*c.engine, nullptr);
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  bench::report_profile(state, profile);
}

void BM_TransferAmongLocks(benchmark::State& state) { run(state, chain(static_cast<std::size_t>(state.range(0))), 0); }
void BM_TransferAmongLocksFullWalk(benchmark::State& state) {
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.engine->sweep_full_walks = true;
  run(state, c, 0);
  c.engine->sweep_full_walks = false;
}
// A transaction whose sweeps deliver `range(0)` due locks, on the 1,000-lock store.
void BM_TransferDelivering(benchmark::State& state) { run(state, chain(1'000), static_cast<std::size_t>(state.range(0))); }

BENCHMARK(BM_TransferAmongLocks)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_TransferAmongLocksFullWalk)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TransferDelivering)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

TESMIR_BENCH_MAIN();
