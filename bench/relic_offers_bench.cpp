// Signed transactions through admission, apply_inner and the commit, on the development
// genesis holding no and 100,000 settled relic offers. A plain one-Transfer transaction does
// not read relic offers at all; a relic hand-off asks whether the relic has a Pending offer,
// which the pending index answers with one point read whatever the number of settled
// offers. The hand-off with the engine's reference switch walks every offer instead, and a
// bare ML-DSA-44 verification in the same run is the yardstick for all of them. The data
// directory is TESMIR_BENCH_DIR (default ./relic-offers-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <array>
#include <map>
#include <memory>

#include "core/actions/offers_promises.hpp"
#include "core/clock.hpp"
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
#include "state/records/account.hpp"
#include "state/records/relic.hpp"
#include "state/records/relic_offer.hpp"
#include "state/stores/relics.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;

fs::path bench_dir() { return bench::data_dir("relic-offers-bench-data"); }
using bench::must;

struct Signer {
  AccountId id;
  crypto::mldsa44::KeyPair keys;
};

constexpr std::size_t kRelics = 64;

// One chain per offer count, built once: the signers, one relic held by each of the first
// kRelics of them, and `offers` settled (Accepted) offers spread over those relics.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;
  std::vector<std::size_t> holder;  // the signer holding each relic

  explicit Chain(std::size_t offers) {
    dir = bench_dir() / ("relic-offers-" + std::to_string(offers));
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open");
    db = std::shared_ptr<state::StateDb>(std::move(*opened));
    FixedClock clock(kGenesisTs + 10);
    must(genesis::genesis_boot(*db, std::optional<json::Value>(json::Value(genesis::sealed_manifest())), clock).has_value(),
         "genesis");
    // The richest single-key account funds the signers and the offers: the supply stays whole.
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
      seed[31] = 0x0F;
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
    for (std::size_t k = 0; k < kRelics; ++k) {
      records::RelicRecord r;
      r.relic_id = relic_id(k);
      r.minter = signers[k].id.to_b58();
      r.holder = r.minter;
      r.backing = relic_backing::Unbacked{};
      r.denomination = "testnet";
      r.status = records::relic_status::Live{};
      r.minted_at = static_cast<std::uint64_t>(kGenesisTs);
      must(state::put_relic(*db, r).has_value(), "relic");
      holder.push_back(k);
    }
    for (std::size_t i = 0; i < offers; ++i) {
      records::RelicOfferRecord o;
      for (int b = 0; b < 8; ++b) o.offer_id[b] = static_cast<std::uint8_t>(i >> (8 * b));
      o.offer_id[31] = 0x0F;
      o.relic_id = relic_id(i % kRelics);
      o.offerer = signers[i % kSigners].id.to_b58();
      o.recipient = signers[(i + 1) % kSigners].id.to_b58();
      o.created_at = static_cast<std::uint64_t>(kGenesisTs);
      o.expires_at = static_cast<std::uint64_t>(kGenesisTs) + 86'400;
      o.status = records::RelicOfferStatus::Accepted;
      must(state::put_relic_offer(*db, o).has_value(), "offer");
    }
    must(db->put_account(*rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    auto e = engine::read_sealed_admission_params(engine::StateEngine(db, true));
    must(e.has_value(), "engine");
    engine = std::make_unique<engine::StateEngine>(std::move(*e));
    engine->skip_pow_requirement = true;
    // One transaction first: the account tree, the supply totals and, on a store that
    // predates them, the due indexes are built once.
    must(engine::apply_transaction(*engine, next_tx(false)).has_value(), "warm-up transaction");
  }

  static Bytes32 relic_id(std::size_t k) {
    Bytes32 id{};
    id[0] = static_cast<std::uint8_t>(k);
    id[31] = 0x5E;
    return id;
  }

  // A one-Transfer transaction, or the hand-off of one relic from its holder to the next
  // signer (which takes it at once).
  Transaction next_tx(bool hand_off) {
    std::size_t from = next % signers.size(), dest = (next + 1) % signers.size();
    Action act;
    if (hand_off) {
      const std::size_t k = next % kRelics;
      from = holder[k];
      dest = (from + 1) % signers.size();
      RelicTransferOffer o;
      o.relic_id = relic_id(k);
      o.recipient = signers[dest].id;
      act = Action(o);
      holder[k] = dest;
    } else {
      Transfer t;
      t.to = signers[dest].id;
      t.amount = 1;
      act = Action(std::move(t));
    }
    const Signer& s = signers[from];
    ++next;
    ts += 1;
    Transaction tx;
    tx.parents = *db->get_dag_tips();
    tx.timestamp = ts;
    tx.nonce = (*db->get_account(s.id))->nonce;
    tx.from = s.id;
    tx.actions = {std::move(act)};
    tx.sender_public_key = Bytes(s.keys.public_key.begin(), s.keys.public_key.end());
    tx.tx_id = tx.compute_tx_id();
    auto sig = crypto::mldsa44::sign(s.keys.secret_key, tx.sighash(engine->genesis_params_root_or_zero()));
    tx.signatures = {TaggedSignature{1, Bytes(s.keys.public_key.begin(), s.keys.public_key.end()),
                                     Bytes(sig->begin(), sig->end())}};
    return tx;
  }
};

Chain& chain(std::size_t offers) {
  // Kept to the end of the process: the stores close with it, not in static destruction.
  static auto* chains = new std::map<std::size_t, std::unique_ptr<Chain>>();
  auto& c = (*chains)[offers];
  if (!c) c = std::make_unique<Chain>(offers);
  return *c;
}

void run(benchmark::State& state, bool hand_off, bool full_walks) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.engine->sweep_full_walks = full_walks;
  engine::ApplyProfile profile;
  engine::set_apply_profile(&profile);
  for (auto _ : state) {
    state.PauseTiming();
    Transaction tx = c.next_tx(hand_off);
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
}

void BM_TransferAmongSettledRelicOffers(benchmark::State& state) { run(state, false, false); }
void BM_RelicHandOffAmongSettledRelicOffers(benchmark::State& state) { run(state, true, false); }
void BM_RelicHandOffAmongSettledRelicOffersFullWalk(benchmark::State& state) { run(state, true, true); }

// The reference: one ML-DSA-44 verification of a transaction-sized message.
void BM_MlDsa44Verify(benchmark::State& state) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  auto kp = crypto::mldsa44::keygen(seed);
  const Bytes msg(96, 0x5A);
  auto sig = crypto::mldsa44::sign(kp->secret_key, msg);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::mldsa44::verify(kp->public_key, msg, *sig));
}

BENCHMARK(BM_MlDsa44Verify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferAmongSettledRelicOffers)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_RelicHandOffAmongSettledRelicOffers)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_RelicHandOffAmongSettledRelicOffersFullWalk)
    ->Arg(0)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
