// Signed one-action transactions through admission, apply_inner and the commit on the
// development genesis holding 10k and 1M pending locks: TimeLockCreate and TimeLockClaim of
// the lock just created, alternating, against one-Transfer transactions on the same store.
// A lock exit reads one lock and writes one lock and the accounts it touches, so neither
// figure should follow the number of locks: the 1M figure against the 10k figure, and the
// lock transactions against the transfers of the same run, are the measures. The lock runs
// go once before and once under the lock transition model (whose locks also carry admitted
// terms). The data directory is TESMIR_BENCH_DIR (default ./timelock-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <array>
#include <map>
#include <memory>

#include "bench_main.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/transfer.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "dag/vertex.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;

fs::path bench_dir() { return bench::data_dir("timelock-bench-data"); }
using bench::must;
using bench::Signer;

// One chain per lock count, built once: the signers, and `locks` pending locks of one velkin
// each from a funder none of the transactions comes from, maturing in a year.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::vector<TxId> parents;
  std::size_t next = 0;
  std::optional<std::pair<Bytes32, std::size_t>> to_claim;  // the last lock created, and its recipient

  explicit Chain(std::size_t locks) {
    dir = bench_dir() / ("locks-" + std::to_string(locks));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + locks);
    signers = bench::fund_signers(*db, rich, kSigners, 0x35);
    records::TimeLockContract l;
    l.sender = rich.account_id;
    l.amount = 1;
    l.created_at = kGenesisTs;
    l.unlock_at = kGenesisTs + 31'536'000;
    l.status = records::timelock_status::Pending{};
    l.maturity_acceptance_window_secs = 2'592'000;
    l.lock_type = "Y";
    for (std::size_t i = 0; i < locks; ++i) {
      for (int b = 0; b < 8; ++b) l.id.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
      l.id.bytes[31] = 0x35;
      const Signer& to = signers[i % kSigners];
      l.recipient_key = to.public_key();
      l.recipient_account_id = to.id;
      rich.balance -= 1;
      must(state::put_timelock(*db, l).has_value(), "lock");
    }
    must(db->put_account(rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    parents = *db->get_dag_tips();
    bench::warm_up(*engine, transfer_tx());
  }

  void advance() { bench::advance_clock(*db, engine.get(), kGenesisTs, ts, parents); }

  Transaction signed_tx(const Signer& s, Action action) {
    advance();
    return bench::signed_tx(*db, *engine, s, parents, ts, std::move(action));
  }

  Transaction transfer_tx() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    Transfer t;
    t.to = to.id;
    t.amount = 1;
    return signed_tx(s, Action(std::move(t)));
  }

  // A lock that matures a second later, then its claim by the recipient.
  Transaction lock_tx() {
    if (to_claim) {
      const auto [id, recipient] = *to_claim;
      to_claim.reset();
      return signed_tx(signers[recipient], Action(TimeLockClaim{TimeLockId{TxId{id}}}));
    }
    const std::size_t from = next % signers.size(), to = (next + 1) % signers.size();
    ++next;
    TimeLockCreate c;
    c.recipient = signers[to].public_key();
    c.amount = 1'000;
    c.unlock_at = ts + 2;
    Transaction tx = signed_tx(signers[from], Action(std::move(c)));
    to_claim = {{engine::time_lock_id(tx.tx_id, 0), to}};
    return tx;
  }

  void activate_model() {
    const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    must(db->put_meta("reserved_activation_ts_40_claim", text("\"lock_transition_model_v1\"")).has_value(), "claim");
    must(db->put_meta("reserved_activation_ts_40", text(std::to_string(kGenesisTs))).has_value(), "slot");
    // The latch as the first transaction under the model would write it, so that the measured
    // transactions are the steady state; then the kept totals again, untimed.
    std::array<std::uint8_t, 8> latch{};
    for (int b = 0; b < 8; ++b) latch[static_cast<std::size_t>(7 - b)] = static_cast<std::uint8_t>(kGenesisTs >> (8 * b));
    must(db->put_meta("lock_model_activated_at", Bytes(latch.begin(), latch.end())).has_value(), "latch");
    engine->supply_tracker.forget();
    must(engine->supply_tracker.before(*db).has_value(), "supply totals");
  }
};

Chain& chain(std::size_t locks) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::size_t, std::unique_ptr<Chain>>());
  auto& c = (*chains)[locks];
  if (!c) c = std::make_unique<Chain>(locks);
  return *c;
}

template <class Next>
void run(benchmark::State& state, Chain& c, Next next) {
  spdlog::set_level(spdlog::level::warn);
  engine::ApplyProfile profile;
  engine::set_apply_profile(*c.engine, &profile);
  for (auto _ : state) {
    state.PauseTiming();
    Transaction tx = next(c);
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

void BM_Transfer(benchmark::State& state) {
  run(state, chain(static_cast<std::size_t>(state.range(0))), [](Chain& c) { return c.transfer_tx(); });
}
void BM_LockCreateAndClaim(benchmark::State& state) {
  run(state, chain(static_cast<std::size_t>(state.range(0))), [](Chain& c) { return c.lock_tx(); });
}
// Runs last: once the model is active on a chain it stays active.
void BM_LockCreateAndClaimUnderTheModel(benchmark::State& state) {
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.activate_model();
  run(state, c, [](Chain& ch) { return ch.lock_tx(); });
}

BENCHMARK(BM_Transfer)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK(BM_LockCreateAndClaim)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK(BM_LockCreateAndClaimUnderTheModel)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

TESMIR_BENCH_MAIN();
