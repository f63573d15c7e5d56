// The DHT rendezvous of a node whose DHT node is created after the start's bound: the start goes
// on without it, and the node is taken up when its creation ends, with one line.
#include <gtest/gtest.h>

#include <future>

#include "node/apply_fixture.hpp"
#include "node/rendezvous_start.hpp"
#include "node/runtime.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

// A real DHT node whose only router is a closed loopback port, its bootstrap bounded short.
std::expected<std::shared_ptr<p2p::DhtNode>, std::string> says_true_local_dht() {
  p2p::DhtSettings settings;
  settings.routers = "127.0.0.1:9";
  return p2p::DhtNode::create(settings, 100ms);
}

TEST(SaysTrueLateDht, ADhtNodeCreatedAfterTheStartsBoundIsTakenUpOnceWithOneLine) {
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt) << rt.error();
  LogCapture logs;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::promise<Rendezvous> taken;
  std::future<Rendezvous> taken_up = taken.get_future();
  Bytes32 root{};
  root.fill(0x5a);
  const Rendezvous started = rendezvous_start_with(
      **rt, root,
      [gone] {
        gone.wait();
        return says_true_local_dht();
      },
      1s, [&taken](Rendezvous late) { taken.set_value(std::move(late)); });
  // The start went on without it.
  EXPECT_FALSE(started.node);
  go.set_value();
  ASSERT_EQ(taken_up.wait_for(30s), std::future_status::ready) << "the late DHT node was never taken up";
  const Rendezvous late = taken_up.get();
  EXPECT_TRUE(late.node);
  EXPECT_EQ(late.infohash, started.infohash);
  const std::string out = logs.take();
  EXPECT_EQ(lines_with(out, "DHT bootstrap exceeded 1s").size(), 1u) << out;
  EXPECT_EQ(lines_with(out, "the start goes on without the DHT rendezvous").size(), 1u) << out;
  const auto late_lines = lines_with(out, "DHT rendezvous initialized late, taken up now");
  ASSERT_EQ(late_lines.size(), 1u) << out;
  EXPECT_NE(late_lines[0].find("infohash=" + p2p::infohash_hex(started.infohash)), std::string::npos) << late_lines[0];
  (*rt)->shutdown();
}

// A creation that ends within the bound is the start's, and nothing is taken up late.
TEST(SaysTrueLateDht, ADhtNodeCreatedWithinTheBoundIsTheStartsAlone) {
  auto rt = Runtime::build(2);
  ASSERT_TRUE(rt) << rt.error();
  bool late_called = false;
  const Rendezvous started = rendezvous_start_with(**rt, Bytes32{}, says_true_local_dht, 30s,
                                                   [&late_called](Rendezvous) { late_called = true; });
  EXPECT_TRUE(started.node);
  (*rt)->shutdown();
  EXPECT_FALSE(late_called);
}

}  // namespace
}  // namespace tesmir::node::test
