// Signed one-Transfer transactions through admission, apply_inner and the commit, on the
// development genesis holding 1,000 and 1,000,000 open payment instruments (invoices, credit
// lines, deposits and conditional payments, a quarter each) of which none is due. The expiry,
// maturity and oracle sweeps run before every transaction and read only their due filing, so
// the two figures should stay close; the literal walk of every instrument tree (the engine's
// reference switch) is run beside them at small sizes to show what the filing saves. A bare
// ML-DSA-44 verification in the same run is the yardstick. The data directory is
// TESMIR_BENCH_DIR (default ./instruments-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <array>
#include <map>
#include <memory>

#include "bench_main.hpp"
#include "core/transaction.hpp"
#include "crypto/mldsa44.hpp"
#include "ledger_chain.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 256;
constexpr std::uint64_t kFar = 4'000'000'000;  // far beyond any time the runs reach

using bench::must;
using bench::Signer;

Bytes32 id_of(std::size_t i, std::uint8_t kind) {
  Bytes32 id{};
  for (int b = 0; b < 8; ++b) id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  id[31] = kind;
  return id;
}

struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  Timestamp ts = kGenesisTs + 10;
  std::size_t next = 0;

  explicit Chain(std::size_t instruments) {
    dir = bench::data_dir("instruments-bench-data") / ("instruments-" + std::to_string(instruments));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    const std::size_t each = instruments / 4;
    // The conditionals hold one velkin each, taken from the funder: the supply stays whole.
    records::Account rich =
        bench::richest_single_key(*db, Balance{kSigners} * bench::kSignerBalance + Balance{each});
    signers = bench::fund_signers(*db, rich, kSigners, 0x41);
    rich.balance -= each;
    const Bytes a = signers[0].public_key();
    const Bytes b = signers[1].public_key();
    for (std::size_t i = 0; i < each; ++i) {
      records::InvoiceRecord inv;
      inv.invoice_id = id_of(i, 1);
      inv.issuer_pubkey = a;
      inv.amount_velkins = 10;
      inv.expiry = kFar;
      must(state::put_invoice(*db, inv).has_value(), "invoice");
      records::CreditRecord cr;
      cr.credit_id = id_of(i, 2);
      cr.grantor_pubkey = a;
      cr.beneficiary_pubkey = b;
      cr.ceiling_velkins = 1'000'000;
      cr.expiry = kFar;
      must(state::put_credit(*db, cr).has_value(), "credit");
      records::DepositRecord d;
      d.deposit_id = id_of(i, 3);
      d.depositor_pubkey = a;
      d.obligor_pubkey = b;
      d.principal_velkins = 100;
      d.term_seconds = 86'400;
      d.compounding = "Simple";
      d.maturity_timestamp = kFar;
      d.total_due_velkins = 100;
      must(state::put_deposit(*db, d).has_value(), "deposit");
      records::ConditionalRecord c;
      c.type_v_id = id_of(i, 4);
      c.sender_pubkey = a;
      c.recipient_pubkey = b;
      c.amount_velkins = 1;
      c.valid_until = kFar;
      c.fallback = "Void";
      if (i % 2) {
        c.condition_type = "OracleTrigger";
        c.oracle_trigger_threshold_cents = 1;  // below any price the meta holds
        c.oracle_creation_price_cents = 200;
      }
      must(state::put_conditional(*db, c).has_value(), "conditional");
    }
    must(db->put_account(rich).has_value(), "funder");
    must(db->put_meta("hedgeqv_oracle_trigger_enabled", Bytes{'t', 'r', 'u', 'e'}).has_value(), "switch");
    must(db->put_meta("oracle_price_qv_usd_cents", Bytes{'2', '0', '0'}).has_value(), "price");
    must(db->flush().has_value(), "flush");
    engine = bench::sealed_engine(db);
    // One transaction first: the account tree, the supply totals and the due filing are
    // built once.
    bench::warm_up(*engine, next_tx());
  }

  Transaction next_tx() {
    const std::size_t from = next % signers.size(), dest = (next + 1) % signers.size();
    Transfer t;
    t.to = signers[dest].id;
    t.amount = 1;
    ++next;
    ts += 1;
    return bench::signed_tx_on_tips(*db, *engine, signers[from], ts, Action(std::move(t)), true);
  }
};

Chain& chain(std::size_t instruments) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::size_t, std::unique_ptr<Chain>>());
  auto& c = (*chains)[instruments];
  if (!c) c = std::make_unique<Chain>(instruments);
  return *c;
}

void run(benchmark::State& state, bool full_walks) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  c.engine->sweep_full_walks = full_walks;
  bench::time_applies(state, *c.engine, [&] { return c.next_tx(); });
  c.engine->sweep_full_walks = false;
}

void BM_TransferAmongOpenInstruments(benchmark::State& state) { run(state, false); }
void BM_TransferAmongOpenInstrumentsFullWalk(benchmark::State& state) { run(state, true); }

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
BENCHMARK(BM_TransferAmongOpenInstruments)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_TransferAmongOpenInstrumentsFullWalk)->Arg(1'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

TESMIR_BENCH_MAIN();
