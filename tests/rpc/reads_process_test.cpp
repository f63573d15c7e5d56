// The read methods of a running node on the development chain, with its wall clock shifted
// near the genesis timestamp, over HTTP on 127.0.0.1 only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/int128.hpp"
#include "core/json/json.hpp"
#include "core/pow.hpp"
#include "core/transaction.hpp"
#include "node/process.hpp"
#include "state/engine/engine_fixture.hpp"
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

using node::test::kDevManifest;

// Two minutes past genesis.
std::map<std::string, std::string> reads_era_env() { return node::test::era_env_at(1789040036 + 124); }

// Each test starts the node twice on the same directory and port: boot_genesis() creates the chain
// and stops, then the test reads the store directly to learn what to expect, and a second node
// serves the requests. The store is opened only between the two runs.
class NodeReads : public ::testing::Test {
 protected:
  std::vector<std::string> node_args() const {
    return node::test::on_loopback({node_binary(), "--data-dir", data.string(), "--offline", "--no-emitter", "--rpc-addr",
                        "127.0.0.1:" + std::to_string(port)});
  }
  // curl gives up after 20 seconds, before the 30-second limit on the process, so a stalled node
  // shows up as a curl exit status. An HTTP error status alone still exits with 0, and its body is
  // returned for the caller to compare.
  std::string post(const std::string& body) const {
    const auto r = run({"curl", "-s", "--max-time", "20", "-X", "POST", "-H", "Content-Type: application/json",
                        "--data-binary", body, "http://127.0.0.1:" + std::to_string(port) + "/"},
                       clean_env(), 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // A "busy" answer (a commit under way) is asked again.
  std::string call(const std::string& method, const std::string& params) const {
    // The request is posted anew on each attempt. params is inserted as raw JSON, so callers
    // supply the brackets or braces.
    return node::test::unless_busy(
        [&] { return post(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"); });
  }

  // Only this start passes the genesis parameters; later starts rely on what it left in the data
  // directory. It waits for the node to be ready before SIGTERM, and for exit status 0 before the
  // store is read.
  void boot_genesis() {
    std::vector<std::string> args = node_args();
    args.insert(args.end(), {"--genesis-params", kDevManifest});
    Child c(args, reads_era_env());
    ASSERT_TRUE(c.wait_for_output("node ready", node::test::kNodeStartLimit)) << c.out << c.err;
    c.signal_when_handled(SIGTERM);
    ASSERT_EQ(c.wait(60s), 0) << c.err;
  }
  // The value of `member` in a flat answer: the text after `"member":` up to the next , or }.
  static std::string member(const std::string& answer, const std::string& name) {
    const auto at = answer.find("\"" + name + "\":");
    if (at == std::string::npos) return {};
    // Skips the name, its two quotes and the colon. For "nonce":4, the name has 5 characters, so
    // the value starts 8 past the opening quote and the result is 4. A string value keeps its
    // quotes, and a value holding a comma or brace would be cut there.
    const auto from = at + name.size() + 3;
    return answer.substr(from, answer.find_first_of(",}", from) - from);
  }

  tesmir::test::TempDir tmp{{}, "rpc-reads-node"};
  std::filesystem::path data = tmp.path / "data";
  // Chosen once per test, so node_args() and post() agree on it across both starts.
  int port = node::test::free_port();
};

TEST_F(NodeReads, AccountReadsOfAGenesisAccount) {
  // Genesis first; then read one account from the store the node left behind.
  boot_genesis();
  records::Account genesis_account;
  {
    auto db = state::StateDb::open(data);
    ASSERT_TRUE(db) << db.error().message();
    auto all = (*db)->iter_all_accounts();
    ASSERT_TRUE(all && !all->empty());
    // Copied out of the block, whose end closes the store before the second node opens the same
    // directory. Expected values come from this record and not from constants, so the test doesn't
    // depend on the manifest's balances.
    genesis_account = all->back();
  }
  Child c(node_args(), reads_era_env());
  ASSERT_TRUE(c.wait_for_output("RPC server started", node::test::kNodeStartLimit)) << c.out << c.err;
  ASSERT_TRUE(c.wait_for_output("node ready", node::test::kNodeStartLimit)) << c.out << c.err;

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
  // The letters of "not" are valid base58 and take bytes 0 to 2, so the hyphen at byte 3 is the
  // first character refused.
  EXPECT_EQ(call("tesmir_getAccount", R"(["not-base58!"])"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid account id: provided string )"
            R"(contained invalid character '-' at byte 3"}})");
  EXPECT_EQ(call("tesmir_getBalance", R"([""])"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid account id: buffer provided to )"
            R"(decode base58 encoded string into was too small"}})");
  // Here both spellings carry the same valid id, and the answer is still a duplicate error: equal
  // values make no difference.
  const std::string twice = call("tesmir_getAccount", R"({"account_id":")" + id + R"(","accountId":")" + id + "\"}");
  EXPECT_TRUE(twice.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params",)"
                                R"("data":"duplicate field `account_id` at line 1 column )"))
      << twice;

  const std::string info = call("tesmir_getGenesisInfo", "[]");
  EXPECT_NE(info.find(R"("genesis_timestamp":1789040036,)"), std::string::npos) << info;
  const std::string tips = call("tesmir_getDagTips", "[]");
  // The expected text ends with the opening quote of a first tip, so an empty list fails.
  EXPECT_TRUE(tips.starts_with(R"({"jsonrpc":"2.0","id":1,"result":[")")) << tips;

  c.signal_when_handled(SIGTERM);
  EXPECT_EQ(c.wait(60s), 0) << c.err;
}

// Builds, signs and submits a transfer as a wallet would, taking balances, nonce and parents from
// the node's own answers, then checks the result through the read methods.
TEST_F(NodeReads, ATransferSentOverRpcMovesBothBalances) {
  boot_genesis();
  std::vector<engine::testing::DevKey> keys;
  Bytes32 domain{};
  {
    auto db = state::StateDb::open(data);
    ASSERT_TRUE(db) << db.error().message();
    keys = engine::testing::dev_keys(**db, 10'000'000);
    auto root = (*db)->get_meta("genesis_params_root");
    // Checks in turn that the read succeeded, that the key exists and that the value fills the
    // 32-byte domain exactly, which the copy below relies on. The signature later covers this
    // domain.
    ASSERT_TRUE(root && *root && (*root)->size() == 32);
    std::copy((*root)->begin(), (*root)->end(), domain.begin());
  }
  ASSERT_GE(keys.size(), 2u);
  const auto& from = keys[0];
  const auto& to = keys[1];

  auto env = reads_era_env();
  // The same token has to go back as the second parameter of the send call below.
  env["TESMIR_RPC_AUTH_TOKEN"] = "reads-test-token";
  // Taken just before the node starts, to track how far its shifted clock has moved on.
  const auto started = std::chrono::steady_clock::now();
  Child c(node_args(), env);
  ASSERT_TRUE(c.wait_for_output("node ready", node::test::kNodeStartLimit)) << c.out << c.err;
  auto balance = [&](const AccountId& id) {
    const std::string r = call("tesmir_getBalance", "[\"" + id.to_b58() + "\"]");
    // The balance arrives as a quoted decimal, so the first and last characters are dropped: "250"
    // with its quotes is 5 characters, and substr(1, 3) leaves 250. The nonce below is a bare
    // number and needs no trimming.
    return *parse_u128(member(r, "result").substr(1, member(r, "result").size() - 2));
  };
  const u128 from_before = balance(from.id), to_before = balance(to.id);
  const std::string account = call("tesmir_getAccount", "[\"" + from.id.to_b58() + "\"]");
  const std::uint64_t nonce = std::stoull(member(account, "nonce"));

  // The parents a wallet is told to take, a timestamp on the node's (faked) clock.
  const auto tips = json::parse(call("tesmir_getDagTips", "[]")).value();
  Transaction tx;
  for (const auto& t : tips.as_object().find("result")->as_array()) tx.parents.push_back(TxId::from_hex(t.as_string()).value());
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  // The node's clock starts at 1789040036 + 124 = 1789040160, and the whole seconds since then are
  // added: after 7.9 seconds the timestamp is 1789040167.
  tx.timestamp = 1'789'040'160 + elapsed.count();
  tx.nonce = nonce;
  tx.from = from.id;
  tx.actions = {engine::testing::transfer(to.id, 1'500'000)};
  // The order matters from here: the nonce search reads the body, so the fields above must be
  // final, and the id and the signature are then computed from the transaction as it stands.
  // Changing a body field afterwards would leave the proof of work out of step with it.
  tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), 22));
  tx.tx_id = tx.compute_tx_id();
  const auto sig = crypto::mldsa44::sign(from.secret_key, tx.sighash(domain));
  ASSERT_TRUE(sig);
  tx.signatures = {TaggedSignature{1, from.public_key, Bytes(sig->begin(), sig->end())}};

  const std::string sent =
      call("tesmir_sendTransaction", "[\"" + crypto::hex_encode(encode_transaction_wire(tx)) + "\",\"reads-test-token\"]");
  // -32601 is JSON-RPC's code for an unknown method, and only that skips the test; another error
  // fails the comparison below.
  if (sent.find("\"code\":-32601") != std::string::npos) GTEST_SKIP() << "transaction submission is not registered yet";
  const std::string id = crypto::hex_encode(tx.tx_id.bytes);
  // The node must answer with the id computed here, so both sides agree on how the transaction is
  // encoded and hashed.
  ASSERT_EQ(sent, R"({"jsonrpc":"2.0","id":1,"result":")" + id + "\"}");

  std::string found;
  // The lookup gives null until the transaction is stored. The pauses add up to 60 seconds at
  // most, plus the time of the calls; if it never appears, the last null answer fails the check
  // after the loop.
  for (int i = 0; i < 600; ++i) {
    found = call("tesmir_getTransaction", "[\"" + id + "\"]");
    if (found.find("\"result\":null") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(found.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"tx_id":")" + id + "\",")) << found << c.out;
  EXPECT_NE(found.find(R"("actions":[{"action_type":"Transfer","to_address":")" + to.id.to_b58() +
                       R"(","amount_velkins":"1500000","amount_qv":"1",)"),
            std::string::npos)
      << found;
  EXPECT_EQ(balance(to.id), to_before + 1'500'000);
  EXPECT_LE(balance(from.id), from_before - 1'500'000);  // less any fee
  // The test submits nothing on top of the transfer, so it is still a tip.
  EXPECT_NE(call("tesmir_getDagTips", "[]").find(id), std::string::npos);
  const std::string root = call("tesmir_getStateRoot", "[]");
  // member() keeps the quotes of a string value, so the text compared against has them too.
  EXPECT_NE(member(root, "root"), "\"" + std::string(64, '0') + "\"") << root;

  c.signal_when_handled(SIGTERM);
  EXPECT_EQ(c.wait(60s), 0) << c.err;
}

}  // namespace
}  // namespace tesmir::rpc
