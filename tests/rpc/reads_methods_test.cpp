// The read methods through the method table and the call frame: parameter forms, whole
// answers, and the read guards while a bracket is held open.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/reads_methods.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/reads_fixture.hpp"

namespace tesmir::rpc {
namespace {

using test::filled_id;

// Serves both as the list of names to look up and, by its length, as the exact number of methods
// expected in the registry.
constexpr const char* kNames[] = {"tesmir_getBalance",     "tesmir_getAccount",     "tesmir_listAccounts",
                                  "tesmir_getVersion",     "tesmir_getDagTips",     "tesmir_getStateRoot",
                                  "tesmir_getChainStats",  "tesmir_getGenesisInfo", "tesmir_getKertaPubkey",
                                  "tesmir_getNetworkInfo", "tesmir_foreignChains",  "tesmir_getNodeHealth",
                                  "tesmir_getTransaction"};

// Calls go through reg and server without a socket, so an answer is the exact text the call frame
// produces and can be compared as a whole string.
class ReadMethods : public test::ReadsDb {
 protected:
  void SetUp() override {
    test::ReadsDb::SetUp();
    // The fixture's unique_ptr stays the owner, so this shared_ptr gets a deleter that does
    // nothing; a normal one would free the database twice. The base SetUp has to run first, since
    // db is null until then.
    server->db = std::shared_ptr<state::StateDb>(db.get(), [](state::StateDb*) {});
    server->pow_difficulty = 20;
    register_reads(reg);
  }
  // Passing nullopt for params stands for a request without that member, which differs from an
  // empty list "[]". An unregistered method fails the test and yields an empty string, so the
  // comparison that follows fails too instead of dereferencing null.
  std::string call(std::string_view method, std::optional<std::string_view> params, std::string id = "1") {
    const RegisteredMethod* m = reg.find(method);
    if (m == nullptr) {
      ADD_FAILURE() << method << " is not registered";
      return {};
    }
    return call_blocking(server, *m, std::move(id), params).text;
  }
  static std::string result(std::string_view json) { return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(json) + "}"; }
  // The message is JSON-encoded here, but data is inserted as it stands, so callers pass it
  // already encoded, quotes included. Empty data leaves the member out. The id is fixed at 1 to
  // match the default of call().
  static std::string error(int code, std::string_view message, std::string_view data = {}) {
    std::string s = R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
                    json::encode(std::string(message));
    if (!data.empty()) s += R"(,"data":)" + std::string(data);
    return s + "}}";
  }

  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg;
};

// Finding every name and then matching the count shows that nothing beyond the list is registered.
// The only fault tolerated is the one for a table entry that has no body.
TEST_F(ReadMethods, EveryReadIsRegistered) {
  for (const char* name : kNames) EXPECT_NE(reg.find(name), nullptr) << name;
  EXPECT_EQ(reg.size(), std::size(kNames));
  // Only this group's bodies are registered here; its own registrations are sound.
  for (const auto& f : reg.faults()) EXPECT_NE(f.find("is Live in the table but has no body"), std::string::npos) << f;
}

TEST_F(ReadMethods, AccountParameterForms) {
  put_account(filled_id(1), 2'000'000, 4);
  const std::string id = filled_id(1).to_b58();
  const std::string positional = call("tesmir_getAccount", "[\"" + id + "\"]");
  EXPECT_TRUE(positional.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"account_id":")" + id + R"(","balance_velkins":"2000000")"))
      << positional;
  EXPECT_NE(positional.find(R"("nonce":4,)"), std::string::npos);
  // Both spellings of the object key must give the same bytes as the positional form, so one full
  // comparison covers each.
  EXPECT_EQ(call("tesmir_getAccount", R"({"account_id":")" + id + "\"}"), positional);
  EXPECT_EQ(call("tesmir_getAccount", R"({"accountId":")" + id + "\"}"), positional);
  // Both spellings fill one field, so the second counts as a duplicate. Its value "x" is no valid
  // id, yet the answer names the duplicate, so that check comes before the id is decoded. The
  // expected text stops before the column number, which depends on the length of the id.
  const std::string twice = call("tesmir_getAccount", R"({"account_id":")" + id + R"(","accountId":"x"})");
  EXPECT_TRUE(twice.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params",)"
                                R"("data":"duplicate field `account_id` at line 1 column )"))
      << twice;
  EXPECT_EQ(call("tesmir_getBalance", "[\"" + id + "\"]"), result(R"("2000000")"));
  EXPECT_EQ(call("tesmir_getBalance", "[]"), error(-32602, "Invalid params", R"("No more params")"));

  const std::string unknown = filled_id(2).to_b58();
  // An account that isn't stored is null as a record but "0" as a balance, and neither is an
  // error.
  EXPECT_EQ(call("tesmir_getAccount", "[\"" + unknown + "\"]"), result("null"));
  EXPECT_EQ(call("tesmir_getBalance", "[\"" + unknown + "\"]"), result(R"("0")"));
  // The digit 0 is not in the base58 alphabet, so decoding stops at the very first byte.
  EXPECT_EQ(call("tesmir_getAccount", R"(["0x12"])"),
            error(-32602, "invalid account id: provided string contained invalid character '0' at byte 0"));
  // Methods without parameters never read them.
  const std::string version = result(R"({"node_version":"1.0.0","protocol_version":"3.3","api_version":"3"})");
  for (std::string_view params : {"[]", "{\"x\":1}", "5", "not json"}) EXPECT_EQ(call("tesmir_getVersion", params), version);
  EXPECT_EQ(call("tesmir_getVersion", std::nullopt), version);
}

TEST_F(ReadMethods, ChainAnswers) {
  EXPECT_EQ(call("tesmir_getDagTips", std::nullopt), result("[]"));
  const Transaction a = put_tip(0x02, 1);
  // Planted second but expected first: the answer does not follow insertion order. Here both id
  // and depth rise from this tip to the other one.
  put_tip(0x01, 0);
  EXPECT_EQ(call("tesmir_getDagTips", std::nullopt),
            result("[\"" + crypto::hex_encode(Bytes(32, 1)) + "\",\"" +
                   crypto::hex_encode(a.tx_id.bytes) + "\"]"));
  // Planting tips creates no account rows, so the list is still empty.
  EXPECT_EQ(call("tesmir_listAccounts", "[1,2]"), result("[]"));
  EXPECT_EQ(call("tesmir_getKertaPubkey", std::nullopt), result(R"({"pubkey_hex":null})"));
  const std::string info = call("tesmir_getGenesisInfo", std::nullopt);
  EXPECT_NE(info.find(R"("genesis_timestamp":1789040036,)"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("pow_difficulty":20,)"), std::string::npos);
  EXPECT_EQ(call("tesmir_getNetworkInfo", std::nullopt),
            result(R"({"peer_multiaddr":"","peer_count":0,"distinct_peers":0,"connection_count":0})"));
  const std::string health = call("tesmir_getNodeHealth", std::nullopt);
  EXPECT_NE(health.find(R"("chain_id_prefix":"00000000")"), std::string::npos) << health;

  const std::string tx = call("tesmir_getTransaction", "[\"" + crypto::hex_encode(a.tx_id.bytes) + "\"]");
  EXPECT_EQ(tx, result(R"({"tx_id":")" + crypto::hex_encode(a.tx_id.bytes) + R"(","timestamp":1789040100,"from":")" +
                       filled_id(0x77).to_b58() + R"(","action_count":0,"depth":1,"actions":[],"memo":null})"));
  // 62 hex digits are two short of the 64 that a 32-byte id needs, so this is a parameter error.
  // The 64-digit id below is well formed but unknown, and gives null.
  EXPECT_EQ(call("tesmir_getTransaction", R"({"txId":")" + std::string(62, 'a') + "\"}"),
            error(-32602, "invalid tx id: Invalid string length"));
  EXPECT_EQ(call("tesmir_getTransaction", "[\"" + std::string(64, 'f') + "\"]"), result("null"));
}

TEST_F(ReadMethods, ReadsWhileABracketIsHeldOpen) {
  // The rows go in before the holder thread starts, because each put helper needs to open and
  // commit a bracket of its own.
  put_account(filled_id(1), 5);
  const Transaction tx = put_tip(0x03, 0);
  const std::string account = "[\"" + filled_id(1).to_b58() + "\"]";
  const std::string lookup = "[\"" + crypto::hex_encode(tx.tx_id.bytes) + "\"]";
  const std::string busy = error(-32001, "busy: a commit is in progress on this node, or its recovery is unfinished; retry the read",
                                 R"({"retryable":true})");

  // The bracket belongs to the thread that opens it, which alone may close it: this one holds
  // it open until told, then closes it 40 ms later.
  std::promise<bool> opened;
  // Two promises order the threads: opened tells the test whether the bracket is held, and close
  // tells the holder to let go. Until close is set the bracket stays open however long the reads
  // take, so the refusals below don't depend on timing.
  std::promise<void> close;
  std::shared_future<void> close_signal = close.get_future().share();
  std::thread holder([&] {
    const bool open = db->begin_atomic().has_value();
    opened.set_value(open);
    if (!open) return;
    close_signal.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(db->commit_atomic());
  });
  // The thread is joined before FAIL returns from the test, since destroying a joinable
  // std::thread ends the process. For the same reason the checks up to the later join are EXPECT,
  // which carries on after a failure, and not ASSERT.
  if (!opened.get_future().get()) {
    holder.join();
    FAIL() << "the bracket did not open";
  }
  // The committed-read guard refuses at once; the generation-checked read waits out its
  // window and answers busy; a read without a guard answers.
  EXPECT_EQ(call("tesmir_getAccount", account),
            error(-32603, "storage error: committed read: atomic work or recovery active"));
  EXPECT_EQ(call("tesmir_listAccounts", std::nullopt),
            error(-32603, "storage error: committed read: atomic work or recovery active"));
  EXPECT_EQ(call("tesmir_getTransaction", lookup), busy);
  EXPECT_EQ(call("tesmir_getBalance", account), result(R"("5")"));

  // A bracket that closes inside the window does not fail the lookup.
  close.set_value();
  const std::string found = call("tesmir_getTransaction", lookup);
  // Once joined, the holder has committed, so the account read below no longer meets an open
  // bracket and succeeds.
  holder.join();
  EXPECT_TRUE(found.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"tx_id":")")) << found;
  EXPECT_NE(call("tesmir_getAccount", account).find(R"("result":{"account_id")"), std::string::npos);
}

}  // namespace
}  // namespace tesmir::rpc
