#pragma once
// What the ledger benchmarks measure themselves against, in the same run: one core's ML-DSA-44
// verification through the node's own (key-caching) path, and one small write made durable on
// the disk the data directory is on. Also their shared set-up helpers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/signatures.hpp"
#include "crypto/mldsa44.hpp"
#include "state/engine/driver.hpp"

namespace tesmir::bench {

// TESMIR_BENCH_DIR when set, else `fallback` in the working directory.
inline std::filesystem::path data_dir(const char* fallback) {
  const char* d = std::getenv("TESMIR_BENCH_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::path(fallback);
}

inline void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

inline void mldsa44_verify(benchmark::State& state) {
  std::array<std::uint8_t, 32> seed{};
  auto kp = crypto::mldsa44::keygen(seed);
  const Bytes msg(200, 0x42);
  auto sig = crypto::mldsa44::sign(kp->secret_key, msg);
  for (auto _ : state) benchmark::DoNotOptimize(verify_ml_dsa_44(kp->public_key, msg, *sig));
  state.SetItemsProcessed(state.iterations());
}

inline void fdatasync_in(benchmark::State& state, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path p = dir / "fdatasync.probe";
  const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  const std::array<char, 4096> block{};
  for (auto _ : state) {
    if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) state.SkipWithError("write");
    ::fdatasync(fd);
  }
  ::close(fd);
  std::filesystem::remove(p);
  state.SetItemsProcessed(state.iterations());
}

// Where the time of an applied transaction went, per transaction, as benchmark counters.
inline void report_profile(benchmark::State& state, const engine::ApplyProfile& profile) {
  const double n = profile.transactions ? static_cast<double>(profile.transactions) : 1.0;
  auto us = [&](std::uint64_t ns) { return static_cast<double>(ns) / n / 1000.0; };
  state.counters["admission_us"] = us(profile.admission_ns);
  state.counters["supply_before_us"] = us(profile.supply_before_ns);
  state.counters["sweeps_us"] = us(profile.sweeps_ns);
  state.counters["actions_us"] = us(profile.actions_ns);
  state.counters["writes_us"] = us(profile.writes_ns);
  state.counters["supply_after_us"] = us(profile.supply_ns);
  state.counters["state_root_us"] = us(profile.state_root_ns);
  state.counters["vertex_us"] = us(profile.vertex_ns);
  state.counters["commit_us"] = us(profile.commit_ns);
}

// Applies one transaction from `next_tx` per iteration, only the apply timed, and reports where
// its time went; stops the benchmark with the refusal when one is refused.
template <class NextTx>
inline void time_applies(benchmark::State& state, engine::StateEngine& engine, NextTx&& next_tx) {
  engine::ApplyProfile profile;
  engine::set_apply_profile(engine, &profile);
  for (auto _ : state) {
    state.PauseTiming();
    Transaction tx = next_tx();
    state.ResumeTiming();
    auto r = engine::apply_transaction(engine, tx);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  engine::set_apply_profile(engine, nullptr);
  report_profile(state, profile);
}

}  // namespace tesmir::bench

// Registers the two references, the disk one in `dir_expr` (evaluated when it runs).
#define TESMIR_LEDGER_REFERENCES(dir_expr)                                                       \
  void BM_MlDsa44Verify(benchmark::State& state) { ::tesmir::bench::mldsa44_verify(state); }      \
  BENCHMARK(BM_MlDsa44Verify);                                                                    \
  void BM_Fdatasync(benchmark::State& state) { ::tesmir::bench::fdatasync_in(state, dir_expr); } \
  BENCHMARK(BM_Fdatasync)->Unit(benchmark::kMicrosecond)
