// Two costs of the node and chain reads, each beside its reference in the same run.
//
// 1. tesmir_getRecentTransactionsDetailed with limit 500 through the call frame, on a store of
//    many vertices (equal and negative timestamps among them), against a bare walk of the
//    vertex tree that only touches each value; and the literal sort of every vertex once, to
//    show both give the same bytes. Peak heap of each path is counted by this program's own
//    operator new, so it measures the path, not the store's caches.
// 2. Signed one-Transfer transactions applied by the engine (admission, apply, commit) with
//    and without a client calling tesmir_verifySupplyInvariant in a loop, on the development
//    genesis grown by many funded accounts.
//
//   rpc_node_chain_bench [vertices=1000000] [accounts=200000] [transactions=400] [dir]
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/actions/all.hpp"
#include "core/json/json.hpp"
#include "dag/vertex.hpp"
#include "ledger_chain.hpp"
#include "rpc/bodies/node_chain.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"

#include "heap_counter.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr Timestamp kGenesisTs = 1789040036;

using bench::must;

// Milliseconds of `f`, and the heap it held at most above what was live when it began.
template <class F>
std::pair<double, double> measure(F&& f) {
  const std::int64_t base = g_live.load();
  g_peak.store(base);
  const auto t0 = SteadyClock::now();
  f();
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
  return {ms, static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0)};
}

// ---- 1. the recent-transaction list

void build_vertices(state::StateDb& db, std::uint64_t n) {
  std::mt19937_64 g(34);
  constexpr std::uint64_t kBatch = 20'000;
  for (std::uint64_t at = 0; at < n; at += kBatch) {
    must(db.begin_atomic().has_value(), "begin");
    for (std::uint64_t i = at; i < std::min(n, at + kBatch); ++i) {
      Transaction tx;
      for (std::size_t b = 0; b < 32; b += 8) {
        const std::uint64_t x = g();
        for (std::size_t j = 0; j < 8; ++j) tx.tx_id.bytes[b + j] = static_cast<std::uint8_t>(x >> (8 * j));
      }
      // About four vertices per second of chain time, and one in a thousand dated before 1970.
      tx.timestamp = g() % 1000 == 0 ? -static_cast<Timestamp>(g() % 1000) : kGenesisTs + static_cast<Timestamp>(i / 4);
      tx.parents = {TxId{}};
      tx.from.bytes.fill(static_cast<std::uint8_t>(i));
      Transfer t;
      t.to.bytes.fill(0x42);
      t.amount = g() % 10'000'000;
      t.memo = "bench";
      tx.actions = {Action(std::move(t))};
      tx.signatures = {TaggedSignature{1, Bytes(1312, 1), Bytes(2420, 2)}};
      must(db.put_vertex(dag::applied_vertex(tx, i + 1, tx.timestamp, Bytes32{}, std::nullopt)).has_value(), "vertex");
    }
    must(db.commit_atomic().has_value(), "commit");
  }
  must(db.flush().has_value(), "flush");
}

void recent_list(const fs::path& dir, std::uint64_t vertices) {
  const bool fresh = !fs::exists(dir / "vertices-ready");
  auto opened = state::StateDb::open(dir);
  must(opened.has_value(), "open");
  auto db = std::shared_ptr<state::StateDb>(std::move(*opened));
  if (fresh) {
    const auto t0 = SteadyClock::now();
    build_vertices(*db, vertices);
    std::FILE* f = std::fopen((dir / "vertices-ready").c_str(), "w");
    if (f) std::fclose(f);
    std::printf("built %llu vertices in %.1f s\n", static_cast<unsigned long long>(vertices),
                std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  const rpc::MethodRegistry registry = rpc::build_registry();
  const rpc::RegisteredMethod* method = registry.find("tesmir_getRecentTransactionsDetailed");
  must(method != nullptr, "method");

  std::uint64_t touched = 0, bytes = 0;
  auto bare = [&] {
    touched = bytes = 0;
    must(db->scan_prefix(state::Tree::vertices, {}, [&](state::ByteView, state::ByteView value) {
               ++touched;
               bytes += value.size() + value[value.size() / 2];
               return true;
             }).has_value(),
         "walk");
  };
  std::string answer;
  auto call = [&] { answer = rpc::call_blocking(server, *method, "1", "[500]").text; };

  bare();  // warm the cache once for both
  std::array<double, 3> walk_ms{}, call_ms{};
  double walk_mb = 0, call_mb = 0;
  for (std::size_t r = 0; r < walk_ms.size(); ++r) {
    std::tie(walk_ms[r], walk_mb) = measure(bare);
    std::tie(call_ms[r], call_mb) = measure(call);
  }
  std::sort(walk_ms.begin(), walk_ms.end());
  std::sort(call_ms.begin(), call_ms.end());
  std::string reference;
  const auto [sort_ms, sort_mb] = measure([&] {
    auto all = rpc::get_recent_transactions_detailed(*db, 500, rpc::RecentSelection::SortAll);
    must(all.has_value(), "sort all");
    reference = R"({"jsonrpc":"2.0","id":1,"result":)" + json::encode(*all) + "}";
  });
  std::printf("store of %llu vertices (%.0f MB of values), limit 500, median of %zu\n",
              static_cast<unsigned long long>(touched), static_cast<double>(bytes) / 1e6, walk_ms.size());
  std::printf("%-44s %10s %12s\n", "path", "ms", "peak heap MB");
  std::printf("%-44s %10.1f %12.2f\n", "bare walk of the vertex tree", walk_ms[1], walk_mb);
  std::printf("%-44s %10.1f %12.2f\n", "tesmir_getRecentTransactionsDetailed [500]", call_ms[1], call_mb);
  std::printf("%-44s %10.1f %12.2f\n", "literal sort of every vertex (reference)", sort_ms, sort_mb);
  std::printf("method / bare walk: %.2f; same bytes as the reference: %s (%zu bytes)\n", call_ms[1] / walk_ms[1],
              answer == reference ? "yes" : "NO", answer.size());
}

// ---- 2. applying transactions beside a supply-invariant client

using bench::Signer;

struct Chain {
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  Chain(const fs::path& dir, std::size_t accounts) {
    db = bench::genesis_store(dir, kGenesisTs + 10);
    constexpr std::size_t kSigners = 128;
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + accounts);
    must(db->begin_atomic().has_value(), "begin");
    signers = bench::fund_signers(*db, rich, kSigners, 0x34);
    bench::add_idle_accounts(*db, rich, accounts);
    must(db->put_account(rich).has_value(), "funder");
    must(db->commit_atomic().has_value(), "commit");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
  }

  // Signed ahead, so that the timed part is the node's work alone.
  std::vector<Transaction> sign(std::size_t n) {
    std::vector<Transaction> out;
    std::vector<std::uint64_t> nonces(signers.size());
    for (std::size_t i = 0; i < signers.size(); ++i) nonces[i] = (*db->get_account(signers[i].id))->nonce;
    for (std::size_t k = 0; k < n; ++k, ++next) {
      const std::size_t from = next % signers.size();
      Transaction tx;
      tx.timestamp = ++ts;
      tx.nonce = nonces[from]++;
      tx.from = signers[from].id;
      Transfer t;
      t.to = signers[(from + 1) % signers.size()].id;
      t.amount = 1;
      tx.actions = {Action(std::move(t))};
      out.push_back(std::move(tx));
    }
    return out;
  }
  bool apply(Transaction tx) {
    tx.parents = *db->get_dag_tips();
    const Signer* s = nullptr;
    for (const Signer& c : signers)
      if (c.id == tx.from) s = &c;
    bench::sign_as(tx, *s, *engine);
    return engine::apply_transaction(*engine, tx).has_value();
  }
};

void apply_beside_invariant(const fs::path& dir, std::size_t accounts, std::size_t transactions) {
  Chain c(dir, accounts);
  must(c.apply(c.sign(1).front()), "warm-up transaction");
  auto server = std::make_shared<rpc::RpcServer>();
  server->db = c.db;
  const rpc::MethodRegistry registry = rpc::build_registry();
  const rpc::RegisteredMethod* invariant = registry.find("tesmir_verifySupplyInvariant");
  must(invariant != nullptr, "method");

  // Signing is part of each timed transaction in both runs (the chain's parents are known
  // only once the one before is applied); the client is the only difference.
  auto run = [&](bool client) {
    const std::vector<Transaction> txs = c.sign(transactions);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> calls{0}, held{0};
    std::thread reader;
    if (client)
      reader = std::thread([&] {
        while (!stop.load()) {
          const auto r = rpc::call_blocking(server, *invariant, "1", "[]");
          calls.fetch_add(1);
          if (r.text.find("\"invariant_holds\":true") != std::string::npos) held.fetch_add(1);
        }
      });
    const auto t0 = SteadyClock::now();
    for (const Transaction& tx : txs) must(c.apply(tx), "apply");
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    stop.store(true);
    if (reader.joinable()) reader.join();
    std::printf("%-40s %10.1f tx/s", client ? "with a verifySupplyInvariant client" : "alone",
                static_cast<double>(transactions) / secs);
    if (client)
      std::printf("   (%llu invariant calls, %.1f ms each, %llu held)", static_cast<unsigned long long>(calls.load()),
                  secs * 1000.0 / static_cast<double>(std::max<std::uint64_t>(calls.load(), 1)),
                  static_cast<unsigned long long>(held.load()));
    std::printf("\n");
  };
  std::printf("apply on the development genesis + %zu accounts, %zu transactions a run\n", accounts, transactions);
  run(false);
  run(true);
  run(false);
  run(true);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::uint64_t vertices = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::size_t accounts = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;
  const std::size_t transactions = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 400;
  const fs::path dir = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / "tesmir-rpc-node-chain-bench";
  fs::create_directories(dir);
  recent_list(dir / ("vertices-" + std::to_string(vertices)), vertices);
  apply_beside_invariant(dir / "apply", accounts, transactions);
  return 0;
}
