// The deed engine's trading costs, each beside the work it cannot avoid, measured in the same
// run on the same store:
// - a buy Intent on a deed with 4 sources, beside its catch-up alone, with 0 and with 10,000
//   health events logged after the cursors by one publisher (reported: the second shows what a
//   noisy publisher costs every fill, since the disruption check reads its whole log);
// - a Receipt of 4 facts on an operation with 12 recorded events, beside reading, decoding
//   and re-encoding the intent record alone (ratio goal <= 2);
// - a listing page of 100 corpus receipts, beside 100 bare reads of the same records by the
//   acceptance rule (ratio goal <= 1.3; the raw reads alone are reported too).
// The data directory is TESMIR_BENCH_DIR (default ./m4-trading-bench-data).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "deed_bench_support.hpp"
#include "state/db.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/records/account.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
namespace nr = state::deeds;
namespace sig = state::signals;
namespace ov = records::operation_v2;
namespace deeds = engine::deeds;
namespace mldsa = crypto::mldsa44;
using Clock = std::chrono::steady_clock;
using namespace deedbench;

constexpr std::size_t kSources = 4;
constexpr std::string_view kDataDir = "m4-trading-bench-data";
constexpr i128 kPrice = 1'000'000;

// Sources 0 to 3 get the accounts filled from 0x21 to 0x24, which keeps them apart from the other
// parties used here, such as 0x11, 0x12, 0x41 and 0x77.
AccountId publisher(std::size_t i) { return account(static_cast<std::uint8_t>(0x21 + i)); }
// The seed is one repeated byte, so the same argument gives the same key pair, and the account ids
// derived from it stay the same from run to run.
mldsa::KeyPair key_of(std::uint8_t b) {
  std::array<std::uint8_t, mldsa::kSeedBytes> seed{};
  seed.fill(b);
  return *mldsa::keygen(seed);
}
Bytes pk(const mldsa::KeyPair& k) { return Bytes(k.public_key.begin(), k.public_key.end()); }

// A funded deed of four sources, evaluated through the slot before the latest final one.
struct World {
  std::unique_ptr<state::StateDb> db;
  Bytes32 chain = filled(0xC1);
  Bytes32 deed = filled(0xD1);
  mldsa::KeyPair exec_key = key_of(1), watch_key = key_of(2);
  // Members are initialised in declaration order, and both ids are hashes of public keys, so
  // exec_key and watch_key have to stay declared above them.
  AccountId executor{crypto::blake3(pk(exec_key))};
  AccountId watcher{crypto::blake3(pk(watch_key))};
  sig::SignalEntry entry;
  records::DeedStateM4 state;
  std::uint64_t slot = 0;

  // Both the directory and the store in it are rebuilt from nothing, so no earlier run's records
  // affect the timings. The path is the same for every World, so two must not be alive at once:
  // the second would delete the first one's files.
  explicit World(std::size_t health_events) {
    fs::remove_all(bench_dir(kDataDir));
    fs::create_directories(bench_dir(kDataDir));
    db = must(state::StateDb::open(bench_dir(kDataDir) / "store"), "open");
    entry = hourly_price_entry();
    slot = must(deeds::latest_final_slot(entry, kNow), "latest slot");

    // One bracket holds all the setup writes up to the commit below, so the store receives the
    // fixture as a whole.
    must(db->begin_atomic(), "bracket");
    state::StateDb& d = *db;
    // The stored root is the same value that the reserve key, the mandate's chain_domain and the
    // benchmarks' own keys use. Changing one without the others would make records land under a
    // different chain.
    must(d.put_meta("genesis_params_root", Bytes(chain.begin(), chain.end())), "chain");
    text(d, "reserved_activation_ts_02_claim", "\"deed_shell_activation_v1\"");
    text(d, "reserved_activation_ts_02", std::to_string(kNow - 200'000));
    must(d.put_meta("signal_fee_activation_day", Bytes{1, 0, 0, 0, 0, 0, 0, 0}), "day");
    // The accounts carry the same public keys the ids were hashed from, and the watcher's is the
    // one that matches the approval signed in the buy benchmark.
    for (const auto& [id, key] : {std::pair{executor, pk(exec_key)}, std::pair{watcher, pk(watch_key)}}) {
      records::Account a;
      a.account_id = id;
      a.auth_policy = auth_policy::SingleSig{key};
      must(d.put_account(a), "party");
    }
    for (std::size_t i = 0; i < kSources; ++i) {
      signal(d, sig::signal_entry_key(entry_id(i)), entry);
      signal(d, sig::signal_bind_key(entry_id(i), publisher(i)), sig::SignalBinding{filled(0x71), std::nullopt, 0, false});
      // The bounds are inclusive, so each source gets 15 samples. Fourteen price changes need
      // fifteen prices, which is what a 14-period RSI looks back over.
      for (std::uint64_t s = slot - 14; s <= slot; ++s) {
        // Source 0 starts at 1,001,000 and then stays at 1,000,000, giving one fall of 1,000 and
        // thirteen zero changes. With no gains and some loss the RSI is 0, under the 30 of the
        // strategy below, so a buy is due. A wholly flat series would have neither gain nor loss
        // to show.
        const i128 v = (i == 0 && s == slot - 14) ? kPrice + 1'000 : kPrice;
        // A sample is dated at the end of its hour: slot 10 gives (10 + 1) * 3,600 = 39,600.
        signal(d, sig::signal_sample_key(entry_id(i), publisher(i), s),
               sig::SampleRecord{v, 1, static_cast<std::int64_t>((s + 1) * 3'600), filled(0x99)});
      }
    }
    // A noisy publisher: resumptions logged after the deed's cursor, dated after the slot.
    for (std::uint64_t n = 1; n <= health_events; ++n)
      signal(d, sig::signal_health_key(entry_id(3), publisher(3), n),
             sig::HealthRecord{false, static_cast<std::uint64_t>(kNow + 1'000'000)});
    must(d.put_meta(state::fee_reserve_key_v2(chain, deed), deeds::encode_fee_reserve(100'000'000)), "reserve");
    must(db->commit_atomic(), "commit");

    // The deed state is built in memory and not stored here. The benchmarks hand copies of it to
    // the calls they time, and the listing benchmark writes its own version to the store.
    auto& m = state.mandate;
    m.chain_domain = chain;
    m.grantor = account(0x11);
    m.beneficiary = account(0x12);
    m.maturity = kNow + 10'000'000;
    m.created_at = kNow - 1'000'000;
    for (std::size_t i = 0; i < kSources; ++i) m.sources.push_back({entry_id(i), publisher(i), 1});
    m.valuation_pair = {0, 1};
    m.strategy = records::mandate_strategy::Rsi14Simple{30, 70};
    // 2,000 basis points of the 1,000,000 corpus is 200,000, exactly the amount_denom of the buys
    // below, so raising that amount or lowering this value can turn the buy away.
    m.fill_ceiling_bps = 2'000;
    m.investable_bps = 9'000;
    m.max_fills_per_30d = 8;
    m.turnover_cap_bps_per_30d = 40'000;
    m.obs_tolerance_bps = 50;
    m.shelter_min_slots = 3;
    auto& t = state.terms;
    t.executor = executor;
    t.watcher = watcher;
    t.attestors = {account(0x41)};
    t.attestor_threshold = 0;
    t.denom_decimals = 8;
    t.asset_decimals = 6;
    t.reference_corpus = 1'000'000;
    t.max_spread_bps = 100;
    t.max_buy_attempts_per_30d = 16;
    t.min_trade_denom = 3'300;
    t.min_trade_asset = 1;
    t.close_window_secs = 7'200;
    state.shell = records::ShellState::Operating;
    state.corpus.status = records::CorpusStatus::Funded;
    state.corpus.deadline = kNow - 1;
    state.corpus.attached = state.corpus.investable = 1'000'000;
    state.reference_cash = state.reference_peak_value = 1'000'000;
    // The latest final slot itself is still to be evaluated, which leaves the catch-up exactly one
    // slot of work. The buy benchmark checks for that count.
    state.next_slot = slot;
    state.cur_shelter_min = 3;
    // There is one entry for each source, in the order of mandate.sources. They are left at their
    // defaults, so the whole health log is still ahead of them.
    state.source_health.assign(kSources, records::SourceHealth{});
  }

  // The signature is filler with the 2,420-byte length of an ML-DSA-44 signature, so size-based
  // costs come out realistic. The watcher's approval, by contrast, is really signed.
  Transaction tx() const {
    Transaction t;
    t.from = executor;
    t.tx_id = TxId{filled(0x7A)};
    t.signatures = {TaggedSignature{1, pk(exec_key), Bytes(2'420, 1)}};
    return t;
  }
};

void BM_BuyIntentBesideItsCatchUp(benchmark::State& st) {
  World w(static_cast<std::size_t>(st.range(0)));
  ov::Intent op;
  op.direction = records::Direction::Buy;
  op.slot = w.slot;
  // Source 0 is cited for all 15 slots of its price window and the other three for the current
  // slot only, making 18 citations in the command.
  for (std::uint64_t s = w.slot - 14; s <= w.slot; ++s) op.cited.push_back({entry_id(0), publisher(0), s});
  for (std::size_t i = 1; i < kSources; ++i) op.cited.push_back({entry_id(i), publisher(i), w.slot});
  op.counterparty = account(0x77);
  op.amount_denom = 200'000;
  // 198,000 is 200,000 less 1 percent, the same distance as the 100 basis points in
  // max_spread_bps.
  op.amount_asset = 198'000;
  op.hashlock = filled(0x48);
  op.swap_deadline = kNow + 3'600;
  op.htlc.plan_id = filled(0x50);
  op.htlc.htlc_profile = "htlc-ltc-usdc-v1";
  op.htlc.counterparty_ltc_pubkey = Bytes{0x02, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0,
                                          0x62, 0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d,
                                          0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};
  op.htlc.counterparty_evm.fill(7);
  // Both timelocks run out an hour after swap_deadline, so the swap has to be over before either
  // side's lock can expire.
  op.htlc.ltc_timelock = op.htlc.usdc_timelock = kNow + 7'200;
  records::StrategyCommandV2 command{records::kStrategyCommandVersion2, w.deed, op};
  // The digest is taken while the approval list is still empty. Any change to the operation's
  // terms belongs above this line, or the signature would cover different terms.
  const Bytes32 digest = must(deeds::deed_approval_digest(w.chain, command), "digest");
  const auto sig = *mldsa::sign(w.watch_key.secret_key, digest);
  // The command holds its own copy of op, so the approval has to go into that copy; adding it to
  // op would leave the command unsigned.
  std::get<ov::Intent>(command.operation).approvals.push_back(records::DeedApproval{
      w.watcher, AuthScheme{auth_scheme::SingleSig{}}, {TaggedSignature{1, pk(w.watch_key), Bytes(sig.begin(), sig.end())}}});
  // The size is measured after the approval is attached, so its key and signature are part of the
  // byte count passed to the intent.
  const std::uint64_t bytes = records::encode_strategy_command_v2(command)->size();
  const Transaction tx = w.tx();
  const AccountId eligible[] = {w.executor, w.watcher};

  double intent_ns = 0, catch_up_ns = 0, approval_ns = 0, disruption_ns = 0;
  std::uint64_t rounds = 0;
  for (auto _ : st) {
    // Both copies are made before the first clock reading. One is consumed by the intent and the
    // other serves the catch-up, so each starts from the same unevaluated state in every round.
    records::DeedStateM4 a = w.state;
    records::DeedStateM4 b = w.state;
    const auto t0 = Clock::now();
    // The result is a plan whose writes are not put in the store by this loop, so the next round
    // meets the same deed again.
    auto plan = must(deeds::apply_m4_intent(*w.db, tx, kNow, bytes, w.chain, w.deed, std::move(a), command), "intent");
    const auto t1 = Clock::now();
    auto caught = must(deeds::m4_catch_up(*w.db, w.chain, w.deed, kNow, b), "catch-up");
    const auto t2 = Clock::now();
    auto approval = must(deeds::check_m4_deed_approval(*w.db, tx, w.chain, command, eligible), "approval");
    const auto t3 = Clock::now();
    // This needs the catch-up to have run first, since it takes the entries that call returned
    // along with the same state.
    auto disruption = must(deeds::check_source_disruption(*w.db, b, caught.entries), "disruption");
    const auto t4 = Clock::now();
    // The checks stand after the last clock reading and so cost the figures nothing. Two signers
    // are expected: the executor as sender and the watcher through the approval. A round that took
    // a cheaper path, such as a catch-up with no slot to evaluate, would fail here.
    must(plan.writes.size() >= 2 && caught.evaluated_slots == 1 && approval.signers.size() == 2 && !disruption,
         "the buy admitted");
    intent_ns += static_cast<double>((t1 - t0).count());
    catch_up_ns += static_cast<double>((t2 - t1).count());
    approval_ns += static_cast<double>((t3 - t2).count());
    disruption_ns += static_cast<double>((t4 - t3).count());
    ++rounds;
  }
  // These are means per round. The fixed iteration count at registration keeps rounds above zero.
  report(st, "intent_ns", intent_ns / rounds, catch_up_ns / rounds, "catch_up_ns");
  st.counters["approval_ns"] = approval_ns / rounds;
  st.counters["disruption_ns"] = disruption_ns / rounds;
}
BENCHMARK(BM_BuyIntentBesideItsCatchUp)->Arg(0)->Arg(10'000)->Unit(benchmark::kMicrosecond)->Iterations(100);

void BM_ReceiptOf4FactsBesideItsRecord(benchmark::State& st) {
  World w(0);
  // An open buy with twelve facts recorded, none of them a release or a leg.
  records::IntentRecord rec;
  rec.kind = records::IntentKind::Intent;
  rec.slot = w.slot;
  rec.tx_id = filled(0x7B);
  rec.admitted_at = kNow - 100;
  rec.amount_denom = 200'000;
  rec.amount_asset = 198'000;
  rec.swap_deadline = kNow + 3'600;
  rec.htlc.htlc_profile = "htlc-ltc-usdc-v1";
  rec.htlc.counterparty_ltc_pubkey = Bytes(33, 2);
  for (std::uint64_t s = w.slot - 14; s <= w.slot; ++s) rec.cited.push_back({entry_id(0), publisher(0), s});
  rec.signers = {w.executor, w.watcher};
  // The digests run from 0x80 to 0x8B and each fact has its own second value, so the twelve events
  // are distinct. The receipt's broadcast uses 0xB1 and 0xB2, so it repeats none of them.
  for (std::uint8_t i = 0; i < 12; ++i) {
    records::EventEntry e;
    e.digest = filled(static_cast<std::uint8_t>(0x80 + i));
    e.tx_id = filled(0x7C);
    e.fact = records::leg_evidence::BroadcastObserved{filled(0xB3), filled(i)};
    e.signers = {w.executor};
    rec.events.push_back(e);
  }
  const std::string key = state::m4_intent_key(state::kM4Prefix, w.chain, w.deed, w.slot, 0);
  must(w.db->begin_atomic(), "bracket");
  must(w.db->put_meta(key, must(records::encode_intent_record(rec), "record")), "record write");
  must(w.db->commit_atomic(), "commit");
  records::DeedStateM4 state = w.state;
  // The buy's slot counts as evaluated here, so the catch-up inside the receipt finds no final
  // slot left, unlike in the buy benchmark.
  state.next_slot = w.slot + 1;
  // Kind and slot have to match the stored record and the receipt below, because together they tie
  // the open buy to its record.
  state.open_intent = records::OpenIntent{records::IntentKind::Intent, w.slot};

  // Both legs share one ltc_txid and differ in evidence. The gross amounts passed in are 200,000
  // paid and 198,000 received, equal to the recorded buy, so the trade settles in full.
  const auto leg = [](records::LegOutcome o, u128 gross, std::uint8_t evidence) {
    records::LegReceipt l;
    l.outcome = o;
    l.ltc_txid = filled(0x61);
    l.evidence = filled(evidence);
    l.gross = gross;
    return records::LegEvidence(l);
  };
  const records::StrategyCommandV2 command{
      records::kStrategyCommandVersion2, w.deed,
      ov::Receipt{w.slot,
                  records::IntentKind::Intent,
                  {records::leg_evidence::AuthorityReleased{filled(0xA1)},
                   records::leg_evidence::BroadcastObserved{filled(0xB1), filled(0xB2)},
                   leg(records::LegOutcome::Paid, 200'000, 0xE1), leg(records::LegOutcome::Received, 198'000, 0xE2)},
                  {}}};
  const std::uint64_t bytes = records::encode_strategy_command_v2(command)->size();
  const Transaction tx = w.tx();

  double receipt_ns = 0, record_ns = 0;
  std::uint64_t rounds = 0;
  for (auto _ : st) {
    records::DeedStateM4 copy = state;
    const auto t0 = Clock::now();
    auto plan =
        must(deeds::apply_m4_receipt(*w.db, 0, tx, kNow, bytes, w.chain, w.deed, std::move(copy), command), "receipt");
    const auto t1 = Clock::now();
    // The reference covers the one record the receipt has to extend: fetch it, decode it and
    // encode it again, with no facts added.
    auto raw = must(w.db->get_meta(key), "record read");
    auto decoded = must(records::decode_m4_record<records::IntentRecord>(*raw, records::M4Kind::IntentRecord), "decode");
    auto again = must(records::encode_intent_record(decoded), "re-encode");
    const auto t2 = Clock::now();
    // The count is exact, so a change in how many records a receipt writes stops the benchmark
    // until this number is updated.
    must(plan.writes.size() == 4 && !again.empty(), "the receipt applied");
    receipt_ns += static_cast<double>((t1 - t0).count());
    record_ns += static_cast<double>((t2 - t1).count());
    ++rounds;
  }
  report(st, "receipt_ns", receipt_ns / rounds, record_ns / rounds, "record_ns");
  // Where the receipt's time goes, part by part on the same store.
  double catch_up_ns = 0, approval_ns = 0, state_ns = 0, charge_ns = 0;
  // The attestor is eligible for a receipt as well, while the buy's list holds just the executor
  // and the watcher.
  const AccountId eligible[] = {w.executor, w.watcher, account(0x41)};
  // This loop runs after the library's timed loop, so it adds nothing to the reported iteration
  // time. Its 200 rounds are repeated as the divisor of the four counters below and must change
  // with them. The parts come from other rounds than receipt_ns, so their sum need not match it.
  for (int i = 0; i < 200; ++i) {
    records::DeedStateM4 copy = state;
    const auto t0 = Clock::now();
    must(deeds::m4_catch_up(*w.db, w.chain, w.deed, kNow, copy), "catch-up");
    const auto t1 = Clock::now();
    must(deeds::check_m4_deed_approval(*w.db, tx, w.chain, command, eligible), "approval");
    const auto t2 = Clock::now();
    // The state encoded is the one that has been through the catch-up above, as it would be when a
    // receipt is stored.
    must(records::encode_deed_state_m4(copy), "deed state");
    const auto t3 = Clock::now();
    must(deeds::price_persisted_bytes(*w.db, 0, tx.signatures, bytes, w.chain, w.deed), "charge");
    const auto t4 = Clock::now();
    catch_up_ns += static_cast<double>((t1 - t0).count());
    approval_ns += static_cast<double>((t2 - t1).count());
    state_ns += static_cast<double>((t3 - t2).count());
    charge_ns += static_cast<double>((t4 - t3).count());
  }
  st.counters["catch_up_ns"] = catch_up_ns / 200;
  st.counters["approval_check_ns"] = approval_ns / 200;
  st.counters["deed_encode_ns"] = state_ns / 200;
  st.counters["charge_ns"] = charge_ns / 200;
}
BENCHMARK(BM_ReceiptOf4FactsBesideItsRecord)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_ListingPageOf100(benchmark::State& st) {
  World w(0);
  constexpr std::uint32_t kReceipts = 100;
  records::DeedStateM4 state = w.state;
  // The count in the deed has to agree with the records written below, which are numbered 1 to
  // 100.
  state.corpus.receipts = kReceipts;
  must(w.db->begin_atomic(), "bracket");
  // The listing call receives only the store and the deed's id, so the deed state must be in the
  // store, not just in memory.
  must(w.db->put_meta(state::m4_deed_key(state::kM4Prefix, w.chain, w.deed), must(records::encode_deed_state_m4(state), "deed")),
       "deed write");
  for (std::uint32_t seq = 1; seq <= kReceipts; ++seq) {
    records::CorpusRecord r;
    r.seq = seq;
    r.receipt.version = 1;
    r.receipt.stage = records::CorpusStage::Qualified;
    r.receipt.custody_descriptor = filled(0xCD);
    // The output index is seq * 2 + o, so receipt 1 has outputs 2 and 3, receipt 2 has 4 and 5,
    // and no output appears twice. Two outputs of 150,000,000 make the 300,000,000 that the effect
    // attaches.
    for (std::uint32_t o = 0; o < 2; ++o) r.receipt.outputs.push_back({filled(0xA0), seq * 2 + o, 150'000'000});
    r.receipt.confirmations = 6;
    r.receipt.evidence_profile = 1;
    r.receipt.evidence = filled(0xEF);
    r.effect = records::corpus_effect::Attached{300'000'000};
    r.tx_id = filled(0x7D);
    r.recorded_at = kNow;
    r.signers = {w.executor, w.watcher};
    r.attestors = {account(0x41)};
    must(w.db->put_meta(state::m4_corpus_key(state::kM4Prefix, w.chain, w.deed, seq), must(records::encode_corpus_record(r), "record")),
         "record write");
  }
  must(w.db->commit_atomic(), "commit");

  double page_ns = 0, reads_ns = 0, raw_ns = 0;
  std::uint64_t rounds = 0;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    // No starting point is given and the limit equals the number of receipts, so one page holds
    // them all.
    auto page = must(nr::list_corpus_receipts(*w.db, w.deed, std::nullopt, kReceipts), "page");
    const auto t1 = Clock::now();
    std::size_t read = 0;
    for (std::uint32_t seq = 1; seq <= kReceipts; ++seq) {
      auto raw = must(w.db->get_meta(state::m4_corpus_key(state::kM4Prefix, w.chain, w.deed, seq)), "read");
      // Adding up the sequence numbers, 5,050 for a full pass, keeps the decoded records in use so
      // the work cannot be optimised away.
      read += must(records::decode_m4_record<records::CorpusRecord>(*raw, records::M4Kind::CorpusRecord), "decode").seq;
    }
    const auto t2 = Clock::now();
    for (std::uint32_t seq = 1; seq <= kReceipts; ++seq)
      read += must(w.db->get_meta(state::m4_corpus_key(state::kM4Prefix, w.chain, w.deed, seq)), "read")->size();
    const auto t3 = Clock::now();
    // A short page would look faster than it is, so its size is checked against the same 100
    // records the references read.
    must(page.size() == kReceipts && read > 0, "a whole page");
    page_ns += static_cast<double>((t1 - t0).count());
    reads_ns += static_cast<double>((t2 - t1).count());
    raw_ns += static_cast<double>((t3 - t2).count());
    ++rounds;
  }
  report(st, "page_ns", page_ns / rounds, reads_ns / rounds, "record_reads_ns");
  st.counters["raw_reads_ns"] = raw_ns / rounds;
}
BENCHMARK(BM_ListingPageOf100)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

// The support header declares this name and expects the program to supply it, so the definition
// has to sit outside the unnamed namespace.
std::string_view tesmir::deedbench::program_name() { return "deed_trading_bench"; }

BENCHMARK_MAIN();
