// A bound anchor created by a signed transaction that the running development node applies
// (wall clock shifted near genesis, RPC on 127.0.0.1 only), read back through both wallet
// listings of its creator and its beneficiary, the lock listing and the exit rules; the
// faucet, birth and savings reads answer on the same node.
//
// The development genesis opens bound anchors in 2100 ("bound_anchor_activation_ts") and
// leaves the exit rules' slot (reserved_activation_ts_20) unclaimed; the closed data
// directory is given both, dated at genesis, as a governance change would leave them.
#include <gtest/gtest.h>

#include "core/actions/bound_anchors.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/refusals.hpp"
#include "core/binding_message.hpp"
#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/families/bound_anchors/bound_anchors.hpp"

namespace tesmir::rpc {
namespace {
namespace faucet_anchor_process_cases {

using namespace std::chrono_literals;
using node::test::OfflineRpcNode;

constexpr std::int64_t kGenesis = 1'789'040'036;
constexpr std::int64_t kCreateAt = kGenesis + 60;
constexpr std::uint64_t kMaturity = kCreateAt + 1'000;
constexpr std::uint64_t kGrace = 604'800;
const std::string kToken = "faucet-anchors-token";

std::string read(OfflineRpcNode& node, std::string_view method, std::string_view params) {
  return node::test::rpc_read(node.port, R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) +
                                             R"(","params":)" + std::string(params) + "}");
}
json::Value result(OfflineRpcNode& node, std::string_view method, std::string_view params) {
  const std::string text = read(node, method, params);
  auto v = json::parse(text);
  const json::Value* r = v ? v->find("result") : nullptr;
  EXPECT_NE(r, nullptr) << method << ": " << text;
  return r ? *r : json::Value();
}

TEST(RpcFaucetAnchorsProcess, ABoundAnchorCreatedOnTheNodeShowsInBothPartiesListsAndItsLock) {
  node::test::TempDir tmp("faucet-anchors");
  const auto data = tmp.path / "data";
  {
    OfflineRpcNode boot(data, kGenesis + 30, kToken);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  Bytes32 promise;
  promise.fill(0x5b);
  const std::string promise_hex = crypto::hex_encode(promise);
  Transaction create;
  AccountId creator, beneficiary;
  {
    node::test::Opened o = node::test::open(data);
    ASSERT_GE(o.keys.size(), 2u);
    auto put = [&](std::string_view key, std::string_view value) {
      ASSERT_TRUE(o.db->put_meta(key, Bytes(value.begin(), value.end())));
    };
    put("bound_anchor_activation_ts", std::to_string(kGenesis));
    put("reserved_activation_ts_20_claim", "\"bound_anchor_exit_v1\"");
    put("reserved_activation_ts_20", std::to_string(kGenesis));
    const auto& from = o.keys[0];
    creator = from.id;
    beneficiary = o.keys[1].id;
    BoundAnchorCreate t;
    t.creator_pubkey = from.public_key;
    t.release_condition = release_condition::Time{kMaturity};
    t.anchor_kind = AnchorKind::None;
    const Bytes secret{'s', 'e', 'c', 'r', 'e', 't'};
    const auto digest = crypto::sha256(secret);
    std::copy(digest.begin(), digest.end(), t.anchor_hash.begin());
    t.secret_custody = SecretCustody{1, 1, {"verifier"}, 0};
    t.release_currency = ReleaseCurrency::Qv;
    t.beneficiary.address = beneficiary;
    t.promise_id = promise;
    t.income_delivery = IncomeDelivery::OnChainQV;
    t.proof_deadline = kCreateAt + 500;
    // The creator signs the terms over the chain's domain.
    const auto message = bound_anchor_binding_message(t);
    ASSERT_TRUE(message.has_value());
    const Bytes32 domain = o.engine->genesis_params_root_or_zero();
    Bytes signed_bytes(domain.begin(), domain.end());
    signed_bytes.insert(signed_bytes.end(), message->begin(), message->end());
    const auto sig = crypto::mldsa44::sign(from.secret_key, signed_bytes);
    ASSERT_TRUE(sig.has_value());
    t.pq_binding_sig = Bytes(sig->begin(), sig->end());
    create = node::test::sign_actions_on(*o.db, *o.engine, from, {Action(t)}, kCreateAt);
  }
  OfflineRpcNode node(data, kCreateAt + 30, kToken);
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  ASSERT_EQ(node.send(node::test::hex_of(create)), node::test::accepted(create));
  ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(create.tx_id.bytes), 120s))
      << node.child->out;

  const std::string lock_id = crypto::hex_encode(engine::bound_anchor_lock_id(promise));
  const std::uint64_t refund_at = kMaturity + kGrace;
  for (const auto& [who, role] : {std::pair{creator, "creator"}, std::pair{beneficiary, "beneficiary"}}) {
    SCOPED_TRACE(role);
    const std::string param = "[\"" + who.to_b58() + "\"]";
    const json::Value v1 = result(node, "tesmir_getAnchorsByWallet", param);
    const json::Value v2 = result(node, "tesmir_getAnchorsByWalletV2", param);
    ASSERT_TRUE(v1.is_array() && v1.as_array().size() == 1) << json::encode(v1);
    ASSERT_TRUE(v2.is_array() && v2.as_array().size() == 1) << json::encode(v2);
    for (const json::Value* e : {&v1.as_array()[0], &v2.as_array()[0]}) {
      EXPECT_EQ(e->find("promise_id")->as_string(), promise_hex);
      EXPECT_EQ(e->find("role")->as_string(), role);
      EXPECT_EQ(e->find("maturity_ts")->as_u64(), kMaturity);
      EXPECT_EQ(e->find("lock_id")->as_string(), lock_id);
      EXPECT_EQ(e->find("amount_velkins")->as_string(), "1000000");
      EXPECT_EQ(e->find("creator")->as_string(), creator.to_b58());
      EXPECT_EQ(e->find("beneficiary")->as_string(), beneficiary.to_b58());
      EXPECT_EQ(e->find("lock_status")->as_string(), "AnchorHeld");
      EXPECT_EQ(e->find("created_at")->as_u64(), static_cast<std::uint64_t>(kCreateAt));
    }
    const json::Value& exit = v2.as_array()[0];
    EXPECT_EQ(exit.find("exit_rules")->as_string(), "refund_v1");
    EXPECT_EQ(exit.find("refund_at")->as_u64(), refund_at);
    EXPECT_EQ(exit.find("refund_grace_secs")->as_u64(), kGrace);
    EXPECT_EQ(exit.find("refund_to")->as_string(), creator.to_b58());
    EXPECT_EQ(exit.find("refund_velkins")->as_string(), "1000000");
    EXPECT_EQ(exit.find("refunded_at"), nullptr);
    EXPECT_EQ(v1.as_array()[0].find("exit_rules"), nullptr);
    EXPECT_EQ(v1.as_array()[0].as_object().size(), 18u);
  }

  // The deed's lock, in the creator's lock listing, carries the four anchor members.
  const std::string locks = read(node, "tesmir_getLocks", "[\"" + creator.to_b58() + "\"]");
  const std::string anchor_members = R"("anchor_promise_id":")" + promise_hex +
                                     R"(","anchor_exit_rules":"refund_v1","anchor_refund_at":)" +
                                     std::to_string(refund_at) + R"(,"anchor_refund_to":")" + creator.to_b58() + "\"}";
  EXPECT_NE(locks.find(R"({"lock_id":")" + lock_id + "\""), std::string::npos) << locks;
  EXPECT_NE(locks.find(anchor_members), std::string::npos) << locks;

  const json::Value rules = result(node, "tesmir_getBoundAnchorExitRules", "[]");
  const std::uint64_t chain_time = rules.find("chain_time")->as_u64();
  EXPECT_GE(chain_time, static_cast<std::uint64_t>(kCreateAt));
  EXPECT_EQ(read(node, "tesmir_getBoundAnchorExitRules", "[]"),
            R"({"jsonrpc":"2.0","id":1,"result":{"exit_rules":"refund_v1","activation_ts":)" + std::to_string(kGenesis) +
                R"(,"refund_grace_secs":604800,"grace_is_governed":false,"horizon_secs":6311390400,"chain_time":)" +
                std::to_string(chain_time) + "}}");

  // The faucet, birth and savings reads on the same node.
  EXPECT_EQ(json::encode(result(node, "tesmir_listPublicFaucets", "[]")), "[]");
  const json::Value birth = result(node, "tesmir_getBirthRequirement", "[]");
  EXPECT_EQ(birth.find("evals_max")->as_u64(), 64u);
  EXPECT_EQ(birth.find("scheme")->as_u64(), 2u);
  const std::string missing = read(node, "tesmir_getFaucetDispenseRequirement", "[\"" + lock_id + "\"]");
  EXPECT_NE(missing.find(R"("error":{"code":-32603,"message":"faucet not found"})"), std::string::npos) << missing;
  const json::Value savings = result(node, "tesmir_getSavingsBalance", "[\"" + beneficiary.to_b58() + "\"]");
  EXPECT_EQ(savings.find("savings_velkins")->as_string(), "0");
  EXPECT_EQ(savings.find("wallet")->as_string(), beneficiary.to_b58());
}

}  // namespace faucet_anchor_process_cases
}  // namespace
}  // namespace tesmir::rpc
