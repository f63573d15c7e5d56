// The node and chain reads of a running node over HTTP on 127.0.0.1: every one answers on
// the development chain, a wallet's transfer mined to the quoted difficulty is applied and
// then listed, and two nodes connected on loopback list each other as peers.
#include <gtest/gtest.h>

#include <thread>

#include "core/json/json.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"

namespace tesmir::node::test {
namespace {
namespace node_chain_process_cases {

using namespace std::chrono_literals;
// Every clock in this file is an offset from this second: the nodes start 30, 90 or 364 seconds
// after it, and the transfer is stamped 60 seconds after it.
constexpr std::int64_t kGenesis = 1789040036;
const std::string kManifest = std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json";
const std::string kToken = "node-chain-token";

// The node process lives exactly as long as this object, so a test stops a node by closing the
// scope that holds it. The temporary directory is declared before the nodes that use it and
// therefore outlives them.
struct RunningNode {
  std::uint16_t port = free_port();
  std::unique_ptr<Child> child;
  // A caller's own `extra` replaces the default instead of adding to it. The two-node test passes
  // a list without `--offline` and so gets nodes that may connect.
  RunningNode(const std::filesystem::path& data, std::int64_t clock, std::vector<std::string> extra = {"--offline"}) {
    std::vector<std::string> argv = {node_binary(), "--data-dir", data.string(), "--genesis-params", kManifest,
                                     "--no-emitter", "--no-telemetry", "--rpc-addr",
                                     "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The network's debug lines: a test waits for "connection established".
    child = std::make_unique<Child>(
        on_loopback(std::move(argv)),
        era_env_at(clock, {{"TESMIR_RPC_AUTH_TOKEN", kToken}, {"TESMIR_LOG", "info,tesmir_p2p=debug"}}));
  }
  // To be checked before the first call. It returns a bool, not a failed assertion, so that the
  // test can stop there and print what the child wrote.
  bool ready() { return child->wait_for_output("node ready", kNodeStartLimit); }
  // Asks the node to end and waits for it, up to 60 seconds. The first test depends on this wait:
  // the same data directory is opened directly, and then by a second node, after `boot` leaves its
  // scope.
  ~RunningNode() {
    child->signal(SIGTERM);
    child->wait(60s);
  }
  // `params` is pasted in as it stands, so it must already be JSON text: `[3]` gives
  // `"params":[3]`. The id is always 1, which lets the tests compare the start of an answer
  // literally.
  std::string call(const std::string& method, const std::string& params) {
    return rpc_read(port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  // The answer's `result`, parsed; null when the answer has none.
  json::Value result(const std::string& method, const std::string& params) {
    const std::string answer = call(method, params);
    const auto v = json::parse(answer);
    // An expectation, since a fatal assertion cannot be used in a function that returns a value.
    // The run goes on with a null value, and callers check `is_object()` before reading members.
    EXPECT_TRUE(v && v->find("result")) << method << ": " << answer;
    return v && v->find("result") ? *v->find("result") : json::Value{};
  }
};

// What a wallet knows of its account before it asks the node for work: keys, nonce, tips.
struct Draft {
  engine::testing::DevKey from;
  AccountId to;
  std::uint64_t nonce = 0;
  std::vector<TxId> tips;
};
// Reads the state straight from the data directory, between two runs of the node. When the
// database does not open or holds fewer than two keys, the draft comes back with no tips, and the
// caller's check on `tips` ends the test.
Draft draft_from(const std::filesystem::path& data) {
  Draft d;
  auto db = state::StateDb::open(data);
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  if (!db) return d;
  auto keys = engine::testing::dev_keys(**db, 100'000'000);
  EXPECT_GE(keys.size(), 2u);
  // Sender and recipient are two different keys, so one alone is not enough.
  if (keys.size() < 2) return d;
  d.from = keys[0];
  d.to = keys[1].id;
  d.nonce = (*db)->get_account(d.from.id).value()->nonce;
  d.tips = (*db)->get_dag_tips().value();
  return d;
}

TEST(RpcNodeChainProcess, EveryMethodAnswersAndATransferMinedToTheQuoteIsApplied) {
  TempDir tmp("node-chain-reads");
  const auto data = tmp.path / "data";
  {
    RunningNode boot(data, kGenesis + 30);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  const Draft d = draft_from(data);
  ASSERT_FALSE(d.tips.empty());
  std::string tips;
  // Builds the inside of a JSON array: the first tip opens with a quote, later ones with a comma
  // and a quote, so two tips give `"aa","bb"`. The work request wraps this in two pairs of
  // brackets because its first parameter is itself a list.
  for (const TxId& t : d.tips) tips += std::string(tips.empty() ? "\"" : ",\"") + crypto::hex_encode(t.bytes) + "\"";
  const std::string from = "[\"" + d.from.id.to_b58() + "\"]";

  RunningNode node(data, kGenesis + 90);
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const std::pair<std::string, std::string> calls[] = {
      {"tesmir_getAccountAuthority", from},
      {"tesmir_getAccountPublicKey", from},
      {"tesmir_getTransactionWork", "[[" + tips + "]]"},
      {"tesmir_getTransactionStatus", "[\"" + std::string(64, '0') + "\"]"},
      {"tesmir_getRecentTransactions", "[3]"},
      {"tesmir_getRecentTransactionsDetailed", "[3]"},
      {"tesmir_getInfo", "[]"},
      {"tesmir_getSerializationSourceProfile", "[]"},
      {"tesmir_getPeers", "[]"},
      {"tesmir_getGenesis7Constants", "[]"},
      {"tesmir_getGenesis8Constants", "[]"},
      {"tesmir_getGenesisVertexRoot", "[]"},
      {"tesmir_verifySupplyInvariant", "[]"},
      {"tesmir_getChainTimeTimestamp", "[]"},
      {"tesmir_getActionOrdinalDigest", "[]"},
      {"tesmir_getHumanityStakeBalance", "[]"},
      {"tesmir_getOracleSnapshot", R"(["BTC/USD"])"},
  };
  // Served, all of them; the development genesis names no humanity stake pool, so that one
  // answers its own error.
  for (const auto& [method, params] : calls) {
    const std::string answer = node.call(method, params);
    EXPECT_TRUE(answer.starts_with(R"({"jsonrpc":"2.0","id":1,)")) << method << ": " << answer;
    // -32601 is JSON-RPC's "method not found". For the one method allowed to answer an error, this
    // is the check that shows it is served at all.
    EXPECT_EQ(answer.find("-32601"), std::string::npos) << method << ": " << answer;
    if (method != "tesmir_getHumanityStakeBalance") {
      EXPECT_TRUE(answer.starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << method << ": " << answer;
    }
  }
  const json::Value supply = node.result("tesmir_verifySupplyInvariant", "[]");
  ASSERT_TRUE(supply.is_object());
  EXPECT_TRUE(supply.find("invariant_holds")->as_bool());
  EXPECT_EQ(supply.find("total_velkins")->as_string(), supply.find("expected_velkins")->as_string());
  const json::Value root = node.result("tesmir_getGenesisVertexRoot", "[]");
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.find("status")->as_string(), "stamped");

  // The wallet's way: ask for work on the tips, mine to it, sign over the quoted domain.
  const json::Value work = node.result("tesmir_getTransactionWork", "[[" + tips + "]]");
  ASSERT_TRUE(work.is_object());
  const auto domain = crypto::hex_decode_array<32>(work.find("chain_domain")->as_string());
  ASSERT_TRUE(domain);
  Transaction tx;
  tx.parents = d.tips;
  // Between the two starts: 30 seconds after the clock of the first run and 30 seconds before that
  // of the running node.
  tx.timestamp = kGenesis + 60;
  tx.nonce = d.nonce;
  tx.from = d.from.id;
  tx.actions = {engine::testing::transfer(d.to, 4'321)};
  const auto l1 = static_cast<std::uint8_t>(work.find("l1_difficulty")->as_u64());
  // The nonce is searched over `body_bytes()`, so parents, timestamp, nonce, sender and actions
  // must be final by now. A later change to them would leave a witness found for other bytes. Id
  // and signature follow, once the witness is in place.
  tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), l1));
  tx.tx_id = tx.compute_tx_id();
  Bytes32 chain_domain;
  std::copy(domain->begin(), domain->end(), chain_domain.begin());
  // The signature covers the hash made with the domain the node quoted, which ties it to this
  // chain.
  auto sig = crypto::mldsa44::sign(d.from.secret_key, tx.sighash(chain_domain));
  ASSERT_TRUE(sig);
  tx.signatures = {TaggedSignature{1, d.from.public_key, Bytes(sig->begin(), sig->end())}};
  const std::string id = crypto::hex_encode(tx.tx_id.bytes);

  const std::string status = "[\"" + id + "\"]";
  // Asked before sending, so that the later "applied" can only come from this submission.
  EXPECT_EQ(node.result("tesmir_getTransactionStatus", status).find("status")->as_string(), "unknown");
  // Two parameters: the encoded transaction in hex and the token the child received through its
  // environment.
  const std::string sent = node.call("tesmir_sendTransaction", "[\"" + crypto::hex_encode(encode_transaction_wire(tx)) +
                                                                   "\",\"" + kToken + "\"]");
  ASSERT_EQ(sent, R"({"jsonrpc":"2.0","id":1,"result":")" + id + R"("})");
  // The answer to the submission only returns the id. Applying happens later, so the test waits
  // for the log line before it asks for the status again.
  ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + id, 120s)) << node.child->out;
  EXPECT_EQ(node.result("tesmir_getTransactionStatus", status).find("status")->as_string(), "applied");
  // One entry is requested and the id is matched at the very start of the result, so the transfer
  // must be the newest.
  const std::string newest = node.call("tesmir_getRecentTransactionsDetailed", "[1]");
  EXPECT_TRUE(newest.starts_with(R"({"jsonrpc":"2.0","id":1,"result":[{"tx_id":")" + id + "\"")) << newest;
}

TEST(RpcNodeChainProcess, TwoNodesOnLoopbackListEachOther) {
  TempDir tmp("node-chain-peers");
  RunningNode a(tmp.path / "a", kGenesis + 364, {"--identity-file", (tmp.path / "a.key").string(), "--node-name", "Alpha"});
  ASSERT_TRUE(a.ready()) << a.child->out << a.child->err;
  // The first node's id and listen address exist only once it runs, and the second node needs both
  // for its bootstrap address. Hence the first must be ready before the second is created.
  const std::string a_id = log_field(a.child->out, "P2P identity", "peer_id");
  const std::string a_addr = listen_address(*a.child);
  ASSERT_FALSE(a_id.empty()) << a.child->out;
  RunningNode b(tmp.path / "b", kGenesis + 364,
                {"--identity-file", (tmp.path / "b.key").string(), "--bootstrap", a_addr + "/p2p/" + a_id});
  ASSERT_TRUE(b.ready()) << b.child->out << b.child->err;
  const std::string b_id = log_field(b.child->out, "P2P identity", "peer_id");
  // This line is logged at debug level and appears only because the constructor raises the level
  // for `tesmir_p2p`.
  ASSERT_TRUE(a.child->wait_for_output("connection established peer=" + b_id, 60s)) << a.child->out;

  // Each lists the other, with its loopback address, as a distinct node of its own.
  std::string a_peers, b_peers;
  // An established connection does not yet mean that the name is known, so both listings are asked
  // for again every 200 ms. When the time runs out the loop just ends, and the expectations below
  // report the last answers.
  const auto until = std::chrono::steady_clock::now() + 60s;
  do {
    a_peers = a.call("tesmir_getPeers", "[]");
    b_peers = b.call("tesmir_getPeers", "[]");
    // Members are in name order, so `node_name` stands directly before `peer_id` and one search
    // ties the two together. The second node was given no name and is listed with null; the first
    // is listed as Alpha.
    if (a_peers.find(R"("node_name":null,"peer_id":")" + b_id) != std::string::npos &&
        b_peers.find(R"("node_name":"Alpha","peer_id":")" + a_id) != std::string::npos)
      break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < until);
  // The bracket closes right after the id, so the group holds this one peer and no other.
  EXPECT_NE(a_peers.find(R"("peer_ids":[")" + b_id + R"("],"protocol_version":)"), std::string::npos) << a_peers;
  // The comma after the 1 keeps a count such as 10 from matching.
  EXPECT_NE(a_peers.find(R"("distinct_peers":1,)"), std::string::npos) << a_peers;
  EXPECT_NE(b_peers.find(R"("node_name":"Alpha","peer_id":")" + a_id), std::string::npos) << b_peers;
  EXPECT_NE(b_peers.find(R"("remote_ip":"127.0.0.1")"), std::string::npos) << b_peers;
  for (RunningNode* n : {&a, &b}) {
    const std::string info = n->call("tesmir_getNetworkInfo", "[]");
    EXPECT_NE(info.find(R"("distinct_peers":1)"), std::string::npos) << info;
  }
}

}  // namespace node_chain_process_cases
}  // namespace
}  // namespace tesmir::node::test
