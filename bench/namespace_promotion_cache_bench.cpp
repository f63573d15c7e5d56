// Signed one-Transfer transactions on the development genesis beside 0, 100, 1,000 and 8,000
// approved tenant namespaces (each entry as the promotion sweep writes it, about 3 KB with its
// owner's key) and no pending application. Before every transaction the promotion sweep loads
// the registry: from the copy the store keeps for the two lists' bytes, or (literal) read,
// parsed and validated whole, the reference. Both modes run in the same process, so their
// ratio at each size is the measure; the sweep alone is timed too, beside the loader it
// replaced. The data directory is TESMIR_BENCH_DIR (default
// ./namespace-promotion-cache-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>

#include "bench_main.hpp"
#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/records/account.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 64;

fs::path bench_dir() { return bench::data_dir("namespace-promotion-cache-bench-data"); }
using bench::must;
using bench::Signer;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An approved tenant entry as promotion builds it.
json::Value tenant_entry(std::size_t i, const std::string& owner_hex) {
  json::Object e;
  e.set("namespace", "@tenant-" + std::to_string(i));
  e.set("display_name", "Tenant " + std::to_string(i));
  e.set("description", "A tenant namespace of the benchmark");
  e.set("owner_pubkey", owner_hex);
  e.set("bond_lock_id", crypto::hex_encode(crypto::blake3("namespace bench bond " + std::to_string(i))));
  e.set("bond_paid_qv", json::Value(std::uint64_t{1'000'000}));
  e.set("protocol_owned", false);
  e.set("status", "active");
  e.set("approved_at", json::Value(std::int64_t{kGenesisTs}));
  e.set("applied_at", json::Value(std::int64_t{kGenesisTs}));
  e.set("max_records_per_day", json::Value(std::uint64_t{100'000}));
  for (const char* m : {"max_record_bytes", "reserved_message_count", "retention", "writer_policy", "edit_rights_waived"})
    e.set(m, json::Value(nullptr));
  return json::Value(std::move(e));
}

struct Chain {
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;
  std::size_t approved_bytes = 0;

  Chain(std::size_t tenants, bool literal) {
    const fs::path dir = bench_dir() / (std::to_string(tenants) + (literal ? "-literal" : "-kept"));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance * 2);
    signers = bench::fund_signers(*db, rich, kSigners, 0x49);
    must(db->begin_atomic().has_value(), "bracket");
    auto approved = db->get_meta(engine::kApprovedNamespaces);
    must(approved.has_value() && approved->has_value(), "approved list");
    auto list = json::parse(std::string((*approved)->begin(), (*approved)->end()));
    must(list && list->is_array(), "approved array");
    const std::string owner_hex = crypto::hex_encode(signers[0].public_key());
    for (std::size_t i = 0; i < tenants; ++i) list->as_array().push_back(tenant_entry(i, owner_hex));
    const std::string text = json::to_string(*list, json::Order::Sorted);
    approved_bytes = text.size();
    must(db->put_meta(engine::kApprovedNamespaces, text_bytes(text)).has_value(), "approved");
    must(db->put_account(rich).has_value(), "funder");
    must(db->commit_atomic().has_value(), "commit");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    engine->literal_namespace_registry = literal;
    must(engine::load_namespace_registry(*db, engine::RegistryRead::Literal).has_value(), "registry validates");
    bench::warm_up(*engine, next_transfer());
  }

  Transaction next_transfer() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    ts += 1;
    return bench::signed_transfer(*db, *engine, s, to, ts);
  }
};

Chain& chain(std::size_t tenants, bool literal) {
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::pair<std::size_t, bool>, std::unique_ptr<Chain>>());
  auto& c = (*chains)[{tenants, literal}];
  if (!c) c = std::make_unique<Chain>(tenants, literal);
  return *c;
}

void run(benchmark::State& state, bool literal) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)), literal);
  bench::time_applies(state, *c.engine, [&] { return c.next_transfer(); });
  state.counters["approved_bytes"] = static_cast<double>(c.approved_bytes);
  state.SetItemsProcessed(state.iterations());
}

// The promotion sweep alone, as each transaction runs it, on the same stores (nothing is
// pending, so it loads the registry and returns). Former is the loader this one replaced, as
// it ran on every call: both lists read, compared with the bytes it validated last, and the
// validated arrays copied out.
enum class SweepMode { Kept, Literal, Former };

struct FormerLoader {
  std::optional<Bytes> approved_raw, pending_raw;
  std::shared_ptr<const engine::NamespaceRegistry> registry;
};

void sweep_only(benchmark::State& state, SweepMode mode) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)), mode == SweepMode::Literal);
  FormerLoader former;
  for (auto _ : state) {
    if (mode == SweepMode::Former) {
      auto a = c.db->get_meta(engine::kApprovedNamespaces);
      auto p = c.db->get_meta(engine::kPendingApplications);
      must(a.has_value() && p.has_value(), "lists read");
      if (!former.registry || former.approved_raw != *a || former.pending_raw != *p) {
        auto r = engine::load_namespace_registry(*c.db, engine::RegistryRead::Literal);
        must(r.has_value(), "registry validates");
        former.registry = *r;
        former.approved_raw = std::move(*a);
        former.pending_raw = std::move(*p);
      }
      json::Array approved = former.registry->approved();
      json::Array pending = former.registry->pending();
      benchmark::DoNotOptimize(approved.data());
      benchmark::DoNotOptimize(pending.data());
      must(pending.empty(), "nothing pending");
    } else {
      auto r = engine::sweep_namespace_promotions(
          *c.engine, c.ts, mode == SweepMode::Kept ? engine::RegistryRead::Derived : engine::RegistryRead::Literal);
      must(r.has_value() && r->promoted == 0, "sweep");
    }
  }
  state.counters["approved_bytes"] = static_cast<double>(c.approved_bytes);
}

void BM_NamespaceSweepKept(benchmark::State& state) { sweep_only(state, SweepMode::Kept); }
void BM_NamespaceSweepFormer(benchmark::State& state) { sweep_only(state, SweepMode::Former); }
void BM_NamespaceSweepLiteral(benchmark::State& state) { sweep_only(state, SweepMode::Literal); }

void BM_NamespacePromotionCacheKept(benchmark::State& state) { run(state, false); }
void BM_NamespacePromotionCacheLiteral(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_NamespacePromotionCacheKept)
    ->ArgName("approved")
    ->Arg(0)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(8'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK(BM_NamespacePromotionCacheLiteral)
    ->ArgName("approved")
    ->Arg(0)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(8'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
BENCHMARK(BM_NamespaceSweepKept)->ArgName("approved")->Arg(0)->Arg(100)->Arg(1'000)->Arg(8'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NamespaceSweepFormer)->ArgName("approved")->Arg(0)->Arg(100)->Arg(1'000)->Arg(8'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NamespaceSweepLiteral)->ArgName("approved")->Arg(0)->Arg(100)->Arg(1'000)->Arg(8'000)->Unit(benchmark::kMicrosecond);

}  // namespace

TESMIR_BENCH_MAIN();
