// tesmir_getReferenceDeedV2 of a deed with 1,000 filled slots (the view reads the 400 slots
// ending at the last fill: 800 keyed reads), an open operation, and a stored cursor 48 slots
// behind the chain time, so that its projection judges 48 slots: the call's cost beside the
// deed engine's own evaluation of the same 48 slots (m4_catch_up on a copy of the state), in
// the same run. Then an apply loop committing a bracket back to back while the calls run: how
// long each bracket waits for the undo mutex, alone, beside the calls as registered (the guard
// held only to open a store snapshot) and beside the same calls holding the guard for the
// whole read, beside the time the guard takes to open a snapshot.
//
//   rpc_deeds_bench [busy_seconds=3] [dir]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "deed_bench_intent.hpp"
#include "rpc/bodies/deed_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/signals/records.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
namespace sig = state::signals;
namespace deeds = engine::deeds;
using SteadyClock = std::chrono::steady_clock;
using namespace deedbench;

// fill_at cites entries 0 and 1 by hand, so a change to this count needs a matching change there;
// the entries, bindings, samples and source health rows follow it by themselves.
constexpr std::size_t kSources = 2;
// More than the 400 slots the view reads, so its window is full and another 600 fills lie outside
// it.
constexpr std::uint64_t kFilledSlots = 1'000;

double seconds_since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }
// Runs `one` once untimed, so that first-use costs stay out of the figure, then returns the mean
// over `rounds` runs. Every result is checked, so a run that failed early cannot pass for a fast
// one.
double mean_secs(int rounds, const std::function<bool()>& one) {
  must(one(), "warm-up run");
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < rounds; ++i) must(one(), "a timed run");
  return seconds_since(t0) / rounds;
}

// A settled fill at `slot`, with a paid and a received receipt.
records::IntentRecord fill_at(std::uint64_t slot) {
  records::IntentRecord r;
  r.kind = records::IntentKind::Intent;
  r.slot = slot;
  r.tx_id = filled(0x0A);
  // Only the low eight bits of the slot go in, so ids repeat every 256 slots: slots 256 and 512
  // both give 0. The store key carries the full slot, so the records themselves stay apart.
  r.tx_id[0] = static_cast<std::uint8_t>(slot);
  r.admitted_at = kNow - 1'000'000;
  r.direction = records::Direction::Buy;
  r.counterparty = account(0x77);
  r.amount_denom = 10'000;
  r.amount_asset = 9'900;
  r.hashlock = filled(0x48);
  r.swap_deadline = kNow - 900'000;
  r.htlc.plan_id = filled(0x50);
  r.htlc.htlc_profile = "htlc-ltc-usdc-v1";
  r.htlc.counterparty_ltc_pubkey = Bytes(33, 2);
  r.htlc.ltc_timelock = kNow;
  r.htlc.usdc_timelock = kNow;
  r.price = 1'000'000;
  r.price_ref = {entry_id(0), publisher(0), slot};
  r.price_scale = 8;
  r.price_schema_rev = 1;
  r.price_bound = 9'800;
  r.valuation_price = 1'000'000;
  r.cited = {r.price_ref, {entry_id(1), publisher(1), slot}};
  r.fee = records::deeds::FeeSplit{0, 40, 20, 15, 5};
  r.status = records::IntentStatus::Settled;
  r.out_leg = records::LegOutcome::Paid;
  r.in_leg = records::LegOutcome::Received;
  // Each fill gets two events, the paid leg first and the received leg second, in line with
  // out_leg and in_leg above.
  for (records::LegOutcome o : {records::LegOutcome::Paid, records::LegOutcome::Received}) {
    records::LegReceipt leg;
    leg.outcome = o;
    // Only the paid leg names a Litecoin transaction; the received leg leaves the field zeroed.
    leg.ltc_txid = o == records::LegOutcome::Paid ? filled(0x1C) : Bytes32{};
    leg.arbitrum_txid = filled(0xAB);
    leg.evidence = filled(0xEE);
    leg.gross = 10'000;
    leg.fee = 10;
    records::EventEntry e;
    e.digest = filled(static_cast<std::uint8_t>(o));
    e.tx_id = filled(0x3A);
    e.recorded_at = kNow - 950'000;
    e.fact = leg;
    e.signers = {account(0x31)};
    e.reference_cash_after = 990'000;
    e.reference_qty_after = 9'900;
    r.events.push_back(std::move(e));
  }
  return r;
}

}  // namespace

// This stands outside the unnamed namespace because a qualified name can be defined only in a
// namespace that encloses its own, here the global one.
std::string_view tesmir::deedbench::program_name() { return "rpc_deeds_bench"; }

int main(int argc, char** argv) {
  // Text that is no number gives 0, and each busy run then ends without making a call.
  const double busy_seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 3.0;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tesmir-rpc-deeds-bench";
  // Whatever the directory held is deleted here, and it is deleted again at the end, so the second
  // argument must name a path whose contents may be lost.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto db = std::shared_ptr<state::StateDb>(must(state::StateDb::open(dir / "store"), "open"));
  const Bytes32 chain = filled(0xC1);
  const Bytes32 deed = filled(0xD1);
  const records::FundingIntent intent = funding_intent(chain, kSources);
  const sig::SignalEntry entry = hourly_price_entry();
  const std::uint64_t latest = must(deeds::latest_final_slot(entry, kNow), "latest slot");
  // Both ends count: with latest = 1000 the cursor is 953, and 953 to 1000 are 48 slots. The
  // checks for 48 below depend on this distance.
  const std::uint64_t from = latest - 47;
  // The fills end before the cursor, so none falls in a slot still to be judged. With latest =
  // 1000 the last fill is at 943 and the open operation at 948, both behind 953. The earliest fill
  // is at latest - 1056, so latest must be at least that large or the unsigned subtraction wraps.
  const std::uint64_t last_fill = from - 10;

  records::DeedStateM4 s;
  s.intent_id = filled(0xA1);
  s.bound_at = static_cast<std::uint64_t>(kNow - 2'000'000);
  s.mandate = intent.mandate;
  s.terms = intent.terms;
  s.receiving_record = intent.terms.receiver_keys;
  s.receiving_keys_seq = 1;
  s.shell = records::ShellState::Operating;
  s.corpus.status = records::CorpusStatus::Funded;
  s.corpus.deadline = kNow - 1'500'000;
  s.corpus.attached = 1'000'000;
  s.corpus.investable = 1'000'000;
  s.corpus.receipts = 1;
  s.reference_cash = 1'000'000;
  s.reference_peak_value = 1'000'000;
  // This is the stored cursor: evaluation starts here and runs to the latest final slot.
  s.next_slot = from;
  // One health record per source, in step with the kSources entries written below.
  s.source_health.assign(kSources, records::SourceHealth{});
  s.last_fill_slot = last_fill;
  // The slot must be the one under which the unresolved intent record is stored below, since state
  // and record describe the same operation.
  s.open_intent = records::OpenIntent{records::IntentKind::Intent, last_fill + 5};
  {
    // The whole fixture is written in a single bracket, closed by commit_atomic before any call is
    // made.
    must(db->begin_atomic(), "bracket");
    state::StateDb& d = *db;
    // The same chain bytes build the deed, reserve and intent keys below. The view is called with
    // the deed alone, so the store has to hold the chain.
    must(d.put_meta("genesis_params_root", Bytes(chain.begin(), chain.end())), "chain");
    text(d, "reserved_activation_ts_01_claim", "\"signal_registry_activation_v1\"");
    text(d, "reserved_activation_ts_01", "0");
    must(d.put_meta("signal_fee_activation_day", Bytes{1, 0, 0, 0, 0, 0, 0, 0}), "day");
    Bytes clock(8);
    // Most significant byte first: i = 0 takes the top eight bits and i = 7 the lowest.
    for (int i = 0; i < 8; ++i) clock[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(kNow) >> (56 - 8 * i));
    // The view takes no time argument, while the direct calls below pass kNow. Storing the same
    // kNow keeps both on the same 48 slots.
    must(d.put_meta("chain_time_high_water", clock), "clock");
    for (std::size_t i = 0; i < kSources; ++i) {
      signal(d, sig::signal_entry_key(entry_id(i)), entry);
      signal(d, sig::signal_bind_key(entry_id(i), publisher(i)), sig::SignalBinding{lock_id(i), std::nullopt, 0, false});
      // Every slot to be judged gets a sample from every source, 2 x 48 = 96 in all, with no gaps.
      // A sample's time is the start of the next hour: slot 10 carries 11 x 3,600 = 39,600.
      for (std::uint64_t sl = from; sl <= latest; ++sl)
        signal(d, sig::signal_sample_key(entry_id(i), publisher(i), sl),
               sig::SampleRecord{1'000'000, 1, static_cast<std::int64_t>((sl + 1) * 3'600), filled(0x99)});
    }
    // The log key's sequence number 1 matches receiving_keys_seq in the state, and the row comes
    // from the same intent as receiving_record.
    const sig::ReceivingKeysRecord row = receiving_keys_row(intent);
    signal(d, sig::signal_receiving_keys_log_key(row.keys.account, 1), row);
    must(d.put_meta(state::fee_reserve_key_v2(chain, deed), deeds::encode_fee_reserve(1'000'000)), "reserve");
    // The state is encoded here, so later changes to `s` would not reach the store. The engine's
    // timing copies `s`, which must therefore stay equal to what was stored, or the two
    // evaluations would differ in work.
    must(d.put_meta(state::m4_deed_key(state::kM4Prefix, chain, deed), must(records::encode_deed_state_m4(s), "state")),
         "deed");
    // Both ends count: with last_fill = 943 the slots run from -56 in plain arithmetic, while a
    // real last_fill of 5,000 gives 4,001 to 5,000, which is 1,000 records.
    for (std::uint64_t sl = last_fill + 1 - kFilledSlots; sl <= last_fill; ++sl)
      must(d.put_meta(state::m4_intent_key(state::kM4Prefix, chain, deed, sl, 0),
                      must(records::encode_intent_record(fill_at(sl)), "fill")),
           "fill");
    // The open operation starts as a settled fill and then loses what only a finished one has:
    // both leg outcomes and the events.
    records::IntentRecord open = fill_at(last_fill + 5);
    open.status = records::IntentStatus::Unresolved;
    open.out_leg.reset();
    open.in_leg.reset();
    open.events.clear();
    // fill_at puts the deadline 900,000 behind kNow; an operation still open needs one ahead of
    // it.
    open.swap_deadline = kNow + 3'600;
    must(d.put_meta(state::m4_intent_key(state::kM4Prefix, chain, deed, last_fill + 5, 0),
                    must(records::encode_intent_record(open), "open")),
         "open");
    must(db->commit_atomic(), "commit");
    (void)db->flush();
  }

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  rpc::MethodRegistry reg;
  rpc::register_deed_reads(reg);
  const rpc::RegisteredMethod* snapshot = reg.find("tesmir_getReferenceDeedV2");
  // Without this check the comparison below could weigh two guarded reads against each other and
  // still print figures.
  must(snapshot != nullptr && snapshot->options.snapshot, "the deed view is registered on a snapshot");
  // The same body holding the guard for the whole read: the reference the snapshot is weighed
  // against.
  rpc::RegisteredMethod literal = *snapshot;
  // `literal` is a copy, so the registry's own row keeps its snapshot option and the two differ in
  // this flag alone.
  literal.options.snapshot = false;
  const std::string params = "[\"" + crypto::hex_encode(deed) + "\"]";
  // Both registrations get the same request id and parameters, so their whole answers can be
  // compared as text.
  const auto answer = [&](const rpc::RegisteredMethod& m) { return rpc::call_blocking(server, m, "1", params); };
  {
    const auto a = answer(*snapshot), b = answer(literal);
    must(a.code == 0 && a.text == b.text, "the two registrations agree");
    // Guards the fixture: if the cursor, clock or samples drift apart, the timings would no longer
    // cover the same 48 slots.
    must(a.text.find("\"evaluated_slots\":48") != std::string::npos, "the projection judges 48 slots");
    // Each search resumes one character past the last hit, so every occurrence is counted once and
    // the loop ends at npos.
    const std::size_t fills = [&] {
      std::size_t n = 0;
      for (std::size_t at = a.text.find("\"intent_tx_id\""); at != std::string::npos;
           at = a.text.find("\"intent_tx_id\"", at + 1))
        ++n;
      return n;
    }();
    // 400 out of 1,000 stored fills shows that the window was both filled and cut.
    must(fills == 400, "400 fills in the window");
    must(a.text.find("\"status\":\"open\"") != std::string::npos, "the open operation");
    std::printf("deed view: %zu bytes, 400 fill events, projection of 48 slots\n", a.text.size());
  }

  // ---- idle: the view beside the engine's own evaluation of the same slots
  constexpr int kRounds = 50;
  const double engine_eval = mean_secs(kRounds * 4, [&] {
    // Each round starts from a fresh copy, so the cursor is back at `from` and all 48 slots are
    // judged again. The cost of the copy is part of the figure.
    records::DeedStateM4 copy = s;
    auto caught = deeds::m4_catch_up(*db, chain, deed, kNow, copy);
    return caught && caught->evaluated_slots == 48;
  });
  const double evaluation = mean_secs(kRounds * 4, [&] {
    auto p = rpc::evaluate_reference_deed(*db, chain, deed, kNow);
    // The result can fail, or succeed without a value, so both layers are tested before the slot
    // count is read.
    return p && *p && (*p)->evaluated_slots == 48;
  });
  // Slots last_fill - 399 to last_fill are 400 with both ends counted. The callback only counts
  // the records, so this times reading and decoding without building an answer.
  const double window = mean_secs(kRounds, [&] {
    std::size_t n = 0;
    auto r = rpc::collect_reference_fills(*db, chain, deed, last_fill - 399, last_fill, [&](records::IntentRecord&&) {
      ++n;
      return true;
    });
    return r && n == 400;
  });
  // Called directly on the store, without the request frame, so its distance from the next figure
  // is what the frame adds.
  const double body = mean_secs(kRounds, [&] { return rpc::get_reference_deed_v2(*db, crypto::hex_encode(deed)).has_value(); });
  const double view = mean_secs(kRounds, [&] { return answer(*snapshot).code == 0; });
  const double view_literal = mean_secs(kRounds, [&] { return answer(literal).code == 0; });
  std::printf("engine's own evaluation of the 48 slots (m4_catch_up): %8.1f us\n", engine_eval * 1e6);
  std::printf("the view's evaluation (evaluate_reference_deed):       %8.1f us (%.2fx the engine's)\n",
              evaluation * 1e6, evaluation / engine_eval);
  std::printf("the fill window's 800 keyed reads and 400 decodes:      %8.1f us\n", window * 1e6);
  std::printf("the body alone (reads, evaluation, views, no JSON text):  %8.1f us\n", body * 1e6);
  std::printf("tesmir_getReferenceDeedV2 through the frame (snapshot): %8.1f us (%.1fx the engine's evaluation)\n",
              view * 1e6, view / engine_eval);
  std::printf("the same holding the guard throughout:                  %8.1f us\n", view_literal * 1e6);

  constexpr int kPins = 2'000;
  // The snapshot dies when the lambda returns, so the figure covers its release as well as its
  // opening.
  const double pin = mean_secs(kPins, [&] {
    auto p = db->committed_read<state::StateDb::PinnedSnapshot>(
        [&]() -> Result<state::StateDb::PinnedSnapshot> { return db->pin_snapshot(); });
    return p.has_value();
  });
  std::printf("opening a snapshot under the guard: %.2f us\n", pin * 1e6);

  // ---- an apply loop committing back to back while the calls run
  struct Waits {
    double mean_us = 0, p99_us = 0, max_us = 0;
    std::uint64_t brackets = 0, answered = 0, refused = 0;
  };
  // The apply thread reads this without a lock. That holds because it is changed only between
  // runs, after the previous apply thread has been joined.
  std::chrono::microseconds spacing{0};
  // One new thread commits brackets while the calling thread runs `reader` in a loop. An empty
  // `reader` means the apply loop runs alone.
  const auto busy_run = [&](const std::function<bool()>& reader) {
    std::atomic<bool> stop{false};
    Waits w;
    // Only the apply thread writes here, and the vector is read after the join, so it needs no
    // lock.
    std::vector<double> waits;
    std::thread apply([&] {
      std::uint64_t n = 0;
      while (!stop.load()) {
        const auto t0 = SteadyClock::now();
        must(db->begin_atomic(), "bracket");
        // The clock is read again as soon as the bracket opens, so the write and the commit stay
        // out of the wait.
        waits.push_back(seconds_since(t0) * 1e6);
        // The value only gives the bracket something to commit; one byte of the counter is kept,
        // so it wraps after 255.
        must(db->put_meta("bench_apply_counter", Bytes{static_cast<std::uint8_t>(++n)}), "write");
        must(db->commit_atomic(), "commit");
        if (spacing.count() > 0) std::this_thread::sleep_for(spacing);
      }
    });
    const auto t0 = SteadyClock::now();
    // The time is checked between calls, so a run can last up to one call longer than
    // busy_seconds.
    while (seconds_since(t0) < busy_seconds) {
      if (!reader) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // Any false counts as refused, whatever the cause.
      if (reader()) ++w.answered;
      else ++w.refused;
    }
    // The apply thread looks at `stop` between brackets, so it finishes the one in hand and the
    // join leaves none open for the next run.
    stop = true;
    apply.join();
    w.brackets = waits.size();
    if (!waits.empty()) {
      double total = 0;
      for (double x : waits) total += x;
      w.mean_us = total / static_cast<double>(waits.size());
      // Both the percentile index and back() as the maximum need sorted values. With 200 waits p99
      // is element 198; with one it is element 0.
      std::sort(waits.begin(), waits.end());
      w.p99_us = waits[waits.size() * 99 / 100];
      w.max_us = waits.back();
    }
    return w;
  };
  const auto report = [](const char* what, const Waits& w) {
    std::printf("apply loop %-30s %8llu brackets, wait to open mean %7.2f us, p99 %8.1f us, max %9.1f us; "
                "calls answered %llu, refused %llu\n",
                what, static_cast<unsigned long long>(w.brackets), w.mean_us, w.p99_us, w.max_us,
                static_cast<unsigned long long>(w.answered), static_cast<unsigned long long>(w.refused));
  };
  const auto call = [&](const rpc::RegisteredMethod& m) {
    // The returned lambda refers to the method and does not copy it, so the method must outlive
    // the run; both used below live until main ends.
    return [&] { return rpc::call_blocking(server, m, "1", params).code == 0; };
  };
  for (int gap_ms : {0, 5}) {
    // The gap is a sleep after each commit, so brackets start slightly more than 5 ms apart.
    spacing = std::chrono::milliseconds(gap_ms);
    std::printf("-- brackets %s\n", gap_ms == 0 ? "back to back" : "every 5 ms");
    report("alone", busy_run(nullptr));
    // A reader of the same weight that never takes the guard: what the machine itself adds.
    report("beside an unguarded reader", busy_run([&] {
             auto body = rpc::get_reference_deed_v2(*db, crypto::hex_encode(deed));
             return body.has_value();
           }));
    // Guard attempts alone, as fast as they come, each holding its snapshot for about one call:
    // what the guard and the store's snapshots cost a committing loop, whatever the body.
    report("beside bare pins held 8 ms", busy_run([&] {
             auto pinned = db->committed_read<state::StateDb::PinnedSnapshot>(
                 [&]() -> Result<state::StateDb::PinnedSnapshot> { return db->pin_snapshot(); });
             if (!pinned) return false;
             // The guard covers only the pin; `pinned` lives to the end of the lambda, so the
             // sleep holds the snapshot but not the guard.
             std::this_thread::sleep_for(std::chrono::milliseconds(8));
             return true;
           }));
    // The same snapshots taken without the guard: what the store's snapshots alone cost.
    report("beside unguarded pins held 8 ms", busy_run([&] {
             auto pinned = db->pin_snapshot();
             std::this_thread::sleep_for(std::chrono::milliseconds(8));
             return true;
           }));
    report("beside the view (snapshot)", busy_run(call(*snapshot)));
    report("beside the view (guard held)", busy_run(call(literal)));
  }
  fs::remove_all(dir);
  return 0;
}
