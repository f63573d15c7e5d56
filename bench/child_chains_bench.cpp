// Signed one-Transfer transactions on the development genesis, on a store that is empty of
// child-chain and node-reward state and on one holding 100 enrolled operators with their
// bonds, 1,000 generic records of one tenant namespace stored today and today's payout
// already made, beside one core's ML-DSA-44 verification. Before every transaction the
// namespace sweep loads the registry and the payout sweep looks at the day's marker first, so
// the loaded figure against the empty one of the same run is the measure. The data directory
// is TESMIR_BENCH_DIR (default ./child-chains-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>

#include "bench_main.hpp"
#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/records/child_chains/child_chain_record.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 256;
// Small beside a signer's balance, so that the operators keep sending.
constexpr Balance kBond = 100'000;

fs::path bench_dir() { return bench::data_dir("child-chains-bench-data"); }
using bench::must;
using bench::Signer;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  explicit Chain(bool loaded) {
    dir = bench_dir() / (loaded ? "loaded" : "empty");
    db = bench::genesis_store(dir, kGenesisTs + 10);
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance * 2);
    signers = bench::fund_signers(*db, rich, kSigners, 0x48);
    must(db->begin_atomic().has_value(), "bracket");
    if (loaded) {
      // 100 operators, each enrolled with a bond taken from its balance.
      for (std::size_t i = 0; i < 100; ++i) {
        Signer& s = signers[i];
        auto a = db->get_account(s.id);
        must(a && *a, "operator");
        records::Account op = **a;
        op.balance -= kBond;
        must(db->put_account(op).has_value(), "operator balance");
        must(state::enroll_node_rewards(*db, s.id, static_cast<std::uint64_t>(ts)).has_value(), "enrol");
        std::string bond(16, '\0');
        for (int b = 0; b < 16; ++b) bond[static_cast<std::size_t>(b)] = static_cast<char>((u128{kBond} >> (8 * b)) & 0xff);
        must(db->put_meta("enrollment_bond:" + s.id.to_b58(), text_bytes(bond)).has_value(), "bond");
      }
      // A tenant namespace of the first signer with 1,000 of today's records.
      auto approved = db->get_meta("child_chain_approved_namespaces");
      must(approved.has_value() && approved->has_value(), "approved list");
      auto list = json::parse(std::string((*approved)->begin(), (*approved)->end()));
      must(list && list->is_array(), "approved array");
      json::Object e;
      e.set("namespace", "bench");
      e.set("status", "active");
      e.set("protocol_owned", false);
      e.set("owner_pubkey", crypto::hex_encode(signers[0].public_key()));
      e.set("bond_lock_id", crypto::hex_encode(Bytes32{}));
      e.set("max_records_per_day", json::Value(std::uint64_t{100'000}));
      list->as_array().push_back(json::Value(std::move(e)));
      must(db->put_meta("child_chain_approved_namespaces", text_bytes(json::to_string(*list, json::Order::Sorted))).has_value(),
           "approved");
      for (std::size_t i = 0; i < 1'000; ++i) {
        records::ChildChainRecordEntry r;
        r.name_space = "bench";
        r.record_id = "bench:r:" + std::to_string(i);
        r.payload = "payload";
        r.stored_at = static_cast<std::uint64_t>(ts);
        r.dag_vertex_id = std::string(64, '0');
        must(state::append_child_record(*db, r).has_value(), "record");
        if (i % 100 == 99) {
          must(db->commit_atomic().has_value(), "commit");
          must(db->begin_atomic().has_value(), "bracket");
        }
      }
      // Today's payout already made.
      must(state::mark_node_rewards_distributed(*db, static_cast<std::uint64_t>(ts) / 86'400).has_value(), "marker");
    }
    must(db->put_account(rich).has_value(), "funder");
    must(db->commit_atomic().has_value(), "commit");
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
};

Chain& chain(bool loaded) {
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<bool, std::unique_ptr<Chain>>());
  auto& c = (*chains)[loaded];
  if (!c) c = std::make_unique<Chain>(loaded);
  return *c;
}

void BM_TransferOnChildChainState(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(state.range(0) != 0);
  bench::time_applies(state, *c.engine, [&] { return c.next_transfer(); });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransferOnChildChainState)->ArgName("loaded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(300);

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

TESMIR_BENCH_MAIN();
