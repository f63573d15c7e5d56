// RpcTimeLocksIndex: tesmir_getLocksPaged and tesmir_searchLocks through the call frame for an
// account holding 100,000 locks and one holding 10, on a store of many locks, read from the
// index of locks by account and by the whole walk (the reference mode) in one run: mean time
// per call and the peak heap a call adds to what was live before it.
//
//   rpc_timelocks_index_bench [locks=1000000] [dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "heap_counter.hpp"
#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"

namespace {

using namespace tesmir;
using SteadyClock = std::chrono::steady_clock;

// Plants a repeatable set of locks once, then sends the same JSON requests through two method
// registries and prints time and heap growth side by side. On a fresh directory main inserts the
// rows, builds the account index and leaves a marker file, so later runs go straight to measuring.
// The measure lambda turns a registry and a request into a Figure and hands back the answer text,
// which main compares between the two modes. Both registries serve one RpcServer and one database,
// with calls made one after another, as the shared counters g_live and g_peak need for a reading
// to belong to one call.
AccountId filled(std::uint8_t b) {
  AccountId a;
  a.bytes.fill(b);
  return a;
}

// Writes n big-endian over the first eight bytes of a 0x33 fill, so distinct n give distinct
// accounts: 258 starts 00 00 00 00 00 00 01 02. The values used here stay below 2,000, so none can
// equal the heavy or light account.
AccountId numbered(std::uint64_t n) {
  AccountId a;
  a.bytes.fill(0x33);
  for (std::size_t i = 0; i < 8; ++i) a.bytes[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return a;
}

// Depends on its arguments alone, so the two calls made while planting yield the same key and
// record.
records::TimeLockContract lock_n(std::uint64_t n, const AccountId& from, const AccountId& to) {
  records::TimeLockContract c;
  for (std::size_t i = 0; i < 8; ++i) c.id.bytes[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  c.id.bytes[31] = 0x5a;
  c.sender = from;
  c.recipient_account_id = to;
  c.amount = 1'000'000 + n;
  // The modulus makes creation times repeat: locks 3 and 100,003 are both created at 1,789,000,003
  // and both go to the heavy account, so its listing contains ties.
  c.created_at = static_cast<Timestamp>(1'789'000'000 + n % 100'000);  // ten locks to a second
  c.unlock_at = c.created_at + 86'400;
  c.memo = "bench lock";
  // Any n with remainder 13 by 1,000 also has remainder 3 by 10, so each claimed lock is the heavy
  // account's: 1,000 of its 100,000 at the default size.
  if (n % 1000 == 13) c.status = records::timelock_status::Claimed{c.created_at + 5};
  return c;
}

double seconds_since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// The time is a mean over the rounds, while the peak is the largest growth seen in a single round.
struct Figure {
  double secs = 0;
  std::int64_t peak_bytes = 0;
  std::size_t answer_bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // The count sizes a fresh store; on a directory already marked ready it only feeds the printed
  // heading, so another size needs its own directory.
  const std::uint64_t locks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "tesmir-rpc-timelocks-index-bench";
  const AccountId heavy = filled(0xA1), light = filled(0xB2);

  // The marker is written after the rows, the index and the flush, so a build that returns early
  // leaves none and the next run takes the build path again.
  const bool fresh = !std::filesystem::exists(dir / "locks-ready");
  auto opened = state::StateDb::open(dir);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto db = std::shared_ptr<state::StateDb>(std::move(*opened));
  if (fresh) {
    // One lock in ten received by the heavy account, ten sent by the light one, the rest between
    // a thousand other accounts; planted as rows, then filed by the start-up build.
    auto t0 = SteadyClock::now();
    auto raw = state::raw_store(*db);
    // At a million locks the step is 100,000, giving the light account n = 4, 100,004 and so on to
    // 900,004: ten locks. The floor of 1 keeps the modulus below from dividing by zero when there
    // are fewer than ten locks.
    const std::uint64_t light_every = std::max<std::uint64_t>(1, locks / 10);
    for (std::uint64_t n = 0; n < locks; ++n) {
      // Senders are numbered 0 to 999 and recipients 1,000 to 1,999, so no lock joins an account
      // to itself: n = 345,678 goes from 678 to 1,345.
      AccountId from = numbered(n % 1000), to = numbered((n / 1000) % 1000 + 1000);
      if (n % 10 == 3) to = heavy;
      else if (n % light_every == 4) from = light;
      if (!raw.insert(state::Tree::timelocks, lock_n(n, from, to).id.bytes, records::encode_timelock_contract(lock_n(n, from, to))))
        return 1;
    }
    std::printf("planted %llu locks in %.1f s\n", static_cast<unsigned long long>(locks), seconds_since(t0));
    t0 = SteadyClock::now();
    if (auto b = state::ensure_lock_account_index(*db); !b) {
      std::fprintf(stderr, "index: %s\n", b.error().message().c_str());
      return 1;
    }
    (void)db->flush();
    std::printf("built the account index in %.1f s\n", seconds_since(t0));
    std::FILE* f = std::fopen((dir / "locks-ready").c_str(), "w");
    if (f) std::fclose(f);
  }

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  rpc::MethodRegistry indexed_reg, walk_reg;
  // The listing mode is the sole difference between the two registrations, so the ratios compare
  // nothing else.
  rpc::register_timelock_reads(indexed_reg, true, rpc::AccountListing::Indexed);
  rpc::register_timelock_reads(walk_reg, true, rpc::AccountListing::Walk);

  auto measure = [&](const rpc::MethodRegistry& reg, const char* method, const std::string& params, int rounds,
                     std::string* answer) {
    const rpc::RegisteredMethod* m = reg.find(method);
    Figure f;
    *answer = rpc::call_blocking(server, *m, "1", params).text;  // warm
    f.answer_bytes = answer->size();
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < rounds; ++i) {
      const std::int64_t live = g_live.load();
      // Resetting the peak to the live figure makes the subtraction below this call's own growth:
      // 50 MiB live and a peak of 53 MiB count as 3 MiB. The reply is freed at the end of each
      // round, before the next baseline is read.
      g_peak.store(live);
      const auto r = rpc::call_blocking(server, *m, "1", params);
      f.peak_bytes = std::max(f.peak_bytes, g_peak.load() - live);
      if (r.text != *answer) std::fprintf(stderr, "%s: answers differ between rounds\n", method);
    }
    f.secs = seconds_since(t0) / rounds;
    return f;
  };

  struct Case {
    const char* label;
    const char* method;
    std::string params;
  };
  const std::string h = "\"" + heavy.to_b58() + "\"", l = "\"" + light.to_b58() + "\"";
  // The lock counts in the labels are fixed text and fit the default million.
  const std::vector<Case> cases = {
      {"paged, 100,000 locks, first page of 200", "tesmir_getLocksPaged", "[" + h + ",0,200]"},
      {"paged, 100,000 locks, offset 50,000", "tesmir_getLocksPaged", "[" + h + ",50000,200]"},
      {"paged, 10 locks", "tesmir_getLocksPaged", "[" + l + ",0,200]"},
      {"search, 100,000 locks, limit 200", "tesmir_searchLocks", R"([{"account_id":)" + h + R"(,"limit":200}])"},
      {"search, 100,000 locks, status Claimed (1 in 100)", "tesmir_searchLocks",
       R"([{"account_id":)" + h + R"(,"status":"Claimed","limit":200}])"},
      {"search, 10 locks", "tesmir_searchLocks", R"([{"account_id":)" + l + "}]"},
  };
  std::printf("RpcTimeLocksIndex: store of %llu locks\n", static_cast<unsigned long long>(locks));
  std::printf("%-50s %12s %12s %8s %14s %14s %8s\n", "case", "index ms", "walk ms", "ratio", "index peak KiB",
              "walk peak KiB", "ratio");
  for (const Case& c : cases) {
    std::string a_index, a_walk;
    // The walk gets fewer rounds because each one reads the whole store; secs is per call, so 3
    // and 20 rounds still compare.
    const Figure walk = measure(walk_reg, c.method, c.params, 3, &a_walk);
    const Figure index = measure(indexed_reg, c.method, c.params, 20, &a_index);
    if (a_index != a_walk) std::fprintf(stderr, "%s: the index and the walk answer differently\n", c.label);
    // Ratios are index over walk, so 2 ms against 800 ms prints 0.0025.
    std::printf("%-50s %12.3f %12.3f %8.4f %14.1f %14.1f %8.4f   (answer %zu bytes)\n", c.label, index.secs * 1e3,
                walk.secs * 1e3, index.secs / walk.secs, index.peak_bytes / 1024.0, walk.peak_bytes / 1024.0,
                static_cast<double>(index.peak_bytes) / static_cast<double>(walk.peak_bytes), a_index.size());
  }
  return 0;
}
