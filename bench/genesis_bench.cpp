// Genesis on an empty data directory: the sealed reproduction through the boot, as a node's
// first start runs it. The genesis bracket flushes the store after every journal entry, so
// its time is that of a few thousand flushed writes: on a real disk the flushes dominate,
// in memory the work itself shows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/json/value.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/manifest.hpp"
#include "state/db.hpp"

#include <spdlog/spdlog.h>

namespace {

namespace fs = std::filesystem;
using namespace tesmir;

// Scratch directories under `base`: the working directory's file system (a disk) unless
// GENESIS_BENCH_DIR names another.
fs::path scratch(const fs::path& base) {
  std::string tmpl = (base / "genesis-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

void run_genesis(benchmark::State& state, const fs::path& base) {
  spdlog::set_level(spdlog::level::warn);
  const std::optional<json::Value> manifest(json::Value(genesis::sealed_manifest()));
  std::size_t puts = 0, flushes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch(base);
    auto db = state::StateDb::open(dir);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    puts = flushes = 0;
    (*db)->set_store_fault({[&](state::StoreFault::Op op, std::optional<state::Tree>, state::ByteView) {
      if (op == state::StoreFault::Op::Flush) ++flushes;
      else ++puts;
      return std::optional<std::string>{};
    }});
    state.ResumeTiming();
    auto root = genesis::genesis_boot(**db, manifest);
    state.PauseTiming();
    if (!root) state.SkipWithError(root.error().display().c_str());
    db->reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.counters["store_writes"] = static_cast<double>(puts);
  state.counters["flushes"] = static_cast<double>(flushes);
}

void BM_GenesisOnDisk(benchmark::State& state) {
  const char* dir = std::getenv("GENESIS_BENCH_DIR");
  run_genesis(state, dir ? fs::path(dir) : fs::current_path());
}
BENCHMARK(BM_GenesisOnDisk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_GenesisInMemory(benchmark::State& state) {
  if (!fs::is_directory("/dev/shm")) {
    state.SkipWithError("no /dev/shm");
    return;
  }
  run_genesis(state, "/dev/shm");
}
BENCHMARK(BM_GenesisInMemory)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
