// Signed one-Transfer transactions through admission, apply_inner and the commit, on the
// development genesis beside 0, 1,000 and 10,000 enrolled operators on a day on which none of
// them qualifies (the floor asks for a heartbeat and none was sent) while the pool holds value:
// every transaction of such a day looks for someone to pay. The operators have accounts and
// activity rows as enrolment and their own transactions would leave them. The figures to read:
// each count against 0, and the walk of every operator on every transaction (the engine's
// literal switch) beside 10,000 against the kept selection there. The data directory is
// TESMIR_BENCH_DIR (default ./node-rewards-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <string>

#include "bench_main.hpp"
#include "core/transaction.hpp"
#include "ledger_chain.hpp"
#include "ledger_references.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/stores/groups/accumulator.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 16;
constexpr Balance kPool = 1'000'000'000;

fs::path bench_dir() { return bench::data_dir("node-rewards-bench-data"); }
using bench::must;
using bench::Signer;

struct Chain {
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  Chain(std::size_t operators, bool walked) {
    db = bench::genesis_store(bench_dir() / ((walked ? "walked-" : "kept-") + std::to_string(operators)), ts);
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + kPool + operators);
    signers = bench::fund_signers(*db, rich, kSigners, 0x2E);
    const std::uint64_t day = static_cast<std::uint64_t>(ts) / 86'400;
    for (std::size_t i = 0; i < operators; ++i) {
      Bytes32 id{};
      for (int b = 0; b < 8; ++b) id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
      id[31] = 0x0E;
      records::Account a;
      a.account_id = AccountId{id};
      a.balance = 1;
      a.last_active_epoch = day;
      a.auth_policy = auth_policy::SingleSig{Bytes(1312, 0x0E)};
      rich.balance -= 1;
      must(db->put_account(a).has_value(), "operator");
      must(state::put_accumulator_current(*db, id, day).has_value(), "activity");
      must(state::enroll_node_rewards(*db, a.account_id, static_cast<std::uint64_t>(ts)).has_value(), "enrolment");
    }
    auto pool = db->get_account(state::node_rewards_pool_account());
    must(pool.has_value() && pool->has_value(), "pool");
    records::Account p = **pool;
    p.balance += kPool;
    rich.balance -= kPool;
    must(db->put_account(p).has_value(), "pool");
    must(db->put_account(rich).has_value(), "funder");
    must(db->put_meta("min_heartbeats_per_epoch", Bytes{'1'}).has_value(), "floor");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    engine->literal_node_reward_selection = walked;
    bench::warm_up(*engine, next_transfer());
  }

  Transaction next_transfer() {
    const Signer& s = signers[next++ % signers.size()];
    ts += 1;
    return bench::signed_transfer(*db, *engine, s, signers[next % signers.size()], ts);
  }
};

Chain& chain(std::size_t operators, bool walked) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::pair<std::size_t, bool>, std::unique_ptr<Chain>>());
  auto& c = (*chains)[{operators, walked}];
  if (!c) c = std::make_unique<Chain>(operators, walked);
  return *c;
}

void BM_TransferBesideOperators(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)), false);
  bench::time_applies(state, *c.engine, [&] { return c.next_transfer(); });
}
void BM_TransferBesideOperatorsWalked(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)), true);
  bench::time_applies(state, *c.engine, [&] { return c.next_transfer(); });
}
BENCHMARK(BM_TransferBesideOperators)->Arg(0)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_TransferBesideOperatorsWalked)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(100);
TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

TESMIR_BENCH_MAIN();
