// The foreign-chain groups at start-up, and the Litecoin daemon probe through the node's
// own HTTP client against a stand-in daemon on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include "node/foreign_rpc.hpp"
#include "node/standin_daemon.hpp"
#include "rpc/bodies/foreign.hpp"
#include "rpc/context.hpp"

namespace tesmir::node {
namespace {

using test::StandinDaemon;

TEST(ForeignChainStartup, GroupsMergeInOrderAndAFailedMergeEndsStartUp) {
  rpc::MethodRegistry table = rpc::build_registry();
  const std::size_t own = table.size();
  ASSERT_TRUE(merge_method_groups(table));
  EXPECT_EQ(table.size(), own + 15);
  for (const auto& row : rpc::method_rows()) {
    if (row.module != rpc::Module::Main) {
      EXPECT_NE(table.find(row.name), nullptr) << row.name;
    }
  }
  const std::string_view order[] = {"ltc", "btc", "swap"};
  ASSERT_EQ(foreign_method_groups().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(foreign_method_groups()[i].name, order[i]);

  // A btc method already in the table: ltc merges, btc does not, swap is never reached.
  rpc::MethodRegistry clash;
  ASSERT_TRUE(clash.add<>("btc_getInfo", [](const rpc::RpcServer&) -> rpc::RpcResult<int> { return 0; }));
  auto failed = merge_method_groups(clash);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "merge btc RPC: Method: btc_getInfo is already registered");
  EXPECT_NE(clash.find("ltc_getInfo"), nullptr);
  EXPECT_EQ(clash.find("btc_verifyHeader"), nullptr);
  EXPECT_EQ(clash.find("swap_getCapabilities"), nullptr);

  // A group that cannot be built ends start-up with its cause.
  const MethodGroup broken[] = {
      {"swap", [] { return rpc::RpcResult<rpc::MethodRegistry>(std::unexpected(rpc::internal_error("no body"))); }}};
  rpc::MethodRegistry empty;
  EXPECT_EQ(merge_method_groups(empty, broken).error().message, "merge swap RPC: no body");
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

bool connected(const std::string& url) { return rpc::ltc_get_info(probing(url)).find("daemon_connected")->as_bool(); }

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
