// The Commons through the running node on the development genesis: a proposal opened with a
// signed transaction sent over RPC on 127.0.0.1 takes exactly the bond and stores the fresh
// record. (The node refuses submissions once its clock runs far ahead of the tips, so the
// later events of a proposal are shown by the engine's own tests.)
#include <gtest/gtest.h>

#include <algorithm>

#include "core/actions/governance.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/records/governance/commons.hpp"
#include "state/stores/governance/commons.hpp"

namespace tesmir::node::test {
namespace {
namespace commons_process_cases {

using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
constexpr std::int64_t kOpenAt = kGenesis + 60;
constexpr std::int64_t kWeek = 604'800;
constexpr std::int64_t kVotingOpens = kOpenAt + kWeek;
constexpr std::int64_t kVotingCloses = kVotingOpens + kWeek;
constexpr u128 kBond = records::GOVERNANCE_PROPOSAL_BOND_VELKINS;
const std::string kToken = "commons-token";

Balance balance(const Opened& o, const AccountId& id) { return o.db->get_account(id).value()->balance; }

records::ProposalRecord stored(const Opened& o, const Bytes32& id) {
  auto p = state::get_commons_proposal(*o.db, id);
  EXPECT_TRUE(p && *p) << (p ? "absent" : p.error().message());
  return p && *p ? **p : records::ProposalRecord{};
}

std::string raw(const Opened& o, const Bytes32& id) {
  auto v = o.db->get_meta(records::commons_proposal_key(id));
  EXPECT_TRUE(v && *v);
  return v && *v ? std::string((*v)->begin(), (*v)->end()) : std::string();
}

// Starts the node at `clock`, sends `tx` and waits for its application.
void apply_over_rpc(const std::filesystem::path& data, std::int64_t clock, const Transaction& tx) {
  OfflineRpcNode node(data, clock, kToken);
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const std::string id = crypto::hex_encode(tx.tx_id.bytes);
  EXPECT_EQ(node.send(crypto::hex_encode(encode_transaction_wire(tx))), R"({"jsonrpc":"2.0","id":1,"result":")" + id + R"("})");
  ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + id, 120s)) << node.child->out;
}

TEST(CommonsProposalsProcess, AProposalOpenedOverRpcTakesTheBondAndStoresTheFreshRecord) {
  TempDir tmp("commons-process");
  const auto data = tmp.path / "data";
  {
    OfflineRpcNode boot(data, kGenesis + 30, kToken);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  Bytes32 proposal_id{};
  proposal_id.fill(0xC0);
  engine::testing::DevKey proposer;
  Balance before = 0;
  Transaction opening;
  {
    Opened o = open(data);
    ASSERT_FALSE(o.keys.empty());
    std::ranges::sort(o.keys, [&](const auto& a, const auto& b) { return balance(o, a.id) > balance(o, b.id); });
    proposer = o.keys[0];
    before = balance(o, proposer.id);
    ASSERT_GE(before, kBond) << "a seat of the development genesis pays the bond";
    GovernanceProposalOpen a;
    a.proposal_id = proposal_id;
    a.proposer = proposer.id;
    a.effect = governance_effect::Advisory{};
    a.voting_opens_at = kVotingOpens;
    a.voting_closes_at = kVotingCloses;
    a.rationale_hash.fill(0x5a);
    opening = sign_actions_on(*o.db, *o.engine, proposer, {Action(std::move(a))}, kOpenAt);
  }
  ASSERT_NO_FATAL_FAILURE(apply_over_rpc(data, kOpenAt + 30, opening));

  Opened o = open(data);
  EXPECT_EQ(balance(o, proposer.id), before - kBond);
  const std::string json = raw(o, proposal_id);
  EXPECT_NE(json.find(R"("status":"Notice","electorate":null,"ballots":{},"ballot_count":0,"tally":null,)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("deposit_refunded_at":null,"terminal_reason":null,)"), std::string::npos) << json;
  const auto p = stored(o, proposal_id);
  EXPECT_EQ(p.admitted_at, kOpenAt);
  EXPECT_EQ(p.voting_opens_at, kVotingOpens);
  EXPECT_EQ(p.activation_at, kVotingCloses + 14'400);
  EXPECT_EQ(p.transaction_id, opening.tx_id.bytes);
  auto index = state::read_commons_id_list(*o.db, records::kCommonsProposalIndexKey);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(*index, std::vector<Bytes32>{proposal_id});
}

}  // namespace commons_process_cases
}  // namespace
}  // namespace tesmir::node::test
