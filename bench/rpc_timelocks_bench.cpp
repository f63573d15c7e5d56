// tesmir_getLocks for an account holding 10 locks on a store of many locks, beside a bare
// strict walk of the `timelocks` tree, in one run: idle (the snapshot path and the literal
// retrying read, whose attempt is the whole walk), then with a writer committing brackets
// continuously (every call must answer; the writer's commit rate with and without a reader).
//
//   rpc_timelocks_bench [locks=1000000] [busy_seconds=10] [dir]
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

#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/lock_accounts.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace {

using namespace tesmir;
using SteadyClock = std::chrono::steady_clock;

AccountId filled(std::uint8_t b) {
  AccountId a;
  a.bytes.fill(b);
  return a;
}

records::TimeLockContract lock_n(std::uint64_t n, const AccountId& from, const AccountId& to) {
  records::TimeLockContract c;
  for (std::size_t i = 0; i < 8; ++i) c.id.bytes[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  c.id.bytes[31] = 0x5a;
  c.sender = from;
  c.recipient_account_id = to;
  c.amount = 1'000'000 + n;
  c.created_at = static_cast<Timestamp>(1'789'000'000 + n % 100'000);
  c.unlock_at = c.created_at + 86'400;
  c.memo = "bench lock";
  return c;
}

double seconds_since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// The mean seconds of `one` over `rounds` runs, after one warm run.
double mean_secs(int rounds, const std::function<bool()>& one) {
  if (!one()) std::fprintf(stderr, "warm-up run failed\n");
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < rounds; ++i)
    if (!one()) std::fprintf(stderr, "a timed run failed\n");
  return seconds_since(t0) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t locks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const double busy_seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 10.0;
  const std::filesystem::path dir = argc > 3 ? std::filesystem::path(argv[3])
                                             : std::filesystem::temp_directory_path() / "tesmir-rpc-timelocks-bench";
  const AccountId holder = filled(0xA1), other = filled(0x40), writer_account = filled(0x41);

  const bool fresh = !std::filesystem::exists(dir / "locks-ready");
  auto opened = state::StateDb::open(dir);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto db = std::shared_ptr<state::StateDb>(std::move(*opened));
  if (fresh) {
    const auto t0 = SteadyClock::now();
    auto raw = state::raw_store(*db);
    const std::uint64_t every = std::max<std::uint64_t>(1, locks / 10);
    for (std::uint64_t n = 0; n < locks; ++n) {
      const auto c = lock_n(n, n % every == 3 ? holder : other, filled(0x42));
      if (!raw.insert(state::Tree::timelocks, c.id.bytes, records::encode_timelock_contract(c))) return 1;
    }
    (void)db->flush();
    std::FILE* f = std::fopen((dir / "locks-ready").c_str(), "w");
    if (f) std::fclose(f);
    std::printf("built %llu locks in %.1f s\n", static_cast<unsigned long long>(locks), seconds_since(t0));
  }

  // As the node's start-up does: the writer's first bracket would otherwise build it.
  if (auto b = state::ensure_lock_account_index(*db); !b) return 1;

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  rpc::MethodRegistry snapshot_reg, literal_reg;
  rpc::register_timelock_reads(snapshot_reg, true);
  rpc::register_timelock_reads(literal_reg, false);
  const rpc::RegisteredMethod* snap = snapshot_reg.find("tesmir_getLocks");
  const rpc::RegisteredMethod* literal = literal_reg.find("tesmir_getLocks");
  const std::string params = "[\"" + holder.to_b58() + "\"]";
  auto answer = [&](const rpc::RegisteredMethod* m) { return rpc::call_blocking(server, *m, "1", params); };
  const auto first = answer(snap);
  if (first.code != 0 || std::count(first.text.begin(), first.text.end(), '{') != 11) {
    std::fprintf(stderr, "unexpected answer: %.300s\n", first.text.c_str());
    return 1;
  }
  std::printf("store of %llu locks; the account holds 10\n", static_cast<unsigned long long>(locks));

  // ---- idle
  constexpr int kRounds = 5;
  const double walk = mean_secs(kRounds, [&] {
    std::uint64_t n = 0;
    auto r = state::walk_timelocks(*db, [&](records::TimeLockContract&&) { return ++n, true; });
    return r && n >= locks;
  });
  const double snap_idle = mean_secs(kRounds, [&] { return answer(snap).code == 0; });
  const double literal_idle = mean_secs(kRounds, [&] { return answer(literal).code == 0; });
  std::printf("idle: bare strict walk %.3f s, tesmir_getLocks snapshot %.3f s (%.2fx), literal %.3f s (%.2fx)\n", walk,
              snap_idle, snap_idle / walk, literal_idle, literal_idle / walk);

  // ---- busy: a writer commits brackets back to back, as the apply loop under load.
  auto writer = [&](std::atomic<bool>& stop, std::atomic<std::uint64_t>& commits) {
    std::uint64_t n = locks + 1;
    while (!stop.load(std::memory_order_relaxed)) {
      if (!db->begin_atomic()) std::abort();
      if (!state::put_timelock(*db, lock_n(n++, writer_account, other))) std::abort();
      if (!db->commit_atomic()) std::abort();
      commits.fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto busy_run = [&](const rpc::RegisteredMethod* reader) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> commits{0};
    std::uint64_t answered = 0, busy = 0, other_errors = 0;
    std::thread w([&] { writer(stop, commits); });
    const auto t0 = SteadyClock::now();
    while (seconds_since(t0) < busy_seconds) {
      if (reader == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      const auto r = answer(reader);
      if (r.code == 0) ++answered;
      else if (r.code == -32001) ++busy;
      else ++other_errors;
    }
    stop = true;
    w.join();
    const double rate = static_cast<double>(commits.load()) / seconds_since(t0);
    return std::tuple(rate, answered, busy, other_errors);
  };
  // The writer alone before and after the runs with a reader: the store settles (its own
  // background work) as the runs go on, so the reference is the mean of the two.
  const double alone_before = std::get<0>(busy_run(nullptr));
  const auto [with_snap, a1, b1, e1] = busy_run(snap);
  const auto [with_literal, a2, b2, e2] = busy_run(literal);
  const double alone_after = std::get<0>(busy_run(nullptr));
  const double alone = (alone_before + alone_after) / 2;
  std::printf("busy: writer alone %.0f commits/s (%.0f before, %.0f after the reader runs)\n", alone, alone_before,
              alone_after);
  std::printf("busy: with snapshot reader %.0f commits/s (%.1f%% of alone); calls answered %llu, busy %llu, other %llu\n",
              with_snap, 100.0 * with_snap / alone, static_cast<unsigned long long>(a1),
              static_cast<unsigned long long>(b1), static_cast<unsigned long long>(e1));
  std::printf("busy: with literal reader %.0f commits/s (%.1f%% of alone); calls answered %llu, busy %llu, other %llu\n",
              with_literal, 100.0 * with_literal / alone, static_cast<unsigned long long>(a2),
              static_cast<unsigned long long>(b2), static_cast<unsigned long long>(e2));
  return 0;
}
