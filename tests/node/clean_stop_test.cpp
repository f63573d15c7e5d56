// The runtime's stop and its sizing: the stop waits for every thread that may touch the store
// however long it takes, ends the lanes (the running job finishes, the queued ones are dropped
// unrun) and leaves only the outside pool behind after its bound; a keep never waits behind a
// walk; an audit the stop cuts short is no finding; the workers follow the CPUs the process may
// use, a cgroup quota included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/json/value.hpp"
#include "genesis/ceremony/boot.hpp"
#include "node/auditor.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/process.hpp"
#include "node/runtime.hpp"
#include "node/runtime_impl.hpp"
#include "node/supply_halt.hpp"
#include "node/text.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"
#include "state/supply.hpp"

namespace tesmir::node {
namespace {

using namespace std::chrono_literals;

TEST(CleanStopCpus, ACpuMaxQuotaIsWholeCpusRoundedUpAndMaxOrNonsenseIsNone) {
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"max", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000", 2u},    // a part of a CPU still needs a thread
      {"50000 100000\n", 1u},   // at least one
      {"1 1000000", 1u},
      {"700000 100000", 7u},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"-100000 100000", std::nullopt},
      {"10x 100000", std::nullopt},
      {"100000 100000 7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_limit(c.text), c.cpus) << "'" << c.text << "'";
}

TEST(CleanStopCpus, TheUnifiedHierarchysLineNamesTheCgroup) {
  const struct {
    const char* text;
    std::optional<std::string> path;
  } cases[] = {
      {"0::/\n", "/"},
      {"0::/system.slice/node.service\n", "/system.slice/node.service"},
      {"12:cpu,cpuacct:/x\n4:memory:/y\n0::/user.slice\n", "/user.slice"},
      {"12:cpu,cpuacct:/x\n", std::nullopt},  // controllers of the old hierarchy only
      {"0::/../escape\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroup_v2_path(c.text), c.path) << "'" << c.text << "'";
}

TEST(CleanStopCpus, TheRuntimeHasAWorkerForEachUsableCpu) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->worker_count(), usable_cpus());
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&set)));
}

// Set when its owner is destroyed: a lane job that was dropped unrun says so by going.
struct Dropped {
  std::atomic<bool>* gone;
  ~Dropped() { gone->store(true); }
};

TEST(CleanStopRuntime, TheStopWaitsForEveryStoreThreadHoweverLongAndDropsQueuedLaneJobs) {
  auto built = Runtime::build(2);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  // A walk on the lane that ends only at the stop, a job queued behind it, and a blocking job
  // that outlasts any grace period once the stop is raised.
  std::atomic<bool> walking{false}, walk_ended{false}, queued_ran{false}, queued_gone{false}, blocking_ended{false};
  ASSERT_TRUE(rt.post_low_priority([&] {
    walking = true;
    while (!rt.stopping()) std::this_thread::sleep_for(1ms);
    rt.note_walk_stopped();
    walk_ended = true;
  }));
  auto sentinel = std::make_shared<Dropped>(Dropped{&queued_gone});
  ASSERT_TRUE(rt.post_low_priority([&queued_ran, sentinel] { queued_ran = true; }));
  sentinel.reset();
  std::atomic<bool> blocking_started{false};
  asio::post(rt.impl().blocking, [&] {
    blocking_started = true;
    while (!rt.stopping()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(2500ms);
    blocking_ended = true;
  });
  while (!walking || !blocking_started) std::this_thread::sleep_for(1ms);

  const StoreWorkEnded e = rt.end_store_work();
  EXPECT_TRUE(walk_ended);
  EXPECT_TRUE(blocking_ended) << "a store thread was left running";
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(queued_gone) << "a queued job was neither run nor dropped";
  EXPECT_EQ(e.walks_stopped, 1u);
  EXPECT_GE(e.joined_ms, 2500u);
  EXPECT_LE(e.lanes_ms, e.joined_ms);
  // Nothing is taken once the stop is raised, and a second call gives the first's account.
  EXPECT_FALSE(rt.post_low_priority([] {}));
  EXPECT_FALSE(rt.post_keep([] {}));
  EXPECT_EQ(rt.end_store_work().joined_ms, e.joined_ms);
  rt.shutdown();
  EXPECT_FALSE(rt.left_threads_behind());
}

TEST(CleanStopRuntime, AKeepRunsWhileAWalkHoldsTheWalksLane) {
  auto built = Runtime::build(1);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(rt.post_low_priority([released] { released.wait(); }));
  std::promise<void> kept;
  auto done = kept.get_future();
  ASSERT_TRUE(rt.post_keep([&kept] { kept.set_value(); }));
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "the keep waited behind the walk";
  release.set_value();
  rt.shutdown();
}

TEST(CleanStopRuntime, OnlyAnOutsideJobIsLeftBehindAfterItsBound) {
  auto built = Runtime::build(1);
  ASSERT_TRUE(built);
  auto hang = std::make_shared<std::promise<void>>();
  std::shared_future<void> freed = hang->get_future().share();
  std::atomic<bool> started{false};
  asio::post((*built)->impl().outside, [freed, &started] {
    started = true;
    freed.wait();
  });
  while (!started) std::this_thread::sleep_for(1ms);
  const auto t = std::chrono::steady_clock::now();
  (*built)->shutdown();
  const auto waited = std::chrono::steady_clock::now() - t;
  EXPECT_TRUE((*built)->left_threads_behind());
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);
  built->reset();
  // The thread left behind still has its context: let it end.
  hang->set_value();
}

// A booted development chain whose books do not balance, and its engine.
struct Unbalanced {
  test::TempDir tmp{"clean-stop-audit"};
  std::shared_ptr<state::StateDb> db;
  std::shared_ptr<LedgerEngine> engine;
  Unbalanced() {
    auto opened = state::StateDb::open(tmp.path / "db");
    EXPECT_TRUE(opened);
    if (!opened) return;
    db = std::shared_ptr<state::StateDb>(std::move(*opened));
    auto manifest = json::parse(*read_whole_file(std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json"));
    EXPECT_TRUE(genesis::genesis_boot(*db, std::optional<json::Value>(std::move(*manifest))));
    auto e = build_engine(db, 20);
    EXPECT_TRUE(e);
    if (e) engine = *e;
    records::Account a = db->iter_all_accounts().value().front();
    a.balance += 1;
    EXPECT_TRUE(db->put_account(a));
  }
};

TEST(CleanStopAudit, AnAuditTheStopCutsShortIsNoFindingEvenOnBooksThatDoNotBalance) {
  Unbalanced u;
  ASSERT_TRUE(u.engine);
  log::setup(*log::Filter::parse("info"), false);
  std::atomic<bool> stop{true};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(supply_audit_tick(*u.engine, &stop));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(supply_halt_latched(engine_latches(*u.engine)));
  EXPECT_EQ(audit_supply(*u.engine, &stop).outcome, SupplyAudit::Outcome::Stopped);
  // The same books with the stop down: the violation, which the stop must not hide by chance.
  stop = false;
  EXPECT_EQ(audit_supply(*u.engine, &stop).outcome, SupplyAudit::Outcome::Violated);
}

TEST(CleanStopAudit, TheWalkLooksAtTheStopAtTheNextRow) {
  Unbalanced u;
  ASSERT_TRUE(u.engine);
  std::atomic<bool> stop{false};
  std::size_t seen = 0;
  const auto whole = state::walk_supply_ledger(*u.db, [&](state::ByteView, state::ByteView) { ++seen; });
  ASSERT_TRUE(whole);
  ASSERT_GE(seen, 3u);
  seen = 0;
  const auto cut = state::walk_supply_ledger(
      *u.db,
      [&](state::ByteView, state::ByteView) {
        if (++seen == 2) stop = true;
      },
      &stop);
  EXPECT_FALSE(cut);
  EXPECT_EQ(seen, 2u);
  // The walk of the accounts in ranges looks at it too.
  for (const std::size_t ranges : {std::size_t{1}, std::size_t{4}}) {
    stop = false;
    const auto late = state::walk_supply_ledger_split(
        *u.db, ranges, [&](std::size_t, state::ByteView, state::ByteView) { stop = true; }, &stop);
    EXPECT_FALSE(late) << ranges << " ranges";
  }
}

}  // namespace
}  // namespace tesmir::node
