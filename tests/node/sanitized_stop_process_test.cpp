// The running node stops clean after peer sessions came and went: every session, stream and
// task of its network has ended by the time the process exits, so a sanitized build reports no
// leak and the exit status is 0 (in the plain build the status and the network's stop line are
// what the test can see). Every peer is on 127.0.0.0/8; every wait is bounded.
#include <gtest/gtest.h>

#include "node/crowd_node.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using p2p::hostile::HostileClient;

std::size_t log_lines_saying(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waves of peers, each from an address of its own: half finish the handshake and answer
// identify and ping, half finish Noise and then say nothing. Each wave is dropped at once (its
// client goes), except the last, which is still connected when the node is told to stop.
TEST(SanitizedNodeStop, ANodeThatAcceptedAndLostManySessionsExitsClean) {
  CrowdNode node("sanitized-stop", {{"TESMIR_LOG", "info,tesmir_p2p=debug"}});
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  constexpr int kLostWaves = 16, kEach = 8;
  const std::string established = "connection established peer=";
  const std::string closed = "connection closed peer=";
  int made = 0;
  const auto wave = [&](HostileClient& c, int w) {
    const std::string ip = "127.0.1." + std::to_string(1 + w);
    for (int i = 0; i < kEach; ++i) {
      made += i % 2 == 0 ? c.connect_identified(node.address(), ip) : c.connect_silent(node.address(), ip);
      node.child->pump(0);
    }
  };
  for (int w = 0; w < kLostWaves; ++w) {
    HostileClient c(node.names);
    wave(c, w);
  }
  ASSERT_EQ(made, kLostWaves * kEach);
  // The node saw every one of them come and go while it ran.
  const auto seen = std::chrono::steady_clock::now() + 60s;
  while (log_lines_saying(node.child->out, closed) < static_cast<std::size_t>(made) && std::chrono::steady_clock::now() < seen)
    node.child->pump(100);
  EXPECT_GE(log_lines_saying(node.child->out, established), static_cast<std::size_t>(made));
  ASSERT_GE(log_lines_saying(node.child->out, closed), static_cast<std::size_t>(made)) << node.child->out.substr(0, 4000);

  // The last wave is connected (and its silent half unanswered) when the node stops.
  HostileClient last(node.names);
  wave(last, kLostWaves);
  const auto open = std::chrono::steady_clock::now() + 30s;
  while (log_lines_saying(node.child->out, established) < static_cast<std::size_t>(made) &&
         std::chrono::steady_clock::now() < open)
    node.child->pump(100);
  ASSERT_EQ(made, (kLostWaves + 1) * kEach);

  node.child->signal_when_handled(SIGTERM);
  EXPECT_EQ(node.child->wait(120s), 0) << node.child->err.substr(0, 8000);
  EXPECT_NE(node.child->out.find("shutdown: P2P network stopped"), std::string::npos) << node.child->out;
  EXPECT_EQ(node.child->err.find("LeakSanitizer"), std::string::npos) << node.child->err.substr(0, 8000);
  EXPECT_EQ(node.child->err.find("AddressSanitizer"), std::string::npos) << node.child->err.substr(0, 8000);
}

}  // namespace
}  // namespace tesmir::node::test
