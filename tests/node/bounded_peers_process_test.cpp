// The running node against crowds and floods on loopback: hostile hosts (127.0.0.2 and up)
// holding every peer slot, silent or identified, and every RPC slot, do not keep an honest peer
// or a second RPC client out; a peer asking for the tips in a loop and a client sending a
// megabytes-long refused parameter do not fill the log. The honest peer and the RPC clients are
// on 127.0.0.1. Every wait is bounded; the bounds asserted are outcomes, not speeds.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "node/crowd_node.hpp"
#include "support/loopback_dial.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;
using p2p::hostile::HostileClient;

using tesmir::test::dial_from;

TEST(BoundedPeersProcess, HonestPeerAndSecondRpcClientGetInPastHostileCrowds) {
  CrowdNode node("bounded-crowds");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;

  // 32 hosts, each at its share of 8: four connections that identify and then say nothing, and
  // four that finish Noise and never answer identify (closed at the deadline, dialled again).
  constexpr int kHosts = 32, kEach = 8, kIdentified = 4;
  std::vector<std::unique_ptr<HostileClient>> hosts;
  std::vector<std::string> ips;
  std::vector<int> silent_made(kHosts, 0);
  for (int h = 0; h < kHosts; ++h) {
    hosts.push_back(std::make_unique<HostileClient>(node.names));
    ips.push_back("127.0.0." + std::to_string(2 + h));
  }
  std::atomic<bool> crowding{true};
  std::vector<std::atomic<int>> held(kHosts);
  // Each host dials again at once whatever the node closes, from a thread of its own.
  std::vector<std::thread> crowd;
  for (int h = 0; h < kHosts; ++h) {
    crowd.emplace_back([&, h] {
      for (int i = 0; i < kIdentified; ++i) hosts[h]->connect_identified(node.address(), ips[h]);
      const auto open = [&] {
        return kIdentified - static_cast<int>(hosts[h]->identified_closed()) + silent_made[h] -
               static_cast<int>(hosts[h]->silent_closed());
      };
      while (crowding) {
        held[h] = open();
        if (open() < kEach) silent_made[h] += hosts[h]->connect_silent(node.address(), ips[h]);
        else std::this_thread::sleep_for(1ms);
      }
    });
  }
  const auto crowd_size = [&] {
    int n = 0;
    for (const auto& h : held) n += h.load();
    return n;
  };
  // The node's table fills with them.
  std::string peers;
  const auto filling = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < filling) {
    node.child->pump(200);
    peers = node.peers();
    if (peers.find(R"({"connection_count":256,)") != std::string::npos) break;
  }
  ASSERT_NE(peers.find(R"({"connection_count":256,)"), std::string::npos) << peers.substr(0, 300);
  std::this_thread::sleep_for(3s);  // past the identify grace of the silent ones

  // An honest peer from 127.0.0.1 connects and is identified by the node, within 15 s.
  HostileClient honest(node.names);
  const auto start = std::chrono::steady_clock::now();
  bool connected = false, identified = false;
  while (!identified && std::chrono::steady_clock::now() - start < 15s) {
    if (!connected) connected = honest.connect(node.address());
    node.child->pump(100);
    identified = node.identified(honest.id);
  }
  EXPECT_TRUE(connected) << "the honest peer's connection was refused";
  EXPECT_TRUE(identified) << "the honest peer was not identified within 15 s";
  // The crowd was still there: the honest peer took one of its slots, not a free one. Its
  // silent connections are closed at the identify deadline and dialled again, so it is a few
  // short from time to time: that it stands at its size is waited for, never read off at one
  // moment.
  const auto standing_by = std::chrono::steady_clock::now() + 10s;
  while (crowd_size() < kHosts * kEach - 8 && std::chrono::steady_clock::now() < standing_by) node.child->pump(20);
  EXPECT_GE(crowd_size(), kHosts * kEach - 8);
  crowding = false;
  for (auto& t : crowd) t.join();
  hosts.clear();

  // 256 RPC sockets from one source that never send a byte: another source's read answers.
  std::vector<int> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(dial_from(node.rpc_port, "127.0.0.2", 30s));
    ASSERT_GE(idle.back(), 0) << i;
  }
  // Once the node holds them all in its table, not in the listener's queue.
  ASSERT_TRUE(tesmir::test::accepted_all_within(node.rpc_port, 15s, [&] { node.child->pump(10); }))
      << "the node did not accept them all";
  const std::string tips = rpc_post(node.rpc_port, R"({"jsonrpc":"2.0","id":5,"method":"tesmir_getDagTips"})");
  EXPECT_TRUE(tips.starts_with(R"({"jsonrpc":"2.0","id":5,"result":)")) << tips;
  for (int fd : idle) ::close(fd);
}

// One JSON-RPC request over a socket of its own (the body is too long for a command line):
// the whole answer.
std::string post_raw(std::uint16_t port, const std::string& body) {
  const int fd = dial_from(port, "127.0.0.1", 30s);
  if (fd < 0) return {};
  const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view rest = req;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return in;
}

// The debug lines of the node's own modules are on here (the filter of earlier releases): the
// bounds hold whatever the operator asks to see.
TEST(BoundedPeersProcess, RequestFloodsAndHugeParametersLeaveTheLogSmall) {
  CrowdNode node("bounded-logs", {{"TESMIR_LOG", "info,tesmir=debug"}});
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const auto node_id = *libp2p::PeerId::from_text(log_field(node.child->out, "P2P identity", "peer_id"));

  // One peer sends RequestTips for 20 s, as fast as the node takes them.
  HostileClient asker(node.names);
  ASSERT_TRUE(asker.connect(node.address()));
  ASSERT_TRUE(asker.open_gossip(node_id));
  node.child->pump_for(500);
  const std::size_t before = node.child->out.size();
  std::atomic<bool> flooding{true};
  std::size_t sent = 0;
  std::thread flood([&] {
    auto sub = asker.subscribe_frame();
    // Gossip knows a message by its bytes: each request carries stray bytes of its own after
    // the kind (which still decodes as RequestTips), so that every one reaches the node.
    Bytes request = p2p::encode_message(p2p::RequestTips{});
    request.resize(request.size() + 8);
    std::uint64_t n = 0;
    sent = asker.write_frames([&]() -> std::optional<std::vector<std::uint8_t>> {
      if (!sub.empty()) return std::exchange(sub, {});
      ++n;
      std::memcpy(request.data() + request.size() - 8, &n, 8);
      return asker.message_frame(request);
    }, std::chrono::steady_clock::now() + 20s);
    flooding = false;
  });
  node.pump_while([&] { return flooding.load(); });
  flood.join();
  node.child->pump_for(2000);  // what the node still makes of the last requests
  const std::size_t grown = node.child->out.size() - before;
  std::printf("%zu RequestTips in 20 s grew the log by %zu bytes\n", sent, grown);
  EXPECT_GT(sent, 1000u);
  EXPECT_LT(grown, 100u * 1000) << node.child->out.substr(before, 4000);
  // The requests were answered, once per cooldown.
  EXPECT_NE(node.child->out.find("backfill: responding to RequestTips", before), std::string::npos);

  // A 9 MiB parameter the method refuses (a text where a number belongs).
  const std::string huge(9 * 1024 * 1024, '7');
  const std::string body = R"({"jsonrpc":"2.0","id":3,"method":"tesmir_getReceivingKeysHistory","params":["acct",")" +
                           huge + R"("]})";
  node.child->pump_for(1000);
  const std::size_t at = node.child->out.size();
  const std::string answer = post_raw(node.rpc_port, body);
  EXPECT_NE(answer.find(R"("code":-32602)"), std::string::npos) << answer.substr(0, 300);
  node.child->pump_for(1000);
  const std::size_t added = node.child->out.size() - at;
  std::printf("a 9 MiB refused parameter added %zu bytes of log\n", added);
  EXPECT_LT(added, 4000u) << node.child->out.substr(at, 5000);
  EXPECT_NE(node.child->out.find("Error parsing ", at), std::string::npos) << "the refusal's debug line is written";
}

}  // namespace
}  // namespace tesmir::node::test
