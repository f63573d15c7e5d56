#pragma once
// What a benchmark program keeps for its whole run (the chains it grows, each with an open
// store) is closed after the last benchmark and before the program ends: a store left open
// has its background threads still at work while the process tears down its statics.
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

namespace tesmir::bench {

inline std::vector<std::function<void()>>& closers_at_the_end() {
  static auto* c = new std::vector<std::function<void()>>();
  return *c;
}

// `kept` lives until the benchmarks have run, then is deleted (the latest kept first).
template <class T>
T* kept_to_the_end(T* kept) {
  closers_at_the_end().push_back([kept] { delete kept; });
  return kept;
}

inline void close_kept() {
  auto& c = closers_at_the_end();
  while (!c.empty()) {
    auto close = std::move(c.back());
    c.pop_back();
    close();
  }
}

inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close_kept();
  return 0;
}

}  // namespace tesmir::bench

#define TESMIR_BENCH_MAIN() \
  int main(int argc, char** argv) { return ::tesmir::bench::run_benchmarks(argc, argv); }
