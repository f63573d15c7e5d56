// The peers' shared budgets of a running node: a crowd of address groups asking for random
// vertex ids costs the network loop no received gossip and leaves an honest peer answered, and
// a peer that keeps asking for a back-fill while it lacks nothing does not keep a peer that is
// behind from its answers. Every node is the real binary near genesis on 127.0.0.1; every wait
// is bounded and waits for what the node shows; what is asserted is an outcome, never a speed.
//
// The crowd is 300 address groups asking 50 ids a second each. Each member sends the frames of
// its first eight seconds again in turn (request_crowd.hpp), which gossip takes for new ones:
// the crowd's own threads stay light enough to run beside the node on two cores. Its size and
// pace can be set for a manual run, e.g.
//   TESMIR_CROWD_GROUPS=600 TESMIR_CROWD_RATE=25 build/tests/node/node_tests --gtest_filter='SharedBudgetCrowd.*'
// which prints what the honest peer got, what the crowd sent and the node's CPU meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/transaction_record.hpp"
#include "node/crowd_node.hpp"
#include "node/dev_transfer.hpp"
#include "node/request_crowd.hpp"

namespace tesmir::node::test {
namespace {
namespace shared_budget_cases {

using namespace std::chrono_literals;
using p2p::hostile::HostileClient;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t kGenesis = 1789040036;

// A data directory on the development genesis with `count` transfers after it, each the only
// child of the one before; their ids in order.
struct StoredChain {
  fs::path data;
  std::vector<TxId> ids;
};
StoredChain stored_chain(const fs::path& dir, std::size_t count) {
  StoredChain out;
  const fs::path sealed = dir / "sealed";
  {
    Child c(on_loopback({node_binary(), "--data-dir", sealed.string(), "--genesis-params", kDevManifest, "--offline"}),
            era_env_at(kGenesis + 30));
    EXPECT_TRUE(c.wait_for_output("node ready", kNodeStartLimit)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    EXPECT_EQ(c.wait(60s), 0) << c.out << c.err;
  }
  out.data = dir / "chain";
  for (const auto& t : sign_transfer_chain(sealed, out.data, count, kGenesis + 60, 10)) out.ids.push_back(t.tx.tx_id);
  EXPECT_EQ(out.ids.size(), count);
  return out;
}

// The CPU time the process has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

struct CrowdRun {
  int answered = 0;
  int asks = 0;
  double sent_per_second = 0;  // by the crowd, while the honest peer asked
  double node_cpu = 0;         // CPUs' worth the node used from the crowd's start to the last answer
  std::size_t peak_connected = 0;
  std::uint64_t sessions = 0;
  bool gate_said = false;     // the node said it dropped requests as it read them
  bool loop_behind = false;   // "received gossip dropped, the network loop is behind"
  bool queue_full = false;    // "node inbound queue saturated"
};

// Of `asks` requests for stored vertices (a different one each time, the next a second after
// the last was asked), how many the honest peer saw answered within 5 s while `groups` address
// groups each ask `rate` random ids a second.
CrowdRun honest_answers_in_a_crowd(std::size_t groups, int rate, int asks) {
  CrowdRun run;
  TempDir tmp("shared-budget-crowd-chain");
  const StoredChain chain = stored_chain(tmp.path, static_cast<std::size_t>(asks) + 1);
  if (chain.ids.size() != static_cast<std::size_t>(asks) + 1) return run;
  CrowdNode node("shared-budget-crowd", {}, chain.data);
  if (!node.ready()) {
    ADD_FAILURE() << node.child->out << node.child->err;
    return run;
  }
  // Connected first, the honest peer is among those the node's table keeps longest.
  HonestPeer honest(node);
  if (!honest.ok()) {
    ADD_FAILURE() << "the honest peer could not open gossip";
    return run;
  }
  RequestCrowd crowd(node.names, groups, 4);
  const double cpu_before = cpu_seconds(node.child->pid());
  const auto start = SteadyClock::now();
  crowd.start(node.address(), rate);
  const auto note_connected = [&] { run.peak_connected = std::max(run.peak_connected, crowd.connected()); };
  // The node has taken in as much of the crowd as its table holds, and says it drops what the
  // crowd asks past its share.
  const std::size_t room = std::min<std::size_t>(groups, 240);
  const std::string gate_line = "peer requests past their share dropped as they were read";
  node.pump_while([&] {
    note_connected();
    return crowd.connected() < room && SteadyClock::now() < start + 120s;
  });
  EXPECT_GE(crowd.connected(), room) << "the crowd did not get in";
  const auto shown = SteadyClock::now();
  node.pump_while([&] {
    note_connected();
    return node.child->out.find(gate_line) == std::string::npos && SteadyClock::now() < shown + 30s;
  });
  run.gate_said = node.child->out.find(gate_line) != std::string::npos;

  const auto asking = SteadyClock::now();
  const std::uint64_t sent_before = crowd.sent();
  for (int i = 0; i < asks; ++i) {
    const TxId& wanted = chain.ids[static_cast<std::size_t>(i)];
    const auto asked = SteadyClock::now();
    honest.send(p2p::RequestVertex{wanted});
    node.pump_while([&] {
      note_connected();
      return !honest.got_since(wanted, asked) && SteadyClock::now() < asked + 5s;
    });
    run.answered += honest.got_since(wanted, asked);
    ++run.asks;
    node.pump_while([&] { return SteadyClock::now() < asked + 1s; });
  }
  const auto end = SteadyClock::now();
  run.node_cpu = (cpu_seconds(node.child->pid()) - cpu_before) / std::chrono::duration<double>(end - start).count();
  run.sent_per_second =
      static_cast<double>(crowd.sent() - sent_before) / std::chrono::duration<double>(end - asking).count();
  crowd.stop();
  run.sessions = crowd.sessions();
  node.child->pump(0);
  const std::string& log = node.child->out;
  run.loop_behind = log.find("received gossip dropped, the network loop is behind") != std::string::npos;
  run.queue_full = log.find("node inbound queue saturated") != std::string::npos;
  std::printf("%zu address groups asking %d random ids a second each (%.0f a second in all, %zu connected at most, "
              "%llu sessions): the honest peer was answered %d of %d times; the node used %.2f CPUs; received gossip "
              "dropped: %s\n",
              groups, rate, run.sent_per_second, run.peak_connected, static_cast<unsigned long long>(run.sessions),
              run.answered, run.asks, run.node_cpu,
              run.loop_behind ? "by the network loop" : run.queue_full ? "at the node's inbound queue" : "none");
  return run;
}

TEST(SharedBudgetCrowd, AnHonestPeerIsAnsweredAndNoGossipIsDroppedWhileAddressGroupsAskForRandomIds) {
  const std::size_t groups = env_number("TESMIR_CROWD_GROUPS", 300);
  const int rate = static_cast<int>(env_number("TESMIR_CROWD_RATE", 50));
  const CrowdRun run = honest_answers_in_a_crowd(groups, rate, 10);
  ASSERT_EQ(run.asks, 10);
  // The crowd asked all along, at no less than half its pace.
  EXPECT_GE(run.sent_per_second, 0.5 * static_cast<double>(groups) * rate);
  EXPECT_TRUE(run.gate_said);
  EXPECT_FALSE(run.loop_behind);
  EXPECT_FALSE(run.queue_full);
  EXPECT_GE(run.answered, 8);
}

// Of `asks` back-fill requests of an honest peer 15 to 18 vertices behind (each 2.5 s after the
// one before and after the last answer seen, a different depth each time so that no answer
// repeats one gossip still remembers), how many it saw answered within 5 s while another peer,
// on an address of its own, asks every two seconds naming the node's tip (just past two
// seconds, so that each of its requests finds the node's last answer a whole cooldown old).
struct BackfillRun {
  int answered = 0;
  int asks = 0;
  std::uint64_t level_requests = 0;
  std::size_t level_walks = 0;  // answers the node walked the store for that held nothing
};
BackfillRun backfill_beside_a_level_peer(int asks) {
  BackfillRun run;
  constexpr std::size_t kTransfers = 19;
  TempDir tmp("shared-budget-backfill-chain");
  const StoredChain chain = stored_chain(tmp.path, kTransfers);
  if (chain.ids.size() != kTransfers) return run;
  const TxId tip = chain.ids.back();
  CrowdNode node("shared-budget-backfill", {}, chain.data);
  if (!node.ready()) {
    ADD_FAILURE() << node.child->out << node.child->err;
    return run;
  }
  HonestPeer honest(node);
  HostileClient level(node.names);
  if (!honest.ok() || !level.open_gossip_from(node.address(), "127.0.0.2")) {
    ADD_FAILURE() << "the peers could not open gossip";
    return run;
  }
  const auto connected = SteadyClock::now();
  auto sub = level.subscribe_frame();
  level.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
    if (sub.empty()) return std::nullopt;
    return std::exchange(sub, {});
  }, SteadyClock::now() + 5s);

  std::atomic<bool> asking{true};
  std::atomic<std::uint64_t> level_sent{0};
  std::thread level_asks([&] {
    for (auto next = SteadyClock::now(); asking; next += 2050ms) {
      Bytes request = p2p::encode_message(p2p::BackfillRequest{{tip}});
      const std::uint64_t n = level_sent.load();
      request.push_back(static_cast<std::uint8_t>(n));
      request.push_back(static_cast<std::uint8_t>(n >> 8));
      bool once = true;
      level_sent += level.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
        if (!std::exchange(once, false)) return std::nullopt;
        return level.message_frame(request);
      }, SteadyClock::now() + 1s);
      std::this_thread::sleep_until(next + 2050ms);
    }
  });
  // The level peer has asked a few times before the honest one begins, and the tip
  // announcement that follows the last connection (4 s) has come, so that it is not taken for
  // an answer.
  const auto start = SteadyClock::now();
  node.pump_while([&] {
    return (level_sent < 3 || !honest.got_since(tip, connected)) && SteadyClock::now() < start + 30s;
  });

  for (int i = 0; i < asks; ++i) {
    const std::size_t behind = 15 + static_cast<std::size_t>(i % 4);
    const auto asked = SteadyClock::now();
    honest.send(p2p::BackfillRequest{{chain.ids[kTransfers - 1 - behind]}}, static_cast<std::uint8_t>(i));
    node.pump_while([&] { return !honest.got_since(tip, asked) && SteadyClock::now() < asked + 5s; });
    run.answered += honest.got_since(tip, asked);
    ++run.asks;
    // The node's share for the peer fills again one cooldown (2 s) after it took an answer from
    // it, which is when it handled the request, not when the test sent it: the next request
    // is paced from the answer as well, so that a request the node came to late does not leave
    // the next one short of a whole answer.
    const auto next_ask = [&] { return std::max(asked, honest.last_got(tip).value_or(asked)) + 2500ms; };
    node.pump_while([&] { return SteadyClock::now() < std::min(next_ask(), asked + 15s); });
  }
  asking = false;
  level_asks.join();
  run.level_requests = level_sent.load();
  node.child->pump(0);
  const std::string& log = node.child->out;
  for (auto at = log.find("backfill: responding to BackfillRequest total=0 "); at != std::string::npos;
       at = log.find("backfill: responding to BackfillRequest total=0 ", at + 1))
    ++run.level_walks;
  std::printf("a peer level with the node asked %llu times; the honest peer behind was answered %d of %d times; "
              "the node walked the store %zu times for answers that held nothing\n",
              static_cast<unsigned long long>(run.level_requests), run.answered, run.asks, run.level_walks);
  return run;
}

TEST(SharedBudgetBackfill, APeerBehindIsAnsweredWhileALevelPeerKeepsAsking) {
  const BackfillRun run = backfill_beside_a_level_peer(30);
  ASSERT_EQ(run.asks, 30);
  // The level peer asked all along, every two seconds.
  EXPECT_GE(run.level_requests, 30u);
  EXPECT_GE(run.answered, 25);
  // What it asked cost the node no walk of the store.
  EXPECT_EQ(run.level_walks, 0u);
}

}  // namespace shared_budget_cases
}  // namespace
}  // namespace tesmir::node::test
