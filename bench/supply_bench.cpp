// The supply check of the apply path at scale. On a development chain grown to 10k, 100k and
// 1M accounts, one-action transactions of each verb family are applied through the driver,
// each committed on its own, every one beside a Transfer from the same signers in the same
// run: with the totals kept by the supply tracker every family costs what a Transfer costs,
// never a walk of the store (the tracker's walk counter is reported and must stay 0). And
// the supply walk itself (what start-up and the auditor run), beside the reading it replaced
// in the same run: every account read three times, for the balances, again by id for the
// savings locks, and once more for the xQV holdings.
//
// The data directory is TESMIR_BENCH_DIR (default ./supply-bench-data), on the disk being
// measured. Each size is built once per process, so run the 1M point alone
// (--benchmark_filter='/1000000'): it needs some GB of disk and memory.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.hpp"
#include "core/actions/authority.hpp"
#include "core/actions/bound_anchors.hpp"
#include "core/actions/child_chains.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/actions/offers.hpp"
#include "core/actions/promises.hpp"
#include "core/actions/refusals.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/transfer.hpp"
#include "core/binding_message.hpp"
#include "core/json/value.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "ledger_chain.hpp"
#include "state/db_trees.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/supply.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::must;
using bench::Signer;

constexpr Timestamp kGenesisTs = 1789040036;
constexpr std::size_t kSigners = 12;
constexpr int kPairs = 12;  // transactions of a family per measurement, each beside a Transfer

fs::path bench_dir() { return bench::data_dir("supply-bench-data"); }

double since_us(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

Bytes32 id_of(std::uint64_t n, std::uint8_t tag) {
  Bytes32 id{};
  for (int b = 0; b < 8; ++b) id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
  id[31] = tag;
  return id;
}
const Bytes kSecret{'k', 'e', 'y'};

struct Chain {
  fs::path dir;
  std::shared_ptr<state::StateDb> db;
  std::unique_ptr<engine::StateEngine> engine;
  std::vector<Signer> signers;
  std::vector<bool> enrolled;
  Timestamp ts = kGenesisTs + 10;
  std::uint64_t serial = 0;
  std::size_t next = 0;
  Bytes32 faucet{};

  explicit Chain(std::size_t accounts) {
    dir = bench_dir() / ("accounts-" + std::to_string(accounts));
    db = bench::genesis_store(dir, kGenesisTs + 10);
    constexpr Balance kTopUp = 100'000'000'000;  // an operator's bond and more each
    records::Account rich = bench::richest_single_key(*db, Balance{kSigners} * (bench::kSignerBalance + kTopUp));
    signers = bench::fund_signers(*db, rich, kSigners, 0x69);
    for (const Signer& s : signers) {
      records::Account a = db->get_account(s.id).value().value();
      a.balance += kTopUp;
      rich.balance -= kTopUp;
      must(db->put_account(a).has_value(), "top-up");
    }
    enrolled.assign(kSigners, false);
    must(db->put_account(rich).has_value(), "funder");
    must(db->remove_meta("verb_disabled:ScheduledPromise").has_value(), "promises on");
    must(db->put_meta("bound_anchor_activation_ts", Bytes{'1'}).has_value(), "anchors on");
    // The other accounts, written straight to the store: they hold nothing, so the supply
    // stays whole.
    auto raw = state::raw_store(*db);
    const std::size_t have = db->account_entry_count().value();
    for (std::size_t n = have; n < accounts; ++n) {
      records::Account a;
      a.account_id = AccountId{crypto::blake3(id_of(n, 0x5A))};
      a.nonce = 1;
      Bytes pk(1312);
      for (std::size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<std::uint8_t>(n * 131 + i);
      a.auth_policy = auth_policy::SingleSig{std::move(pk)};
      must(raw.insert(state::Tree::accounts, a.account_id.bytes, records::encode_account(a)).has_value(), "account");
    }
    must(db->flush().has_value(), "flush");
    db->invalidate_account_tree();
    engine = bench::sealed_engine(db);
    // What start-up does before the first transaction: the state root's caches and the totals.
    must(db->warm_state_root({}).has_value(), "state root");
    must(engine->supply_tracker.prime(*db).has_value(), "supply totals");
    // A group of every signer with one faucet, for the faucet family.
    CreateGroupAction g;
    g.group_id = id_of(0, 0x6A);
    for (std::size_t i = 0; i < 4; ++i) g.members.push_back(signers[i].public_key());
    g.spend_threshold = g.admin_threshold = 1;
    g.dissolvable = true;
    apply(tx(0, Action(g)));
    GroupFaucetCreate f;
    f.faucet_id = faucet = id_of(0, 0xFA);
    f.owner_pubkey = signers[0].public_key();
    f.membership_group = g.group_id;
    f.per_member_ration_velkins = 25;
    f.ration_epoch_seconds = 300;
    apply(tx(0, Action(f)));
  }

  Transaction tx(std::size_t from, Action action, std::optional<std::size_t> cosigner = std::nullopt) {
    ts += 1;
    Transaction t = bench::signed_tx_on_tips(*db, *engine, signers[from], ts, std::move(action), true);
    if (cosigner) {
      auto sig = crypto::mldsa44::sign(signers[*cosigner].keys.secret_key, t.sighash(engine->genesis_params_root_or_zero()));
      t.signatures.push_back(TaggedSignature{1, signers[*cosigner].public_key(), Bytes(sig->begin(), sig->end())});
    }
    return t;
  }
  void apply(const Transaction& t) {
    auto r = engine::apply_transaction(*engine, t);
    if (!r) std::fprintf(stderr, "refused: %s\n", r.error().message().c_str());
    must(r.has_value(), "transaction");
  }
  std::size_t from() { return next++ % kSigners; }

  Transaction transfer() {
    const std::size_t s = from();
    Transfer t;
    t.to = signers[(s + 1) % kSigners].id;
    t.amount = 1;
    return tx(s, Action(std::move(t)));
  }
};

Chain& chain(std::size_t accounts) {
  // Closed after the last benchmark, before the process ends.
  static auto* chains = ::tesmir::bench::kept_to_the_end(new std::map<std::size_t, std::unique_ptr<Chain>>());
  auto& c = (*chains)[accounts];
  if (!c) c = std::make_unique<Chain>(accounts);
  return *c;
}

// One transaction of each family, from the chain's next signer.
struct Family {
  const char* name;
  std::function<Transaction(Chain&)> make;
};
const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"transfer", [](Chain& c) { return c.transfer(); }},
      {"timelock", [](Chain& c) {
         const std::size_t s = c.from();
         TimeLockCreate l;
         l.recipient = c.signers[(s + 1) % kSigners].public_key();
         l.amount = 1;
         l.unlock_at = c.ts + 1'000'000;
         return c.tx(s, Action(l));
       }},
      {"group", [](Chain& c) {
         const std::size_t s = c.from();
         CreateGroupAction g;
         g.group_id = id_of(++c.serial, 0x6B);
         g.members = {c.signers[s].public_key(), c.signers[(s + 1) % kSigners].public_key()};
         g.spend_threshold = g.admin_threshold = 1;
         g.dissolvable = true;
         return c.tx(s, Action(g));
       }},
      {"faucet", [](Chain& c) {
         const std::size_t s = c.next++ % 4;
         return c.tx(s, Action(GroupFaucetFund{c.faucet, 5}));
       }},
      {"contract", [](Chain& c) {
         const std::size_t s = c.from(), o = (s + 1) % kSigners;
         ContractOpen k;
         k.counterparty = c.signers[o].id;
         k.max_exposure = 10;
         k.collateral_mode = CollateralMode::Full;
         k.collateral = 10;
         k.settlement_bond = 1;
         k.close_by = c.ts + 1'000'000;
         return c.tx(s, Action(k), o);
       }},
      {"promise", [](Chain& c) {
         const std::size_t s = c.from();
         ScheduledPromise p;
         p.promise_id = id_of(++c.serial, 0x6C);
         p.total_amount_velkins = 30;
         p.num_distributions = 3;
         p.period_secs = 86'400;
         p.first_distribution_epoch = static_cast<std::uint64_t>(c.ts + 1'000'000);
         p.recipient = c.signers[(s + 1) % kSigners].id;
         p.residual = c.signers[s].id;
         return c.tx(s, Action(p));
       }},
      {"offer", [](Chain& c) {
         const std::size_t s = c.from();
         OfferValue o;
         o.recipient = c.signers[(s + 1) % kSigners].id;
         o.amount_velkins = 7;
         o.expires_at = static_cast<std::uint64_t>(c.ts + 1'000'000);
         return c.tx(s, Action(o));
       }},
      {"operator", [](Chain& c) {
         const std::size_t s = c.from();
         const bool on = c.enrolled[s];
         c.enrolled[s] = !on;
         return on ? c.tx(s, Action(WithdrawOperatorEnrollment{})) : c.tx(s, Action(EnrollOperator{1'000'000'000, {}}));
       }},
      {"storage", [](Chain& c) {
         const std::size_t s = c.from();
         const std::string id = crypto::hex_encode(id_of(++c.serial, 0x6D));
         json::Object o;
         o.set("subject_id", id);
         o.set("mode", "SAFETY");
         o.set("funding", "TERM");
         o.set("size_ceiling_bytes", json::Value(std::uint64_t{100}));
         o.set("content_root", crypto::hex_encode(id_of(0, 0xCC)));
         o.set("escrow_velkins", json::Value(std::uint64_t{500}));
         o.set("funding_term_years", json::Value(std::uint64_t{1}));
         ChildChainRecord r;
         r.namespace_ = "storage_commitment";
         r.record_id = id;
         r.payload = json::to_string(json::Value(std::move(o)));
         r.payload_hash = crypto::blake3(std::string_view(r.payload));
         return c.tx(s, Action(std::move(r)));
       }},
      {"anchor", [](Chain& c) {
         const std::size_t s = c.from();
         BoundAnchorCreate a;
         a.creator_pubkey = c.signers[s].public_key();
         a.release_condition = release_condition::Time{static_cast<std::uint64_t>(c.ts + 1'000'000)};
         a.anchor_kind = AnchorKind::None;
         const auto h = crypto::sha256(kSecret);
         std::copy(h.begin(), h.end(), a.anchor_hash.begin());
         a.secret_custody = SecretCustody{1, 1, {"v"}, 0};
         a.release_currency = ReleaseCurrency::Qv;
         a.beneficiary.address = c.signers[(s + 1) % kSigners].id;
         a.promise_id = id_of(++c.serial, 0x6E);
         a.income_delivery = IncomeDelivery::OnChainQV;
         a.proof_deadline = static_cast<std::uint64_t>(c.ts + 1'000'000);
         auto message = bound_anchor_binding_message(a);
         must(message.has_value(), "anchor message");
         const Bytes32 domain = c.engine->genesis_params_root_or_zero();
         Bytes signed_bytes(domain.begin(), domain.end());
         signed_bytes.insert(signed_bytes.end(), message->begin(), message->end());
         auto sig = crypto::mldsa44::sign(c.signers[s].keys.secret_key, signed_bytes);
         a.pq_binding_sig = Bytes(sig->begin(), sig->end());
         return c.tx(s, Action(a));
       }},
  };
  return f;
}

// range(0): accounts; range(1): the family. Each of its transactions is applied beside a
// Transfer, the two alternating so that both meet the same store and the same machine.
void BM_FamilyBesideTransfer(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  const Family& family = families()[static_cast<std::size_t>(state.range(1))];
  state.SetLabel(family.name);
  const std::uint64_t walks_before = c.engine->supply_tracker.walks();
  double family_us = 0, transfer_us = 0;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i, ++n) {
      Transaction t = family.make(c);
      auto at = Clock::now();
      c.apply(t);
      family_us += since_us(at);
      t = c.transfer();
      at = Clock::now();
      c.apply(t);
      transfer_us += since_us(at);
    }
  }
  state.counters["family_us"] = family_us / n;
  state.counters["transfer_us"] = transfer_us / n;
  state.counters["per_transfer"] = family_us / transfer_us;
  state.counters["walks"] = static_cast<double>(c.engine->supply_tracker.walks() - walks_before);
}

// What each transaction cost when the apply path walked the state before and after it: a
// Transfer with the tracker switched off, beside one with it on.
void BM_TransferWalkingBesideTracked(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  double walking_us = 0, tracked_us = 0;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i, ++n) {
      Transaction t = c.transfer();
      c.engine->incremental_supply = false;
      auto at = Clock::now();
      c.apply(t);
      walking_us += since_us(at);
      c.engine->incremental_supply = true;
      // The walks kept nothing: the tracker takes its totals again, outside the figures.
      must(c.engine->supply_tracker.prime(*c.db).has_value(), "supply totals");
      t = c.transfer();
      at = Clock::now();
      c.apply(t);
      tracked_us += since_us(at);
    }
  }
  state.counters["walking_us"] = walking_us / n;
  state.counters["tracked_us"] = tracked_us / n;
  state.counters["walking_per_tracked"] = walking_us / tracked_us;
}

// The walk as start-up and the auditor run it, beside the reading it replaced: the walk, a
// second reading of every account by its id (the savings locks read apart), and a third
// scan for the xQV holdings.
void BM_SupplyWalkBesideThreeReadings(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Chain& c = chain(static_cast<std::size_t>(state.range(0)));
  double walk_us = 0, reference_us = 0;
  int n = 0;
  for (auto _ : state) {
    auto at = Clock::now();
    must(engine::walk_supply_totals(*c.db).has_value(), "walk");
    walk_us += since_us(at);
    at = Clock::now();
    must(state::compute_qv_supply_breakdown(*c.db).has_value(), "reference walk");
    const auto balances = state::iter_account_balances(*c.db).value();
    for (const auto& [id, balance] : balances) benchmark::DoNotOptimize(c.db->get_account(id));
    must(engine::compute_total_xqv_in_existence(*c.db).has_value(), "reference xQV");
    reference_us += since_us(at);
    ++n;
  }
  state.counters["walk_ms"] = walk_us / n / 1000.0;
  state.counters["three_readings_ms"] = reference_us / n / 1000.0;
  state.counters["speedup"] = reference_us / walk_us;
}

void family_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t accounts : {10'000, 100'000, 1'000'000})
    for (std::size_t f = 1; f < families().size(); ++f) b->Args({accounts, static_cast<std::int64_t>(f)});
}
BENCHMARK(BM_FamilyBesideTransfer)->Apply(family_args)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferWalkingBesideTracked)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SupplyWalkBesideThreeReadings)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
TESMIR_LEDGER_REFERENCES(bench_dir());

}  // namespace

TESMIR_BENCH_MAIN();
