// The write path's bodies through the method table and the call frame: the parameter forms,
// the token, the answers as a client reads them.
#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/engine/engine_fixture.hpp"

namespace tesmir::rpc {
namespace {

using namespace tesmir::engine::testing;

// Drives registered methods through call_blocking and compares whole JSON replies as text. SetUp
// ties one RpcServer to the World's database, an engine, a fixed clock and a pipeline that appends
// to queued. The tests then change auth_token, tx_pipeline or faucet_key between calls, so the
// order of statements inside a test matters.
struct Methods : ::testing::Test {
  World w;
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  MethodRegistry reg = build_registry();
  std::vector<Transaction> queued;

  void SetUp() override {
    server->db = w.db;
    auto e = engine::read_sealed_admission_params(engine::StateEngine(w.db, true));
    ASSERT_TRUE(e);
    server->engine = std::make_shared<engine::StateEngine>(std::move(*e));
    server->engine->skip_pow_requirement = true;
    server->clock = std::make_shared<FixedClock>(kGenesisTs + 100);
    // The lambda captures this, so the server must not call the pipeline once the fixture is gone.
    // It returns true for any input, so the full-queue answer cannot arise here.
    server->tx_pipeline = [this](Transaction tx) {
      queued.push_back(std::move(tx));
      return true;
    };
  }
  CallResponse call(std::string_view method, std::string_view params) {
    const RegisteredMethod* m = reg.find(method);
    EXPECT_NE(m, nullptr) << method;
    // EXPECT_NE records the failure but does not leave the function, and ASSERT cannot be used
    // where a value is returned; this return prevents the dereference of a null entry.
    if (!m) return {};
    return call_blocking(server, *m, "1", params);
  }
  // json_text goes in raw, so a string result must bring its own quotes, as id does below.
  std::string result(std::string_view json_text) { return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(json_text) + "}"; }
  std::string error(int code, std::string_view message) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           std::string(message) + R"("}})";
  }
};

TEST_F(Methods, SendTransactionQueuesAndAnswersTheId) {
  ASSERT_GE(w.keys.size(), 2u);
  Transaction tx = w.tx(w.keys[0], {transfer(w.keys[1].id, 3)}, kGenesisTs + 50);
  const std::string hex = crypto::hex_encode(encode_transaction_wire(tx));
  const std::string id = "\"" + crypto::hex_encode(tx.tx_id.bytes) + "\"";
  EXPECT_EQ(call("tesmir_sendTransaction", "[\"" + hex + "\"]").text, result(id));
  EXPECT_EQ(call("tesmir_submitCascade", R"({"txHex":")" + hex + "\"}").text, result(id));
  // The two calls carried the same transaction, one in an array and one as txHex, and both were
  // queued: nothing on this path drops a duplicate.
  EXPECT_EQ(queued.size(), 2u);

  server->auth_token = "secret";
  // "zz" is not hex, yet the answer is about the token: the token is judged before the body is
  // decoded.
  EXPECT_EQ(call("tesmir_sendTransaction", "[\"zz\"]").text,
            error(-32000, "Unauthorized: invalid or missing auth_token"));
  EXPECT_EQ(call("tesmir_sendTransaction", "[\"" + hex + "\",\"secret\"]").text, result(id));
  EXPECT_EQ(call("tesmir_cancelLock", "[\"" + hex + "\",\"secret\"]").text,
            error(-32602, "cancelLock requires exactly one CancelTimeLock action"));
  EXPECT_EQ(call("tesmir_submitRelicMelt", "[\"" + hex + "\",\"secret\"]").text,
            error(-32602, "submitRelicMelt requires exactly one RelicMelt action"));
  // Two from before the token was set and one sent with it; the three refused calls added nothing.
  EXPECT_EQ(queued.size(), 3u);

  server->tx_pipeline = nullptr;
  EXPECT_EQ(call("tesmir_sendTransaction", "[\"" + hex + "\",\"secret\"]").text,
            error(-32603, "node tx pipeline not connected"));
}

TEST_F(Methods, StorageCommitBuildsSignsAndQueuesOnTheBlockingPool) {
  ASSERT_GE(w.keys.size(), 1u);
  EXPECT_TRUE(reg.find("tesmir_storageCommit")->options.blocking);
  // Must run before faucet_key is set below, since the missing key is what this answer reports.
  EXPECT_EQ(call("tesmir_storageCommit", R"([{"subject_id":"s"}])").text,
            error(-32000, "Faucet not configured: set TESMIR_FAUCET_KEYFILE"));
  auto key = std::make_shared<KeyMaterial>();
  key->public_key = w.keys[0].public_key;
  key->secret_key = Bytes(w.keys[0].secret_key.begin(), w.keys[0].secret_key.end());
  key->account = w.keys[0].id;
  server->faucet_key = key;
  const auto answer = call("tesmir_storageClose", R"([{"subject_id":"s","auth_token":"t"}])");
  ASSERT_EQ(answer.code, 0) << answer.text;
  // A count of one also shows that the refused storageCommit call queued nothing.
  ASSERT_EQ(queued.size(), 1u);
  const Transaction& tx = queued[0];
  EXPECT_EQ(tx.pow_witness.nonce_u64(), 0u);
  EXPECT_EQ(tx.nonce, w.nonce_of(w.keys[0].id));
  const auto* rec = tx.actions.at(0).get_if<ChildChainRecord>();
  ASSERT_NE(rec, nullptr);
  // The payload gains the operation and loses auth_token, so the token does not end up in the
  // queued record.
  EXPECT_EQ(rec->payload, R"({"operation":"close","subject_id":"s"})");
  EXPECT_EQ(answer.text, result(R"({"operation":"close","payload_hash":")" + crypto::hex_encode(rec->payload_hash) +
                                R"(","subject_id":"s","tx_id":")" + crypto::hex_encode(tx.tx_id.bytes) + R"("})"));
}

TEST_F(Methods, PositionsAndTipsAnswer) {
  ASSERT_GE(w.keys.size(), 1u);
  const std::string b58 = w.keys[0].id.to_b58();
  for (const std::string& p : {"[\"" + b58 + "\"]", R"({"accountId":")" + b58 + "\"}", R"({"account_id":")" + b58 + "\"}"}) {
    const auto r = call("tesmir_getAccountPositions", p);
    EXPECT_EQ(r.code, 0) << p << r.text;
    EXPECT_NE(r.text.find(R"("result":{"schema_version":1,"account_id":")" + b58 + "\""), std::string::npos) << r.text;
  }
  AccountId nobody;
  nobody.bytes.fill(3);
  // An account without a record is answered with a null result, not with an error.
  EXPECT_EQ(call("tesmir_getAccountPositions", "[\"" + nobody.to_b58() + "\"]").text, result("null"));

  std::string tips = "[";
  // A size above 1 means an id already follows the bracket, so only later ids get a comma: two
  // tips a and b give ["a","b"].
  for (const TxId& t : w.tips()) tips += (tips.size() > 1 ? ",\"" : "\"") + crypto::hex_encode(t.bytes) + "\"";
  tips += "]";
  EXPECT_EQ(call("tesmir_getDagTips", "[]").text, result(tips));
}

}  // namespace
}  // namespace tesmir::rpc
