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

#include "core/actions/deeds.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "deed_bench_intent.hpp"
#include "state/db.hpp"
#include "state/engine/verb.hpp"
#include "state/engine/verb_table.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
namespace nr = state::deeds;
namespace sig = state::signals;
namespace ov = records::operation_v2;
namespace deeds = engine::deeds;
using Clock = std::chrono::steady_clock;
using namespace deedbench;

constexpr std::size_t kSources = 4;
constexpr std::string_view kDataDir = "m4-engine-bench-data";

records::Account single(const AccountId& id, Bytes key, Balance balance = 0) {
  records::Account a;
  a.account_id = id;
  a.balance = balance;
  a.auth_policy = auth_policy::SingleSig{std::move(key)};
  return a;
}

struct World {
  std::unique_ptr<state::StateDb> db;
  Bytes32 chain = filled(0xC1);
  records::FundingIntent intent = funding_intent(chain, kSources);
  sig::SignalEntry entry;

  World() {
    fs::remove_all(bench_dir(kDataDir));
    fs::create_directories(bench_dir(kDataDir));
    db = must(state::StateDb::open(bench_dir(kDataDir) / "store"), "open");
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
    entry = hourly_price_entry();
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
    const sig::ReceivingKeysRecord row = receiving_keys_row(intent);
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
    auto r = row.handler(engine::VerbCtx{*w.db, sender, staging, site, nullptr, nullptr, tx, action});
    spent += Clock::now() - t0;
    w.db->set_account_writes_sealed(false);
    must(r, "the action");
    must(w.db->rollback_atomic(), "rollback");
  }
  return static_cast<double>(spent.count()) / rounds;
}

void BM_ValuationOf48SlotsWith4Sources(benchmark::State& state) {
  World w;
  const std::uint64_t latest = must(deeds::latest_final_slot(w.entry, kNow), "latest slot");
  const std::uint64_t from = latest - 47;
  must(w.db->begin_atomic(), "bracket");
  for (std::size_t i = 0; i < kSources; ++i)
    for (std::uint64_t s = from; s <= latest; ++s)
      signal(*w.db, sig::signal_sample_key(entry_id(i), publisher(i), s),
             sig::SampleRecord{100 + static_cast<i128>(i), 1, static_cast<std::int64_t>((s + 1) * 3'600), filled(0x99)});
  must(w.db->put_meta("signal_fee_activation_day", Bytes{1, 0, 0, 0, 0, 0, 0, 0}), "day");
  const Bytes32 deed = filled(0xD1);
  must(w.db->put_meta(state::fee_reserve_key_v2(w.chain, deed), deeds::encode_fee_reserve(1'000'000)), "reserve");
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
    auto caught = must(deeds::m4_catch_up(*w.db, w.chain, deed, kNow, copy), "catch-up");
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
      found += must(deeds::read_fee_reserve(*w.db, w.chain, deed), "reserve").has_value();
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
  const Bytes32 digest = must(deeds::deed_approval_digest(w.chain, command), "digest");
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
    auto r = must(deeds::check_m4_deed_approval(*w.db, tx, w.chain, command, parties), "approvals");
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
  records::PostedIntent posted{posting, kNow - 10, w.intent, must(deeds::funding_intent_digest(w.intent), "digest"),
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

std::string_view tesmir::deedbench::program_name() { return "deed_engine_bench"; }

BENCHMARK_MAIN();
