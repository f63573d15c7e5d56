// Signed one-Transfer transactions through admission, apply_inner and the commit, on the
// development genesis holding 0, 1,000 and 10,000 resolved authority schedules. The Commons
// sweep runs before every transaction; its indexed pass proves provenance and tracking from
// the schedule side tree and a prefix walk of the pending-key families, so the cost per
// transaction should not follow the governance history: the 10,000 figure against the 0
// figure of the same run is the measure, beside one core's ML-DSA-44 verification. The same
// transactions with the reference pass (the engine's full-walk switch) show what that saves.
// The data directory is TESMIR_BENCH_DIR (default ./governance-bench-data).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <map>
#include <memory>

#include "core/clock.hpp"
#include "core/json/codec.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/manifest.hpp"
#include "ledger_references.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/governance/authority.hpp"
#include "state/records/account.hpp"
#include "state/records/governance.hpp"
#include "state/stores/authority_schedules.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;

fs::path bench_dir() { return bench::data_dir("governance-bench-data"); }
using bench::must;

struct Signer {
  AccountId id;
  crypto::mldsa44::KeyPair keys;
};

// One chain per history length, built once: the signers, and `resolved` authority schedules
// admitted under orders 0 .. resolved - 1 and resolved Applied long ago, with the counter and
// the authority index that go with them.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  explicit Chain(std::size_t resolved) {
    dir = bench_dir() / ("schedules-" + std::to_string(resolved));
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open");
    db = std::shared_ptr<state::StateDb>(std::move(*opened));
    FixedClock clock(kGenesisTs + 10);
    must(genesis::genesis_boot(*db, std::optional<json::Value>(json::Value(genesis::sealed_manifest())), clock).has_value(),
         "genesis");
    // The richest single-key account funds the signers: the supply stays whole.
    std::optional<records::Account> rich;
    auto all = db->iter_all_accounts();
    must(all.has_value(), "accounts");
    for (auto& a : *all)
      if (std::holds_alternative<auth_policy::SingleSig>(a.auth_policy) && (!rich || a.balance > rich->balance)) rich = a;
    must(rich && rich->balance > Balance{kSigners} * 1'000'000'000, "a rich account");
    for (std::size_t i = 0; i < kSigners; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed[0] = static_cast<std::uint8_t>(i);
      seed[1] = static_cast<std::uint8_t>(i >> 8);
      seed[31] = 0x44;
      auto kp = crypto::mldsa44::keygen(seed);
      must(kp.has_value(), "keygen");
      Signer s{AccountId{crypto::blake3(kp->public_key)}, *kp};
      records::Account a;
      a.account_id = s.id;
      a.balance = 1'000'000'000;
      a.auth_policy = auth_policy::SingleSig{Bytes(kp->public_key.begin(), kp->public_key.end())};
      rich->balance -= a.balance;
      must(db->put_account(a).has_value(), "signer");
      signers.push_back(std::move(s));
    }
    must(db->put_account(*rich).has_value(), "funder");
    std::vector<std::string> index;
    index.reserve(resolved);
    for (std::size_t i = 0; i < resolved; ++i) {
      records::AuthoritySchedule s;
      s.subject = "relic_royalty_max_bps";
      s.activation_at = kGenesisTs + 1 + static_cast<Timestamp>(i);
      const std::string blob = fmt::format(R"({{"activation_time":{},"founder_sole":false,"value":{}}})",
                                           s.activation_at, i % 5000);
      s.target = records::schedule_target::Meta{"scheduled_governance:relic_royalty_max_bps",
                                                Bytes(blob.begin(), blob.end())};
      for (int b = 0; b < 8; ++b) s.scheduled_transaction[b] = static_cast<std::uint8_t>(i >> (8 * b));
      s.scheduled_transaction[31] = 0x44;
      s.admission_order = i;
      s.resolution = std::pair{s.activation_at, records::AuthorityOutcome{records::authority_outcome::Applied{}}};
      const std::string key = state::authority_record_key(s.scheduled_transaction, 0);
      must(state::put_authority_schedule(*db, key, s).has_value(), "schedule");
      index.push_back(key);
    }
    if (resolved) {
      must(state::write_authority_index(*db, index).has_value(), "index");
      const std::string counter = std::to_string(resolved);
      must(db->put_meta(state::kGovernanceAdmissionCounterKey, Bytes(counter.begin(), counter.end())).has_value(),
           "counter");
    }
    must(db->flush().has_value(), "flush");
    auto e = engine::read_sealed_admission_params(engine::StateEngine(db, true));
    must(e.has_value(), "engine");
    engine = std::make_unique<engine::StateEngine>(std::move(*e));
    engine->skip_pow_requirement = true;
    // One transaction first: the account tree, the supply totals and the schedule side tree
    // (the first Commons sweep proves the history once and builds it) are built once.
    must(engine::apply_transaction(*engine, next_tx()).has_value(), "warm-up transaction");
  }

  Transaction next_tx() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    ts += 1;
    Transaction tx;
    tx.parents = *db->get_dag_tips();
    tx.timestamp = ts;
    tx.nonce = (*db->get_account(s.id))->nonce;
    tx.from = s.id;
    Transfer t;
    t.to = to.id;
    t.amount = 1;
    tx.actions = {Action(std::move(t))};
    tx.tx_id = tx.compute_tx_id();
    auto sig = crypto::mldsa44::sign(s.keys.secret_key, tx.sighash(engine->genesis_params_root_or_zero()));
    tx.signatures = {TaggedSignature{1, Bytes(s.keys.public_key.begin(), s.keys.public_key.end()),
                                     Bytes(sig->begin(), sig->end())}};
    return tx;
  }
};

Chain& chain(std::size_t resolved) {
  // Kept to the end of the process: the stores close with it, not in static destruction.
  static auto* chains = new std::map<std::size_t, std::unique_ptr<Chain>>();
  auto& c = (*chains)[resolved];
  if (!c) c = std::make_unique<Chain>(resolved);
  return *c;
}

void run(benchmark::State& state, bool full_walks) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.engine->sweep_full_walks = full_walks;
  const std::uint64_t reference_before = engine::authority_reference_passes();
  engine::ApplyProfile profile;
  engine::set_apply_profile(&profile);
  for (auto _ : state) {
    state.PauseTiming();
    Transaction tx = c.next_tx();
    state.ResumeTiming();
    auto r = engine::apply_transaction(*c.engine, tx);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  engine::set_apply_profile(nullptr);
  c.engine->sweep_full_walks = false;
  bench::report_profile(state, profile);
  state.counters["reference_passes"] = static_cast<double>(engine::authority_reference_passes() - reference_before);
  state.SetItemsProcessed(state.iterations());
}

void BM_TransferAmongResolvedSchedules(benchmark::State& state) { run(state, false); }
void BM_TransferAmongResolvedSchedulesReferencePass(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_TransferAmongResolvedSchedules)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);
BENCHMARK(BM_TransferAmongResolvedSchedulesReferencePass)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

BENCHMARK_MAIN();
