// Signed one-Transfer transactions through the driver with their commits, several to a second,
// on three stores that differ only in what else their meta tree holds: nothing, a faucet map
// of 10,000 faucets (one value of about 14 MB), and 1,000 terminal Commons proposals of 1,000
// voters each with their ballots' own records, planted as the verbs leave them (the sweep's
// walks over every proposal are reported: none). The three run alternating, one second of transactions at a time, so that each
// meets the same machine. A Transfer writes its sender's window, which sorts after both, so
// within a second its digest resumes past them; the first transaction of each second raises
// the chain time, whose key sorts before them, and hashes the whole text again. Reported: the
// mean per transaction beside none, the two ratios, and the same split into the transactions
// that raised the chain time and the others. The data directory is TESMIR_BENCH_DIR
// (default ./meta-digest-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <map>
#include <memory>

#include "commons_proposals.hpp"
#include "core/transaction.hpp"
#include "ledger_chain.hpp"
#include "ledger_references.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/families/governance/governance.hpp"
#include "state/records/account.hpp"
#include "state/records/governance/commons.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/governance/authority_schedules.hpp"
#include "state/stores/governance/commons.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 64;

fs::path bench_dir() { return bench::data_dir("meta-digest-bench-data"); }
using bench::must;
using bench::numbered;
using bench::Signer;

// A closed proposal whose roll holds `voters` accounts, every one with a ballot.
records::ProposalRecord terminal_proposal(std::uint64_t n, std::size_t voters, const Signer& proposer) {
  return bench::commons_proposal(n, voters, proposer.id.bytes, {}, records::ProposalStatus::InsufficientParticipation,
                                 true, kGenesisTs);
}

enum class Beside { Nothing, Faucets, Proposals };

struct Chain {
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  explicit Chain(Beside beside) {
    const char* names[] = {"nothing", "faucets", "proposals"};
    db = bench::genesis_store(bench_dir() / names[static_cast<int>(beside)], kGenesisTs + 10);
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance);
    signers = bench::fund_signers(*db, rich, kSigners, 0x4D);
    if (beside == Beside::Faucets) {
      records::FaucetEngine map;
      for (std::size_t i = 0; i < 10'000; ++i) {
        records::GroupFaucet f;
        f.faucet_id = numbered(i, 0xFA);
        f.owner_pubkey = Bytes(1312, static_cast<std::uint8_t>(1 + i % 200));
        f.membership_group = numbered(1, 0xA0);
        f.per_member_ration_velkins = 1'000;
        f.ration_epoch_seconds = 86'400;
        map.faucets.emplace_back(f.faucet_id, std::move(f));
      }
      records::put_in_key_order(map);
      must(state::put_faucet_engine(*db, map).has_value(), "faucets");
    }
    if (beside == Beside::Proposals)
      bench::plant_commons_proposals(*db, 1'000, [&](std::size_t i) { return terminal_proposal(i, 1'000, signers.front()); });
    must(db->put_account(rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    // As the node's apply loop does: each commit unsynced, one sync for the group.
    engine->defer_commit_sync = true;
    bench::warm_up(*engine, next_transfer(true));
    // Every signer sends once before the figures: a sender's first window is a new key, which
    // moves the entry count and hashes the whole text whatever the second.
    for (std::size_t i = 1; i < signers.size(); ++i) bench::warm_up(*engine, next_transfer(false));
  }

  Transaction next_transfer(bool new_second) {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    if (new_second) ts += 1;
    return bench::signed_transfer(*db, *engine, s, to, ts);
  }
};

struct Times {
  double first_us = 0, rest_us = 0, sync_us = 0;
  std::size_t firsts = 0, rests = 0, syncs = 0;
  std::uint64_t first_bytes = 0, rest_bytes = 0;
  // Where the time of the transactions within a second goes.
  engine::ApplyProfile rest_profile;
  double mean_us() const { return (first_us + rest_us) / static_cast<double>(firsts + rests); }
};

// range(0): transactions a second.
void BM_TransferBesideLargeMeta(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const auto per_second = static_cast<std::size_t>(state.range(0));
  static auto* chains = new std::map<Beside, std::unique_ptr<Chain>>();
  const Beside kinds[] = {Beside::Nothing, Beside::Faucets, Beside::Proposals};
  for (Beside b : kinds)
    if (!(*chains)[b]) (*chains)[b] = std::make_unique<Chain>(b);
  std::map<Beside, Times> times;
  for (auto _ : state) {
    for (Beside b : kinds) {
      Chain& c = *(*chains)[b];
      Times& t = times[b];
      for (std::size_t i = 0; i < per_second; ++i) {
        state.PauseTiming();
        const Transaction tx = c.next_transfer(i == 0);
        engine::set_apply_profile(*c.engine, i == 0 ? nullptr : &t.rest_profile);
        state.ResumeTiming();
        const auto hashed = c.db->meta_digest_passes().bytes_hashed;
        const auto start = Clock::now();
        must(engine::apply_transaction(*c.engine, tx).has_value(), "transfer");
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        engine::set_apply_profile(*c.engine, nullptr);
        (i == 0 ? t.first_us : t.rest_us) += us;
        ++(i == 0 ? t.firsts : t.rests);
        (i == 0 ? t.first_bytes : t.rest_bytes) += c.db->meta_digest_passes().bytes_hashed - hashed;
      }
      // The second's group made durable at once; the same few bytes for every store.
      const auto start = Clock::now();
      must(c.db->sync_commits().has_value(), "sync");
      t.sync_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      ++t.syncs;
    }
  }
  const Times& none = times[Beside::Nothing];
  state.counters["none_us"] = none.mean_us();
  state.counters["none_sync_us"] = none.sync_us / static_cast<double>(none.syncs);
  for (auto [b, name] : {std::pair{Beside::Faucets, "faucets"}, std::pair{Beside::Proposals, "proposals"}}) {
    const Times& t = times[b];
    const std::string n = name;
    state.counters[n + "_us"] = t.mean_us();
    state.counters[n + "_per_none"] = t.mean_us() / none.mean_us();
    // The first of each second hashes the whole text again: the text puts the chain time first.
    state.counters[n + "_rising_per_none"] = (t.first_us / t.firsts) / (none.first_us / none.firsts);
    state.counters[n + "_rising_mb_hashed"] = static_cast<double>(t.first_bytes) / 1e6 / static_cast<double>(t.firsts);
    state.counters[n + "_sync_us"] = t.sync_us / static_cast<double>(t.syncs);
    if (!t.rests) continue;
    state.counters[n + "_within_second_per_none"] = (t.rest_us / t.rests) / (none.rest_us / none.rests);
    state.counters[n + "_within_kb_hashed"] = static_cast<double>(t.rest_bytes) / 1e3 / static_cast<double>(t.rests);
    // Each part of a transaction within a second, beside the same part beside nothing (µs).
    const engine::ApplyProfile &p = t.rest_profile, &q = none.rest_profile;
    auto part = [&](const char* what, std::uint64_t mine, std::uint64_t nones) {
      state.counters[n + "_within_" + what + "_extra_us"] =
          (static_cast<double>(mine) / static_cast<double>(p.transactions) -
           static_cast<double>(nones) / static_cast<double>(q.transactions)) / 1000.0;
    };
    part("admission", p.admission_ns, q.admission_ns);
    part("supply", p.supply_before_ns + p.supply_ns, q.supply_before_ns + q.supply_ns);
    part("sweeps", p.sweeps_ns, q.sweeps_ns);
    part("actions_writes", p.actions_ns + p.writes_ns, q.actions_ns + q.writes_ns);
    part("root", p.state_root_ns, q.state_root_ns);
    part("vertex_commit", p.vertex_ns + p.commit_ns, q.vertex_ns + q.commit_ns);
  }
  const state::StateDb& proposals = *(*chains)[Beside::Proposals]->db;
  state.counters["proposals_reference_passes"] = static_cast<double>(engine::authority_reference_passes(proposals));
  state.counters["proposals_due_index_builds"] = static_cast<double>(engine::commons_due_index_builds(proposals));
  const auto passes = (*chains)[Beside::Faucets]->db->meta_digest_passes();
  state.counters["faucets_full_passes"] = static_cast<double>(passes.full);
  state.counters["faucets_resumed"] = static_cast<double>(passes.resumed);
}
BENCHMARK(BM_TransferBesideLargeMeta)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(20);

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

BENCHMARK_MAIN();
