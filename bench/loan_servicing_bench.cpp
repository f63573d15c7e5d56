// The servicing sweeps on the development genesis. First, the first transaction of a chain
// day through apply_transaction (apply_inner with its commit) on stores of 10,000 and
// 100,000 running loans, each settling a day's interest: the time per loan against the
// reference of one loan document parsed, re-serialised and written through the journal in
// the same run, and the peak resident memory the pass adds (the row-by-row walk holds one
// row at a time; the copying reference holds the whole tree; a bracket that settles every
// loan also journals every loan's prior rows). The same passes with nothing due isolate
// the walk. Then one-Transfer
// transactions with 100,000 friendly loans that are not due against none: the sweep reads
// its due index, so the two should match. The data directory is TESMIR_BENCH_DIR (default
// ./loan-servicing-bench-data).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include "bench_main.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "dag/vertex.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::int64_t kDay = 86'400;
constexpr std::size_t kSigners = 256;

fs::path bench_dir() { return bench::data_dir("loan-servicing-bench-data"); }
using bench::must;
using bench::Signer;

// Resident memory from /proc/self/status: "VmRSS" now, "VmHWM" the peak since the last reset.
long status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  return 0;
}
// Starts a new peak measurement (the kernel resets VmHWM to the current resident size).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Bytes32 numbered(std::size_t i, std::uint8_t tag) {
  Bytes32 id{};
  for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * (7 - b)));
  id[31] = tag;
  return id;
}

struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  records::Account funder;
  Timestamp ts = kGenesisTs + 10;
  std::vector<TxId> parents;
  std::size_t next = 0;

  Chain(std::string_view name, std::size_t loans, std::size_t friendly) {
    dir = bench_dir() / std::string(name);
    db = bench::genesis_store(dir, kGenesisTs + 10);
    funder = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + 10'000'000);
    signers = bench::fund_signers(*db, funder, kSigners, 0x40);
    for (std::size_t i = 0; i < loans; ++i) {
      // 1,000 QV at 10% a year: a day's interest is 273,972 velkins, well over the settlement line.
      const std::string doc = fmt::format(
          R"({{"borrower_wallet":"{}","interest_rate":{{"Fixed":1000}},"last_settlement_at":{},"lender_wallet":"{}",)"
          R"("loan_id_hex":"{}","principal_velkins":1000000000,"status":"active"}})",
          signers[i % kSigners].id.to_b58(), ts, funder.account_id.to_b58(), i, i);
      must(state::put_loan_bytes(*db, numbered(i, 0x4C), Bytes(doc.begin(), doc.end())).has_value(), "loan");
    }
    for (std::size_t i = 0; i < friendly; ++i) {
      records::FriendlyLoanRecord r;
      r.loan_id = numbered(i, 0xF1);
      r.lender = funder.account_id.to_b58();
      r.repayment_base_address = "0xrepay";
      r.status = i % 2 ? "Active" : "PendingAcceptance";
      r.write_off_at = static_cast<std::uint64_t>(kGenesisTs) + 31'536'000;
      r.base_address_expires_at = r.write_off_at;
      must(state::put_friendly_loan(*db, r).has_value(), "friendly loan");
    }
    must(db->put_account(funder).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    parents = *db->get_dag_tips();
    bench::warm_up(*engine, transfer_tx());
  }

  void clock_vertex() {
    Transaction v;
    v.tx_id = TxId{crypto::blake3(std::string_view("clock"))};
    for (int b = 0; b < 8; ++b) v.tx_id.bytes[b] = static_cast<std::uint8_t>(ts >> (8 * b));
    v.timestamp = ts;
    v.parents = parents;
    dag::Vertex vertex;
    vertex.transaction = v;
    must(db->put_vertex(vertex).has_value(), "clock vertex");
    parents = {v.tx_id};
    if (engine) must(engine->supply_tracker.before(*db).has_value(), "supply totals");
  }
  void advance() {
    ts += 1;
    if ((ts - kGenesisTs) % 100 == 0) clock_vertex();
  }
  // The clock moved to the first second of the next chain day.
  void next_day() {
    ts = (ts / kDay + 1) * kDay + 1;
    clock_vertex();
  }
  Transaction transfer_tx() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    Transfer t;
    t.to = to.id;
    t.amount = 1;
    advance();
    return bench::signed_tx(*db, *engine, s, parents, ts, Action(std::move(t)));
  }
};

Chain& chain(std::string_view name, std::size_t loans, std::size_t friendly) {
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::string, std::unique_ptr<Chain>>());
  auto& c = (*chains)[std::string(name)];
  if (!c) c = std::make_unique<Chain>(name, loans, friendly);
  return *c;
}

// `due`: every loan settles a day's interest; otherwise the settlement line is set past any
// day's interest, so the pass walks, reads and judges every loan and settles none.
void daily_pass(benchmark::State& state, bool copying, bool due) {
  spdlog::set_level(spdlog::level::err);
  const auto loans = static_cast<std::size_t>(state.range(0));
  Chain& c = chain(fmt::format("loans-{}", loans), loans, 0);
  c.engine->sweep_full_walks = copying;
  const std::string line = due ? "1000" : "1000000000000";
  must(c.db->put_meta("loan_min_settlement_velkins", Bytes(line.begin(), line.end())).has_value(), "line");
  long added_kb = 0;
  double ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    c.next_day();
    Transaction tx = c.transfer_tx();
    reset_peak();
    const long before = status_kb("VmRSS:");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = engine::apply_transaction(*c.engine, tx);
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    added_kb = std::max(added_kb, status_kb("VmHWM:") - before);
    state.ResumeTiming();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  c.engine->sweep_full_walks = false;
  state.counters["us_per_loan"] = ns / 1000.0 / static_cast<double>(state.iterations() * loans);
  state.counters["peak_rss_added_kb"] = static_cast<double>(added_kb);
}

void BM_DailyPass(benchmark::State& state) { daily_pass(state, false, true); }
void BM_DailyPassCopyingReference(benchmark::State& state) { daily_pass(state, true, true); }
void BM_DailyPassNothingDue(benchmark::State& state) { daily_pass(state, false, false); }
void BM_DailyPassNothingDueCopyingReference(benchmark::State& state) { daily_pass(state, true, false); }

// The reference of one loan: its document parsed, changed, re-serialised and written through
// the journal inside a bracket.
void BM_LoanDocumentRewrite(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  Chain& c = chain("loans-10000", 10'000, 0);
  must(c.db->begin_atomic().has_value(), "bracket");
  std::size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const Bytes32 id = numbered(i++ % 10'000, 0x4C);
    auto raw = c.db->get(state::Tree::loans, id);
    auto doc = records::parse_loan_document(**raw);
    records::set_member(*doc, "last_settlement_at", json::Value(static_cast<std::int64_t>(i)));
    must(c.db->journaled_put(state::Tree::loans, id, records::loan_document_bytes(*doc)).has_value(), "write");
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  must(c.db->rollback_atomic().has_value(), "rollback");
  state.counters["us_per_loan"] = ns / 1000.0 / static_cast<double>(state.iterations());
}

void transfers(benchmark::State& state, std::size_t friendly) {
  spdlog::set_level(spdlog::level::err);
  Chain& c = chain(fmt::format("friendly-{}", friendly), 0, friendly);
  for (auto _ : state) {
    state.PauseTiming();
    Transaction tx = c.transfer_tx();
    state.ResumeTiming();
    auto r = engine::apply_transaction(*c.engine, tx);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_TransferAmongFriendlyLoans(benchmark::State& state) { transfers(state, static_cast<std::size_t>(state.range(0))); }
// The walks of every open friendly loan that the due index replaces.
void BM_TransferAmongFriendlyLoansFullWalk(benchmark::State& state) {
  Chain& c = chain(fmt::format("friendly-{}", state.range(0)), 0, static_cast<std::size_t>(state.range(0)));
  c.engine->sweep_full_walks = true;
  transfers(state, static_cast<std::size_t>(state.range(0)));
  c.engine->sweep_full_walks = false;
}

BENCHMARK(BM_LoanDocumentRewrite)->Unit(benchmark::kMicrosecond)->Iterations(20'000);
BENCHMARK(BM_DailyPass)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DailyPassCopyingReference)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DailyPassNothingDue)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DailyPassNothingDueCopyingReference)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TransferAmongFriendlyLoans)->Arg(0)->Arg(100'000)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(500);
BENCHMARK(BM_TransferAmongFriendlyLoansFullWalk)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

TESMIR_BENCH_MAIN();
