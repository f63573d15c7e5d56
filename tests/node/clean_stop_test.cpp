// The runtime's stop and its sizing: the stop waits for every thread that may touch the store
// however long it takes, ends the lanes (the running job finishes, the queued ones are dropped
// unrun) and leaves only the outside pool behind after its bound; a keep never waits behind a
// walk; an audit the stop cuts short is no finding; every other long walk of the store (a
// back-fill answer, the guardian and promise-chain sweeps) ends at the row after the stop; the
// workers follow the CPUs the process may use, a cgroup quota included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "core/clock.hpp"
#include "core/json/value.hpp"
#include "dag/vertex.hpp"
#include "genesis/ceremony/boot.hpp"
#include "node/anchor_sweep.hpp"
#include "node/auditor.hpp"
#include "node/background.hpp"
#include "node/backfill.hpp"
#include "node/guardian_sweep.hpp"
#include "node/inbound_loop.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/process.hpp"
#include "node/runtime.hpp"
#include "node/runtime_impl.hpp"
#include "node/supply_halt.hpp"
#include "node/text.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/ledger_entry.hpp"
#include "state/records/timelocks/sign_of_life.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/instruments/ledger_identity.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/supply.hpp"
#include "support/sanitizer.hpp"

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

// What the test knows of the CPUs apart from the code under test: a CPU quota on this process's
// cgroup or one above it, read from the files themselves (none on most machines).
std::optional<unsigned> cpu_quota_of_this_process() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty() || path.find("..") != std::string::npos) return std::nullopt;
  std::optional<unsigned> quota;
  for (std::filesystem::path dir = "/sys/fs/cgroup" + path;; dir = dir.parent_path()) {
    std::ifstream max(dir / "cpu.max");
    long long q = 0, period = 0;
    if (max >> q >> period && q > 0 && period > 0) {
      const auto cpus = static_cast<unsigned>((q + period - 1) / period);
      if (!quota || cpus < *quota) quota = cpus;
    }
    if (dir == "/sys/fs/cgroup" || dir == dir.parent_path()) break;
  }
  return quota;
}

// The threads of this process with the name `name`.
unsigned threads_named(const std::string& name) {
  unsigned n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string c;
    n += std::getline(comm, c) && c == name;
  }
  return n;
}

// Pinned to one CPU, then two, then three of those it may use, the runtime starts one worker
// thread for each (no more than a CPU quota allows): counted from the process's own threads.
TEST(CleanStopCpus, TheRuntimeHasAWorkerForEachUsableCpu) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  // The mask is this thread's, which the runtime's threads inherit: it is given back whatever
  // the outcome.
  struct Restore {
    cpu_set_t mask;
    ~Restore() { sched_setaffinity(0, sizeof mask, &mask); }
  } restore{allowed};
  const std::optional<unsigned> quota = cpu_quota_of_this_process();
  const unsigned others = threads_named("tesmir-worker");  // of runtimes this test did not make
  for (std::size_t k = 1; k <= std::min<std::size_t>(3, cpus.size()); ++k) {
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &pinned);
    ASSERT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
    const unsigned expected = quota ? std::min<unsigned>(static_cast<unsigned>(k), *quota) : static_cast<unsigned>(k);
    auto rt = Runtime::build();
    ASSERT_TRUE(rt);
    EXPECT_EQ(threads_named("tesmir-worker") - others, expected) << k << " CPUs pinned";
    EXPECT_EQ((*rt)->worker_count(), expected) << k << " CPUs pinned";
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  }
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
  EXPECT_FALSE(rt.post_save([] {}));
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
  ASSERT_TRUE(rt.post_save([&kept] { kept.set_value(); }));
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

// The development chain's manifest; a file or syntax fault fails the test and reads as none.
std::optional<json::Value> dev_manifest() {
  auto text = read_whole_file(std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json");
  if (!text) {
    ADD_FAILURE() << text.error();
    return std::nullopt;
  }
  auto manifest = json::parse(*text);
  if (!manifest) {
    ADD_FAILURE() << manifest.error().to_string();
    return std::nullopt;
  }
  return std::move(*manifest);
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
    auto manifest = dev_manifest();
    if (!manifest) return;
    EXPECT_TRUE(genesis::genesis_boot(*db, std::move(manifest)));
    auto e = build_engine(db, 20);
    EXPECT_TRUE(e);
    if (e) engine = *e;
    auto accounts = db->iter_all_accounts();
    EXPECT_TRUE(accounts && !accounts->empty());
    if (!accounts || accounts->empty()) return;
    records::Account a = accounts->front();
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

// ---------------------------------------------------------------- the other walks of the store

// A booted development chain, its engine, and rows planted in the trees the walks read.
struct Booted {
  test::TempDir tmp{"clean-stop-walks"};
  std::shared_ptr<state::StateDb> db;
  std::shared_ptr<LedgerEngine> engine;
  Booted() {
    log::setup(*log::Filter::parse("error"), false);
    auto opened = state::StateDb::open(tmp.path / "db");
    EXPECT_TRUE(opened);
    if (!opened) return;
    db = std::shared_ptr<state::StateDb>(std::move(*opened));
    auto manifest = dev_manifest();
    if (!manifest) return;
    EXPECT_TRUE(genesis::genesis_boot(*db, std::move(manifest)));
    auto e = build_engine(db, 20);
    EXPECT_TRUE(e);
    if (e) engine = *e;
    // Past every record's first due date and first anchoring day.
    EXPECT_TRUE(db->put_meta("last_rotated_epoch", engine::be64_of(20'000)));
  }
  engine::StateEngine& state() { return state_engine(*engine); }

  // `n` vertices, each the child of the one before, the last one the only tip.
  void chain(std::uint32_t n) {
    for (std::uint32_t i = 1; i <= n; ++i) {
      Transaction tx;
      tx.tx_id.bytes.fill(0xC5);
      for (int b = 0; b < 4; ++b) tx.tx_id.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
      if (i > 1) tx.parents = {last_};
      tx.timestamp = 1789040036 + i;
      ASSERT_TRUE(db->put_vertex(dag::applied_vertex(tx, i, 1789040036 + i, Bytes32{}, std::nullopt)));
      last_ = tx.tx_id;
    }
    ASSERT_TRUE(db->add_dag_tip(last_));
  }
  // `n` sign-of-life records, every one due.
  void signs_of_life(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      records::SignOfLifeRecord r;
      r.lock_id = "TL:walk-" + std::to_string(100'000 + i);
      r.grantor_pubkey = Bytes(4, 0x11);
      r.guardian_pubkey = Bytes(4, 0x22);
      r.grace_days = 1'000'000;
      r.next_due = 0;
      ASSERT_TRUE(state::put_sign_of_life(
          *db, state::ByteView(reinterpret_cast<const std::uint8_t*>(r.lock_id.data()), r.lock_id.size()), r));
    }
  }
  // `n` time locks that still hold value.
  void timelocks(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      records::TimeLockContract l;
      l.id.bytes.fill(0x5A);
      for (int b = 0; b < 4; ++b) l.id.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
      l.amount = 1'000;
      l.created_at = 1789040036;
      ASSERT_TRUE(state::put_timelock(*db, l));
    }
  }
  // `n` promise chains of one entry, every one due.
  void promise_chains(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      records::PromiseChainRecord c;
      c.promise_id.fill(0x42);
      for (int b = 0; b < 4; ++b) c.promise_id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
      c.entry_ids = {Bytes32{}};
      ASSERT_TRUE(state::put_promise_chain(*db, c));
    }
  }

 private:
  TxId last_{};
};

// A walk of one tree, run with a stop that the store raises as it hands the walk its `at`-th
// row of that tree; it answers whether it says that the stop ended it.
struct StoppedWalk {
  const char* name;
  state::Tree tree;
  std::function<void(Booted&)> plant;
  std::function<bool(Booted&, const std::atomic<bool>*)> walk;
  // The rows the walk reads when no stop comes, at least (0: every row planted).
  std::size_t unstopped_reads = 0;
};

// Reads of `tree` (point reads and rows of walks), with the stop raised at the `at`-th.
struct CountedReads {
  std::shared_ptr<std::atomic<std::size_t>> reads = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  void watch(state::StateDb& db, state::Tree tree, std::size_t at) {
    db.set_store_fault({{}, [reads = reads, stop = stop, tree, at](state::Tree t, state::ByteView) -> std::optional<std::string> {
                          if (t == tree && ++*reads == at) *stop = true;
                          return std::nullopt;
                        }});
  }
};

// A sweep pass as a stopped walk: a pass the stop cut during its scan has written nothing.
template <Result<SweepPass> (*Pass)(engine::StateEngine&, const std::atomic<bool>*)>
bool cut_sweep(Booted& b, const std::atomic<bool>* stop) {
  auto r = Pass(b.state(), stop);
  EXPECT_TRUE(r) << r.error().message();
  if (r && r->stopped) {
    EXPECT_EQ(r->written, 0u) << "nothing is written after a scan the stop cut";
  }
  return r && r->stopped;
}

TEST(CleanStopWalks, EachWalkOfTheStoreEndsAtTheRowAfterTheStop) {
  constexpr std::uint32_t kRows = 600;
  constexpr std::size_t kAt = 40;
  const StoppedWalk walks[] = {
      {"a back-fill answer to a peer that knows nothing", state::Tree::vertices, [](Booted& b) { b.chain(kRows); },
       [](Booted& b, const std::atomic<bool>* stop) {
         auto a = plan_backfill(*b.db, std::vector<TxId>{}, stop);
         EXPECT_TRUE(a);
         EXPECT_TRUE(!a || a->stopped || a->total >= kRows);
         if (a && a->stopped) {
           EXPECT_TRUE(a->batches.empty());
         }
         return a && a->stopped;
       },
       // Its window, read through the index by depth, not the history.
       kBackfillWindow},
      {"the guardian transition sweep", state::Tree::sign_of_life, [](Booted& b) { b.signs_of_life(kRows); },
       cut_sweep<&guardian_transition_pass>},
      {"the promise-chain anchor sweep", state::Tree::promise_chains, [](Booted& b) { b.promise_chains(kRows); },
       cut_sweep<&promise_chain_anchor_pass>},
      {"the supply audit's walk of the time locks", state::Tree::timelocks, [](Booted& b) { b.timelocks(kRows); },
       [](Booted& b, const std::atomic<bool>* stop) {
         auto ledger = state::walk_supply_ledger(*b.db, {}, stop);
         EXPECT_TRUE(ledger || stop->load()) << ledger.error().message();
         return !ledger;
       }},
  };
  log::setup(*log::Filter::parse("error"), false);
  for (const StoppedWalk& w : walks) {
    SCOPED_TRACE(w.name);
    // The walk with its stop raised part way, then the same walk on a fresh store with a stop
    // that never comes: it reads every row (or as many as the row says), so the first one's few
    // reads are the stop's doing.
    for (const bool raised : {true, false}) {
      Booted b;
      ASSERT_TRUE(b.engine);
      w.plant(b);
      CountedReads counted;
      counted.watch(*b.db, w.tree, raised ? kAt : std::numeric_limits<std::size_t>::max());
      EXPECT_EQ(w.walk(b, counted.stop.get()), raised);
      b.db->set_store_fault({});
      if (raised) {
        EXPECT_LE(counted.reads->load(), kAt + 1);
      } else {
        EXPECT_GE(counted.reads->load(), w.unstopped_reads != 0 ? w.unstopped_reads : std::size_t{kRows});
      }
    }
  }
}

TEST(CleanStopWalks, ASweepTheStopCutsWhileWritingKeepsWhatItWroteAndWritesNoMore) {
  constexpr std::uint32_t kRows = 50;
  const struct {
    const char* name;
    state::Tree tree;
    std::function<void(Booted&)> plant;
    std::function<Result<SweepPass>(Booted&, const std::atomic<bool>*)> pass;
  } sweeps[] = {
      {"the guardian transition sweep", state::Tree::sign_of_life, [](Booted& b) { b.signs_of_life(kRows); },
       [](Booted& b, const std::atomic<bool>* stop) { return guardian_transition_pass(b.state(), stop); }},
      {"the promise-chain anchor sweep", state::Tree::promise_chains, [](Booted& b) { b.promise_chains(kRows); },
       [](Booted& b, const std::atomic<bool>* stop) { return promise_chain_anchor_pass(b.state(), stop); }},
  };
  log::setup(*log::Filter::parse("error"), false);
  for (const auto& s : sweeps) {
    SCOPED_TRACE(s.name);
    Booted b;
    ASSERT_TRUE(b.engine);
    s.plant(b);
    // The stop comes with the pass's first write; its flush would be the only one.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto writes = std::make_shared<int>(0), flushes = std::make_shared<int>(0);
    b.db->set_store_fault({[stop, writes, flushes, tree = s.tree](state::StoreFault::Op op, std::optional<state::Tree> t,
                                                                  state::ByteView) -> std::optional<std::string> {
      if (op == state::StoreFault::Op::Flush) ++*flushes;
      if (t == tree && op != state::StoreFault::Op::Flush && ++*writes == 1) *stop = true;
      return std::nullopt;
    }});
    const auto r = s.pass(b, stop.get());
    b.db->set_store_fault({});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(r->written, 1u);
    EXPECT_EQ(*writes, 1);
    EXPECT_EQ(*flushes, 0) << "the node's stop flushes next";
    // What it did not reach is done by the next pass, once.
    const auto next = s.pass(b, nullptr);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->stopped);
    EXPECT_EQ(next->written, kRows - 1);
  }
}

TEST(CleanStopWalks, ABackfillRequestAnsweredAsTheNodeStopsSendsNothing) {
  Booted b;
  ASSERT_TRUE(b.engine);
  b.chain(20);
  std::atomic<bool> stop{true};
  InboundSettings settings;
  settings.stop = &stop;
  InboundCore core(*b.db, nullptr, nullptr, settings, system_clock());
  log::setup(*log::Filter::parse("error"), false);
  p2p::InboundGossip item;
  item.message = p2p::BackfillRequest{};
  const InboundActions out = core.on_item(item, std::chrono::steady_clock::now());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(core.backfill_walks_stopped(), 1u);
  // The same request with the stop down is answered.
  stop = false;
  const InboundActions answered = core.on_item(item, std::chrono::steady_clock::now() + std::chrono::seconds(3));
  EXPECT_FALSE(answered.empty());
  EXPECT_EQ(core.backfill_walks_stopped(), 1u);
}

TEST(CleanStopRuntime, ASweepRunningOnTheBlockingPoolEndsSoonAfterTheStop) {
  Booted b;
  ASSERT_TRUE(b.engine);
  b.signs_of_life(3'000);
  // Each row of the sweep's scan takes a millisecond: the whole pass outlasts any bound below.
  auto rows = std::make_shared<std::atomic<std::size_t>>(0);
  b.db->set_store_fault({{}, [rows](state::Tree t, state::ByteView) -> std::optional<std::string> {
                           if (t == state::Tree::sign_of_life) {
                             ++*rows;
                             std::this_thread::sleep_for(1ms);
                           }
                           return std::nullopt;
                         }});
  log::setup(*log::Filter::parse("error"), false);
  auto built = Runtime::build(2);
  ASSERT_TRUE(built);
  Runtime& rt = **built;
  spawn_guardian_sweep(rt, b.engine, 3'600);
  while (rows->load() < 20) std::this_thread::sleep_for(1ms);
  const StoreWorkEnded e = rt.end_store_work();
  b.db->set_store_fault({});
  std::printf("the stop joined its threads in %llu ms, %zu rows into a scan of 3000\n",
              static_cast<unsigned long long>(e.joined_ms), rows->load());
  // A row takes a millisecond, so the rows it read are the time it went on: its own bound.
  EXPECT_LT(rows->load(), 1'000u) << "the scan went on after the stop";
  EXPECT_LT(e.joined_ms, tesmir::test::patient(std::uint64_t{2'000}));
  EXPECT_EQ(e.walks_stopped, 1u);
  rt.shutdown();
}

}  // namespace
}  // namespace tesmir::node
