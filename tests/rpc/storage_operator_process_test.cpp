// The storage and comms builders on the real node of the development chain (wall clock
// shifted near genesis, HTTP on 127.0.0.1 only): a storage commitment built by the node with
// its faucet key and applied by its apply loop, then listed under the faucet's account and
// reported with its status; a direct message signed by the operator key and a caller's
// record signed by the faucet key, each applied into the comms namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "node/process.hpp"
#include "state/db.hpp"
#include "state/records/child_chains/child_chain_record.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::rpc {
namespace {
namespace storage_operator_process {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using node::test::Child;
using node::test::clean_env;
using node::test::node_binary;
using node::test::run;

constexpr Timestamp kEra = 1'789'040'036 + 90;
constexpr std::string_view kToken = "storage-operator-token";
const std::string kKeys = std::string(TESMIR_SOURCE_DIR) + "/tests/genesis/fixtures/dev-keys/";
// Funded seats of the development genesis.
const std::string kOperatorKey = kKeys + "quorbel_key.json";
const std::string kFaucetKey = kKeys + "kerta_key.json";
const std::string kOperatorAccount = "CcdLQLmnMybaVjqPR1re9tX1f22xRoXw67VSCeJzwSvB";
const std::string kFaucetAccount = "Ef7aJLkXnGarowps99qfRsYrme5ndK92NVcUW9MJawcn";

Bytes public_key_of(const std::string& keyfile) {
  auto v = json::parse(node::test::read_file_text(keyfile));
  EXPECT_TRUE(v);
  auto pk = crypto::hex_decode(v->find("public_key")->as_string());
  EXPECT_TRUE(pk);
  return *pk;
}

class RpcStorageOperatorProcess : public ::testing::Test {
 protected:
  tesmir::test::TempDir tmp{{}, "rpc-storage-operator-node"};
  std::filesystem::path data = tmp.path / "data";
  std::uint16_t port = node::test::free_port();
  std::unique_ptr<Child> node;

  std::vector<std::string> args() const {
    return node::test::on_loopback({node_binary(), "--data-dir", data.string(), "--genesis-params",
                                    node::test::kDevManifest, "--offline", "--no-emitter", "--operator-keyfile",
                                    kOperatorKey, "--rpc-addr", "127.0.0.1:" + std::to_string(port)});
  }
  // The first start seals the genesis; the comms namespace's group is then given both keys,
  // as governance would, before the node runs for the test.
  void boot_and_start() {
    {
      Child c(args(), node::test::era_env_at(kEra));
      ASSERT_TRUE(c.wait_for_output("node ready", node::test::kNodeStartLimit)) << c.out << c.err;
      c.signal_when_handled(SIGTERM);
      ASSERT_EQ(c.wait(60s), 0) << c.err;
    }
    {
      auto db = state::StateDb::open(data);
      ASSERT_TRUE(db) << db.error().message();
      records::GroupRecord g;
      g.group_id = *crypto::hex_decode_array<32>("103f09cce41a8dd51d1d21d94a9245039193fe50f4c420eca9f7d66af532e299");
      g.owner_pubkey = public_key_of(kOperatorKey);
      g.members = {public_key_of(kOperatorKey), public_key_of(kFaucetKey)};
      g.member_count = 2;
      g.spend_threshold = g.admin_threshold = 1;
      ASSERT_TRUE((*db)->begin_atomic());
      ASSERT_TRUE(state::put_group(**db, g));
      ASSERT_TRUE((*db)->commit_atomic());
    }
    node = std::make_unique<Child>(args(), node::test::era_env_at(kEra + 5, {{"TESMIR_RPC_AUTH_TOKEN", std::string(kToken)},
                                                                              {"TESMIR_FAUCET_KEYFILE", kFaucetKey}}));
    ASSERT_TRUE(node->wait_for_output("node ready", node::test::kNodeStartLimit)) << node->out << node->err;
  }
  void stop() {
    node->signal_when_handled(SIGTERM);
    EXPECT_EQ(node->wait(60s), 0) << node->err;
    node.reset();
  }
  std::string call(const std::string& method, const std::string& params) const {
    return node::test::rpc_read(port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  json::Value result(const std::string& method, const std::string& params) const {
    const std::string text = call(method, params);
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    const json::Value* r = v ? v->find("result") : nullptr;
    EXPECT_NE(r, nullptr) << text;
    return r ? *r : json::Value();
  }
  // Waits until the transaction is applied; its summary.
  json::Value applied(const std::string& tx_id) {
    for (int i = 0; i < 600; ++i) {
      json::Value summary = result("tesmir_getTransaction", "[\"" + tx_id + "\"]");
      if (!summary.is_null()) return summary;
      std::this_thread::sleep_for(100ms);
    }
    node->wait_for_output("a line no node writes", 1s);
    ADD_FAILURE() << "transaction " << tx_id << " was not applied:\n"
                  << node->out.substr(node->out.size() > 4000 ? node->out.size() - 4000 : 0);
    return json::Value();
  }
  std::optional<records::ChildChainRecordEntry> comms_record(const std::string& record_id) {
    auto db = state::StateDb::open(data);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return std::nullopt;
    auto r = state::get_child_record(**db, "comms", record_id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
};

TEST_F(RpcStorageOperatorProcess, TheOperatorsDirectMessageIsAppliedIntoTheCommsNamespace) {
  boot_and_start();
  // The node's own operator surface as it runs: the operator key's account is the wallet,
  // telemetry is on, and the notices cached in its data directory are marked by its policy
  // (the "governance" sender trusted by default).
  const json::Value own = result("tesmir_getOperatorStatus", "[]");
  ASSERT_TRUE(own.is_object());
  EXPECT_EQ(own.find("wallet")->as_string(), kOperatorAccount);
  EXPECT_TRUE(own.find("wallet_configured")->as_bool());
  EXPECT_TRUE(own.find("telemetry_enabled")->as_bool());
  EXPECT_EQ(own.find("balance_velkins")->as_string(), "10000000000000");
  {
    std::ofstream(data / "operator-notices.json") << R"({"feed_ts":7,"notices":[{"seq":1}]})";
    std::ofstream(data / "release-notices.json") << R"([{"version":"1"}])";
  }
  EXPECT_EQ(json::to_string(result("tesmir_getOperatorNotices", "[]")),
            R"({"feed_ts":7,"notices":[{"blocked":false,"flag":"friendly","from":"governance","id":"notice:1",)"
            R"("not_spam":true,"seq":1,"trusted":true}],"release_notices":[{"version":"1"}]})");

  const std::string token = json::encode(std::string(kToken));
  EXPECT_EQ(call("tesmir_sendOperatorComms", R"([{"to":"peer-7","body":"hello"}])"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Unauthorized: invalid or missing auth_token"}})");
  const json::Value sent =
      result("tesmir_sendOperatorComms", R"([{"to":"peer-7","body":"hello","auth_token":)" + token + "}]");
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.find("from")->as_string(), kOperatorAccount);
  const std::string record_id = sent.find("record_id")->as_string();
  const std::string tx_id = sent.find("tx_id")->as_string();
  const json::Value summary = applied(tx_id);
  EXPECT_TRUE(node->wait_for_output("operator comms signed by the operator key account=" + kOperatorAccount, 10s));
  stop();

  const auto record = comms_record(record_id);
  ASSERT_TRUE(record) << record_id;
  EXPECT_EQ(record->dag_vertex_id, tx_id);
  auto doc = json::parse(record->payload);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("from")->as_string(), kOperatorAccount);
  EXPECT_EQ(doc->find("body")->as_string(), "hello");
  // One time in the record id, the message and the transaction: the node's shifted clock.
  EXPECT_EQ("comms:dm:" + kOperatorAccount + ":peer-7:" + std::to_string(doc->find("ts")->as_u64()), record_id);
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary.find("timestamp")->as_u64(), doc->find("ts")->as_u64());
  EXPECT_GE(doc->find("ts")->as_u64(), static_cast<std::uint64_t>(kEra));
  EXPECT_LT(doc->find("ts")->as_u64(), static_cast<std::uint64_t>(kEra + 600));
}

TEST_F(RpcStorageOperatorProcess, AStorageCommitmentBuiltByTheNodeIsListedAndReported) {
  boot_and_start();
  const std::string token = json::encode(std::string(kToken));
  const std::string subject(64, 'a'), root(64, 'b');
  const std::string commit =
      call("tesmir_storageCommit", R"([{"subject_id":")" + subject + R"(","mode":"SAFETY","funding":"TERM",)"
                                   R"("content_root":")" + root + R"(","size_ceiling_bytes":1048576,"retention_depth":0,)"
                                   R"("erasure_k":4,"erasure_n":8,"escrow_velkins":730,"funding_term_years":2,)"
                                   R"("auth_token":)" + token + "}]");
  auto answer = json::parse(commit);
  ASSERT_TRUE(answer && answer->find("result")) << commit;
  applied(answer->find("result")->find("tx_id")->as_string());

  EXPECT_EQ(result("tesmir_storageList", "[\"" + kFaucetAccount + "\"]"), json::parse("[\"" + subject + "\"]").value());
  EXPECT_EQ(result("tesmir_storageList", "[\"" + kOperatorAccount + "\"]"), json::Value(json::Array{}));
  const json::Value status = result("tesmir_storageStatus", R"({"subjectId":")" + subject + "\"}");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.find("subject_id")->as_string(), subject);
  EXPECT_EQ(status.find("content_root")->as_string(), root);
  EXPECT_EQ(status.find("escrow_balance")->as_string(), "730");
  EXPECT_EQ(status.find("mode")->as_string(), "SAFETY");
  EXPECT_EQ(status.find("funding")->as_string(), "TERM");
  EXPECT_EQ(status.find("size_ceiling_bytes")->as_u64(), 1'048'576u);
  EXPECT_EQ(status.find("state")->as_string(), "Active");
  EXPECT_EQ(json::to_string(*status.find("retained_set")), R"([{"bytes":1048576,"version_root":")" + root + R"("}])");
  const std::string drain = status.find("drain_per_chain_day")->as_string();

  // The caller's record, paid by the same faucet once the commitment is applied.
  const json::Value posted =
      result("tesmir_submitCommsRecord", R"([{"record_id":"notice-1","payload":"{\"k\":1}","auth_token":)" + token + "}]");
  ASSERT_TRUE(posted.is_object());
  applied(posted.find("tx_id")->as_string());
  stop();

  // The drain is the sealed rate's: 1 MiB at the chain's rate per MB-year, a day's share.
  auto db = state::StateDb::open(data);
  ASSERT_TRUE(db) << db.error().message();
  const auto rate = state::read_storage_rate(*(*db));
  ASSERT_TRUE(rate) << rate.error().message();
  EXPECT_EQ(drain, to_decimal(u128{1'048'576} * *rate / 382'730'240));
  db->reset();
  const auto record = comms_record("notice-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->payload, R"({"k":1})");
  EXPECT_EQ(record->dag_vertex_id, posted.find("tx_id")->as_string());
}

}  // namespace storage_operator_process
}  // namespace
}  // namespace tesmir::rpc
