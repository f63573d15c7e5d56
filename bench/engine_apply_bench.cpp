// Signed one-Transfer transactions through admission, apply_inner and the commit, on the
// development genesis grown to 10k, 100k and 1M funded accounts; with the time split per
// phase, the bare ML-DSA-44 verification rate and one fdatasync on the same disk as the
// references. The data directory is TESMIR_BENCH_DIR (default ./engine-bench-data), on the
// disk being measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "bench_main.hpp"
#include "ledger_chain.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;

fs::path bench_dir() { return bench::data_dir("engine-bench-data"); }
using bench::must;
using bench::Signer;

// One grown chain per account count, built once.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  explicit Chain(std::size_t accounts) {
    dir = bench_dir() / ("accounts-" + std::to_string(accounts));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    // The richest single-key account funds the rest; moving value keeps the supply whole.
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + accounts);
    signers = bench::fund_signers(*db, rich, kSigners, 0xBE);
    bench::add_idle_accounts(*db, rich, accounts);
    must(db->put_account(rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    // One transaction first: it builds the account tree and takes the supply totals once,
    // which every later transaction then only updates.
    const auto start = std::chrono::steady_clock::now();
    bench::warm_up(*engine, next_tx());
    warmup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  double warmup_ms = 0;

  Transaction next_tx() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    ts += 1;
    return bench::signed_transfer(*db, *engine, s, to, ts);
  }
};

Chain& chain(std::size_t accounts) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::size_t, std::unique_ptr<Chain>>());
  auto& c = (*chains)[accounts];
  if (!c) c = std::make_unique<Chain>(accounts);
  return *c;
}

void BM_ApplySignedTransfer(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  engine::ApplyProfile profile;
  engine::set_apply_profile(*c.engine, &profile);
  for (auto _ : state) {
    state.PauseTiming();
    Transaction tx = c.next_tx();
    state.ResumeTiming();
    auto r = engine::apply_transaction(*c.engine, tx);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  engine::set_apply_profile(*c.engine, nullptr);
  bench::report_profile(state, profile);
  state.counters["first_tx_ms"] = c.warmup_ms;
}
BENCHMARK(BM_ApplySignedTransfer)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(200);

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

TESMIR_BENCH_MAIN();
