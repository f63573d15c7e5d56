// The running node's log under refused input from many sources at once, through the real binary:
// RPC clients from 64 addresses of 127.0.0.0/8 sending what the server refuses (a GET, a body
// that is no JSON type, a body past the size limit, a head that is no HTTP), while peers of
// another chain renew their identities. Every line either side writes for them draws from the
// node's one budget, so both together write no more than the node's share of each window, and
// the log grows by less than 100 KB in the minute. Every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "core/log_budget.hpp"
#include "node/crowd_node.hpp"
#include "support/loopback_dial.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using p2p::hostile::HostileClient;
using Clock = std::chrono::steady_clock;

std::size_t count_of(std::string_view log, std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string_view::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// One refused exchange from `source`: the request sent, the refusal read to the server's close.
void refused_once(std::uint16_t port, const std::string& source, int kind) {
  static const std::string_view kinds[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 99999999999\r\n\r\n",
      "HELLO THERE\r\n\r\n",
  };
  const int fd = tesmir::test::dial_from(port, source, 2s);
  if (fd < 0) return;
  if (tesmir::test::send_all(fd, kinds[kind % 4])) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

TEST(LogBudgetProcess, RefusedRpcInputFromManySourcesDrawsFromTheNodesBudgetWithThePeers) {
  CrowdNode node("log-budget-rpc");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  node.child->pump_for(500);
  const std::size_t before = node.child->out.size();

  const std::string elsewhere = node.other_chain_protocol();
  ASSERT_FALSE(elsewhere.empty()) << node.names.protocol_version;

  std::atomic<bool> running{true};
  std::atomic<long> refused{0};
  std::atomic<int> other_chain{0};
  std::vector<std::thread> senders;
  const auto t0 = Clock::now();
  // The peers start first, and the RPC flood only once the node has written a line of theirs:
  // at full speed the RPC side can take the node's whole share at the start of every window
  // before a peer's refusal comes round, so which side writes first is not for the test to
  // guess.
  senders.emplace_back([&] {
    HostileClient c(node.names);
    for (int i = 0; running; ++i) {
      auto fresh = std::make_shared<const libp2p::IdentityKey>(*libp2p::IdentityKey::generate());
      const std::string ip = "127.0.3." + std::to_string(1 + i % 100);
      other_chain += c.connect_identified_as(node.address(), ip, std::move(fresh), elsewhere);
    }
  });
  const auto peer_lines_in = [&](std::string_view log) {
    return count_of(log, "peer is on a different genesis") + count_of(log, "tesmir_p2p::network: banning peer peer=");
  };
  const auto first_peer_line_by = Clock::now() + 30s;
  while (peer_lines_in(std::string_view(node.child->out).substr(before)) == 0 && Clock::now() < first_peer_line_by)
    node.child->pump(50);
  const bool peers_wrote = peer_lines_in(std::string_view(node.child->out).substr(before)) > 0;
  if (!peers_wrote) {
    running = false;
    for (auto& t : senders) t.join();
  }
  ASSERT_TRUE(peers_wrote) << "no peer line before the flood\n" << node.child->out.substr(before, 4000);
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; running; ++i) {
        refused_once(node.rpc_port, "127.0.20." + std::to_string(1 + (t * 16 + i) % 64), i / 64 + t);
        ++refused;
      }
    });
  const auto flood_start = Clock::now();
  while (Clock::now() - flood_start < 60s) node.child->pump(50);
  running = false;
  for (auto& t : senders) t.join();
  node.child->pump_for(3000);  // what the node still makes of the last of them
  const auto spanned = Clock::now() - t0;
  const std::string_view grown(node.child->out.data() + before, node.child->out.size() - before);

  // The lines the refused input caused, of either side.
  const std::size_t rpc_lines = count_of(grown, "tesmir_rpc::server: request refused source=") +
                                count_of(grown, "tesmir_rpc::server: bad request head source=") +
                                count_of(grown, "tesmir_rpc::server: connection refused: too many connections");
  const std::size_t peer_lines = peer_lines_in(grown);
  // The most sources one summary of held-back lines names: a summary of the node's budget
  // counts the RPC clients and the peers of its window together, more than either side has.
  std::size_t most_sources = 0, summaries = 0;
  constexpr std::string_view kSummary = "log lines caused by outside input suppressed suppressed=";
  for (std::size_t at = grown.find(kSummary); at != std::string_view::npos; at = grown.find(kSummary, at + 1)) {
    ++summaries;
    const std::size_t field = grown.find(" sources=", at);
    if (field != std::string_view::npos)
      most_sources = std::max<std::size_t>(most_sources, std::strtoull(grown.data() + field + 9, nullptr, 10));
  }
  // The node's share for each window the flood touched: a budget of its own for either side
  // would let through as much again.
  const LogBudgetSettings node_budget;
  const auto windows = static_cast<std::size_t>(spanned / node_budget.window) + 2;
  std::printf("%ld refused RPC exchanges and %d other-chain identities grew the log by %zu bytes: %zu RPC lines, "
              "%zu peer lines in %zu windows, %zu summaries naming up to %zu sources\n",
              refused.load(), other_chain.load(), grown.size(), rpc_lines, peer_lines, windows, summaries, most_sources);
  EXPECT_GT(refused.load(), 2000);
  EXPECT_GT(other_chain.load(), 100);
  EXPECT_GT(rpc_lines, 0u);
  EXPECT_GT(peer_lines, 0u);
  EXPECT_LE(rpc_lines + peer_lines, node_budget.lines_per_window * windows) << grown.substr(0, 6000);
  EXPECT_LT(grown.size(), 100u * 1000) << grown.substr(0, 4000);
  // What was held back is summed up, by whichever side writes first once a window has closed,
  // for both sides at once: 64 RPC sources and up to 100 peer groups (and one for peers not
  // yet bound to an address) could not make more than 101 in a summary of one side's own.
  EXPECT_GE(summaries, 3u);
  EXPECT_GT(most_sources, 101u) << "no summary counted the RPC clients and the peers together";
  for (const auto kind : {"status=405", "status=415", "status=413"})
    EXPECT_NE(grown.find(kind), std::string_view::npos) << kind;
}

}  // namespace
}  // namespace tesmir::node::test
