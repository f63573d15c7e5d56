// The cost of the settlement barrier and of the native QV deed verbs, each against a
// reference measured in the same run on the same state:
// - signed Transfers through apply_transaction (the barrier and the quiescence check)
//   beside the same Transfers through apply_transaction_held under one barrier guard taken
//   outside the timing (ratio held/full, goal >= 0.98);
// - a 229 funding and a 230 redemption on the development genesis grown to 100,000 accounts,
//   each beside a Transfer on the same state (ratios deed/transfer, goal <= 2), and one
//   funding with the supply shortcut switched off, to show what the full walk would cost.
// The data directory is TESMIR_BENCH_DIR (default ./native-qv-deed-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>

#include "bench_main.hpp"
#include "core/actions/deeds.hpp"
#include "core/transaction.hpp"
#include "ledger_chain.hpp"
#include "native_qv_cash/cash.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/sealed_authority.hpp"
#include "state/settlement_barrier.hpp"
#include "state/stores/deeds/cash_deeds.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;
constexpr std::size_t kAccounts = 100'000;

fs::path bench_dir() { return bench::data_dir("native-qv-deed-bench-data"); }
using bench::must;
using bench::Signer;

struct Chain {
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Bytes32 chain_id{};
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  Chain() {
    const fs::path dir = bench_dir() / "accounts";
    db = bench::genesis_store(dir, kGenesisTs + 10);
    // The richest single-key account funds the rest; moving value keeps the supply whole.
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + kAccounts);
    signers = bench::fund_signers(*db, rich, kSigners, 0xDE);
    bench::add_idle_accounts(*db, rich, kAccounts);
    must(db->put_account(rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    auto id = state::committed_chain_identity(*db);
    must(id.has_value(), "chain identity");
    chain_id = *id;
    // The first transaction builds the account tree and takes the supply totals once.
    bench::warm_up(*engine, transfer());
  }

  // The next sender in turn; one transaction per chain second keeps every sender far inside
  // its rate window.
  const Signer& take() { return signers[next++ % signers.size()]; }
  Transaction signed_tx(const Signer& s, Action action) {
    ts += 1;
    return bench::signed_tx_on_tips(*db, *engine, s, ts, std::move(action));
  }
  Transaction transfer() {
    const Signer& s = take();
    Transfer t;
    t.to = signers[next % signers.size()].id;
    t.amount = 1;
    return signed_tx(s, Action(std::move(t)));
  }
  // A funding of `beneficiary` that matures two chain seconds later.
  Transaction funding(const Signer& grantor, const AccountId& beneficiary) {
    Bytes32 commitment{};
    commitment.fill(0x5C);
    return signed_tx(grantor, Action(NativeQvDeedFund{NativeQvDeedFunding{beneficiary, 1'000'000, ts + 3, commitment}}));
  }
  Transaction redemption(const Signer& beneficiary, const TxId& deed) {
    auto stored = state::load_committed_native_deed(*db, native_qv_cash::Identity{chain_id, deed.bytes});
    must(stored && *stored, "funded deed");
    return signed_tx(beneficiary,
                     Action(NativeQvDeedRedeem{NativeQvDeedRedemption{deed.bytes, 1, (*stored)->snapshot_digest}}));
  }
};

Chain& chain() {
  static auto* c = ::tesmir::bench::kept_to_the_end(new Chain());
  return *c;
}

template <class F>
double timed_ns(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void applied(benchmark::State& state, const Result<void>& r) {
  if (!r) state.SkipWithError(r.error().message().c_str());
}

// Alternates the two forms of the same Transfer so that both see the same state and noise.
void BM_TransferBarrierOverhead(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain();
  double full = 0, held = 0;
  bool full_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    const auto run_full = [&] {
      const Transaction t = c.transfer();
      full += timed_ns([&] { applied(state, engine::apply_transaction(*c.engine, t)); });
    };
    const auto run_held = [&] {
      const Transaction t = c.transfer();
      auto guard = state::settlement_host_barrier_lock(c.engine->db());
      must(guard.has_value(), "barrier");
      held += timed_ns([&] { applied(state, engine::apply_transaction_held(*c.engine, t, *guard)); });
    };
    // Each form goes first in every other round, so that neither gains from the other's warm-up.
    if (full_first) {
      run_full();
      run_held();
    } else {
      run_held();
      run_full();
    }
    full_first = !full_first;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["barrier_us"] = full / n / 1000.0;
  state.counters["held_us"] = held / n / 1000.0;
  state.counters["throughput_ratio"] = held / full;  // the barrier's throughput over the bare one's
}
BENCHMARK(BM_TransferBarrierOverhead)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_DeedBesideTransfer(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain();
  double transfer = 0, fund = 0, redeem = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Signer& grantor = c.take();
    const Signer& beneficiary = c.take();
    const Transaction t = c.transfer();
    transfer += timed_ns([&] { applied(state, engine::apply_transaction(*c.engine, t)); });
    const Transaction f = c.funding(grantor, beneficiary.id);
    fund += timed_ns([&] { applied(state, engine::apply_transaction(*c.engine, f)); });
    c.ts += 3;  // to the maturity
    const Transaction r = c.redemption(beneficiary, f.tx_id);
    redeem += timed_ns([&] { applied(state, engine::apply_transaction(*c.engine, r)); });
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["transfer_us"] = transfer / n / 1000.0;
  state.counters["fund_us"] = fund / n / 1000.0;
  state.counters["redeem_us"] = redeem / n / 1000.0;
  state.counters["fund_ratio"] = fund / transfer;
  state.counters["redeem_ratio"] = redeem / transfer;
}
BENCHMARK(BM_DeedBesideTransfer)->Unit(benchmark::kMillisecond)->Iterations(200);

// What every deed transaction would cost if its writes sent the supply check to the walk.
void BM_DeedWithTheSupplyWalk(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain();
  double transfer = 0, fund = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Transaction t = c.transfer();
    transfer += timed_ns([&] { applied(state, engine::apply_transaction(*c.engine, t)); });
    const Signer& grantor = c.take();
    const Transaction f = c.funding(grantor, c.take().id);
    c.engine->incremental_supply = false;
    fund += timed_ns([&] { applied(state, engine::apply_transaction(*c.engine, f)); });
    c.engine->incremental_supply = true;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["transfer_us"] = transfer / n / 1000.0;
  state.counters["walked_fund_us"] = fund / n / 1000.0;
  state.counters["walked_fund_ratio"] = fund / transfer;
}
BENCHMARK(BM_DeedWithTheSupplyWalk)->Unit(benchmark::kMillisecond)->Iterations(10);

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

TESMIR_BENCH_MAIN();
