// State database costs on a real store directory: journaled writes inside one bracket, the
// commit of brackets of several sizes (two whole-store flushes and the journal's batch
// removal), and the state root over a meta tree of 10,000 and 100,000 keys.
//
// The store lives under TESMIR_BENCH_DIR when set (default /tmp), so that the flushes reach
// the disk the node would use.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "state/db.hpp"
#include "state/db_trees.hpp"

namespace {

using tesmir::Bytes;
using tesmir::state::ByteView;
using tesmir::state::StateDb;
using tesmir::state::Tree;
using tesmir::state::raw_store;
namespace fs = std::filesystem;

struct Store {
  fs::path dir;
  std::unique_ptr<StateDb> db;
  Store() {
    const char* base = std::getenv("TESMIR_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/statedb-bench-XXXXXX";
    dir = mkdtemp(tmpl.data());
    auto opened = StateDb::open(dir / "data");
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().message().c_str());
      std::abort();
    }
    db = std::move(*opened);
  }
  ~Store() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A 32-byte key from a counter, as record ids are.
Bytes key32(std::uint64_t n) {
  Bytes k(32, 0);
  for (int i = 0; i < 8; ++i) k[24 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  return k;
}

void must(const tesmir::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
}

// record_write (prior read + durable journal entry) and the insert, inside one open bracket.
void BM_JournaledWriteInBracket(benchmark::State& state) {
  Store s;
  const Bytes value(static_cast<std::size_t>(state.range(0)), 0x42);
  must(s.db->begin_atomic());
  std::uint64_t n = 0;
  for (auto _ : state) must(s.db->journaled_put(Tree::timelocks, key32(n++), value));
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  must(s.db->rollback_atomic());  // after the timed loop
}
BENCHMARK(BM_JournaledWriteInBracket)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Commit alone: the bracket's writes are made with the clock stopped.
void BM_CommitBracket(benchmark::State& state) {
  Store s;
  const auto writes = static_cast<std::uint64_t>(state.range(0));
  const Bytes value(200, 0x42);
  std::uint64_t base = 0;
  for (auto _ : state) {
    state.PauseTiming();
    must(s.db->begin_atomic());
    for (std::uint64_t i = 0; i < writes; ++i) must(s.db->journaled_put(Tree::timelocks, key32(base + i), value));
    base += writes;
    state.ResumeTiming();
    must(s.db->commit_atomic());
  }
}
BENCHMARK(BM_CommitBracket)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The state root over `range(0)` meta keys and no accounts: the enforced-meta digest streams
// the sorted meta tree twice (count, then hash) from one snapshot, copying nothing.
void BM_StateRoot(benchmark::State& state) {
  Store s;
  const auto keys = static_cast<std::uint64_t>(state.range(0));
  const Bytes value(32, 0x33);
  for (std::uint64_t i = 0; i < keys; ++i) {
    const std::string k = "bench_param:" + std::to_string(i * 7919 % keys);
    must(raw_store(*s.db).insert(Tree::meta, ByteView(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()), value));
  }
  must(s.db->flush());
  for (auto _ : state) {
    auto root = s.db->compute_state_root();
    if (!root) std::abort();
    benchmark::DoNotOptimize(*root);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys));
}
BENCHMARK(BM_StateRoot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
