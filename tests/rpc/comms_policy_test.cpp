// The comms policy file and the methods over it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rpc/call.hpp"
#include "rpc/comms_policy.hpp"
#include "rpc/context.hpp"
#include "rpc/envelope.hpp"
#include "rpc/method_table.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Comms : ::testing::Test {
  tesmir::test::TempDir dir{tesmir::test::kMemoryBacked, "rpc-comms"};
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
  std::filesystem::path file;

  void SetUp() override {
    register_comms_methods(reg);
    file = dir.path / "data" / "comms_policy.json";
    server->comms_policy = CommsPolicy{file, {"governance", "a", "b"}};
  }
  std::string call(std::string_view body) { return handle_body_blocking(reg, server, body).value_or("<none>"); }
};

TEST_F(Comms, FirstWriteCreatesTheFileInItsPrettyForm) {
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getCommsPolicy"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"blocked":[],"flags":{},"governance_wallets":["governance","a","b"],"trusted":[]}})");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":2,"method":"tesmir_blockCommsSender","params":["s1"]})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"blocked":"s1","ok":true}})");
  EXPECT_EQ(slurp(file), "{\n  \"flags\": {},\n  \"blocked\": [\n    \"s1\"\n  ],\n  \"trusted\": []\n}");
  call(R"({"jsonrpc":"2.0","id":3,"method":"tesmir_blockCommsSender","params":{"sender":"s1"}})");
  EXPECT_EQ(load_policy(file).blocked.size(), 1u);

  struct Case {
    const char* flag;
    const char* answer;
  };
  for (const Case c : {Case{"SPAM", "spam"}, Case{"Friend", "friendly"}, Case{"clear", "unmarked"}}) {
    const std::string body = std::string(R"({"jsonrpc":"2.0","id":4,"method":"tesmir_setCommsFlag","params":["m1",")") +
                             c.flag + R"("]})";
    EXPECT_EQ(call(body), std::string(R"({"jsonrpc":"2.0","id":4,"result":{"flag":")") + c.answer +
                              R"(","message_id":"m1","ok":true}})");
  }
  EXPECT_TRUE(load_policy(file).flags.empty());
  const std::string before = slurp(file);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":5,"method":"tesmir_setCommsFlag","params":["m1","blocked"]})"),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"flag must be friendly|spam|unmarked"}})");
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":6,"method":"tesmir_unblockCommsSender","params":["s1"]})"),
            R"({"jsonrpc":"2.0","id":6,"result":{"ok":true,"unblocked":"s1"}})");
}

TEST_F(Comms, AFileThatDoesNotParseIsNeverOverwritten) {
  std::filesystem::create_directories(file.parent_path());
  // Only two of the three members: queries see the empty policy, changes are refused.
  const std::string hand_edited = R"({"flags":{"m":"spam"},"blocked":["x"]})";
  std::ofstream(file) << hand_edited;
  EXPECT_TRUE(load_policy(file).blocked.empty());
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_blockCommsSender","params":["s"]})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"comms policy file does not parse; not overwritten"}})");
  EXPECT_EQ(slurp(file), hand_edited);
}

TEST(CommsPolicyFile, ReadingRules) {
  struct Case {
    const char* text;
    bool parses;
  };
  const Case cases[] = {
      {R"({"flags":{},"blocked":[],"trusted":[]})", true},
      {R"( [ {"m":"friendly"}, ["a","a"], [] ] )", true},
      {R"({"trusted":[],"extra":5,"blocked":[],"flags":{"m":"spam","m":"unmarked"}})", true},
      {R"({"flags":{},"blocked":[],"trusted":[],"blocked":[]})", false},  // repeated member
      {R"({"flags":{"m":"Spam"},"blocked":[],"trusted":[]})", false},    // flag text is exact
      {R"({"flags":{},"blocked":[1],"trusted":[]})", false},
      {R"([{},[]])", false},
      {R"([{},[],[],[]])", false},
      {R"({"flags":{},"blocked":[],"trusted":[]} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_policy(c.text).has_value(), c.parses) << c.text;
  auto p = parse_policy(R"({"trusted":[],"blocked":["a","a"],"flags":{"m":"spam","m":"unmarked"}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->blocked.size(), 1u);
  EXPECT_EQ(p->flags.at("m"), SenderFlag::Unmarked);
  EXPECT_EQ(parse_policy(serialize_policy(*p)), p);
}

TEST(CommsPolicyFile, WithoutAPolicyWritesAreRefused) {
  MethodRegistry reg;
  register_comms_methods(reg);
  auto server = std::make_shared<RpcServer>();
  EXPECT_EQ(handle_body_blocking(reg, server, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_setCommsFlag","params":["m","spam"]})"),
            R"x({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"comms policy not configured (data_dir missing)"}})x");
  EXPECT_EQ(handle_body_blocking(reg, server, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getCommsPolicy"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"blocked":[],"flags":{},"governance_wallets":[],"trusted":[]}})");
}

}  // namespace
}  // namespace tesmir::rpc
