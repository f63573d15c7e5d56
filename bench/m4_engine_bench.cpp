// The deed engine's costs, each beside the work it cannot avoid, measured in the same run on
// the same store:
// - a catch-up that judges 48 slots of a mandate with 4 sources, beside the 48 x 4 sample
//   reads and 48 fee-reserve reads alone (ratio goal <= 1.5: the per-slot bookkeeping must
//   not dominate);
// - check_m4_deed_approval with 4 approvals of 16 signatures each, beside 64 bare ML-DSA-44
//   verifications of one digest (ratio goal <= 1.1);
// - a strategy deed funding with 4 sources and 1,000 namespace records, beside a plain 229 on
//   the same store (reported).
// The data directory is TESMIR_BENCH_DIR (default ./m4-engine-bench-data).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/actions/native_deeds_covenants.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db.hpp"
#include "state/engine/verb.hpp"
#include "state/engine/verb_table.hpp"
#include "state/engine/verbs/m4_engine.hpp"
#include "state/engine/verbs/native_verbs.hpp"
#include "state/native_reference/signal_records.hpp"
#include "state/records/account.hpp"
#include "state/records/timelock.hpp"
#include "state/stores/timelocks.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
namespace nr = state::native_reference;
namespace sig = state::signals;
namespace ov = records::operation_v2;
namespace m4 = engine::m4;
using Clock = std::chrono::steady_clock;

constexpr Timestamp kNow = 1'990'000'000;
constexpr std::size_t kSources = 4;

void must(bool ok, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "m4_engine_bench: {} failed\n", what);
    std::exit(1);
  }
}
template <class T>
T must(Result<T> r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "m4_engine_bench: {}: {}\n", what, r.error().message());
    std::exit(1);
  }
  return std::move(*r);
}
void must(Result<void> r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "m4_engine_bench: {}: {}\n", what, r.error().message());
    std::exit(1);
  }
}

Bytes32 filled(std::uint8_t v) {
  Bytes32 b{};
  b.fill(v);
  return b;
}
AccountId account(std::uint8_t v) { return AccountId{filled(v)}; }
Bytes publisher_key(std::size_t i) { return Bytes(1312, static_cast<std::uint8_t>(0x21 + i)); }
AccountId publisher(std::size_t i) { return AccountId{crypto::blake3(publisher_key(i))}; }
Bytes32 entry_id(std::size_t i) { return filled(static_cast<std::uint8_t>(0xE1 + i)); }
Bytes32 lock_id(std::size_t i) { return filled(static_cast<std::uint8_t>(0x71 + i)); }

fs::path bench_dir() {
  const char* d = std::getenv("TESMIR_BENCH_DIR");
  return fs::path(d ? d : "m4-engine-bench-data");
}

template <class T>
void signal(state::StateDb& db, const std::string& key, const T& v) {
  must(db.put_meta(key, must(sig::encode_signal_value(v), "signal value")), "signal write");
}
void text(state::StateDb& db, std::string_view key, std::string_view v) {
  must(db.put_meta(key, Bytes(v.begin(), v.end())), "meta write");
}
records::Account single(const AccountId& id, Bytes key, Balance balance = 0) {
  records::Account a;
  a.account_id = id;
  a.balance = balance;
  a.auth_policy = auth_policy::SingleSig{std::move(key)};
  return a;
}

records::FundingIntent funding_intent(const Bytes32& chain) {
  records::FundingIntent f;
  auto& m = f.mandate;
  m.chain_domain = chain;
  m.grantor = account(0x11);
  m.beneficiary = account(0x12);
  m.maturity = kNow + 10'000'000;
  m.created_at = kNow - 1'000;
  for (std::size_t i = 0; i < kSources; ++i) m.sources.push_back({entry_id(i), publisher(i), 1});
  m.valuation_pair = {0, 1};
  m.strategy = records::mandate_strategy::Rsi14Simple{30, 70};
  m.fill_ceiling_bps = 2'000;
  m.investable_bps = 9'000;
  m.one_fill_per_sample = true;
  m.max_fills_per_30d = 8;
  m.turnover_cap_bps_per_30d = 40'000;
  m.obs_tolerance_bps = 50;
  m.shelter_min_slots = 3;
  m.observe_min_valid_slots = 14;
  m.reentry_allowance_bps = 5'000;
  m.reentry_slots = 2;
  m.backoff_mult = 2;
  m.max_shelter_slots = 8;
  m.max_shelters_then_silent = 3;
  m.disclosure_hash = filled(0xD1);
  auto& t = f.terms;
  t.executor = account(0x31);
  t.watcher = account(0x32);
  t.denom_decimals = 8;
  t.asset_decimals = 6;
  t.reference_corpus = 1'000'000;
  t.max_spread_bps = 100;
  t.receiver_keys = filled(0x51);
  t.evm_chain_id = 42'161;
  t.custody.vault_profile = "vault-v1";
  t.custody.executor_ltc_pubkey = Bytes{0x02, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0,
                                        0x62, 0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d,
                                        0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
  t.custody.watcher_ltc_pubkey = Bytes{0x02, 0xc6, 0x04, 0x7f, 0x94, 0x41, 0xed, 0x7d, 0x6d, 0x30, 0x45,
                                       0x40, 0x6e, 0x95, 0xc0, 0x7c, 0xd8, 0x5c, 0x77, 0x8e, 0x4b, 0x8c,
                                       0xef, 0x3c, 0xa7, 0xab, 0xac, 0x09, 0xb9, 0x5c, 0x70, 0x9e, 0xe5};
  for (std::uint8_t i = 1; i <= 6; ++i) {
    Bytes20 a{};
    a.fill(i);
    (i == 1 ? t.custody.executor_evm
     : i == 2 ? t.custody.watcher_evm
     : i == 3 ? t.custody.desk_evm
     : i == 4 ? t.custody.usdc
     : i == 5 ? t.custody.claim
              : t.custody.deed_vault_factory) = a;
  }
  t.evidence_profile = 1;
  t.corpus_min_confirmations = 6;
  t.corpus_window_secs = 86'400;
  t.close_budget_secs = 3'600;
  t.max_buy_attempts_per_30d = 16;
  t.orientation = {"LTC", "USDC"};
  t.min_trade_denom = 3'300;
  t.min_trade_asset = 1;
  t.close_window_secs = 7'200;
  f.principal_velkins = 5'000'000;
  f.initial_fee_reserve_velkins = 10'000;
  return f;
}

struct World {
  std::unique_ptr<state::StateDb> db;
  Bytes32 chain = filled(0xC1);
  records::FundingIntent intent = funding_intent(chain);
  sig::SignalEntry entry;

  World() {
    fs::remove_all(bench_dir());
    fs::create_directories(bench_dir());
    db = must(state::StateDb::open(bench_dir() / "store"), "open");
    must(db->begin_atomic(), "bracket");
    state::StateDb& d = *db;
    must(d.put_meta("genesis_params_root", Bytes(chain.begin(), chain.end())), "chain");
    for (auto [slot, purpose, at] : {std::tuple{"reserved_activation_ts_02", "deed_shell_activation_v1", kNow - 200'000},
                                     std::tuple{"reserved_activation_ts_01", "signal_registry_activation_v1", Timestamp{0}}}) {
      text(d, std::string(slot) + "_claim", fmt::format("\"{}\"", purpose));
      text(d, slot, std::to_string(at));
    }
    must(d.put_account(single(account(0x11), Bytes(1312, 0x11), 1'000'000'000'000)), "grantor");
    for (std::uint8_t p : {0x12, 0x31, 0x32}) must(d.put_account(single(account(p), Bytes(1312, p))), "party");
    entry.name.text = "LTC/USDC";
    entry.quantity.text = "price USDC";
    entry.value_type = 1;
    entry.scale = 8;
    entry.valid_min = 1;
    entry.valid_max = i128{1} << 100;
    entry.slots_per_day = 24;
    entry.deadline_secs_after_slot = 600;
    entry.consumption_lifetime_slots = 48;
    entry.schema_rev = 1;
    for (std::size_t i = 0; i < kSources; ++i) {
      signal(d, sig::signal_entry_key(entry_id(i)), entry);
      signal(d, sig::signal_orientation_key(entry_id(i)), sig::OrientationRecord{{"LTC"}, {"USDC"}});
      signal(d, sig::signal_bind_key(entry_id(i), publisher(i)), sig::SignalBinding{lock_id(i), std::nullopt, 0, false});
      signal(d, sig::signal_deposit_used_key(lock_id(i)), sig::DepositUse{entry_id(i), publisher(i)});
      records::TimeLockContract l;
      l.id = TxId{lock_id(i)};
      l.sender = publisher(i);
      l.recipient_key = publisher_key(i);
      l.recipient_account_id = publisher(i);
      l.amount = 100'000'000;
      l.unlock_at = kNow + 40'000'000;
      l.status = records::timelock_status::Pending{};
      must(state::put_timelock(d, l), "lock");
      must(d.put_account(single(publisher(i), publisher_key(i))), "publisher");
    }
    sig::ReceivingKeysRecord row;
    row.keys.account = intent.mandate.beneficiary;
    row.keys.schema_rev = 1;
    row.keys.ltc_pubkey.bytes = intent.terms.custody.executor_ltc_pubkey;
    row.keys.evm_chain_id = intent.terms.evm_chain_id;
    row.keys.evm_address.fill(9);
    row.keys.derivation_profile = 1;
    row.keys.ltc_pop.bytes = Bytes(64, 1);
    row.keys.evm_pop.bytes = Bytes(65, 1);
    row.tx_id = intent.terms.receiver_keys;
    row.seq = 1;
    signal(d, sig::signal_receiving_keys_log_key(row.keys.account, 1), row);
    signal(d, sig::signal_receiving_keys_key(row.keys.account), row);
    signal(d, sig::signal_receiving_keys_id_key(row.tx_id), sig::ReceivingKeysIdIndex{row.keys.account, 1});
    must(db->commit_atomic(), "commit");
  }
};

std::string hex32(const Bytes32& b) {
  std::string s;
  for (std::uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

void namespaces(state::StateDb& db) {
  std::string approved = "[";
  for (int i = 0; i < 1'000; ++i) {
    Bytes32 bond{};
    bond[0] = static_cast<std::uint8_t>(i);
    bond[1] = static_cast<std::uint8_t>(i >> 8);
    bond[2] = 0xB0;
    approved += fmt::format("{}{{\"namespace\":\"ns{}\",\"owner\":\"x\",\"bond_lock_id\":\"{}\"}}", i ? "," : "", i,
                            hex32(bond));
  }
  approved += "]";
  must(db.begin_atomic(), "bracket");
  text(db, "child_chain_approved_namespaces", approved);
  must(db.commit_atomic(), "commit");
}


// One verb through its handler in the verb table, inside a bracket that is rolled back, so
// every round meets the same store. Returns nanoseconds per round.
double time_action(World& w, const Action& action, const Bytes32& tx_id, int rounds) {
  const records::Account stored = *must(w.db->get_account(account(0x11)), "grantor");
  Transaction tx;
  tx.from = stored.account_id;
  tx.tx_id = TxId{tx_id};
  tx.actions = {action};
  const engine::VerbSite site{tx.tx_id, 0, kNow, kNow};
  const engine::VerbRow& row = engine::verb_table()[action.tag()];
  std::chrono::nanoseconds spent{0};
  for (int i = 0; i < rounds; ++i) {
    records::Account sender = stored;
    must(w.db->begin_atomic(), "bracket");
    engine::Staging staging(*w.db);
    w.db->set_account_writes_sealed(true);
    const auto t0 = Clock::now();
    auto r = row.handler(engine::VerbCtx{*w.db, sender, staging, site, nullptr, tx, action});
    spent += Clock::now() - t0;
    w.db->set_account_writes_sealed(false);
    must(r, "the action");
    must(w.db->rollback_atomic(), "rollback");
  }
  return static_cast<double>(spent.count()) / rounds;
}

void report(benchmark::State& state, const char* what, double ns, double reference_ns, const char* reference) {
  state.counters[what] = ns;
  state.counters[reference] = reference_ns;
  state.counters["ratio"] = ns / reference_ns;
}

void BM_ValuationOf48SlotsWith4Sources(benchmark::State& state) {
  World w;
  const std::uint64_t latest = must(m4::latest_final_slot(w.entry, kNow), "latest slot");
  const std::uint64_t from = latest - 47;
  must(w.db->begin_atomic(), "bracket");
  for (std::size_t i = 0; i < kSources; ++i)
    for (std::uint64_t s = from; s <= latest; ++s)
      signal(*w.db, sig::signal_sample_key(entry_id(i), publisher(i), s),
             sig::SampleRecord{100 + static_cast<i128>(i), 1, static_cast<std::int64_t>((s + 1) * 3'600), filled(0x99)});
  must(w.db->put_meta("signal_fee_activation_day", Bytes{1, 0, 0, 0, 0, 0, 0, 0}), "day");
  const Bytes32 deed = filled(0xD1);
  must(w.db->put_meta(state::fee_reserve_key_v2(w.chain, deed), m4::encode_fee_reserve(1'000'000)), "reserve");
  must(w.db->commit_atomic(), "commit");
  records::DeedStateM4 deed_state;
  deed_state.mandate = w.intent.mandate;
  deed_state.terms = w.intent.terms;
  deed_state.shell = records::ShellState::Operating;
  deed_state.corpus.status = records::CorpusStatus::Funded;
  deed_state.corpus.deadline = kNow - 1;
  deed_state.reference_cash = 1'000'000;
  deed_state.next_slot = from;
  deed_state.source_health.assign(kSources, records::SourceHealth{});
  const std::vector<sig::SignalEntry> entries(kSources, w.entry);

  double engine_ns = 0;
  double reads_ns = 0;
  std::uint64_t rounds = 0;
  for (auto _ : state) {
    records::DeedStateM4 copy = deed_state;
    auto t0 = Clock::now();
    auto caught = must(m4::m4_catch_up(*w.db, w.chain, deed, kNow, copy), "catch-up");
    auto t1 = Clock::now();
    must(caught.evaluated_slots == 48, "48 slots judged");
    std::uint64_t found = 0;
    for (std::uint64_t s = from; s <= latest; ++s) {
      for (std::size_t i = 0; i < kSources; ++i) {
        auto sample = must(nr::load_original_sample(*w.db, deed_state.mandate.sources[i], entries[i], s,
                                                    static_cast<std::int64_t>((s + 1) * 3'600 + 601)),
                           "sample");
        found += sample.has_value();
      }
      found += must(m4::read_fee_reserve(*w.db, w.chain, deed), "reserve").has_value();
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(found);
    engine_ns += static_cast<double>((t1 - t0).count());
    reads_ns += static_cast<double>((t2 - t1).count());
    ++rounds;
  }
  report(state, "catch_up_ns", engine_ns / rounds, reads_ns / rounds, "reads_ns");
}
BENCHMARK(BM_ValuationOf48SlotsWith4Sources)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_ApprovalsOf4x16Signatures(benchmark::State& state) {
  World w;
  namespace mldsa = crypto::mldsa44;
  std::vector<AccountId> parties;
  std::vector<std::vector<mldsa::KeyPair>> keys(4);
  must(w.db->begin_atomic(), "bracket");
  for (std::size_t p = 0; p < 4; ++p) {
    auth_policy::MultiSig policy{16, 16, {}};
    for (std::size_t k = 0; k < 16; ++k) {
      std::array<std::uint8_t, mldsa::kSeedBytes> seed{};
      seed[0] = static_cast<std::uint8_t>(p);
      seed[1] = static_cast<std::uint8_t>(k);
      keys[p].push_back(*mldsa::keygen(seed));
      policy.public_keys.emplace_back(keys[p].back().public_key.begin(), keys[p].back().public_key.end());
    }
    records::Account a;
    a.account_id = account(static_cast<std::uint8_t>(0x81 + p));
    a.auth_policy = policy;
    must(w.db->put_account(a), "party");
    parties.push_back(a.account_id);
  }
  must(w.db->commit_atomic(), "commit");
  ov::Receipt receipt;
  receipt.slot = 9;
  records::StrategyCommandV2 command{records::kStrategyCommandVersion2, filled(0xD2), receipt};
  const Bytes32 digest = must(m4::deed_approval_digest(w.chain, command), "digest");
  std::vector<TaggedSignature> all;
  for (std::size_t p = 0; p < 4; ++p) {
    records::DeedApproval a{parties[p], AuthScheme{auth_scheme::MultiSig{16, 16}}, {}};
    for (const auto& k : keys[p]) {
      auto sig = *mldsa::sign(k.secret_key, digest);
      a.signatures.push_back(TaggedSignature{1, Bytes(k.public_key.begin(), k.public_key.end()),
                                             Bytes(sig.begin(), sig.end())});
      all.push_back(a.signatures.back());
    }
    std::get<ov::Receipt>(command.operation).approvals.push_back(std::move(a));
  }
  Transaction tx;
  tx.from = account(0x11);
  tx.tx_id = TxId{filled(0x7A)};
  tx.actions = {Action(NativeReferenceStrategyRecord{Bytes{2, 0}})};

  double check_ns = 0;
  double bare_ns = 0;
  std::uint64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = must(m4::check_m4_deed_approval(*w.db, tx, w.chain, command, parties), "approvals");
    auto t1 = Clock::now();
    must(r.signers.size() == 5, "five signers");
    bool ok = true;
    for (const TaggedSignature& s : all) ok = mldsa::verify(s.public_key, digest, s.signature) && ok;
    auto t2 = Clock::now();
    must(ok, "bare verifications");
    check_ns += static_cast<double>((t1 - t0).count());
    bare_ns += static_cast<double>((t2 - t1).count());
    ++rounds;
  }
  report(state, "approval_check_ns", check_ns / rounds, bare_ns / rounds, "bare_verify_ns");
}
BENCHMARK(BM_ApprovalsOf4x16Signatures)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StrategyFundingBesideAPlain229(benchmark::State& state) {
  World w;
  // Argument 1: the registry holds 1,000 namespace records; 0: none (what they cost).
  if (state.range(0) != 0) namespaces(*w.db);
  const Bytes32 posting = filled(0xA1);
  const Bytes32 plain_posting = filled(0xA2);
  records::PostedIntent posted{posting, kNow - 10, w.intent, must(m4::funding_intent_digest(w.intent), "digest"),
                               std::nullopt};
  const records::PlainIntent plain_intent{w.chain, account(0x11), account(0x12), kNow + 1'000, 5'000'000};
  records::PostedPlain plain{plain_posting, kNow - 10, plain_intent, std::nullopt};
  must(w.db->begin_atomic(), "bracket");
  must(w.db->put_meta(state::m4_posted_key(state::kM4Prefix, w.chain, posting),
                      must(records::encode_posted_intent(posted), "posting")),
       "posting");
  must(w.db->put_meta(state::m4_posted_plain_key(state::kM4Prefix, w.chain, plain_posting),
                      must(records::encode_posted_plain(plain), "plain posting")),
       "plain posting");
  must(w.db->commit_atomic(), "commit");
  const Action strategy(NativeQvDeedFund{
      NativeQvDeedFunding{account(0x12), w.intent.principal_velkins, w.intent.mandate.maturity, posting}});
  const Action plain_fund(NativeQvDeedFund{NativeQvDeedFunding{account(0x12), 5'000'000, kNow + 1'000, plain_posting}});
  double strategy_ns = 0;
  double plain_ns = 0;
  std::uint64_t rounds = 0;
  for (auto _ : state) {
    strategy_ns += time_action(w, strategy, filled(0xF1), 1);
    plain_ns += time_action(w, plain_fund, filled(0xF2), 1);
    ++rounds;
  }
  report(state, "strategy_funding_ns", strategy_ns / rounds, plain_ns / rounds, "plain_229_ns");
}
BENCHMARK(BM_StrategyFundingBesideAPlain229)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
