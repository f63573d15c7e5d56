// Signed one-Transfer transactions through admission, apply_inner and the commit, on the
// development genesis grown to 10k, 100k and 1M funded accounts; with the time split per
// phase, the bare ML-DSA-44 verification rate and one fdatasync on the same disk as the
// references. The data directory is TESMIR_BENCH_DIR (default ./engine-bench-data), on the
// disk being measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "ledger_references.hpp"
#include "core/clock.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/manifest.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;

fs::path bench_dir() { return bench::data_dir("engine-bench-data"); }
using bench::must;

struct Signer {
  AccountId id;
  crypto::mldsa44::KeyPair keys;
};

// One grown chain per account count, built once.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  explicit Chain(std::size_t accounts) {
    dir = bench_dir() / ("accounts-" + std::to_string(accounts));
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open");
    db = std::shared_ptr<state::StateDb>(std::move(*opened));
    FixedClock clock(kGenesisTs + 10);
    must(genesis::genesis_boot(*db, std::optional<json::Value>(json::Value(genesis::sealed_manifest())), clock).has_value(), "genesis");
    // The richest single-key account funds the rest; moving value keeps the supply whole.
    std::optional<records::Account> rich;
    auto all = db->iter_all_accounts();
    must(all.has_value(), "accounts");
    for (auto& a : *all)
      if (std::holds_alternative<auth_policy::SingleSig>(a.auth_policy) && (!rich || a.balance > rich->balance)) rich = a;
    must(rich && rich->balance > Balance{kSigners} * 1'000'000'000 + accounts, "a rich account");
    for (std::size_t i = 0; i < kSigners; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed[0] = static_cast<std::uint8_t>(i);
      seed[1] = static_cast<std::uint8_t>(i >> 8);
      seed[31] = 0xBE;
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
    for (std::size_t i = 0; i < accounts; ++i) {
      records::Account a;
      Bytes32 id{};
      for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
      id[31] = 0xA5;
      a.account_id = AccountId{id};
      a.balance = 1;
      a.auth_policy = auth_policy::SingleSig{Bytes(1312, 7)};
      rich->balance -= 1;
      must(db->put_account(a).has_value(), "account");
    }
    must(db->put_account(*rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    auto e = engine::read_sealed_admission_params(engine::StateEngine(db, true));
    must(e.has_value(), "engine");
    engine = std::make_unique<engine::StateEngine>(std::move(*e));
    // The proof of work is the sender's cost, not the node's: leave it out.
    engine->skip_pow_requirement = true;
    // One transaction first: it builds the account tree and takes the supply totals once,
    // which every later transaction then only updates.
    const auto start = std::chrono::steady_clock::now();
    must(engine::apply_transaction(*engine, next_tx()).has_value(), "warm-up transaction");
    warmup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  double warmup_ms = 0;

  Transaction next_tx() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    ts += 1;
    Transaction tx;
    auto tips = db->get_dag_tips();
    tx.parents = *tips;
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

Chain& chain(std::size_t accounts) {
  // Kept to the end of the process: the stores close with it, not in static destruction.
  static auto* chains = new std::map<std::size_t, std::unique_ptr<Chain>>();
  auto& c = (*chains)[accounts];
  if (!c) c = std::make_unique<Chain>(accounts);
  return *c;
}

void BM_ApplySignedTransfer(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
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
  bench::report_profile(state, profile);
  state.counters["first_tx_ms"] = c.warmup_ms;
}
BENCHMARK(BM_ApplySignedTransfer)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(200);

TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

BENCHMARK_MAIN();
