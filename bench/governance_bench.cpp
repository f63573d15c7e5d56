// Signed one-Transfer transactions through admission, apply_inner and the commit, on the
// development genesis holding 0, 1,000 and 10,000 resolved authority schedules. The Commons
// sweep runs before every transaction; its indexed pass proves provenance and tracking from
// the schedule side tree and a prefix walk of the pending-key families, so the cost per
// transaction should not follow the governance history: the 10,000 figure against the 0
// figure of the same run is the measure, beside one core's ML-DSA-44 verification. The same
// transactions with the reference pass (the engine's full-walk switch) show what that saves.
// The data directory is TESMIR_BENCH_DIR (default ./governance-bench-data).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <map>
#include <memory>

#include "bench_main.hpp"
#include "core/json/codec.hpp"
#include "core/transaction.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/families/governance/governance.hpp"
#include "state/records/account.hpp"
#include "state/records/governance/governance.hpp"
#include "state/stores/governance/authority_schedules.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;

fs::path bench_dir() { return bench::data_dir("governance-bench-data"); }
using bench::must;
using bench::Signer;

// One chain per history length, built once: the signers, and `resolved` authority schedules
// admitted under orders 0 .. resolved - 1 and resolved Applied long ago, with the counter and
// the authority index that go with them.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  explicit Chain(std::size_t resolved) {
    dir = bench_dir() / ("schedules-" + std::to_string(resolved));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    // The richest single-key account funds the signers: the supply stays whole.
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance);
    signers = bench::fund_signers(*db, rich, kSigners, 0x44);
    std::vector<std::string> index;
    index.reserve(resolved);
    for (std::size_t i = 0; i < resolved; ++i) {
      records::AuthoritySchedule s;
      s.subject = "relic_royalty_max_bps";
      s.activation_at = kGenesisTs + 1 + static_cast<Timestamp>(i);
      const std::string blob = fmt::format(R"({{"activation_time":{},"founder_sole":false,"value":{}}})",
                                           s.activation_at, i % 5000);
      s.target = records::schedule_target::Meta{"scheduled_governance:relic_royalty_max_bps",
                                                Bytes(blob.begin(), blob.end())};
      for (int b = 0; b < 8; ++b) s.scheduled_transaction[b] = static_cast<std::uint8_t>(i >> (8 * b));
      s.scheduled_transaction[31] = 0x44;
      s.admission_order = i;
      s.resolution = std::pair{s.activation_at, records::AuthorityOutcome{records::authority_outcome::Applied{}}};
      const std::string key = state::authority_record_key(s.scheduled_transaction, 0);
      must(state::put_authority_schedule(*db, key, s).has_value(), "schedule");
      index.push_back(key);
    }
    if (resolved) {
      must(state::write_authority_index(*db, index).has_value(), "index");
      const std::string counter = std::to_string(resolved);
      must(db->put_meta(state::kGovernanceAdmissionCounterKey, Bytes(counter.begin(), counter.end())).has_value(),
           "counter");
    }
    must(db->put_account(rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    // One transaction first: the account tree, the supply totals and the schedule side tree
    // (the first Commons sweep proves the history once and builds it) are built once.
    bench::warm_up(*engine, next_tx());
  }

  Transaction next_tx() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    ts += 1;
    return bench::signed_transfer(*db, *engine, s, to, ts);
  }
};

Chain& chain(std::size_t resolved) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::size_t, std::unique_ptr<Chain>>());
  auto& c = (*chains)[resolved];
  if (!c) c = std::make_unique<Chain>(resolved);
  return *c;
}

void run(benchmark::State& state, bool full_walks) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.engine->sweep_full_walks = full_walks;
  const std::uint64_t reference_before = engine::authority_reference_passes(c.engine->db());
  bench::time_applies(state, *c.engine, [&] { return c.next_tx(); });
  c.engine->sweep_full_walks = false;
  state.counters["reference_passes"] =
      static_cast<double>(engine::authority_reference_passes(c.engine->db()) - reference_before);
  state.SetItemsProcessed(state.iterations());
}

void BM_TransferAmongResolvedSchedules(benchmark::State& state) { run(state, false); }
void BM_TransferAmongResolvedSchedulesReferencePass(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_TransferAmongResolvedSchedules)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);
BENCHMARK(BM_TransferAmongResolvedSchedulesReferencePass)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

TESMIR_BENCH_MAIN();
