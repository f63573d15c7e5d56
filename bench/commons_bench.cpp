// Signed one-Transfer transactions on the development genesis holding 0, 100 and 1,000
// terminal Commons proposals of 1,000 voters each (roll, ballots and the ballots' own records
// full, planted as the verbs leave them), beside one core's ML-DSA-44 verification. The
// Commons sweep runs before every transaction; its indexed pass reads only the due index, so
// the sweeps_us figure at 1,000 against the one at 0 of the same run is its measure, and the
// walks over every proposal it made (reference_passes, due_index_builds) are 0. Each
// transaction raises the chain time, whose key sorts before the proposals', so its state root
// hashes them all again (meta_digest_bench times several transactions a second). The cost of one ballot on a proposal whose roll holds 10,000 voters is reported
// too, against the Transfer beside no proposal, with the two parts of it the stored form forces
// (loading the record of 10,000 voters, writing it back). The data directory is TESMIR_BENCH_DIR (default
// ./commons-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>

#include "bench_main.hpp"
#include "commons_proposals.hpp"
#include "core/actions/governance.hpp"
#include "core/transaction.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/families/governance/governance.hpp"
#include "state/records/account.hpp"
#include "state/records/governance/commons.hpp"
#include "state/stores/governance/authority_schedules.hpp"
#include "state/stores/governance/commons.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 256;

fs::path bench_dir() { return bench::data_dir("commons-bench-data"); }
using bench::must;
using bench::Signer;

// A proposal whose roll holds `voters` accounts (the signers first), every one of them with a
// ballot when `voted`.
records::ProposalRecord proposal(std::uint64_t n, std::size_t voters, const std::vector<Signer>& signers,
                                 records::ProposalStatus status, bool voted) {
  std::vector<AccountId> first;
  for (const Signer& s : signers) first.push_back(s.id);
  return bench::commons_proposal(n, voters, signers.front().id.bytes, first, status, voted, kGenesisTs);
}

struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;
  Bytes32 voting_id{};

  // `terminal` terminal proposals of `voters` voters; with `open_voters`, one more in Voting
  // whose roll holds that many.
  Chain(std::size_t terminal, std::size_t voters, std::size_t open_voters) {
    dir = bench_dir() / ("proposals-" + std::to_string(terminal) + "-" + std::to_string(open_voters));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance);
    signers = bench::fund_signers(*db, rich, kSigners, 0x45);
    // The open proposal's held bond leaves its funder, as the opening verb takes it.
    if (open_voters) rich.balance -= records::GOVERNANCE_PROPOSAL_BOND_VELKINS;
    must(db->put_account(rich).has_value(), "funder");
    bench::plant_commons_proposals(*db, terminal + (open_voters ? 1 : 0), [&](std::size_t i) {
      if (i < terminal) return proposal(i, voters, signers, records::ProposalStatus::InsufficientParticipation, true);
      auto p = proposal(terminal, open_voters, signers, records::ProposalStatus::Voting, false);
      p.proposer = rich.account_id.bytes;
      p.deposit_funder = p.proposer;
      voting_id = p.proposal_id;
      return p;
    });
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    bench::warm_up(*engine, next_transfer());
  }

  Transaction next_transfer() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    ts += 1;
    return bench::signed_transfer(*db, *engine, s, to, ts);
  }
  Transaction next_ballot() {
    const Signer& s = signers[next % signers.size()];
    ++next;
    ts += 1;
    GovernanceBallotCast b;
    b.proposal_id = voting_id;
    b.voter = s.id;
    b.attestation_id = s.id.bytes;
    b.choice = static_cast<BallotChoice>(next % 3);
    return bench::signed_tx_on_tips(*db, *engine, s, ts, Action(std::move(b)));
  }
};

Chain& chain(std::size_t terminal, std::size_t open_voters) {
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Chain>>());
  auto& c = (*chains)[{terminal, open_voters}];
  if (!c) c = std::make_unique<Chain>(terminal, 1'000, open_voters);
  return *c;
}

void BM_TransferAmongTerminalProposals(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)), 0);
  bench::time_applies(state, *c.engine, [&] { return c.next_transfer(); });
  // The walks over every proposal since the store was opened, the warm-up's included: none on
  // a store as the verbs leave it.
  state.counters["reference_passes"] = static_cast<double>(engine::authority_reference_passes(c.engine->db()));
  state.counters["due_index_builds"] = static_cast<double>(engine::commons_due_index_builds(c.engine->db()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransferAmongTerminalProposals)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

void BM_BallotOnTenThousandVoterProposal(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(0, 10'000);
  bench::time_applies(state, *c.engine, [&] { return c.next_ballot(); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BallotOnTenThousandVoterProposal)->Unit(benchmark::kMillisecond)->Iterations(100);

// What the stored form makes a ballot pay whoever applies it: the proposal is one JSON value
// holding its roll and ballots, which the verb loads whole and writes back whole.
void BM_BallotRecordLoad(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(0, 10'000);
  const auto raw = c.db->get_meta(records::commons_proposal_key(c.voting_id)).value().value();
  state.counters["record_bytes"] = static_cast<double>(raw.size());
  for (auto _ : state) benchmark::DoNotOptimize(state::parse_commons_proposal(c.voting_id, raw));
}
BENCHMARK(BM_BallotRecordLoad)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_BallotRecordWrite(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(0, 10'000);
  const auto p = state::get_commons_proposal(*c.db, c.voting_id).value().value();
  for (auto _ : state) benchmark::DoNotOptimize(records::encode_proposal_json(p));
}
BENCHMARK(BM_BallotRecordWrite)->Unit(benchmark::kMillisecond)->Iterations(100);

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

TESMIR_BENCH_MAIN();
