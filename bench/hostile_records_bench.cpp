// Records that are due but cannot be settled cost every later transaction nothing once the
// sweeps have parked them. Signed one-Transfer transactions through apply and the commit on
// the development genesis beside 0, 1,000 and 10,000 such records of one kind: locks whose
// unclaimed value forwards to an account that does not exist, expired conditionals whose
// escrow fallback has no vault address, and expired relics whose payee and funder could never
// release a credit. The figure beside 10,000 should stay within 10% of the one beside none.
// The same beside 1,000 with the engine retrying every due record on every transaction is the
// reference the parking replaces.
// The data directory is TESMIR_BENCH_DIR (default ./hostile-records-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>

#include "bench_main.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "dag/vertex.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/relics/relic.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 64;

enum Kind : std::int64_t { kLocks = 0, kEscrows = 1, kRelics = 2 };
// Falls through to "relics" for anything that is neither kLocks nor kEscrows, as the planting loop
// in Chain does, so a new kind needs a branch in both places.
const char* kind_name(std::int64_t k) { return k == kLocks ? "locks" : k == kEscrows ? "escrows" : "relics"; }

using bench::must;
using bench::Signer;

// Writes the index little-endian into the first eight bytes and the tag into the last, so records
// with the same index but different tags get different ids. For i = 258 and tag 0x48 the id starts
// 02 01 00 and ends 48.
Bytes32 record_id(std::uint64_t i, std::uint8_t tag) {
  Bytes32 id{};
  for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
  id[31] = tag;
  return id;
}

// One store with n due records of one kind, planted straight into the database before the engine
// is made, and a line of transfers that grows on it. The state carries over from one transaction
// to the next.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  records::Account funder;
  // Starts ten seconds after the time at which the planted records fall due, so they are overdue
  // from the first transaction on.
  Timestamp ts = kGenesisTs + 10;
  std::vector<TxId> parents;
  std::size_t next = 0;

  Chain(std::int64_t kind, std::size_t n, bool retrying) {
    // The mode is part of the name, so that "locks-1000" and "locks-1000-retrying" are separate
    // stores.
    dir = bench::data_dir("hostile-records-bench-data") /
          (std::string(kind_name(kind)) + "-" + std::to_string(n) + (retrying ? "-retrying" : ""));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    // The sum covers the signers' balances, one unit for each planted record and a margin.
    funder = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + n + 10'000'000);
    signers = bench::fund_signers(*db, funder, kSigners, 0x48);
    // An account that could never release a credit: its one key is all zeros.
    records::Account sink;
    sink.account_id = AccountId{crypto::blake3(std::string_view("hostile records sink"))};
    sink.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
    must(db->put_account(sink).has_value(), "sink");
    for (std::size_t i = 0; i < n; ++i) {
      if (kind == kLocks) plant_lock(i);
      else if (kind == kEscrows) plant_escrow(i);
      else plant_relic(i, sink.account_id);
    }
    // Stored only after the planting: the plant methods lower the balance of the copy in memory,
    // and writing it earlier would leave the stored balance n units too high.
    must(db->put_account(funder).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    // The mode and the parents must both be set before the warm-up, which already builds a
    // transaction on those parents and sweeps the records in that mode.
    engine->sweep_retry_blocked = retrying;
    parents = *db->get_dag_tips();
    // The first transaction meets every record (and parks it), outside the figures.
    bench::warm_up(*engine, transfer_tx());
  }

  // Both windows last one second from an unlock at kGenesisTs, so they have run out by kGenesisTs
  // + 10. The forwarding id has its own tag, 0x49, under which no account is stored here.
  void plant_lock(std::size_t i) {
    records::TimeLockContract l;
    l.id.bytes = record_id(i, 0x48);
    l.sender = funder.account_id;
    l.amount = 1;
    l.created_at = kGenesisTs;
    l.unlock_at = kGenesisTs;
    l.status = records::timelock_status::Pending{};
    l.maturity_acceptance_window_secs = 1;
    l.claim_window_secs = 1;
    l.unclaimed_action = unclaimed_action::ForwardTo{AccountId{record_id(i, 0x49)}};
    const Signer& to = signers[i % kSigners];
    l.recipient_key = to.public_key();
    l.recipient_account_id = to.id;
    funder.balance -= 1;
    must(state::put_timelock(*db, l).has_value(), "lock");
  }
  // The unit held by the record is taken from the funder, which keeps the total unchanged. The
  // recipient is the next signer, wrapping round: record 63 goes from signer 63 to signer 0.
  void plant_escrow(std::size_t i) {
    records::ConditionalRecord c;
    c.type_v_id = record_id(i, 0x4A);
    c.sender_pubkey = signers[i % kSigners].public_key();
    c.recipient_pubkey = signers[(i + 1) % kSigners].public_key();
    c.amount_velkins = 1;
    c.valid_until = static_cast<std::uint64_t>(kGenesisTs);
    c.fallback = "Escrow";
    c.created_at = static_cast<std::uint64_t>(kGenesisTs);
    funder.balance -= 1;
    must(state::put_conditional(*db, c).has_value(), "conditional");
  }
  // Minter, holder and funder are all the sink account, so no party to the relic can release a
  // credit.
  void plant_relic(std::size_t i, const AccountId& owner) {
    records::RelicRecord r;
    r.relic_id = record_id(i, 0x4B);
    r.minter = owner.to_b58();
    r.holder = owner.to_b58();
    r.funder = owner.to_b58();
    r.backing = relic_backing::Backed{1};
    r.denomination = "testnet";
    r.expiry_at = static_cast<std::uint64_t>(kGenesisTs);
    r.minted_at = static_cast<std::uint64_t>(kGenesisTs) - 10;
    r.status = records::relic_status::Live{};
    funder.balance -= 1;
    must(state::claim_relic_id(*db, r).has_value(), "relic id");
    must(state::put_relic(*db, r).has_value(), "relic");
  }

  void advance() { bench::advance_clock(*db, engine.get(), kGenesisTs, ts, parents); }

  // Senders take turns, each paying one unit to the next signer, so call 0 pays from signer 0 to 1
  // and call 63 from 63 to 0.
  Transaction transfer_tx() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    Transfer t;
    t.to = to.id;
    t.amount = 1;
    advance();
    Transaction tx = bench::signed_tx(*db, *engine, s, parents, ts, Action(std::move(t)));
    // The next transaction names this one as its only parent, so transactions must be applied in
    // the order they are built.
    parents = {tx.tx_id};
    return tx;
  }
};

// Builds a chain on first use and returns the same one afterwards, with its state as the last run
// left it. The lookup inserts a null pointer for a new key, which the next line fills.
Chain& chain(std::int64_t kind, std::size_t n, bool retrying = false) {
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::tuple<std::int64_t, std::size_t, bool>, std::unique_ptr<Chain>>());
  auto& c = (*chains)[{kind, n, retrying}];
  if (!c) c = std::make_unique<Chain>(kind, n, retrying);
  return *c;
}

void run(benchmark::State& state, Chain& c) {
  spdlog::set_level(spdlog::level::err);
  engine::ApplyProfile profile;
  engine::set_apply_profile(*c.engine, &profile);
  // The engine's count runs on from the warm-up, so only the difference belongs to this run.
  const std::uint64_t read_before = c.engine->sweep_records_read;
  for (auto _ : state) {
    // Building and signing the transaction stay outside the timing; only the apply is measured.
    state.PauseTiming();
    Transaction tx = c.transfer_tx();
    state.ResumeTiming();
    auto r = engine::apply_transaction(*c.engine, tx);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  // The engine outlives this call but the profile is a local, so the pointer must be cleared
  // before returning. A failed apply leaves the loop by break and still gets here.
  engine::set_apply_profile(*c.engine, nullptr);
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The floor of 1 avoids a division by zero when no iteration ran. 600 records read over 300
  // transactions give 2.
  state.counters["read/tx"] = static_cast<double>(c.engine->sweep_records_read - read_before) /
                              static_cast<double>(std::max<std::int64_t>(1, static_cast<std::int64_t>(state.iterations())));
  bench::report_profile(state, profile);
}

void BM_TransferBesideParked(benchmark::State& state) {
  state.SetLabel(kind_name(state.range(0)));
  run(state, chain(state.range(0), static_cast<std::size_t>(state.range(1))));
}
void BM_TransferBesideRetried(benchmark::State& state) {
  state.SetLabel(kind_name(state.range(0)));
  run(state, chain(state.range(0), static_cast<std::size_t>(state.range(1)), true));
}

// Nine runs, each kind at each count. The first argument is the kind and the second the number of
// records.
BENCHMARK(BM_TransferBesideParked)
    ->ArgsProduct({{kLocks, kEscrows, kRelics}, {0, 1'000, 10'000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);
// One run per kind, to be read against the parked run of the same kind at 1,000 records.
BENCHMARK(BM_TransferBesideRetried)
    ->ArgsProduct({{kLocks, kEscrows, kRelics}, {1'000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

}  // namespace

TESMIR_BENCH_MAIN();
