// Signed one-Transfer transactions through admission, apply_inner and the commit, on the
// development genesis holding 1k, 10k and 100k pending receive-consent offers, none of them
// due. The sweeps that lapse offers and return an estate's succession offers read only what
// is due, so the cost per transaction should not follow the number of offers: the 100k
// figure against the 1k figure of the same run is the measure. The same transactions with the
// sweeps walking every offer (the engine's reference switch) show what that saves. The data
// directory is TESMIR_BENCH_DIR (default ./offers-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <array>
#include <map>
#include <memory>

#include "bench_main.hpp"
#include "core/transaction.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/records/offers/offers.hpp"
#include "state/stores/offers/offers_settings.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 512;

fs::path bench_dir() { return bench::data_dir("offers-bench-data"); }
using bench::must;
using bench::Signer;

// One chain per offer count, built once: the signers, and `offers` pending offers of one
// velkin each from a poster none of the transactions comes from, due in a year.
struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  explicit Chain(std::size_t offers) {
    dir = bench_dir() / ("offers-" + std::to_string(offers));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    // The richest single-key account funds the signers and the offers: the supply stays whole.
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + offers);
    signers = bench::fund_signers(*db, rich, kSigners, 0x0F);
    for (std::size_t i = 0; i < offers; ++i) {
      records::OfferRecord o;
      for (int b = 0; b < 8; ++b) o.offer_id[b] = static_cast<std::uint8_t>(i >> (8 * b));
      o.offer_id[31] = 0x0F;
      o.sender = rich.account_id;
      o.recipient = signers[i % kSigners].id;
      o.amount_velkins = 1;
      o.created_at = static_cast<std::uint64_t>(kGenesisTs);
      o.expires_at = static_cast<std::uint64_t>(kGenesisTs) + 31'536'000;
      o.status = records::OfferStatus::Pending;
      rich.balance -= 1;
      must(state::put_receive_consent_offer(*db, o).has_value(), "offer");
    }
    must(db->put_account(rich).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    // One transaction first: the account tree, the supply totals and, on a store that
    // predates them, the due indexes are built once.
    bench::warm_up(*engine, next_tx());
  }

  Transaction next_tx() {
    const Signer& s = signers[next % signers.size()];
    const Signer& to = signers[(next + 1) % signers.size()];
    ++next;
    ts += 1;
    return bench::signed_transfer(*db, *engine, s, to, ts);
  }
};

Chain& chain(std::size_t offers) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::size_t, std::unique_ptr<Chain>>());
  auto& c = (*chains)[offers];
  if (!c) c = std::make_unique<Chain>(offers);
  return *c;
}

void run(benchmark::State& state, bool full_walks) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.engine->sweep_full_walks = full_walks;
  bench::time_applies(state, *c.engine, [&] { return c.next_tx(); });
  c.engine->sweep_full_walks = false;
}

void BM_TransferAmongPendingOffers(benchmark::State& state) { run(state, false); }
void BM_TransferAmongPendingOffersFullWalk(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_TransferAmongPendingOffers)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_TransferAmongPendingOffersFullWalk)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

TESMIR_BENCH_MAIN();
