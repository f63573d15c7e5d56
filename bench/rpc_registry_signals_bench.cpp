// tesmir_listSignalEntries over many entries and tesmir_listSignalSources (limit 100) over an
// entry with many bindings, through the method frame, beside bare prefix walks of the same
// keys in the same run: the snapshot path (guard held only to open a snapshot; the source page
// by seeking) against the literal reads (guard held for the whole read; the binding prefix
// collected first). Then an apply loop opening a bracket every 5 ms while the calls run back to
// back: how long each bracket waits to open, beside the time the guard takes to open a snapshot.
//
//   rpc_registry_signals_bench [entries=10000] [bindings=100000] [busy_seconds=5] [dir]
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

#include "crypto/encoding.hpp"
#include "rpc/bodies/registry_signals.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/signals/records.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace {

using namespace tesmir;
namespace sig = state::signals;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// One untimed call comes first, so that no timed round pays for cold caches. A round that fails
// prints a message but still counts in the mean, so a figure that follows such a message does not
// describe the work it names. The rounds must be above zero, since the total is divided by them.
double mean_secs(int rounds, const std::function<bool()>& one) {
  if (!one()) std::fprintf(stderr, "warm-up run failed\n");
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < rounds; ++i)
    if (!one()) std::fprintf(stderr, "a timed run failed\n");
  return seconds_since(t0) / rounds;
}

// The head goes in byte 0 and n in bytes 24 to 31, highest byte first, with zeros between, so ids
// of one head sort in the order of n. For n = 258, byte 30 is 1 and byte 31 is 2. A head of its
// own for each kind of id keeps the kinds from colliding.
Bytes32 numbered(std::uint8_t head, std::uint64_t n) {
  Bytes32 b{};
  b[0] = head;
  for (int i = 0; i < 8; ++i) b[24 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return b;
}

sig::SignalEntry entry_of(std::uint64_t n) {
  sig::SignalEntry e;
  e.name.text = "entry-" + std::to_string(n);
  e.quantity.text = "q" + std::to_string(n % 13);
  e.provider.text = "bench";
  e.value_type = 1;
  e.scale = 8;
  e.valid_min = -1;
  e.valid_max = 1'000'000;
  e.slots_per_day = 24;
  e.deadline_secs_after_slot = 900;
  e.consumption_lifetime_slots = 48;
  e.schema_rev = 1;
  e.schema_history = {{1, 1'789'040'100}};
  e.created_at = 1'789'040'100;
  return e;
}

// The view points into the string and copies nothing, so the string must outlive its use. A
// temporary key passed inside a call lives until that whole statement ends, which is long enough
// for the inserts below.
state::ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

// An argument that is not a number reads as 0, not as its default. The program ends with 1 when
// the store cannot be opened or built, or when the two readings answer differently.
int main(int argc, char** argv) {
  const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const std::uint64_t bindings = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  const double busy_seconds = argc > 3 ? std::strtod(argv[3], nullptr) : 5.0;
  const std::filesystem::path dir = argc > 4 ? std::filesystem::path(argv[4])
                                             : std::filesystem::temp_directory_path() / "tesmir-rpc-registry-signals-bench";
  // A directory that holds the marker is used as it stands, and the counts on the command line are
  // not compared with what it was built with. Runs with other counts need another directory.
  const bool fresh = !std::filesystem::exists(dir / "ready");
  auto opened = state::StateDb::open(dir);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto db = std::shared_ptr<state::StateDb>(std::move(*opened));
  const Bytes32 busy_entry = numbered(0xbb, 0);
  // An entry with exactly one page and one binding more: the literal read of it is the cost a
  // page may have whatever the number of bindings.
  const Bytes32 page_entry = numbered(0xbc, 0);
  constexpr std::uint64_t kPageBindings = 101;
  if (fresh) {
    const auto t0 = SteadyClock::now();
    auto raw = state::raw_store(*db);
    for (std::uint64_t n = 0; n < entries; ++n) {
      auto v = sig::encode_signal_value(entry_of(n));
      if (!v || !raw.insert(state::Tree::meta, view(sig::signal_entry_key(numbered(0xe0, n))), *v)) return 1;
    }
    // The number is one past the loop's last, so the name repeats none of theirs. The busy entry
    // and the page entry share this value and differ only by key, so a build with 10000 entries
    // puts in 10002.
    auto e = sig::encode_signal_value(entry_of(entries));
    if (!e || !raw.insert(state::Tree::meta, view(sig::signal_entry_key(busy_entry)), *e)) return 1;
    if (!raw.insert(state::Tree::meta, view(sig::signal_entry_key(page_entry)), *e)) return 1;
    // One count runs through both entries' bindings: with the defaults, n from 0 to 99999 goes to
    // the busy entry and n from 100000 to 100100 to the page entry. No lock or account is
    // therefore shared between the two.
    for (std::uint64_t n = 0; n < bindings + kPageBindings; ++n) {
      AccountId p;
      // The multiplier is odd, so the product modulo 2^64 is different for each n and no two
      // bindings have the same account. At the default counts it does not wrap, and the ids still
      // rise with n.
      p.bytes = numbered(0x50, n * 2'654'435'761u);
      const Bytes32 lock = numbered(0x70, n);
      auto b = sig::encode_signal_value(sig::SignalBinding{lock, std::nullopt, n, false});
      const Bytes32& to = n < bindings ? busy_entry : page_entry;
      if (!b || !raw.insert(state::Tree::meta, view(sig::signal_bind_key(to, p)), *b)) return 1;
      // Each binding names a lock by id, so a time lock is stored under that same id, with the
      // binding's account as its sender.
      records::TimeLockContract l;
      l.id.bytes = lock;
      l.sender = p;
      l.recipient_account_id = p;
      l.amount = 100'000'000;
      l.unlock_at = 1'900'000'000;
      if (!raw.insert(state::Tree::timelocks, lock, records::encode_timelock_contract(l))) return 1;
    }
    (void)db->flush();
    // The marker is made after the rows and the flush. A build that stops earlier leaves none, and
    // the next run builds again.
    std::FILE* f = std::fopen((dir / "ready").c_str(), "w");
    if (f) std::fclose(f);
    std::printf("built %llu entries and %llu bindings in %.1f s\n", static_cast<unsigned long long>(entries),
                static_cast<unsigned long long>(bindings), seconds_since(t0));
  }

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  // Both readings register under the same method names, so each needs a registry of its own; the
  // flag picks the reading.
  rpc::MethodRegistry snapshot_reg, literal_reg;
  rpc::register_registry_signal_reads(snapshot_reg, true);
  rpc::register_registry_signal_reads(literal_reg, false);
  const auto method = [](const rpc::MethodRegistry& r, const char* name) { return r.find(name); };
  const std::string sources_params = "[\"" + crypto::hex_encode(busy_entry) + "\",null,100]";
  const auto answer = [&](const rpc::RegisteredMethod* m, const std::string& params) {
    return rpc::call_blocking(server, *m, "1", params);
  };
  const auto* entries_snap = method(snapshot_reg, "tesmir_listSignalEntries");
  const auto* entries_lit = method(literal_reg, "tesmir_listSignalEntries");
  const auto* sources_seek = method(snapshot_reg, "tesmir_listSignalSources");
  const auto* sources_collect = method(literal_reg, "tesmir_listSignalSources");
  {
    // The timings compare like with like only if both readings give the same text, so this is
    // settled before any clock starts.
    const auto a = answer(entries_snap, "[]"), b = answer(entries_lit, "[]");
    const auto c = answer(sources_seek, sources_params), d = answer(sources_collect, sources_params);
    if (a.code != 0 || a.text != b.text || c.code != 0 || c.text != d.text) {
      std::fprintf(stderr, "the two paths disagree or fail: %.200s / %.200s\n", a.text.c_str(), c.text.c_str());
      return 1;
    }
  }
  std::printf("store: %llu entries; one entry with %llu bindings\n", static_cast<unsigned long long>(entries),
              static_cast<unsigned long long>(bindings));

  // ---- idle
  constexpr int kRounds = 5;
  // This must match the start of the keys that signal_entry_key makes. A walk that meets no row
  // still succeeds, so a mismatch would show only as an odd ratio.
  const std::string entry_prefix = "signal_entry:v1:";
  // The key is made for a zero account and cut after 80 characters (15 + 64 + 1), which leaves the
  // part that the bindings of one entry share; the 64 are the entry's 32 bytes in hex.
  const std::string bind_prefix = sig::signal_bind_key(busy_entry, AccountId{}).substr(0, 15 + 64 + 1);
  const double walk_entries = mean_secs(kRounds, [&] {
    std::uint64_t n = 0;
    return db->scan_prefix(state::Tree::meta, view(entry_prefix), [&](auto, auto) { return ++n, true; }).has_value();
  });
  const double snap_entries = mean_secs(kRounds, [&] { return answer(entries_snap, "[]").code == 0; });
  const double lit_entries = mean_secs(kRounds, [&] { return answer(entries_lit, "[]").code == 0; });
  std::printf("listSignalEntries: bare prefix walk %.4f s; snapshot %.4f s (%.1fx); literal %.4f s (%.1fx)\n", walk_entries,
              snap_entries, snap_entries / walk_entries, lit_entries, lit_entries / walk_entries);

  constexpr int kSourceRounds = 50;
  // A scan from a key has no end of its own, so the callback ends it: the first 100 rows return
  // true and the 101st returns false. The prefix test stops it sooner if the entry's bindings run
  // out.
  const double walk_101 = mean_secs(kSourceRounds, [&] {
    int n = 0;
    return db->scan_from(state::Tree::meta, view(bind_prefix), [&](state::ByteView k, auto) {
             return ++n < 101 && std::string_view(reinterpret_cast<const char*>(k.data()), k.size()).starts_with(bind_prefix);
           }).has_value();
  });
  const double walk_all = mean_secs(kRounds, [&] {
    std::uint64_t n = 0;
    return db->scan_prefix(state::Tree::meta, view(bind_prefix), [&](auto, auto) { return ++n, true; }).has_value();
  });
  const double seek = mean_secs(kSourceRounds, [&] { return answer(sources_seek, sources_params).code == 0; });
  const double collect = mean_secs(kRounds, [&] { return answer(sources_collect, sources_params).code == 0; });
  const std::string page_params = "[\"" + crypto::hex_encode(page_entry) + "\",null,100]";
  // This is the yardstick for the seek: a ratio near 1 means that a page of the busy entry costs
  // about what it would if the entry had no further bindings.
  const double page_literal = mean_secs(kSourceRounds, [&] { return answer(sources_collect, page_params).code == 0; });
  // The searched text is 14 characters long, so the cursor starts 14 past the match and runs to
  // the next quote. The answer must carry the cursor as quoted text, so the busy entry needs more
  // bindings than one page holds.
  const std::string cursor = [&] {
    auto a = answer(sources_seek, "[\"" + crypto::hex_encode(busy_entry) + "\",null,100]").text;
    const auto at = a.rfind("\"next_after\":\"");
    return a.substr(at + 14, a.find('"', at + 14) - at - 14);
  }();
  const std::string later_params = "[\"" + crypto::hex_encode(busy_entry) + "\",\"" + cursor + "\",100]";
  // Starting from the cursor shows whether a page further in costs more than the first.
  const double seek_later = mean_secs(kSourceRounds, [&] { return answer(sources_seek, later_params).code == 0; });
  std::printf("listSignalSources limit 100 over %llu bindings: bare walk of 101 bindings %.6f s, of all %.4f s\n",
              static_cast<unsigned long long>(bindings), walk_101, walk_all);
  std::printf("  seek %.6f s (second page %.6f s); literal read of an entry of 101 bindings %.6f s: seek / that = "
              "%.2f\n",
              seek, seek_later, page_literal, seek / page_literal);
  std::printf("  collect %.4f s (%.2fx the bare walk of all, %.0fx the seek)\n", collect, collect / walk_all,
              collect / seek);

  // The guard opening a snapshot, alone: what a bracket may wait for behind a snapshot read.
  constexpr int kPins = 2'000;
  // The snapshot leaves the guard as the result and is let go when the lambda returns, so the mean
  // also includes releasing it.
  const double pin = mean_secs(kPins, [&] {
    auto p = db->committed_read<state::StateDb::PinnedSnapshot>(
        [&]() -> Result<state::StateDb::PinnedSnapshot> { return db->pin_snapshot(); });
    return p.has_value();
  });
  std::printf("opening a snapshot under the guard: %.2f us\n", pin * 1e6);

  // ---- an apply loop: a bracket every 5 ms while calls run back to back
  struct Waits {
    double mean_us = 0, max_us = 0;
    std::uint64_t brackets = 0, answered = 0, refused = 0;
  };
  // Two threads fill one Waits without a lock: the apply thread writes the bracket count and the
  // waits, the calling thread the answered and refused counts. They touch different members, and
  // the whole is read only after the join, by which time the mean has been set.
  const auto busy_run = [&](const rpc::RegisteredMethod* reader, const std::string& params) {
    std::atomic<bool> stop{false};
    Waits w;
    std::thread apply([&] {
      double total = 0;
      std::uint64_t n = 0;
      while (!stop.load()) {
        const auto t0 = SteadyClock::now();
        if (!db->begin_atomic()) std::abort();
        // Only the opening is timed; the write and the commit are left out, because the question
        // is how long a reader holds the bracket back.
        const double waited = seconds_since(t0) * 1e6;
        // The counter gives each bracket a row to commit. Its single byte wraps from 255 to 0,
        // which does no harm as only the change matters.
        if (!db->put_meta("bench_apply_counter", Bytes{static_cast<std::uint8_t>(++n)})) std::abort();
        if (!db->commit_atomic()) std::abort();
        total += waited;
        w.max_us = std::max(w.max_us, waited);
        ++w.brackets;
        // The pause follows the commit, so brackets start 5 ms apart plus their own wait and work,
        // and slow readers lower the bracket count.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      w.mean_us = w.brackets ? total / static_cast<double>(w.brackets) : 0;
    });
    const auto t0 = SteadyClock::now();
    // The time is checked between calls, so a long call runs past the limit and the run lasts
    // until it returns.
    while (seconds_since(t0) < busy_seconds) {
      if (!reader) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (answer(reader, params).code == 0) ++w.answered;
      else ++w.refused;
    }
    // The apply thread looks at the flag only between brackets, so an open one is committed before
    // the thread ends.
    stop = true;
    apply.join();
    return w;
  };
  const auto report = [](const char* what, const Waits& w) {
    std::printf("apply loop %-32s %6llu brackets, wait to open mean %8.1f us, max %9.1f us; calls answered %llu, "
                "refused %llu\n",
                what, static_cast<unsigned long long>(w.brackets), w.mean_us, w.max_us,
                static_cast<unsigned long long>(w.answered), static_cast<unsigned long long>(w.refused));
  };
  // With no reader the calling thread just sleeps, so this line gives the wait that opening a
  // bracket has by itself, against which the four below are read.
  report("alone", busy_run(nullptr, ""));
  report("beside entries (snapshot)", busy_run(entries_snap, "[]"));
  report("beside entries (literal)", busy_run(entries_lit, "[]"));
  report("beside sources (seek)", busy_run(sources_seek, sources_params));
  report("beside sources (collect)", busy_run(sources_collect, sources_params));
  return 0;
}
