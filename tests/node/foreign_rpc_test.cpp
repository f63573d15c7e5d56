// The foreign-chain groups in the node's registry, and the Litecoin daemon probe through
// the node's own HTTP client against a stand-in daemon on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "node/foreign_rpc.hpp"
#include "node/standin_daemon.hpp"
#include "rpc/bodies/foreign.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::node {
namespace {

using rpc::Method;
using test::StandinDaemon;

// The texts of one registry's faults that belong to the foreign-chain groups.
std::vector<std::string> group_faults(const rpc::MethodRegistry& reg) {
  std::vector<std::string> out;
  for (const std::string& f : reg.faults())
    if (f.starts_with("merge ")) out.push_back(f);
  return out;
}

TEST(ForeignChainStartup, TheNodesRegistryHoldsTheThreeGroupsWithHeavyBodiesOffTheWorkers) {
  const rpc::MethodRegistry table = rpc::build_registry();
  ASSERT_TRUE(table.verify()) << table.verify().error().message;
  // Header segments, SPV proofs and the daemon probe may run for seconds: they must never
  // hold a runtime worker. The rest answer on the worker.
  const std::set<std::string_view> blocking = {"ltc_getInfo", "ltc_verifyHeaderChain", "ltc_validateSpv",
                                               "btc_verifyHeaderChain", "btc_validateSpv"};
  for (const auto& row : rpc::method_rows()) {
    if (row.module == rpc::Module::Main) continue;
    const rpc::RegisteredMethod* m = table.find(row.name);
    ASSERT_NE(m, nullptr) << row.name;
    EXPECT_EQ(m->row, &row);
    EXPECT_EQ(m->options.blocking, blocking.contains(row.name)) << row.name;
  }
}

TEST(ForeignChainStartup, AGroupThatDoesNotFitTheTableFailsUnderItsOwnText) {
  // A btc method already bound: the first body stays, the group's fault carries its text,
  // and start-up refuses the registry.
  rpc::MethodRegistry clash;
  clash.group(&rpc::no_deps).add<>(Method::btc_getInfo,
                                   [](const rpc::NoDeps&) -> rpc::RpcResult<int> { return 7; });
  rpc::register_foreign_methods(clash);
  EXPECT_EQ(group_faults(clash), std::vector<std::string>{"merge btc RPC: Method: btc_getInfo was already registered"});
  EXPECT_FALSE(clash.verify());
  EXPECT_NE(clash.verify().error().message.find("merge btc RPC: Method: btc_getInfo was already registered"),
            std::string::npos);
  EXPECT_EQ(rpc::call_blocking(std::make_shared<rpc::RpcServer>(), *clash.find("btc_getInfo"), "1", "[]").text,
            R"({"jsonrpc":"2.0","id":1,"result":7})");
  EXPECT_NE(clash.find("ltc_getInfo"), nullptr);
  EXPECT_NE(clash.find("swap_getCapabilities"), nullptr);

  // A group never registered leaves its Live rows without bodies, each under its text, in
  // row order; the groups that were registered have no fault.
  rpc::MethodRegistry partial;
  rpc::register_ltc_methods(partial);
  rpc::register_swap_methods(partial);
  const std::vector<std::string> missing = {
      "merge btc RPC: Method: btc_getInfo is Live in the table but has no body",
      "merge btc RPC: Method: btc_verifyHeader is Live in the table but has no body",
      "merge btc RPC: Method: btc_verifyHeaderChain is Live in the table but has no body",
      "merge btc RPC: Method: btc_validateSpv is Live in the table but has no body",
      "merge btc RPC: Method: btc_buildGiftLock is Live in the table but has no body",
  };
  EXPECT_EQ(group_faults(partial), missing);

  // Faults of several groups read in the order ltc, btc, swap.
  rpc::MethodRegistry all_three;
  auto stub = all_three.group(&rpc::no_deps);
  const auto zero = [](const rpc::NoDeps&) -> rpc::RpcResult<int> { return 0; };
  stub.add<>(Method::swap_getCapabilities, zero);
  stub.add<>(Method::btc_getInfo, zero);
  stub.add<>(Method::ltc_getInfo, zero);
  rpc::register_foreign_methods(all_three);
  const std::vector<std::string> in_order = {
      "merge ltc RPC: Method: ltc_getInfo was already registered",
      "merge btc RPC: Method: btc_getInfo was already registered",
      "merge swap RPC: Method: swap_getCapabilities was already registered",
  };
  EXPECT_EQ(group_faults(all_three), in_order);
}

rpc::ForeignDeps probing(std::string url) {
  rpc::ForeignDeps d;
  d.env = [url](std::string_view name) -> std::optional<std::string> {
    if (name == "TESMIR_LITECOIND_RPC_URL") return url;
    return std::nullopt;
  };
  d.post = daemon_post;
  return d;
}

bool connected(const std::string& url) { return rpc::ltc_get_info(probing(url)).value().find("daemon_connected")->as_bool(); }

TEST(ForeignChainProbe, RequestOnTheWireWithBasicCredentials) {
  StandinDaemon daemon;
  EXPECT_TRUE(connected(daemon.url("u:p@")));
  EXPECT_TRUE(connected(daemon.url("u:@")));
  const auto seen = daemon.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string& first = seen[0];
  EXPECT_TRUE(first.starts_with("POST / HTTP/1.1\r\n")) << first;
  EXPECT_NE(first.find("\r\nHost: 127.0.0.1:" + std::to_string(daemon.port()) + "\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(first.find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with("\r\n\r\n" + std::string(rpc::kProbeBody))) << first;
  EXPECT_NE(seen[1].find("\r\nAuthorization: Basic dTo=\r\n"), std::string::npos);
  EXPECT_EQ(seen[1].find("u:@"), std::string::npos);
}

TEST(ForeignChainProbe, AnswersThatAreNotAHealthyDaemon) {
  struct Case {
    StandinDaemon::Reply reply;
    bool connected;
  };
  const std::vector<Case> cases = {
      {{401, R"({"result":{},"error":null})", "", false}, false},
      {{200, R"({"result":{},"error":{"code":-28,"message":"warming up"}})", "", false}, false},
      {{200, R"([{"result":{},"error":null}])", "", false}, false},
      {{200, R"({"result":null,"error":null})", "", false}, true},
      {{200, R"({"result":")" + std::string(1024 * 1024, 'x') + R"("})", "", false}, false},  // past 1 MiB
  };
  for (const Case& c : cases) {
    StandinDaemon daemon(c.reply);
    EXPECT_EQ(connected(daemon.url()), c.connected) << c.reply.status << " " << c.reply.body.substr(0, 60);
    EXPECT_EQ(daemon.requests().size(), 1u);
  }
}

TEST(ForeignChainProbe, RedirectsAreNotFollowed) {
  StandinDaemon second;
  StandinDaemon first({302, "{}", "Location: " + second.url() + "\r\n", false});
  EXPECT_FALSE(connected(first.url("u:p@")));
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(second.requests().empty());
}

TEST(ForeignChainProbe, ASilentDaemonEndsTheProbeAtItsTimeOut) {
  StandinDaemon silent({200, "", "", true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connected(silent.url()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "silent daemon: probe returned after " << seconds << " s\n";
  // The lower bound holds on any machine; the upper one only tells a probe that never
  // times out from one that does.
  EXPECT_GE(seconds, 2.5);
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(silent.requests().size(), 1u);
}

}  // namespace
}  // namespace tesmir::node
