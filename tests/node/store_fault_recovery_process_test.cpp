// Whole-process tests of a node that lacks a parent. Two nodes whose only link is a peer of the
// test: it hands each what the other publishes on the chain's topic, as the same signed
// messages, and loses on the way the vertices it is told to. The node that missed a vertex
// holds its child, asks its peers for the parent and applies both, on the connection it has;
// after a stretch of lost vertices (what a node whose store failed for a few seconds misses),
// it applies the stretch and everything after it. Every node is the real binary near genesis,
// on 127.0.0.1; what is asserted is an outcome, and the time it took is printed.
#include "node/store_fault_pair.hpp"
#include "node/kept_file_view.hpp"

namespace tesmir::node::test {
namespace lossy_relay_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fault_pair::DiskFault;
using fault_pair::DiskFaultPair;
using fault_pair::kEra;
using fault_pair::kRelayToken;
using fault_pair::kStoreUnreadable;
using fault_pair::PairFixture;
using fault_pair::PairNode;
using SteadyClock = std::chrono::steady_clock;

class StoreFaultRecoveryDroppedVertex : public PairFixture {};

TEST_F(StoreFaultRecoveryDroppedVertex, AVertexLostOnItsWayComesWithItsChildOnTheConnectionItHas) {
  const auto& txs = chain(2);
  ASSERT_GE(txs.size(), 2u);
  start_pair();
  const std::size_t mark = b().child->out.size();
  relay().lose(txs[0].tx.tx_id);
  send_to_a(txs[0]);
  send_to_a(txs[1]);
  const auto child_sent = SteadyClock::now();
  EXPECT_TRUE(pump_until([&] { return b().applied(txs[1]); }, 120s)) << b().child->out.substr(mark);
  std::printf("the lost vertex and its child applied %.1f s after the child was sent; %zu asks carried\n",
              std::chrono::duration<double>(SteadyClock::now() - child_sent).count(), relay().vertex_asks());
  EXPECT_TRUE(b().applied(txs[0]));
  EXPECT_EQ(relay().lost(), 1u);
  EXPECT_GE(relay().asks_for(txs[0].tx.tx_id), 1u);
  const std::string asked = log_field(b().child->out.substr(mark), "backfill: asking peers for the missing parents", "tx_id");
  EXPECT_EQ(asked, txs[0].id);
  // On the connection it had: no new one, no tip announcement of it, no back-fill.
  EXPECT_EQ(b().child->out.find("connection established", mark), std::string::npos) << b().child->out.substr(mark);
  EXPECT_EQ(b().child->out.find("backfill: received SyncTips", mark), std::string::npos);
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

// Figures of one catch-up.
struct CatchUp {
  bool all = false;
  double secs = 0;  // from the end of the lost stretch until the node held the first 50
  std::size_t vertex_asks = 0, backfill_requests = 0;
  std::string ended;  // the node's lines saying a run of asks ended
};

class StoreFaultRecoveryCatchUp : public PairFixture {
 protected:
  static constexpr std::size_t kLost = 10;
  static constexpr std::size_t kGoal = 50;

  // Ten vertices sent to A one every 400 ms (a 4 s stretch) are lost on their way to B, as they
  // are to a node whose store fails meanwhile; then `after` more are sent to A, `burst` at a
  // time with `gap` after each burst. Whether B comes to hold every one, and when it held the
  // first 50.
  CatchUp run(std::size_t after, std::size_t burst, std::chrono::milliseconds gap) {
    CatchUp out;
    const auto& txs = chain(kLost + after);
    if (txs.size() < kLost + after) return out;
    start_pair();
    if (HasFatalFailure()) return out;
    const std::size_t mark = b().child->out.size();
    for (std::size_t i = 0; i < kLost; ++i) relay().lose(txs[i].tx.tx_id);
    for (std::size_t i = 0; i < kLost; ++i) {
      send_to_a(txs[i]);
      pump_until([] { return false; }, 400ms);
    }
    const auto cleared = SteadyClock::now();
    std::optional<SteadyClock::time_point> goal;
    const auto held = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i)
        if (!b().applied(txs[i])) return false;
      return true;
    };
    const auto watch = [&] {
      if (!goal && held(kGoal)) goal = SteadyClock::now();
      return false;
    };
    for (std::size_t i = kLost; i < kLost + after; ++i) {
      send_to_a(txs[i]);
      watch();
      if ((i - kLost + 1) % burst == 0) pump_until(watch, gap);
    }
    out.all = pump_until([&] { return watch() || (goal && held(kLost + after)); }, 180s);
    if (goal) out.secs = std::chrono::duration<double>(*goal - cleared).count();
    out.vertex_asks = relay().vertex_asks();
    out.backfill_requests = relay().backfill_requests();
    for (const auto& line :
         tesmir::node::test::lines_with(b().child->out.substr(mark), std::string_view("backfill: no parent of a held vertex")))
      out.ended += line + "\n";
    // On the connection it had, and to the same state as A.
    EXPECT_EQ(b().child->out.find("connection established", mark), std::string::npos) << b().child->out.substr(mark);
    EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
    EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
    return out;
  }
  static void say(const char* row, const CatchUp& c) {
    std::printf("%s: the first %zu held %.1f s after the lost stretch; %zu RequestVertex and %zu BackfillRequest "
                "carried\n%s",
                row, kGoal, c.secs, c.vertex_asks, c.backfill_requests, c.ended.c_str());
  }
};

// On a quiet pair (the forty after the lost stretch in four bursts, 2 s apart) and under steady
// traffic (one every 200 ms): one test, so that the chain is signed once for both.
TEST_F(StoreFaultRecoveryCatchUp, ALostStretchIsBroughtBackOnAQuietPairAndUnderSteadyTraffic) {
  struct Row {
    const char* name;
    std::size_t burst;
    std::chrono::milliseconds gap;
  };
  for (const Row row : {Row{"quiet pair", 10, 2s}, Row{"steady traffic", 1, 200ms}}) {
    SCOPED_TRACE(row.name);
    const CatchUp c = run(40, row.burst, row.gap);
    EXPECT_TRUE(c.all) << b().child->out;
    say(row.name, c);
    stop_pair();
  }
}


class StoreFaultRecoveryQueue : public DiskFaultPair {};

// Ten transfers sent to A one every 400 ms while the reads of its apply loop fail for 4 s.
// Submission is served: each is acknowledged, its apply meets the fault, and A keeps it and
// applies it once the store answers, as B does from A's relay. (With every thread's reads
// failing, submission may meet the fault first or be served from the store's cache, so which
// of the two a transfer meets is not known there.)
TEST_F(StoreFaultRecoveryQueue, TransfersSentDuringAFourSecondFaultAreAppliedOnBothNodesAfterIt) {
  constexpr std::size_t kSent = 10;
  const auto& txs = chain(kSent);
  ASSERT_GE(txs.size(), kSent);
  // The apply loop runs on the main thread, which bears the executable's name; the runtime's
  // threads, RPC's among them, are named each for its kind.
  start_pair(DiskFault{fault_file(), "tesmir-node"});
  const std::size_t mark = a().child->out.size();
  fail_store();
  std::size_t acknowledged = 0;
  for (std::size_t i = 0; i < kSent; ++i) {
    const std::string answer = a().send(txs[i]);
    EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    acknowledged += answer == R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})" ? 1 : 0;
    pump_until([] { return false; }, 400ms);
  }
  EXPECT_TRUE(pump_until([&] { return count_of("this node's store is failing") > 0; }, 60s)) << a().child->out;
  const std::string health_during = a().call("tesmir_getNodeHealth");
  expect_no_path(health_during);
  std::size_t applied_during = 0;
  for (std::size_t i = 0; i < kSent; ++i) applied_during += a().applied(txs[i]) ? 1 : 0;
  heal_store();
  const auto cleared = SteadyClock::now();
  const auto all_on = [&](PairNode& n) {
    for (std::size_t i = 0; i < kSent; ++i)
      if (!n.applied(txs[i])) return false;
    return true;
  };
  EXPECT_TRUE(pump_until([&] { return all_on(a()) && all_on(b()); }, 60s)) << a().child->out.substr(mark);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - cleared).count();
  std::size_t on_a = 0, on_b = 0;
  for (std::size_t i = 0; i < kSent; ++i) {
    on_a += a().applied(txs[i]) ? 1 : 0;
    on_b += b().applied(txs[i]) ? 1 : 0;
  }
  std::printf("%zu of %zu acknowledged during the fault, %zu applied during it; %.1f s after it cleared, %zu applied "
              "on A and %zu on B\n",
              acknowledged, kSent, applied_during, secs, on_a, on_b);
  EXPECT_EQ(applied_during, 0u);
  const std::string out = a().child->out.substr(mark);
  EXPECT_EQ(tesmir::node::test::lines_with(out, std::string_view("transaction rejected")).size(), 0u) << out;
  EXPECT_GE(tesmir::node::test::lines_with(out, std::string_view("this node's store answers again")).size(), 1u) << out;
  EXPECT_NE(health_during.find(R"("failing":true)"), std::string::npos) << health_during;
  const std::string health_after = a().call("tesmir_getNodeHealth");
  EXPECT_NE(health_after.find(R"("failing":false)"), std::string::npos) << health_after;
  EXPECT_EQ(health_after.find(R"("last_failed_at":0)"), std::string::npos) << health_after;
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

// Vertices B relays to A while A's store fails meet the fault on A's apply path (a relayed vertex
// has no submission check before it): A keeps them and applies them once its store answers,
// with nothing after them to bring them back otherwise.
TEST_F(StoreFaultRecoveryQueue, VerticesRelayedDuringAFourSecondFaultAreKeptAndAppliedOnceItClears) {
  constexpr std::size_t kSent = 10;
  const auto& txs = chain(kSent);
  ASSERT_GE(txs.size(), kSent);
  start_pair(DiskFault{fault_file(), {}});
  const std::size_t mark = a().child->out.size();
  fail_store();
  for (std::size_t i = 0; i < kSent; ++i) {
    EXPECT_EQ(b().send(txs[i]), R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
    pump_until([] { return false; }, 400ms);
  }
  EXPECT_TRUE(pump_until([&] { return count_of("this node's store is failing") > 0; }, 60s)) << a().child->out;
  std::size_t during = 0;
  for (std::size_t i = 0; i < kSent; ++i) during += a().applied(txs[i]) ? 1 : 0;
  heal_store();
  const auto cleared = SteadyClock::now();
  const auto all_on_a = [&] {
    for (std::size_t i = 0; i < kSent; ++i)
      if (!a().applied(txs[i])) return false;
    return true;
  };
  EXPECT_TRUE(pump_until(all_on_a, 60s)) << a().child->out.substr(mark);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - cleared).count();
  const std::string out = a().child->out.substr(mark);
  const auto ended = tesmir::node::test::lines_with(out, std::string_view("this node's store answers again"));
  std::printf("%zu of %zu relayed vertices applied on A during the fault; all %zu %.1f s after it cleared\n%s\n", during,
              kSent, kSent, secs, ended.empty() ? "" : ended.front().c_str());
  EXPECT_EQ(ended.size(), 1u) << out;
  EXPECT_LT(during, kSent);
  EXPECT_EQ(tesmir::node::test::lines_with(out, std::string_view("transaction rejected")).size(), 0u) << out;
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

// A node stopped while its store refuses what it keeps writes those transactions beside its
// store; started again without the fault, it applies them first, on its own (its peer is not
// linked to it any more, so nothing else could bring them).
TEST_F(StoreFaultRecoveryQueue, WhatAStopLeavesKeptIsAppliedAtTheNextStart) {
  constexpr std::size_t kSent = 3;
  const auto& txs = chain(kSent);
  ASSERT_GE(txs.size(), kSent);
  start_pair(DiskFault{fault_file(), {}});
  fail_store();
  for (std::size_t i = 0; i < kSent; ++i) {
    EXPECT_EQ(b().send(txs[i]), R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
  }
  // A kept one has been tried again: what A keeps is on its apply path.
  ASSERT_TRUE(pump_until([&] { return a().call("tesmir_getNodeHealth").find(R"("retries":0,)") == std::string::npos; },
                         60s))
      << a().child->out;
  relay_.reset();
  a().child->signal(SIGTERM);
  a().child->wait(60s);
  const std::string stopped = a().child->out;
  const std::string said = log_field(stopped, "stopping with transactions kept for a failure of the store", "kept");
  ASSERT_FALSE(said.empty()) << stopped;
  const std::size_t kept = std::stoul(said);
  ASSERT_GE(kept, 1u);
  ASSERT_LE(kept, kSent);
  for (std::size_t i = 0; i < kSent; ++i) EXPECT_FALSE(a().applied(txs[i]));
  EXPECT_TRUE(fs::exists(a().data / "kept-transactions.bin"));

  heal_store();
  nodes_[0].reset();
  nodes_[0] = std::make_unique<PairNode>(tmp.path / "a");
  ASSERT_TRUE(a().ready()) << a().child->out << a().child->err;
  // Those it kept, relayed in order, are the first ones; the file goes once they are queued.
  EXPECT_TRUE(pump_until(
      [&] {
        for (std::size_t i = 0; i < kept; ++i)
          if (!a().applied(txs[i])) return false;
        return a().child->out.find("queued again the transactions a stop left kept") != std::string::npos;
      },
      60s))
      << a().child->out;
  std::printf("%zu of %zu relayed vertices kept at the stop; applied at the next start\n", kept, kSent);
  EXPECT_TRUE(ids_kept_in(a().data / "kept-transactions.bin").empty());
  EXPECT_EQ(tesmir::node::test::lines_with(a().child->out, std::string_view("transaction rejected")).size(), 0u)
      << a().child->out;
  if (kept == kSent) {
    EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
  }
}

// A's disk refuses every write for 4 s (a full disk whose free space reads as plenty, so that no
// floor keeps the node from meeting it): the vertices B relays meanwhile and a wallet's transfer
// A acknowledged are kept, and applied once the disk takes writes again, by the process that met
// the fault, to the same state as B. The store stopped taking writes at the first refusal and is
// opened again in place: asked to resume, the store library keeps writing on the log's writer
// that failed and stops the process on its assertion.
TEST_F(StoreFaultRecoveryQueue, AFullDiskForFourSecondsKeepsWhatCameAndAppliesItAfterWithoutARestart) {
  constexpr std::size_t kRelayed = 5;
  const auto& txs = chain(kRelayed + 1);
  ASSERT_GE(txs.size(), kRelayed + 1);
  const fs::path full = tmp.path / "disk-full";
  start_pair(std::nullopt, full);
  const std::size_t mark = a().child->out.size();
  const pid_t pid = a().child->pid();
  std::ofstream(full) << "ENOSPC\n";
  const auto began = SteadyClock::now();
  for (std::size_t i = 0; i < kRelayed; ++i) {
    EXPECT_EQ(b().send(txs[i]), R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
    pump_until([] { return false; }, 400ms);
  }
  // The wallet's own transfer, on the last one B relayed: A reads to admit it, and acknowledges.
  const SignedTransfer& own = txs[kRelayed];
  const std::string answer = a().send(own);
  expect_no_path(answer);
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":")" + own.id + R"("})");
  EXPECT_TRUE(pump_until([&] { return count_of("this node's store is failing") > 0; }, 60s)) << a().child->out;
  pump_until([&] { return SteadyClock::now() - began >= 4s; }, 10s);
  std::size_t during = 0;
  for (std::size_t i = 0; i <= kRelayed; ++i) during += a().applied(txs[i]) ? 1 : 0;
  const std::string health_during = a().call("tesmir_getNodeHealth");
  expect_no_path(health_during);
  fs::remove(full);
  const auto cleared = SteadyClock::now();
  const auto all_on_a = [&] {
    for (std::size_t i = 0; i <= kRelayed; ++i)
      if (!a().applied(txs[i])) return false;
    return true;
  };
  EXPECT_TRUE(pump_until([&] { return all_on_a() && b().applied(own); }, 60s))
      << a().child->out.substr(mark);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - cleared).count();
  const std::string out = a().child->out.substr(mark);
  const auto ended = tesmir::node::test::lines_with(out, std::string_view("this node's store answers again"));
  const auto reopened =
      tesmir::node::test::lines_with(out, std::string_view("store opened again in place after it stopped taking writes"));
  std::printf("full disk for %.1f s: %zu of %zu applied on A during it; all on both %.1f s after it cleared; %zu "
              "reopen\n%s\n",
              std::chrono::duration<double>(cleared - began).count(), during, kRelayed + 1, secs, reopened.size(),
              ended.empty() ? "" : ended.front().c_str());
  // The premise: the store stopped taking writes, and was opened again.
  EXPECT_EQ(reopened.size(), 1u) << out;
  EXPECT_EQ(during, 0u);
  EXPECT_NE(health_during.find(R"("failing":true)"), std::string::npos) << health_during;
  EXPECT_NE(health_during.find(R"("supply_halt_latched":false)"), std::string::npos) << health_during;
  EXPECT_EQ(ended.size(), 1u) << out;
  EXPECT_EQ(tesmir::node::test::lines_with(out, std::string_view("transaction rejected")).size(), 0u) << out;
  EXPECT_EQ(tesmir::node::test::lines_with(out, std::string_view("rollback failed")).size(), 0u) << out;
  // The same process all along, unlatched, on the same state as its twin.
  EXPECT_EQ(a().child->pid(), pid);
  EXPECT_FALSE(a().child->exited()) << a().child->end_text() << a().child->err;
  const std::string health_after = a().call("tesmir_getNodeHealth");
  EXPECT_NE(health_after.find(R"("failing":false)"), std::string::npos) << health_after;
  EXPECT_NE(health_after.find(R"("supply_halt_latched":false)"), std::string::npos) << health_after;
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

class StoreFaultRecoveryHealth : public DiskFaultPair {};

TEST_F(StoreFaultRecoveryHealth, AFaultThatNeverClearsIsShownWithoutAPathAndCostsLittleWhileIdle) {
  const auto& txs = chain(3);
  ASSERT_GE(txs.size(), 3u);
  start_pair(DiskFault{fault_file(), {}});
  fail_store();
  // Relayed by B, they reach A's apply path, which keeps them and tries them again while the
  // fault stands.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b().send(txs[i]), R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
  }
  ASSERT_TRUE(pump_until([&] { return count_of("this node's store is failing") > 0; }, 60s)) << a().child->out;
  for (const char* method : {"tesmir_getStateRoot", "tesmir_getDagTips", "tesmir_getChainStats"}) {
    const std::string answer = a().call(method);
    expect_no_path(answer);
    if (answer.find(R"("error")") != std::string::npos) {
      EXPECT_NE(answer.find(kStoreUnreadable), std::string::npos) << answer;
    }
  }
  // Idle under the standing fault: what it costs in log and processor over 10 s.
  pump_until([] { return false; }, 2s);
  const std::size_t log_before = a().child->out.size();
  const double cpu_before = process_cpu_seconds(a().child->pid());
  const auto began = SteadyClock::now();
  pump_until([] { return false; }, 10s);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - began).count();
  const double cores = (process_cpu_seconds(a().child->pid()) - cpu_before) / wall;
  const std::size_t log_bytes = a().child->out.size() - log_before;
  const std::string health = a().call("tesmir_getNodeHealth");
  std::printf("standing fault, idle 10 s: %.3f cores, %zu log bytes; health: %s\n", cores, log_bytes, health.c_str());
  expect_no_path(health);
  EXPECT_NE(health.find(R"("failing":true)"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("store":"state")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("id":"store_faults")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("color":"red")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("sweep_pass_failed":false)"), std::string::npos) << health;
  EXPECT_EQ(count_of("this node's store is failing"), 1u) << a().child->out;
  EXPECT_EQ(count_of("transaction rejected"), 0u) << a().child->out;
  EXPECT_LT(log_bytes, 4'096u) << a().child->out.substr(log_before);
  EXPECT_LT(cores, 0.25);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(a().applied(txs[i]));
  // Tried again all the while, counted and not logged one by one.
  EXPECT_EQ(health.find(R"("retries":0,)"), std::string::npos) << health;
}

}  // namespace
}  // namespace lossy_relay_test
}  // namespace tesmir::node::test
