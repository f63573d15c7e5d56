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

#include "bench_main.hpp"
#include "core/actions/relics.hpp"
#include "core/transaction.hpp"
#include "crypto/mldsa44.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/records/relics/relic.hpp"
#include "state/records/relics/relic_offer.hpp"
#include "state/stores/relics/relics.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;

fs::path bench_dir() { return bench::data_dir("relic-offers-bench-data"); }
using bench::must;
using bench::Signer;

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
    db = bench::genesis_store(dir, kGenesisTs + 10);
    // The richest single-key account funds the signers and the offers: the supply stays whole.
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance);
    signers = bench::fund_signers(*db, rich, kSigners, 0x0F);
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
    must(db->put_account(rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    // One transaction first: the account tree, the supply totals and, on a store that
    // predates them, the due indexes are built once.
    bench::warm_up(*engine, next_tx(false));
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
    return bench::signed_tx_on_tips(*db, *engine, s, ts, std::move(act), true);
  }
};

Chain& chain(std::size_t offers) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::size_t, std::unique_ptr<Chain>>());
  auto& c = (*chains)[offers];
  if (!c) c = std::make_unique<Chain>(offers);
  return *c;
}

void run(benchmark::State& state, bool hand_off, bool full_walks) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.engine->sweep_full_walks = full_walks;
  engine::ApplyProfile profile;
  engine::set_apply_profile(*c.engine, &profile);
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
  engine::set_apply_profile(*c.engine, nullptr);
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

TESMIR_BENCH_MAIN();
