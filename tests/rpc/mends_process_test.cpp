// The node as a whole process on 127.0.0.1 near genesis: two nodes connected through the
// network stack report each other in their network and health reads, and the RPC start-up
// speaks of its token and of its failures as it should.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "core/json/json.hpp"
#include "node/process.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {

using namespace std::chrono_literals;
using node::test::Child;
using node::test::clean_env;
using node::test::listen_address;
using node::test::log_field;
using node::test::node_binary;
using node::test::on_loopback;
using node::test::run;

using node::test::kDevManifest;

// The network's debug lines on: the test waits for "connection established".
std::map<std::string, std::string> era_env() {
  return node::test::era_env_at(1789040036 + 364, {{"TESMIR_LOG", "info,tesmir_p2p=debug"}});
}

std::string call(std::uint16_t port, const std::string& method) {
  const auto r = run({"curl", "-s", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json",
                      "--data-binary", R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":[]})",
                      "http://127.0.0.1:" + std::to_string(port) + "/"},
                     clean_env(), 30s);
  return r.out;
}

json::Value result(std::uint16_t port, const std::string& method) {
  auto v = json::parse(call(port, method));
  if (!v || !v->is_object() || v->find("result") == nullptr) return {};
  return *v->find("result");
}

std::uint64_t member_u64(const json::Value& v, std::string_view name) {
  const json::Value* m = v.is_object() ? v.find(name) : nullptr;
  return m && m->is_u64() ? m->as_u64() : ~0ull;
}

std::string member_text(const json::Value& v, std::string_view name) {
  const json::Value* m = v.is_object() ? v.find(name) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string("<absent>");
}

TEST(RpcMendsProcess, TwoConnectedNodesReportEachOther) {
  tesmir::test::TempDir tmp{{}, "rpc-two-nodes"};
  const std::uint16_t rpc_a = node::test::free_port(), rpc_b = node::test::free_port();
  auto args = [&](const std::string& name, std::uint16_t rpc, std::vector<std::string> extra) {
    std::vector<std::string> a = {node_binary(), "--data-dir", (tmp.path / name).string(), "--genesis-params",
                                  kDevManifest,  "--no-emitter", "--no-telemetry", "--rpc-addr",
                                  "127.0.0.1:" + std::to_string(rpc)};
    a.insert(a.end(), extra.begin(), extra.end());
    return on_loopback(std::move(a));
  };
  Child a(args("a", rpc_a, {}), era_env());
  ASSERT_TRUE(a.wait_for_output("node ready", node::test::kNodeStartLimit)) << a.out << a.err;
  const std::string a_id = log_field(a.out, "P2P identity", "peer_id");
  const std::string a_addr = listen_address(a);
  ASSERT_FALSE(a_id.empty() || a_addr.empty()) << a.out;
  Child b(args("b", rpc_b, {"--bootstrap", a_addr + "/p2p/" + a_id}), era_env());
  ASSERT_TRUE(b.wait_for_output("node ready", node::test::kNodeStartLimit)) << b.out << b.err;
  const std::string b_id = log_field(b.out, "P2P identity", "peer_id");
  const std::string b_addr = listen_address(b);
  ASSERT_TRUE(b.wait_for_output("connection established peer=" + a_id, 60s)) << b.out;
  ASSERT_TRUE(a.wait_for_output("connection established peer=" + b_id, 60s)) << a.out;

  // Each sees the other as one distinct node over its connections; the peer's chain tag,
  // once identify has told it, is this chain's. Loopback peers are each their own group.
  for (auto [port, own_addr, own_id] : {std::tuple{rpc_a, a_addr, a_id}, std::tuple{rpc_b, b_addr, b_id}}) {
    SCOPED_TRACE(own_id);
    json::Value info, health;
    for (int i = 0; i < 300; ++i) {
      info = result(port, "tesmir_getNetworkInfo");
      health = result(port, "tesmir_getNodeHealth");
      const json::Value* divergent = health.is_object() ? health.find("divergent_peers") : nullptr;
      if (member_u64(info, "distinct_peers") == 1 && member_u64(health, "distinct_nodes") == 1 &&
          member_u64(health, "connection_count") == member_u64(info, "connection_count") && divergent &&
          divergent->is_array() && divergent->as_array().empty())
        break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(member_text(info, "peer_multiaddr"), own_addr + "/p2p/" + own_id) << json::encode(info);
    EXPECT_EQ(member_u64(info, "distinct_peers"), 1u) << json::encode(info);
    const std::uint64_t connections = member_u64(info, "connection_count");
    EXPECT_GE(connections, 1u);
    EXPECT_LE(connections, 2u);  // one dial each way at most
    EXPECT_EQ(member_u64(info, "peer_count"), connections);
    EXPECT_EQ(member_u64(health, "connection_count"), connections) << json::encode(health);
    EXPECT_EQ(member_u64(health, "distinct_nodes"), 1u);
    EXPECT_GE(member_u64(health, "churn_establishes"), connections);
    EXPECT_NE(json::encode(health).find(
                  R"~({"color":"yellow","detail":"only 1 node connected (want ≥ 2)","id":"distinct_nodes"})~"),
              std::string::npos)
        << json::encode(health);
    EXPECT_NE(json::encode(health).find(R"~({"color":"green","detail":"no divergent peer chain hints","id":"consensus"})~"),
              std::string::npos);
  }
  for (Child* c : {&a, &b}) {
    c->signal_when_handled(SIGTERM);
    EXPECT_EQ(c->wait(60s), 0) << c->err;
  }
}

TEST(RpcMendsProcess, RpcStartUpSaysWhereTheTokenIsAndNamesItsFailure) {
  tesmir::test::TempDir tmp{{}, "rpc-startup"};
  const std::uint16_t port = node::test::free_port();
  auto args = [&](const std::string& name) {
    return on_loopback({node_binary(), "--data-dir", (tmp.path / name).string(), "--genesis-params", kDevManifest,
                        "--offline", "--rpc-addr", "127.0.0.1:" + std::to_string(port)});
  };
  Child a(args("a"), era_env());
  ASSERT_TRUE(a.wait_for_output("node ready", node::test::kNodeStartLimit)) << a.out << a.err;
  // The generated token guards the mutating methods: the log says where it is, and does
  // not call them unauthenticated.
  EXPECT_NE(a.out.find("RPC auth token generated for local clients"), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find("unauthenticated"), std::string::npos) << a.out;

  // A second node on the same RPC port ends its start-up with the server's failure.
  const auto r = run(args("b"), era_env(), 240s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: starting RPC server\n\nCaused by:\n    Address already in use"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;

  a.signal_when_handled(SIGTERM);
  EXPECT_EQ(a.wait(60s), 0) << a.err;
}

}  // namespace
}  // namespace tesmir::rpc
