#pragma once
// What the deed-engine benchmarks share: the exit on a failed setup step, the fixed ids their
// stores are built from, the signal and meta writes, and the ratio counters. Each program
// defines program_name(), which starts its failure messages.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/signals/records.hpp"

namespace tesmir::deedbench {

std::string_view program_name();

// The chain time every store is built at.
inline constexpr Timestamp kNow = 1'990'000'000;

inline void must(bool ok, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "{}: {} failed\n", program_name(), what);
    std::exit(1);
  }
}
template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "{}: {}: {}\n", program_name(), what, r.error().message());
    std::exit(1);
  }
  return std::move(*r);
}
inline void must(Result<void> r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "{}: {}: {}\n", program_name(), what, r.error().message());
    std::exit(1);
  }
}

inline Bytes32 filled(std::uint8_t v) {
  Bytes32 b{};
  b.fill(v);
  return b;
}
inline AccountId account(std::uint8_t v) { return AccountId{filled(v)}; }
inline Bytes32 entry_id(std::size_t i) { return filled(static_cast<std::uint8_t>(0xE1 + i)); }

// TESMIR_BENCH_DIR, else `fallback` in the working directory.
inline std::filesystem::path bench_dir(std::string_view fallback) {
  const char* d = std::getenv("TESMIR_BENCH_DIR");
  return std::filesystem::path(d ? std::string_view(d) : fallback);
}

template <class T>
void signal(state::StateDb& db, const std::string& key, const T& v) {
  must(db.put_meta(key, must(state::signals::encode_signal_value(v), "signal value")), "signal write");
}
inline void text(state::StateDb& db, std::string_view key, std::string_view v) {
  must(db.put_meta(key, Bytes(v.begin(), v.end())), "meta write");
}

// The price entry every deed cites: hourly slots, a sample due ten minutes after its hour and
// citable for 48 slots.
inline state::signals::SignalEntry hourly_price_entry() {
  state::signals::SignalEntry e;
  e.name.text = "LTC/USDC";
  e.quantity.text = "price USDC";
  e.value_type = 1;
  e.scale = 8;
  e.valid_min = 1;
  e.valid_max = i128{1} << 100;
  e.slots_per_day = 24;
  e.deadline_secs_after_slot = 600;
  e.consumption_lifetime_slots = 48;
  e.schema_rev = 1;
  return e;
}

// A measure beside its reference, and their ratio.
inline void report(benchmark::State& state, const char* what, double ns, double reference_ns, const char* reference) {
  state.counters[what] = ns;
  state.counters[reference] = reference_ns;
  state.counters["ratio"] = ns / reference_ns;
}

}  // namespace tesmir::deedbench
