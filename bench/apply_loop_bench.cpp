// Signed one-Transfer transactions per second through local ingress and the apply loop, with
// their signatures verified ahead on 1, 2 and 4 runtime worker threads, beside the loop
// verifying for itself (workers 0), one core's bare ML-DSA-44 verification rate and one
// fdatasync, all in the same run. The same pre-signed chain of transactions is applied to a
// fresh copy of one development chain for every variant. The data directory is
// TESMIR_BENCH_DIR (default ./apply-loop-bench-data), on the disk being measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <atomic>
#include <thread>

#include "bench_main.hpp"
#include "ledger_references.hpp"
#include "core/clock.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/manifest.hpp"
#include "node/apply_loop.hpp"
#include "node/ledger_engine.hpp"
#include "node/local_ingress.hpp"
#include "node/pipeline.hpp"
#include "node/runtime.hpp"
#include "node/vertex_origins.hpp"
#include "p2p/rejection_budget.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 256;
constexpr std::size_t kTransactions = 1'000;

fs::path bench_dir() { return bench::data_dir("apply-loop-bench-data"); }
using bench::must;

// The development chain with funded signers, and a chain of transfers signed once on it.
struct Base {
  fs::path dir = bench_dir() / "base";
  std::vector<Transaction> txs;

  Base() {
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open");
    std::shared_ptr<state::StateDb> db(std::move(*opened));
    FixedClock clock(kGenesisTs + 10);
    must(genesis::genesis_boot(*db, std::optional<json::Value>(json::Value(genesis::sealed_manifest())), clock)
             .has_value(),
         "genesis");
    std::optional<records::Account> rich;
    auto all = db->iter_all_accounts();
    must(all.has_value(), "accounts");
    for (auto& a : *all)
      if (std::holds_alternative<auth_policy::SingleSig>(a.auth_policy) && (!rich || a.balance > rich->balance)) rich = a;
    must(rich && rich->balance > Balance{kSigners} * 1'000'000'000, "a rich account");
    std::vector<std::pair<AccountId, crypto::mldsa44::KeyPair>> signers;
    for (std::size_t i = 0; i < kSigners; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed[0] = static_cast<std::uint8_t>(i);
      seed[31] = 0xB7;
      auto kp = crypto::mldsa44::keygen(seed);
      must(kp.has_value(), "keygen");
      records::Account a;
      a.account_id = AccountId{crypto::blake3(kp->public_key)};
      a.balance = 1'000'000'000;
      a.auth_policy = auth_policy::SingleSig{Bytes(kp->public_key.begin(), kp->public_key.end())};
      rich->balance -= a.balance;
      must(db->put_account(a).has_value(), "signer");
      signers.emplace_back(a.account_id, *kp);
    }
    must(db->put_account(*rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    auto e = engine::read_sealed_admission_params(engine::StateEngine(db, true));
    must(e.has_value(), "engine");
    const Bytes32 domain = e->genesis_params_root_or_zero();
    auto tips = db->get_dag_tips();
    must(tips.has_value(), "tips");
    std::vector<TxId> parents = *tips;
    for (std::size_t i = 0; i < kTransactions; ++i) {
      const auto& [id, kp] = signers[i % kSigners];
      Transaction tx;
      tx.parents = parents;
      tx.timestamp = kGenesisTs + 20 + static_cast<Timestamp>(i);
      tx.nonce = i / kSigners;
      tx.from = id;
      Transfer t;
      t.to = signers[(i + 1) % kSigners].first;
      t.amount = 1;
      tx.actions = {Action(std::move(t))};
      tx.tx_id = tx.compute_tx_id();
      auto sig = crypto::mldsa44::sign(kp.secret_key, tx.sighash(domain));
      must(sig.has_value(), "sign");
      tx.signatures = {TaggedSignature{1, Bytes(kp.public_key.begin(), kp.public_key.end()),
                                       Bytes(sig->begin(), sig->end())}};
      parents = {tx.tx_id};
      txs.push_back(std::move(tx));
    }
  }
};

Base& base() {
  static auto* b = ::tesmir::bench::kept_to_the_end(new Base());
  return *b;
}

// Workers 0: the loop verifies every signature itself (nothing ahead).
void BM_LocalIngressAndApplyLoop(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const unsigned workers = static_cast<unsigned>(state.range(0));
  Base& b = base();
  double total_s = 0;
  std::size_t applied = 0;
  engine::ApplyProfile profile;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir() / ("run-" + std::to_string(workers));
    fs::remove_all(dir);
    fs::copy(b.dir, dir, fs::copy_options::recursive);
    // The copy's writeback would otherwise compete with the run's own flushes (and the
    // previous run's with this one), so the first variant would always look fastest.
    ::sync();
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open copy");
    std::shared_ptr<state::StateDb> db(std::move(*opened));
    auto le = node::build_engine(db, 20);
    must(le.has_value(), "node engine");
    engine::StateEngine& eng = node::state_engine(**le);
    eng.skip_pow_requirement = true;  // the sender's cost, not the node's
    engine::set_apply_profile(eng, &profile);
    auto rt = node::Runtime::build(workers == 0 ? 1 : workers);
    must(rt.has_value(), "runtime");
    node::PipelineChannels ch = node::make_pipeline_channels();
    node::ApplyLoopContext ctx;
    ctx.engine = le->get();
    ctx.inbound = std::move(ch.inbound.receiver);
    ctx.gossip = ch.gossip.sender;
    ctx.commands = ch.commands.sender;
    ctx.origins = std::make_shared<node::VertexOrigins>();
    ctx.budget = std::make_shared<p2p::RejectionBudget>();
    ctx.group_commits = true;
    // The network task's part: take the gossip as it comes so the loop never waits on it.
    std::atomic<bool> drain_stop{false};
    std::thread drain([&drain_stop, g = std::move(ch.gossip.receiver)]() mutable {
      while (!drain_stop.load()) (void)g.receive_within(std::chrono::milliseconds(5));
      while (g.try_receive()) {
      }
    });
    // Workers 0 hands the loop plain items through a feeder of its own instead of local ingress.
    std::thread feeder;
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    if (workers > 0) {
      node::spawn_local_ingress(**rt, node::LocalIngress{std::move(ch.node_tx.receiver), std::move(ch.inbound.sender),
                                                          300, eng.genesis_params_root_or_zero(), nullptr});
      feeder = std::thread([&b, s = std::move(ch.node_tx.sender)]() mutable {
        for (const auto& tx : b.txs) s.send_blocking(tx);
      });
    } else {
      feeder = std::thread([&b, s = std::move(ch.inbound.sender)]() mutable {
        for (const auto& tx : b.txs) s.send_blocking(node::plain_inbound(tx));
      });
    }
    if (workers > 0) db->set_parallel((*rt)->parallel_for());
    node::ApplyLoop loop(std::move(ctx));
    loop.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    feeder.join();
    drain_stop = true;
    drain.join();
    auto tip = db->get_dag_tips();
    must(tip.has_value() && tip->size() == 1 && tip->front() == b.txs.back().tx_id, "every transaction applied");
    total_s += secs;
    applied += b.txs.size();
    db->set_parallel({});
    (*rt)->shutdown();
    state.ResumeTiming();
  }
  state.counters["tx_per_s"] = static_cast<double>(applied) / total_s;
  state.counters["us_per_tx"] = total_s * 1e6 / static_cast<double>(applied);
  bench::report_profile(state, profile);
}
BENCHMARK(BM_LocalIngressAndApplyLoop)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

TESMIR_BENCH_MAIN();
