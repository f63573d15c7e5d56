// The read methods of a running node on the development chain, under faketime near the
// genesis timestamp, over HTTP on 127.0.0.1 only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/int128.hpp"
#include "node/process.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {

using namespace std::chrono_literals;
using node::test::Child;
using node::test::clean_env;
using node::test::node_binary;
using node::test::run;

const std::string kDevManifest = std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json";

std::map<std::string, std::string> era_env() {
  return clean_env({{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"},
                    {"FAKETIME", "@2026-09-10 11:40:00"},
                    {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
}

// A loopback port nothing listens on right now.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class NodeReads : public ::testing::Test {
 protected:
  std::vector<std::string> node_args() const {
    return {node_binary(), "--data-dir", data.string(), "--offline", "--no-emitter", "--rpc-addr",
            "127.0.0.1:" + std::to_string(port)};
  }
  std::string post(const std::string& body) const {
    const auto r = run({"curl", "-s", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json",
                        "--data-binary", body, "http://127.0.0.1:" + std::to_string(port) + "/"},
                       clean_env(), 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string call(const std::string& method, const std::string& params) const {
    return post(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }

  test::TempDir tmp{{}, "rpc-reads-node"};
  std::filesystem::path data = tmp.path / "data";
  int port = free_port();
};

TEST_F(NodeReads, AccountReadsOfAGenesisAccount) {
  // Genesis first; then read one account from the store the node left behind.
  {
    std::vector<std::string> args = node_args();
    args.insert(args.end(), {"--genesis-params", kDevManifest});
    Child c(args, era_env());
    ASSERT_TRUE(c.wait_for_output("node ready", 240s)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    ASSERT_EQ(c.wait(60s), 0) << c.err;
  }
  records::Account genesis_account;
  {
    auto db = state::StateDb::open(data);
    ASSERT_TRUE(db) << db.error().message();
    auto all = (*db)->iter_all_accounts();
    ASSERT_TRUE(all && !all->empty());
    genesis_account = all->back();
  }
  Child c(node_args(), era_env());
  ASSERT_TRUE(c.wait_for_output("RPC server started", 240s)) << c.out << c.err;
  ASSERT_TRUE(c.wait_for_output("node ready", 240s)) << c.out << c.err;

  const std::string id = genesis_account.account_id.to_b58();
  const std::string positional = call("tesmir_getAccount", "[\"" + id + "\"]");
  EXPECT_TRUE(positional.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"account_id":")" + id +
                                     R"(","balance_velkins":")" + to_decimal(genesis_account.balance) + "\""))
      << positional;
  EXPECT_NE(positional.find(R"("nonce":)" + std::to_string(genesis_account.nonce) + ","), std::string::npos);
  EXPECT_EQ(call("tesmir_getAccount", R"({"accountId":")" + id + "\"}"), positional);
  EXPECT_EQ(call("tesmir_getBalance", "[\"" + id + "\"]"),
            R"({"jsonrpc":"2.0","id":1,"result":")" + to_decimal(genesis_account.balance) + "\"}");

  AccountId unknown;
  unknown.bytes.fill(0x5a);
  EXPECT_EQ(call("tesmir_getAccount", "[\"" + unknown.to_b58() + "\"]"), R"({"jsonrpc":"2.0","id":1,"result":null})");
  EXPECT_EQ(call("tesmir_getAccount", R"(["not-base58!"])"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid account id: provided string )"
            R"(contained invalid character '-' at byte 3"}})");
  EXPECT_EQ(call("tesmir_getBalance", R"([""])"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid account id: buffer provided to )"
            R"(decode base58 encoded string into was too small"}})");
  const std::string twice = call("tesmir_getAccount", R"({"account_id":")" + id + R"(","accountId":")" + id + "\"}");
  EXPECT_TRUE(twice.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params",)"
                                R"("data":"duplicate field `account_id` at line 1 column )"))
      << twice;

  const std::string info = call("tesmir_getGenesisInfo", "[]");
  EXPECT_NE(info.find(R"("genesis_timestamp":1789040036,)"), std::string::npos) << info;
  const std::string tips = call("tesmir_getDagTips", "[]");
  EXPECT_TRUE(tips.starts_with(R"({"jsonrpc":"2.0","id":1,"result":[")")) << tips;

  c.signal_when_handled(SIGTERM);
  EXPECT_EQ(c.wait(60s), 0) << c.err;
}

}  // namespace
}  // namespace tesmir::rpc
