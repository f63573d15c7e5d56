// The keep of the account tree while the supply auditor walks the whole state: the keep posted
// behind the walk on the one low-priority lane (as the node did) against the keep on a lane of
// its own (as it does now). Timed: from the keep being posted to its tree being written, and the
// audit's own walk alone and with the keep written beside it; their ratios.
//
// The store is a copy of the data directory TESMIR_KEEP_LANE_STORE names (one the node's stop
// bench built: bench/clean_stop.sh leaves it under its TESMIR_BENCH_DIR as
// accounts-N/data), taken to TESMIR_BENCH_DIR/keep-lane-run.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "bench_main.hpp"
#include "ledger_references.hpp"
#include "node/ledger_engine.hpp"
#include "node/runtime.hpp"
#include "state/db.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::must;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Store {
  std::shared_ptr<state::StateDb> db;
  std::shared_ptr<node::LedgerEngine> engine;
  std::unique_ptr<node::Runtime> rt;
  Store() {
    const char* from = std::getenv("TESMIR_KEEP_LANE_STORE");
    must(from != nullptr, "TESMIR_KEEP_LANE_STORE names a built data directory");
    const fs::path run = bench::data_dir("keep-lane-bench-data") / "keep-lane-run";
    fs::remove_all(run);
    fs::create_directories(run.parent_path());
    fs::copy(from, run, fs::copy_options::recursive);
    auto opened = state::StateDb::open(run.string());
    must(opened.has_value(), "open");
    db = std::shared_ptr<state::StateDb>(std::move(*opened));
    auto rt_built = node::Runtime::build(2);
    must(rt_built.has_value(), "runtime");
    rt = std::move(*rt_built);
    db->set_parallel(rt->parallel_for());
    auto e = node::build_engine(db, 20);
    must(e.has_value(), "engine");
    engine = *e;
    must(db->account_root().has_value(), "the account tree");
  }
  ~Store() {
    rt->shutdown();
    db->set_parallel({});
  }
};

// One audit on the walks lane; a keep begun as it starts and posted to `post`; the times.
struct Round {
  double keep_ms = 0, audit_ms = 0;
};
Round audit_with_keep(Store& s, bool own_lane, bool with_keep) {
  Round r;
  std::promise<double> audited;
  auto audit_done = audited.get_future();
  std::promise<void> walking;
  must(s.rt->post_low_priority([&] {
    walking.set_value();
    const auto t = Clock::now();
    must(node::audit_supply(*s.engine).outcome == node::SupplyAudit::Outcome::Verified, "audit");
    audited.set_value(ms_since(t));
  }),
       "audit posted");
  walking.get_future().wait();
  if (with_keep) {
    must(s.db->begin_account_tree_save(false).value_or(false), "keep begun");
    std::promise<double> kept;
    auto keep_done = kept.get_future();
    const auto posted = Clock::now();
    auto job = [&, posted] {
      must(s.db->write_account_tree_save().value_or(false), "keep written");
      kept.set_value(ms_since(posted));
    };
    must(own_lane ? s.rt->post_save(job) : s.rt->post_low_priority(job), "keep posted");
    r.keep_ms = keep_done.get();
  }
  r.audit_ms = audit_done.get();
  return r;
}

void BM_KeepBesideTheAuditWalk(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  static Store* store = bench::kept_to_the_end(new Store());
  double behind = 0, beside = 0, alone = 0, with_keep = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k, ++rounds) {
      behind += audit_with_keep(*store, false, true).keep_ms;
      const Round own = audit_with_keep(*store, true, true);
      beside += own.keep_ms;
      with_keep += own.audit_ms;
      alone += audit_with_keep(*store, true, false).audit_ms;
    }
  }
  state.counters["keep_behind_walk_ms"] = behind / rounds;
  state.counters["keep_own_lane_ms"] = beside / rounds;
  state.counters["keep_behind_per_own_lane"] = behind / beside;
  state.counters["audit_alone_ms"] = alone / rounds;
  state.counters["audit_with_keep_beside_ms"] = with_keep / rounds;
  state.counters["audit_with_keep_per_alone"] = with_keep / alone;
}

BENCHMARK(BM_KeepBesideTheAuditWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TESMIR_BENCH_MAIN()
