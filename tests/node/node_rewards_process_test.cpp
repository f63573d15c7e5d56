// Operator records in the running node on 127.0.0.1: an enrolled operator's profile opens an
// account for a payee the ledger has not seen, and the payee's own first transaction, carrying
// its key, accepts the reward parked for it and makes that key the account's; the operator's
// heartbeat takes the legacy path the development chain runs and is stored as a child-chain
// record, and its storage commitment holds the escrow taken from its balance.
#include <gtest/gtest.h>

#include "core/actions/authority.hpp"
#include "core/actions/child_chains.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/records/node_rewards/heartbeat.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::node::test {
namespace {
namespace node_rewards_process_cases {

using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
const std::string kToken = "node-rewards-token";

Action child_record(std::string ns, std::string payload, std::string record_id = "r") {
  ChildChainRecord r;
  r.namespace_ = std::move(ns);
  r.record_id = std::move(record_id);
  r.payload_hash = crypto::blake3(std::string_view(payload));
  r.payload = std::move(payload);
  return Action(std::move(r));
}

engine::testing::DevKey payee_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x4d);
  auto kp = crypto::mldsa44::keygen(seed);
  EXPECT_TRUE(kp.has_value());
  engine::testing::DevKey k;
  k.seat = "payee";
  k.public_key = Bytes(kp->public_key.begin(), kp->public_key.end());
  k.id = AccountId{crypto::blake3(k.public_key)};
  k.secret_key = kp->secret_key;
  return k;
}

TEST(NodeRewardsProcess, ANewPayeeSignsItsOwnAcceptance) {
  TempDir tmp("node-rewards-payee");
  const auto data = tmp.path / "data";
  {
    OfflineRpcNode boot(data, kGenesis + 30, kToken);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  const engine::testing::DevKey payee = payee_key();
  Transaction profile;
  {
    Opened o = open(data);
    ASSERT_GE(o.keys.size(), 2u);
    profile = sign_actions_on(*o.db, *o.engine, o.keys[0],
                              {Action(EnrollOperator{1'000'000'000, {}}),
                               child_record("operator_profile", "{\"payee\":\"" + payee.id.to_b58() + "\"}")},
                              kGenesis + 60);
  }
  {
    OfflineRpcNode node(data, kGenesis + 90, kToken);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(hex_of(profile)), accepted(profile));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(profile.tx_id.bytes), 120s))
        << node.child->out;
  }
  constexpr Balance kReward = 4'321;
  Bytes32 reward_id{};
  reward_id.fill(0x77);
  Transaction accept, operator_records;
  const std::string subject = crypto::hex_encode(reward_id);
  {
    Opened o = open(data);
    auto opened = o.db->get_account(payee.id);
    ASSERT_TRUE(opened && *opened);
    ASSERT_TRUE(std::get<auth_policy::SingleSig>((*opened)->auth_policy).public_key.empty());
    // Nothing parks rewards yet: one is written as its store keeps it, its value taken from a
    // funded account so that the supply the node audits at start-up is kept.
    records::PendingReward r;
    r.reward_id = reward_id;
    r.payee = payee.id;
    r.attributed_by = o.keys[0].id;
    r.attributed_at = kGenesis + 100;
    r.amount_velkins = kReward;
    r.source = records::RewardSource::Storage;
    auto from = o.db->get_account(o.keys[1].id);
    ASSERT_TRUE(from && *from);
    (*from)->balance -= kReward;
    ASSERT_TRUE(o.db->begin_atomic());
    ASSERT_TRUE(o.db->put_account(**from));
    ASSERT_TRUE(state::put_pending_reward(*o.db, r));
    ASSERT_TRUE(o.db->commit_atomic());
    accept = sign_actions_on(*o.db, *o.engine, payee,
                             {child_record("reward_accept", "{\"reward_id\":\"" + crypto::hex_encode(reward_id) + "\"}")},
                             kGenesis + 120, true);
    records::HeartbeatRecord hb;
    hb.operator_wallet = o.keys[0].id.bytes;
    hb.epoch = 1;
    const std::string commitment = "{\"content_root\":\"" + std::string(64, 'c') +
                                   "\",\"escrow_velkins\":500,\"funding\":\"TERM\",\"funding_term_years\":1,"
                                   "\"mode\":\"SAFETY\",\"size_ceiling_bytes\":100,\"subject_id\":\"" + subject + "\"}";
    operator_records = sign_actions_on(
        *o.db, *o.engine, o.keys[0],
        {child_record("heartbeat", json::encode(hb), "hb"), child_record("storage_commitment", commitment, subject)},
        kGenesis + 120);
  }
  {
    OfflineRpcNode node(data, kGenesis + 150, kToken);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(hex_of(accept)), accepted(accept));
    EXPECT_EQ(node.send(hex_of(operator_records)), accepted(operator_records));
    for (const Transaction* t : {&accept, &operator_records})
      ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(t->tx_id.bytes), 120s))
          << node.child->out;
  }
  Opened o = open(data);
  auto account = o.db->get_account(payee.id);
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->balance, kReward);
  EXPECT_EQ(std::get<auth_policy::SingleSig>((*account)->auth_policy).public_key, payee.public_key);
  auto parked = state::get_pending_reward(*o.db, payee.id.bytes, reward_id);
  ASSERT_TRUE(parked);
  EXPECT_FALSE(*parked);
  const std::string op = o.keys[0].id.to_b58();
  auto marker = o.db->get_meta("hb_epoch:1:" + op);
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ(**marker, Bytes{1});
  auto stored = state::get_child_record(*o.db, "heartbeat", "hb");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->consensus_witness, crypto::hex_encode(operator_records.tx_id.bytes));
  auto commitment = state::get_storage_commitment(*o.db, reward_id);
  ASSERT_TRUE(commitment && *commitment);
  EXPECT_EQ((*commitment)->escrow_velkins, 500u);
  EXPECT_EQ((*commitment)->owner, o.keys[0].id);
}

}  // namespace node_rewards_process_cases
}  // namespace
}  // namespace tesmir::node::test
