// Signed group-faucet claims and signed one-Transfer transactions through admission,
// apply_inner and the commit, on the development genesis holding 10 and 10,000 faucets. The
// faucet map is one stored value that every claim decodes, changes and writes back whole, and
// each faucet carries a 1,312-byte owner key, so a claim costs with the map; a Transfer never
// touches the map and should cost the same beside 10,000 faucets as beside 10. The figures
// to read: a claim against a Transfer at 10 faucets, and a Transfer at 10,000 against one at
// 10 (and 0), beside the same run's ML-DSA-44 verification; and a claim beside 10,000 faucets
// against the same claim with the engine's literal switch (the map decoded and encoded whole
// by every write). The data directory is TESMIR_BENCH_DIR
// (default ./group-faucets-bench-data).
//
// What the text forces a claim to do is BM_FaucetMapBytesOnly: one bracket that writes the
// stored map's bytes again with one faucet's pool changed (the same length), the bytes before
// kept by the journal, takes the state root over the text that holds them, and commits, as
// the driver does around a claim. A claim
// beside 10,000 faucets costs that plus what a Transfer costs when nothing else grows with the
// map: read BM_GroupFaucetClaim/10000 - BM_FaucetMapBytesOnly/10000 against
// BM_TransferBesideFaucets/10000. The counter map_bytes is the length written.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <map>
#include <tuple>
#include <string>
#include <utility>
#include <memory>

#include "bench_main.hpp"
#include "core/actions/groups.hpp"
#include "core/transaction.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "support/held_meta_write.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kMembers = 16;  // the sealed group size
constexpr std::uint64_t kPool = 1'000'000'000;

fs::path bench_dir() { return bench::data_dir("group-faucets-bench-data"); }
using bench::must;
using bench::Signer;

Bytes32 id_of(std::size_t i, std::uint8_t tag) {
  Bytes32 id{};
  for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
  id[31] = tag;
  return id;
}

// One chain per faucet count, built once: sixteen signers in one group, whose faucet (one
// of `faucets`) holds a pool they claim from; the others belong to another group.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Bytes32 claimed{};
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  Chain(std::size_t faucets, const std::string& purpose) {
    dir = bench_dir() / (purpose + "-" + std::to_string(faucets));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    records::Account rich = bench::richest_single_key(*db, Balance{kMembers} * bench::kSignerBalance + kPool);
    signers = bench::fund_signers(*db, rich, kMembers, 0x1F);
    records::GroupRecord g;
    g.group_id = id_of(0, 0xA0);
    for (const Signer& s : signers) g.members.push_back(s.public_key());
    g.member_count = g.members.size();
    g.spend_threshold = g.admin_threshold = 1;
    g.dissolvable = true;
    must(state::put_group(*db, g).has_value(), "group");
    records::FaucetEngine map;
    for (std::size_t i = 0; i < faucets; ++i) {
      records::GroupFaucet f;
      f.faucet_id = id_of(i, 0xFA);
      f.owner_pubkey = Bytes(1312, static_cast<std::uint8_t>(1 + i % 200));
      f.membership_group = i == faucets / 2 ? g.group_id : id_of(1, 0xA0);
      f.per_member_ration_velkins = kPool;
      f.ration_epoch_seconds = 86'400;
      if (i == faucets / 2) f.pool_balance_velkins = f.pool_high_water_velkins = kPool;
      map.faucets.emplace_back(f.faucet_id, std::move(f));
    }
    records::put_in_key_order(map);
    claimed = id_of(faucets / 2, 0xFA);
    if (faucets > 0) rich.balance -= kPool;
    must(state::put_faucet_engine(*db, map).has_value(), "faucets");
    must(db->put_account(rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    bench::warm_up(*engine, next_transfer());
  }

  const Signer& signer() { return signers[next++ % signers.size()]; }
  Transaction next_transfer() {
    const Signer& s = signer();
    ts += 1;
    return bench::signed_transfer(*db, *engine, s, signers[next % signers.size()], ts);
  }
  Transaction next_claim() {
    GroupFaucetClaim c;
    c.faucet_id = claimed;
    c.amount_velkins = 1;
    ts += 1;
    return bench::signed_tx_on_tips(*db, *engine, signer(), ts, Action(std::move(c)), true);
  }
};

// One chain per benchmark and faucet count: the claims rewrite the map hundreds of times,
// and the store they leave behind is not the one a Transfer should be measured on.
Chain& chain(std::size_t faucets, bool claims, bool literal = false) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::tuple<std::size_t, bool, bool>, std::unique_ptr<Chain>>());
  auto& c = (*chains)[{faucets, claims, literal}];
  if (!c) {
    c = std::make_unique<Chain>(faucets, std::string(claims ? "claims" : "transfers") + (literal ? "-literal" : ""));
    c->engine->literal_faucet_map = literal;
  }
  return *c;
}

void BM_GroupFaucetClaim(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)), true);
  bench::time_applies(state, *c.engine, [&] { return c.next_claim(); });
}
void BM_TransferBesideFaucets(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)), false);
  bench::time_applies(state, *c.engine, [&] { return c.next_transfer(); });
}
void BM_GroupFaucetClaimLiteral(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)), true, true);
  bench::time_applies(state, *c.engine, [&] { return c.next_claim(); });
}
// The stored map written back with one byte of it changed, its root taken, committed: the
// bytes alone, no transaction around them.
void BM_FaucetMapBytesOnly(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)), false);
  auto raw = c.db->get_meta(records::kFaucetEngineKey);
  must(raw.has_value() && raw->has_value(), "stored map");
  Bytes bytes = std::move(**raw);
  // A byte inside the claimed faucet's entry, which a claim would change too.
  const std::size_t at = bytes.size() / 2;
  for (auto _ : state) {
    // The next value is built whole from the last, and the last moves into the journal as
    // the value the key held: what a claim's write does with the map it keeps.
    Bytes next = bytes;
    next[at] ^= 1;
    must(c.db->begin_atomic().has_value(), "bracket");
    must(state::HeldMetaWrite(*c.db).put(records::kFaucetEngineKey, next, std::move(bytes)).has_value(), "map");
    bytes = std::move(next);
    auto root = c.db->compute_state_root();
    must(root.has_value(), "root");
    must(c.db->put_meta("latest_state_root", *root).has_value(), "root write");
    must(c.db->commit_atomic().has_value(), "commit");
  }
  state.counters["map_bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_GroupFaucetClaim)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_GroupFaucetClaimLiteral)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TransferBesideFaucets)->Arg(0)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_FaucetMapBytesOnly)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(200);
TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

TESMIR_BENCH_MAIN();
