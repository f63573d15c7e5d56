// A running development node (wall clock shifted near genesis, HTTP on 127.0.0.1 only) applies
// DeclareAttestorFailure from each wallet its genesis seal seated, signed by that seat's key of
// the fixtures and submitted through tesmir_sendTransaction: the seats hold what the seal wrote,
// and the declarations are read back through the server.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/actions/instruments.hpp"
#include "core/json/json.hpp"
#include "core/pow.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "genesis/ceremony_fixture.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/engine/governance_fixture.hpp"

namespace tesmir::node::test {
namespace {
namespace house_in_order_attestor_seat_process_cases {

using namespace std::chrono_literals;
using engine::testing::DevKey;

constexpr std::int64_t kGenesis = 1'789'040'036;
constexpr std::int64_t kStart = kGenesis + 120;
const std::string kToken = "house-attestor-seat-token";

struct SeatNode {
  OfflineRpcNode rpc;
  Bytes32 domain{};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int sent = 0;

  SeatNode(const std::filesystem::path& data, const Bytes32& d) : rpc(data, kStart, kToken), domain(d) {}

  json::Value result(const std::string& method, const std::string& params) {
    const std::string text =
        rpc_read(rpc.port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
    auto v = json::parse(text);
    EXPECT_TRUE(v && v->find("result")) << method << " " << params << ": " << text;
    return v && v->find("result") ? *v->find("result") : json::Value();
  }
  // `actions` from `from` on the node's tips, carrying the sender's key (which a wallet opened
  // by receipt takes up with its first transaction); true once the node has applied it.
  bool send(const DevKey& from, std::vector<Action> actions) {
    Transaction tx;
    const json::Value tips = result("tesmir_getDagTips", "[]");
    for (const auto& t : tips.as_array()) tx.parents.push_back(TxId::from_hex(t.as_string()).value());
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    tx.timestamp = kStart + elapsed.count() + ++sent;
    tx.nonce = result("tesmir_getAccount", "[\"" + from.id.to_b58() + "\"]").find("nonce")->as_u64();
    tx.from = from.id;
    tx.actions = std::move(actions);
    tx.sender_public_key = from.public_key;
    tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), 22));
    tx.tx_id = tx.compute_tx_id();
    const auto sig = crypto::mldsa44::sign(from.secret_key, tx.sighash(domain));
    EXPECT_TRUE(sig);
    if (sig) tx.signatures = {TaggedSignature{1, from.public_key, Bytes(sig->begin(), sig->end())}};
    const std::string answer = rpc.send(hex_of(tx));
    EXPECT_EQ(answer, accepted(tx)) << from.seat;
    if (answer != accepted(tx)) return false;
    const std::string id = "[\"" + crypto::hex_encode(tx.tx_id.bytes) + "\"]";
    const auto until = std::chrono::steady_clock::now() + tesmir::test::patient(60s);
    while (std::chrono::steady_clock::now() < until) {
      if (!result("tesmir_getTransaction", id).is_null()) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "transaction of " << from.seat << " was not applied:\n" << rpc.child->out;
    return false;
  }
};

TEST(HouseInOrderAttestorSeatProcess, EachSeatedWalletDeclaresOnARunningNode) {
  TempDir tmp("house-attestor-seat");
  const auto data = tmp.path / "data";
  {
    OfflineRpcNode boot(data, kGenesis + 30, kToken);  // the first start seals the genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  const std::vector<DevKey> seats = {engine::testing::seat_key("governance_wallet"),
                                     engine::testing::seat_key("qvgc_bond_wallet")};
  std::vector<DevKey> funded;
  Bytes32 domain{};
  {
    Opened o = open(data);
    ASSERT_FALSE(o.keys.empty());
    funded = o.keys;
    domain = o.engine->genesis_params_root_or_zero();
    // The premise: each seat holds the bare Base58 text the seal wrote, and names its fixture key.
    for (const DevKey& s : seats) ASSERT_EQ(genesis::testing::meta_text(*o.db, s.seat), s.id.to_b58()) << s.seat;
  }

  SeatNode node(data, domain);
  ASSERT_TRUE(node.rpc.ready()) << node.rpc.child->out << node.rpc.child->err;
  std::vector<Action> fund;
  for (const DevKey& s : seats)
    if (s.id != funded[0].id) fund.push_back(engine::testing::transfer(s.id, 10'000'000));
  if (!fund.empty()) {
    ASSERT_TRUE(node.send(funded[0], std::move(fund)));
  }
  for (const DevKey& s : seats) {
    EXPECT_TRUE(node.send(s, {Action(DeclareAttestorFailureAction{"group-" + s.seat, s.id.to_b58(), "Dissolution",
                                                                   Bytes{9}, "gone"})}))
        << s.seat;
  }

  const json::Value read = node.result("tesmir_getAttestorFailures", "[]");
  std::set<std::string> declared;
  if (const json::Value* list = read.find("failures"); list && list->is_array()) {
    for (const json::Value& f : list->as_array()) {
      const json::Value* record = f.find("record");
      const json::Value* by = record ? record->find("declaring_wallet") : nullptr;
      if (by && by->is_string()) declared.insert(f.find("group_id")->as_string() + " " + by->as_string());
    }
  }
  EXPECT_EQ(declared, (std::set<std::string>{"group-governance_wallet " + seats[0].id.to_b58(),
                                             "group-qvgc_bond_wallet " + seats[1].id.to_b58()}))
      << json::to_string(read);
}

}  // namespace house_in_order_attestor_seat_process_cases
}  // namespace
}  // namespace tesmir::node::test
