// The verb status and the test-relic faucet through the running node on the development
// genesis, over HTTP on 127.0.0.1: the gates as the node's own store holds them, the faucet's
// refusals as the production wiring gives them, and, on a node that holds a faucet key, a
// minted relic applied by the apply loop and read back over the same road.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::node::test {
namespace {
namespace governance_relics_process_cases {

using namespace std::chrono_literals;
// Base of the start clocks below: the first run begins at +30, the second at +60 or +90, so a
// second run on the same store never starts earlier than the run that sealed it.
constexpr std::int64_t kGenesis = 1789040036;
// 1826 days in seconds (1826 * 86'400). The mint test subtracts it from expiry_at to recover the
// second at which the relic was minted.
constexpr std::uint64_t kRelicLifetime = 157'766'400;
const std::string kToken = "gov-relics-token";

// A node like `OfflineRpcNode`, with further environment.
struct Node {
  // Chosen before the constructor body runs, because the command line there and later each call()
  // use the same number.
  std::uint16_t port = free_port();
  std::unique_ptr<Child> child;
  Node(const std::filesystem::path& data, std::int64_t clock, std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing entry alone, so a token passed in by the caller would win over
    // kToken.
    env.emplace("TESMIR_RPC_AUTH_TOKEN", kToken);
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", data.string(), "--genesis-params", kDevManifest, "--offline",
                     "--rpc-addr", "127.0.0.1:" + std::to_string(port)}),
        era_env_at(clock, std::move(env)));
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // The wait matters as much as the signal: the tests open the data directory, or start a second
  // node on it, right after a Node goes out of scope, and the process must have left it by then.
  ~Node() {
    child->signal(SIGTERM);
    child->wait(60s);
  }
  bool ready() { return child->wait_for_output("RPC server started", kNodeStartLimit); }
  // Params are pasted in as they are, so they must already be JSON text. The id is fixed at 1,
  // which lets a whole answer be compared with what refused() builds.
  std::string call(std::string_view method, std::string_view params) {
    return rpc_read(port, fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method, params));
  }
  // The result of a successful answer, or null with a failure.
  json::Value result(std::string_view method, std::string_view params) {
    // This returns a value, so the check below is EXPECT rather than ASSERT. A failed call yields
    // JSON null, and callers test is_object() before they dereference a find(). The result is
    // copied because r points into v, which ends with this function.
    const std::string text = call(method, params);
    auto v = json::parse(text);
    const json::Value* r = v ? v->find("result") : nullptr;
    EXPECT_NE(r, nullptr) << method << " " << params << ": " << text;
    return r ? *r : json::Value(nullptr);
  }
};

// The complete error answer, compared as text: the order of the fields and the absence of further
// ones count too. json::encode supplies the quotes around the message and any escapes.
std::string refused(int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"error":{{"code":{},"message":{}}}}})", code,
                     json::encode(std::string(message)));
}

// A JSON integer may be held as signed or unsigned; both are brought to one type so that it can be
// compared with the stored clock.
std::int64_t int_of(const json::Value& v) { return v.is_i64() ? v.as_i64() : static_cast<std::int64_t>(v.as_u64()); }

// Null after a recorded failure, so callers assert on the pointer. Both tests call it only between
// two node runs, when no process of theirs has the store open.
std::shared_ptr<state::StateDb> open_store(const std::filesystem::path& data) {
  auto db = state::StateDb::open(data);
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return db ? std::shared_ptr<state::StateDb>(std::move(*db)) : nullptr;
}

// The committed clock as the store holds it: 8 bytes big-endian, 0 when absent.
std::int64_t stored_clock(const state::StateDb& db) {
  // A failed read also gives 0, but it marks the test as failed first, unlike an absent value.
  auto raw = db.get_meta("chain_time_high_water");
  EXPECT_TRUE(raw);
  if (!raw || !*raw) return 0;
  EXPECT_EQ((*raw)->size(), 8u);
  std::uint64_t v = 0;
  // The most significant byte comes first: bytes ending in 01 02 give (1 << 8) | 2 = 258. A ninth
  // byte would push the first one out, hence the size check above.
  for (std::uint8_t b : **raw) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

TEST(RpcGovernanceRelicsProcess, VerbStatusAndTheFaucetRefusalsOverHttp) {
  TempDir tmp("gov-relics-status");
  const auto data = tmp.path / "data";
  std::string wallet;
  {
    Node boot(data, kGenesis + 30);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  std::int64_t clock = 0;
  {
    // The handle is released at the end of this block, before the second node opens the same
    // directory.
    auto db = open_store(data);
    ASSERT_TRUE(db);
    clock = stored_clock(*db);
    auto keys = engine::testing::dev_keys(*db, 100'000'000);
    ASSERT_FALSE(keys.empty());
    wallet = keys[0].id.to_b58();
  }

  Node node(data, kGenesis + 60);
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;

  struct Case {
    std::string params;
    std::string answer;
  };
  // An empty list is refused, and so is a list with one unknown ordinal: 0 is answered further
  // down, yet beside 235 it brings no partial answer.
  const Case refusals[] = {
      {"[[]]", refused(-32602, "name 1..=64 ordinals, not 0")},
      {"[[0,235]]", refused(-32602, "no verb at ordinal 235")},
  };
  for (const auto& c : refusals) EXPECT_EQ(node.call("tesmir_getVerbStatus", c.params), c.answer) << c.params;

  // Transfer, a retired loan verb, the immune strategy record, a verb the genesis allowlist
  // leaves out; the loan rules slot is not open on the development genesis.
  const json::Value status = node.result("tesmir_getVerbStatus", R"({"ordinals":[0,81,231,232]})");
  ASSERT_TRUE(status.is_object());
  // The second run started at +60, but the answer must be the clock read from the store between
  // the runs, not the time at which the node was started.
  EXPECT_EQ(int_of(*status.find("committed_clock")), clock);
  const json::Value& slot = *status.find("loan_rules_v1");
  EXPECT_EQ(slot.find("slot")->as_string(), "reserved_activation_ts_50");
  EXPECT_EQ(slot.find("purpose")->as_string(), "loan_rules_v1");
  EXPECT_FALSE(slot.find("open")->as_bool());
  struct Expect {
    std::string_view verb;  // empty: whatever the node names
    bool allowlisted;
    // Empty here means not compared, as for the verb name.
    std::string_view breaker;
    bool live;
    bool retired;
  };
  // Rows follow the order of the ordinals asked for, since they are matched by index. The second
  // verb is retired and still live: retirement_enforced is false for it while the slot above is
  // closed.
  const Expect expected[] = {
      {"Transfer", true, "enabled", true, false},
      {"FriendlyLoanCreate", true, "enabled", true, true},
      {"NativeReferenceStrategyRecord", true, "immune", true, false},
      {"", false, "", false, false},
  };
  const auto& verbs = status.find("verbs")->as_array();
  // Fatal on a mismatch, because the loop indexes expected by the position in the answer.
  ASSERT_EQ(verbs.size(), std::size(expected));
  for (std::size_t i = 0; i < verbs.size(); ++i) {
    const json::Value& v = verbs[i];
    SCOPED_TRACE(i);
    if (!expected[i].verb.empty()) {
      EXPECT_EQ(v.find("verb")->as_string(), expected[i].verb);
    }
    if (!expected[i].breaker.empty()) {
      EXPECT_EQ(v.find("breaker")->as_string(), expected[i].breaker);
    }
    EXPECT_EQ(v.find("allowlisted")->as_bool(), expected[i].allowlisted);
    EXPECT_EQ(v.find("live")->as_bool(), expected[i].live);
    EXPECT_EQ(v.find("retired")->as_bool(), expected[i].retired);
    EXPECT_FALSE(v.find("retirement_enforced")->as_bool());
    EXPECT_TRUE(v.find("pending_enable_at")->is_null());
    EXPECT_TRUE(v.find("pending_disable_at")->is_null());
  }

  // Without TESMIR_FAUCET_KEYFILE the node holds no faucet key; the token is checked first.
  const std::string params = fmt::format(R"(["{}",""])", wallet);
  // The token is the third positional parameter. Here it is left out, and the node answers about
  // the token although it has no faucet key either; only the call with the token gets as far as
  // the key.
  EXPECT_EQ(node.call("tesmir_mintTestRelic", params), refused(-32000, "Unauthorized: invalid or missing auth_token"));
  EXPECT_EQ(node.call("tesmir_mintTestRelic", fmt::format(R"(["{}","","{}"])", wallet, kToken)),
            refused(-32000, "Faucet not configured: set TESMIR_FAUCET_KEYFILE"));
}

TEST(RpcGovernanceRelicsProcess, AMintedTestRelicIsAppliedAndReadBack) {
  TempDir tmp("gov-relics-mint");
  const auto data = tmp.path / "data";
  {
    Node boot(data, kGenesis + 30);
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  // Declared outside the block because they are needed after the store has been closed again.
  std::string faucet_b58, wallet, mint_count;
  const auto keyfile = tmp.path / "faucet-key.json";
  {
    auto db = open_store(data);
    ASSERT_TRUE(db);
    auto keys = engine::testing::dev_keys(*db, 100'000'000);
    // Two different accounts are needed: the first mints as the faucet, the second receives.
    ASSERT_GE(keys.size(), 2u);
    faucet_b58 = keys[0].id.to_b58();
    wallet = keys[1].id.to_b58();
    // Read before the mint, because the count as it stood then goes into the relic id. No stored
    // entry counts as "0".
    auto count = db->get_meta("relic_mint_count:" + faucet_b58);
    ASSERT_TRUE(count);
    mint_count = *count ? std::string((*count)->begin(), (*count)->end()) : "0";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the node that reads it starts.
    std::ofstream(keyfile) << fmt::format(R"({{"public_key":"{}","secret_key":"{}"}})",
                                          crypto::hex_encode(keys[0].public_key), crypto::hex_encode(keys[0].secret_key));
  }

  Node node(data, kGenesis + 90, {{"TESMIR_FAUCET_KEYFILE", keyfile.string()}});
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  // Taken before the mint, so that the last check compares a difference and does not depend on how
  // many relics the store already counts.
  const std::string before = node.call("tesmir_getRelicsMintedCount", "[]");
  const std::string answer = node.call("tesmir_mintTestRelic", fmt::format(R"(["{}","a first relic","{}"])", wallet, kToken));

  auto parsed = json::parse(answer);
  ASSERT_TRUE(parsed && parsed->find("result")) << answer;
  // Refers into parsed, which therefore has to stay alive for the checks that follow.
  const json::Value& minted = *parsed->find("result");
  EXPECT_EQ(minted.find("wallet")->as_string(), wallet);
  EXPECT_EQ(minted.find("denomination")->as_string(), "testnet");
  EXPECT_EQ(minted.find("dedication")->as_string(), "a first relic");
  // The node's clock at the mint is not known to the second here, so it is worked back from the
  // answer and then used to rebuild the id.
  const std::uint64_t now = minted.find("expiry_at")->as_u64() - kRelicLifetime;
  // With no earlier mint by this faucet the text is "faucet:<wallet>:<now>:0"; its BLAKE3 hash in
  // hex is the relic id.
  const std::string preimage = fmt::format("faucet:{}:{}:{}", wallet, now, mint_count);
  const std::string relic_id = crypto::hex_encode(crypto::blake3(std::string_view(preimage)));
  EXPECT_EQ(minted.find("relic_id")->as_string(), relic_id);
  const std::string tx_id = minted.find("tx_id")->as_string();
  EXPECT_TRUE(node.child->wait_for_output("tesmir_rpc::server: testnet Backed relic minted via engine wallet=" +
                                              wallet + " relic_id=" + relic_id + " tx_id=" + tx_id,
                                          30s))
      << node.child->out;
  // The mint answer arrives with a transaction id, but the reads below need the transaction
  // applied. Without this wait they could run too early.
  ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + tx_id, 120s)) << node.child->out;

  const json::Value relic = node.result("tesmir_getRelic", fmt::format(R"(["{}"])", relic_id));
  ASSERT_TRUE(relic.is_object());
  EXPECT_EQ(relic.find("holder")->as_string(), wallet);
  EXPECT_EQ(relic.find("minter")->as_string(), faucet_b58);
  EXPECT_EQ(relic.find("backing")->as_string(), "Backed(1)");
  EXPECT_EQ(relic.find("status")->as_string(), "Live");
  EXPECT_EQ(relic.find("expiry_payee")->as_string(), "Gift");
  EXPECT_EQ(relic.find("tx_id")->as_string(), tx_id);
  const json::Value held = node.result("tesmir_getWalletRelics", fmt::format(R"(["{}"])", wallet));
  ASSERT_TRUE(held.is_object());
  // Guards the [0] below against an empty list.
  ASSERT_EQ(held.find("relic_count")->as_u64(), 1u);
  EXPECT_EQ(held.find("relics")->as_array()[0].find("relic_id")->as_string(), relic_id);
  // The wallet listing says "Active" where tesmir_getRelic says "Live" for the same relic.
  EXPECT_EQ(held.find("relics")->as_array()[0].find("status")->as_string(), "Active");
  auto before_v = json::parse(before);
  ASSERT_TRUE(before_v && before_v->find("result")) << before;
  EXPECT_EQ(node.result("tesmir_getRelicsMintedCount", "[]").find("total_relics_minted")->as_u64(),
            before_v->find("result")->find("total_relics_minted")->as_u64() + 1);
}

}  // namespace governance_relics_process_cases
}  // namespace
}  // namespace tesmir::node::test
