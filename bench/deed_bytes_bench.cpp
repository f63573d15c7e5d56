// The deed engine's byte layer, each figure beside its reference in the same run:
// - the acceptance rule of a deed state of 64 fills, 256 attempts and 4 sources (decode, header,
//   re-encode, compare) beside decoding alone (ratio accept/decode, goal <= 2.2);
// - a health-log walk over 10,000 events after the cursor in one ordered iteration, beside
//   10,000 point lookups (ratio walk/lookups, goal <= 0.3);
// - whether 4 sources' locks bond any of 1,000 namespace records, beside parsing the records
//   once (ratio bonds/parse, goal <= 1.2).
// The store lives in TESMIR_BENCH_DIR (default ./m4-bytes-bench-data), made afresh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/deeds/engine_records.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
namespace nr = state::deeds;
namespace sig = state::signals;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

Bytes32 filled(std::uint8_t v) {
  Bytes32 b{};
  b.fill(v);
  return b;
}

const Bytes& deed_bytes() {
  static const Bytes bytes = [] {
    records::DeedStateM4 d;
    for (std::uint8_t i = 0; i < 4; ++i) {
      d.mandate.sources.push_back({filled(i), AccountId{filled(static_cast<std::uint8_t>(0x20 + i))}, 1});
      d.source_health.push_back({i, false});
    }
    d.mandate.ratchet = {{500, 8000}, {1000, 5000}};
    d.terms.attestors = {AccountId{filled(0x41)}};
    d.terms.custody.vault_profile = "vault-v1";
    d.terms.custody.executor_ltc_pubkey = Bytes(33, 2);
    d.terms.custody.watcher_ltc_pubkey = Bytes(33, 3);
    d.terms.orientation = {"LTC", "USDC"};
    for (std::uint64_t i = 0; i < 64; ++i) d.fills_30d.push_back({i, static_cast<std::int64_t>(i * 3600), 10});
    for (std::uint64_t i = 0; i < 256; ++i) d.attempts_30d.push_back({i, static_cast<std::int64_t>(i * 900), 5});
    return *records::encode_deed_state_m4(d);
  }();
  return bytes;
}

void BM_DeedStateAccept(benchmark::State& state) {
  const Bytes& b = deed_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(records::decode_deed_state_m4(b));
  state.counters["bytes"] = static_cast<double>(b.size());
}
void BM_DeedStateDecodeOnly(benchmark::State& state) {
  const Bytes& b = deed_bytes();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        records::decode_record_exact<records::DeedStateM4>(std::span<const std::uint8_t>(b).subspan(3)));
}

struct Store {
  std::unique_ptr<state::StateDb> db;
  Bytes32 entry = filled(0xE1);
  AccountId publisher{filled(0x21)};
  static constexpr std::uint64_t kEvents = 10'000;

  Store() {
    const fs::path dir = [] {
      const char* d = std::getenv("TESMIR_BENCH_DIR");
      return d ? fs::path(d) : fs::path("m4-bytes-bench-data");
    }();
    fs::remove_all(dir);
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open");
    db = std::move(*opened);
    for (std::uint64_t n = 1; n <= kEvents; ++n)
      must(db->put_meta(sig::signal_health_key(entry, publisher, n),
                        *sig::encode_signal_value(sig::HealthRecord{n % 2 == 0, n}))
               .has_value(),
           "event");
    std::string pending = "[";
    for (int i = 0; i < 1000; ++i) {
      Bytes32 id{};
      id[0] = static_cast<std::uint8_t>(i);
      id[1] = static_cast<std::uint8_t>(i >> 8);
      id[31] = 0x77;
      if (i) pending += ",";
      pending += "{\"namespace\":\"ns" + std::to_string(i) + "\",\"bond_lock_id\":\"" + crypto::hex_encode(id) +
                 "\",\"protocol_owned\":false}";
    }
    pending += "]";
    must(db->put_meta(nr::kPendingApplicationsKey,
                      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()))
             .has_value(),
         "namespaces");
    must(db->flush().has_value(), "flush");
  }
};
Store& store() {
  static Store s;
  return s;
}

void BM_HealthLogWalk(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto events = nr::load_signal_health_after(*s.db, s.entry, s.publisher, 0);
    must(events && events->size() == Store::kEvents, "walk");
    benchmark::DoNotOptimize(events);
  }
}
void BM_HealthLogPointLookups(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    std::vector<sig::HealthRecord> out;
    for (std::uint64_t n = 1;; ++n) {
      auto e = sig::load_health_record(*s.db, s.entry, s.publisher, n);
      if (!e || !*e) break;
      out.push_back(**e);
    }
    must(out.size() == Store::kEvents, "lookups");
    benchmark::DoNotOptimize(out);
  }
}

void BM_NamespaceBondsFourSources(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto registry = nr::load_namespace_registry(*s.db);
    must(registry.has_value(), "registry");
    const auto bonds = nr::NamespaceBonds::of(*registry);
    for (std::uint8_t i = 0; i < 4; ++i) benchmark::DoNotOptimize(bonds.backs(filled(i)));
  }
}
void BM_NamespaceRecordsParsedOnce(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto registry = nr::load_namespace_registry(*s.db);
    must(registry.has_value(), "registry");
    for (const auto& record : registry->pending) benchmark::DoNotOptimize(nr::namespace_record_bond_lock_id(record));
  }
}

}  // namespace

BENCHMARK(BM_DeedStateAccept);
BENCHMARK(BM_DeedStateDecodeOnly);
BENCHMARK(BM_HealthLogWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthLogPointLookups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamespaceBondsFourSources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamespaceRecordsParsedOnce)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
