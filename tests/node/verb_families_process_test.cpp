// Verb families through the running node: a time lock created with a signed transaction sent
// over RPC on 127.0.0.1 and claimed by its recipient once the node's clock has passed its
// maturity, and an unbacked relic minted on the same road, its record stored with the minting
// transaction's id; and a wallet group whose faucet is funded, claimed from and refunded on the
// group's dissolution, one signed transaction after another in the running node.
#include <gtest/gtest.h>

#include "core/actions/groups.hpp"
#include "core/actions/relics.hpp"
#include "core/actions/timelocks.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::node::test {
namespace {
namespace verb_families_process_cases {

using namespace std::chrono_literals;
constexpr std::int64_t kGenesis = 1789040036;
// Times run forward from kGenesis. The creation is signed for +60 and sent to a node started at
// +90; the claim is signed for +200 and sent to a node started at +210. Each transaction is thus
// slightly behind the clock of the node that receives it, and a change to one offset has to keep
// that order.
constexpr std::int64_t kCreateAt = kGenesis + 60;
constexpr std::int64_t kUnlockAt = kGenesis + 200;
constexpr Balance kAmount = 700'000;
const std::string kToken = "families-token";

// Fixes the token, so the starts in these tests differ just in data directory and clock.
struct RunningNode : OfflineRpcNode {
  RunningNode(const std::filesystem::path& data, std::int64_t clock) : OfflineRpcNode(data, clock, kToken) {}
};

// The read must succeed and the account must exist, because the result is dereferenced unchecked.
// The tests call it for the development keys only.
Balance balance(Opened& o, const AccountId& id) { return o.db->get_account(id).value()->balance; }

TEST(VerbFamiliesProcess, TimeLockCreatedOverRpcIsClaimedAtMaturityAndARelicIsMintedOnTheSameRoad) {
  TempDir tmp("verb-families");
  const auto data = tmp.path / "data";
  {
    // The tests alternate between a running node and direct access to its store. Each sits in its
    // own block, so one is destroyed before the other opens the same directory; keep that nesting
    // when adding steps.
    RunningNode boot(data, kGenesis + 30);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  Transaction create, mint;
  Balance sender_before = 0;
  {
    Opened o = open(data);
    ASSERT_GE(o.keys.size(), 3u);
    // Taken before anything is signed or sent, so the later comparison covers the whole effect of
    // the creation on the sender.
    sender_before = balance(o, o.keys[0].id);
    TimeLockCreate lock;
    lock.recipient = o.keys[1].public_key;
    lock.amount = kAmount;
    lock.unlock_at = kUnlockAt;
    create = sign_actions_on(*o.db, *o.engine, o.keys[0], {Action(lock)}, kCreateAt);
    RelicMintAction relic;
    relic.relic_id.fill(0x4D);
    relic.backing = relic_backing::Unbacked{};
    relic.denomination = "testnet";
    // Both transactions are signed against the same stored state, before either is applied. The
    // third key mints, which keeps the sender's balance change down to the lock alone.
    mint = sign_actions_on(*o.db, *o.engine, o.keys[2], {Action(relic)}, kCreateAt);
  }
  {
    RunningNode node(data, kCreateAt + 30);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(hex_of(create)), accepted(create));
    // The RPC answer only reports acceptance. Waiting for the log line makes sure the transaction
    // has been applied before the next one is sent or the store is read.
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(create.tx_id.bytes), 120s))
        << node.child->out;
    EXPECT_EQ(node.send(hex_of(mint)), accepted(mint));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(mint.tx_id.bytes), 120s))
        << node.child->out;
  }

  Transaction claim;
  Balance recipient_before = 0;
  {
    Opened o = open(data);
    // The lock's id is the creating transaction's id (its first action).
    auto lock = state::get_timelock(*o.db, create.tx_id.bytes);
    ASSERT_TRUE(lock && *lock) << (lock ? "no lock" : lock.error().message());
    EXPECT_EQ((*lock)->amount, kAmount);
    EXPECT_EQ((*lock)->status, records::TimeLockStatus(records::timelock_status::Pending{}));
    // The amount leaves the sender when the lock is created, not when it is claimed. The equality
    // is exact, so a fee charged to the sender would break it.
    EXPECT_EQ(balance(o, o.keys[0].id), sender_before - kAmount);
    Bytes32 relic_id{};
    relic_id.fill(0x4D);
    auto relic = state::get_relic(*o.db, relic_id);
    ASSERT_TRUE(relic && *relic) << (relic ? "no relic" : relic.error().message());
    // The record keeps the transaction id as hex text, hence the encoding before the comparison.
    EXPECT_EQ((*relic)->tx_id, crypto::hex_encode(mint.tx_id.bytes));
    EXPECT_EQ((*relic)->holder, (*relic)->minter);
    EXPECT_EQ((*relic)->denomination, "testnet");
    // Read after the creation and before the claim, so the difference checked at the end comes
    // from the claim.
    recipient_before = balance(o, o.keys[1].id);
    // The claim is signed for exactly kUnlockAt, which makes this the boundary case: a lock can be
    // claimed in the very second it matures.
    claim = sign_actions_on(*o.db, *o.engine, o.keys[1], {Action(TimeLockClaim{TimeLockId{create.tx_id}})}, kUnlockAt);
  }
  {
    // The node's clock has moved past the maturity.
    RunningNode node(data, kUnlockAt + 10);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(hex_of(claim)), accepted(claim));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(claim.tx_id.bytes), 120s))
        << node.child->out;
  }
  Opened o = open(data);
  EXPECT_EQ(balance(o, o.keys[1].id), recipient_before + kAmount);
  auto lock = state::get_timelock(*o.db, create.tx_id.bytes);
  ASSERT_TRUE(lock && *lock);
  // get_if gives null when the status holds another alternative, so the pointer is asserted before
  // claimed_at is read through it.
  const auto* claimed = std::get_if<records::timelock_status::Claimed>(&(*lock)->status);
  ASSERT_NE(claimed, nullptr);
  // The recorded time is the claim transaction's own timestamp, not the node's clock, which was
  // started ten seconds later.
  EXPECT_EQ(claimed->claimed_at, kUnlockAt);
}


TEST(VerbFamiliesProcess, AGroupFaucetIsFundedClaimedAndRefundedOnDissolution) {
  TempDir tmp("group-faucets");
  const auto data = tmp.path / "data";
  {
    RunningNode boot(data, kGenesis + 30);
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  Bytes32 group_id{}, faucet_id{};
  // The two ids are filled with different bytes, so mixing up group and faucet cannot go
  // unnoticed.
  group_id.fill(0x47);
  faucet_id.fill(0x46);
  // Of the 500 paid in, 200 are claimed and 300 stay in the pool. Dissolution returns those 300,
  // so the owner ends 200 down and the claimer 200 up.
  constexpr std::uint64_t kFunded = 500, kClaimed = 200;
  Transaction founding, claim;
  Balance owner_before = 0, claimer_before = 0;
  {
    Opened o = open(data);
    ASSERT_GE(o.keys.size(), 2u);
    owner_before = balance(o, o.keys[0].id);
    claimer_before = balance(o, o.keys[1].id);
    CreateGroupAction group;
    group.group_id = group_id;
    group.members = {o.keys[0].public_key, o.keys[1].public_key};
    // With both thresholds at one, the owner's signature alone is enough for the dissolution
    // below, although the group has two members.
    group.spend_threshold = group.admin_threshold = 1;
    group.dissolvable = true;
    GroupFaucetCreate faucet;
    faucet.faucet_id = faucet_id;
    faucet.owner_pubkey = o.keys[0].public_key;
    faucet.membership_group = group_id;
    // The ration of 1,000 is well above the single claim of 200, so the ration limit plays no part
    // in this test.
    faucet.per_member_ration_velkins = 1'000;
    faucet.ration_epoch_seconds = 86'400;
    // The order of the actions matters: the faucet names the group created before it, and the
    // funding names the faucet. All three travel in one transaction.
    founding = sign_actions_on(*o.db, *o.engine, o.keys[0],
                               {Action(group), Action(faucet), Action(GroupFaucetFund{faucet_id, kFunded})}, kCreateAt);
    GroupFaucetClaim take;
    take.faucet_id = faucet_id;
    take.amount_velkins = kClaimed;
    // Signed while the store holds neither group nor faucet; they exist only once the founding
    // transaction has been applied.
    claim = sign_actions_on(*o.db, *o.engine, o.keys[1], {Action(take)}, kCreateAt + 1, /*with_sender_key=*/true);
  }
  {
    RunningNode node(data, kCreateAt + 30);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    // The founding must be applied before the claim is sent, since the claim draws on the faucet
    // it creates and funds.
    for (const Transaction* t : {&founding, &claim}) {
      EXPECT_EQ(node.send(hex_of(*t)), accepted(*t));
      ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(t->tx_id.bytes), 120s))
          << node.child->out;
    }
  }
  Transaction dissolve;
  {
    Opened o = open(data);
    auto faucets = state::load_faucet_engine(*o.db);
    ASSERT_TRUE(faucets) << faucets.error().message();
    const records::GroupFaucet* f = faucets->find(faucet_id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pool_balance_velkins, kFunded - kClaimed);
    // The high-water mark stays at 500 although the claim has already lowered the pool to 300.
    EXPECT_EQ(f->pool_high_water_velkins, kFunded);
    EXPECT_EQ(balance(o, o.keys[0].id), owner_before - kFunded);
    EXPECT_EQ(balance(o, o.keys[1].id), claimer_before + kClaimed);
    DissolveGroupAction d;
    d.group_id = group_id;
    dissolve = sign_actions_on(*o.db, *o.engine, o.keys[0], {Action(d)}, kCreateAt + 40);
  }
  {
    RunningNode node(data, kCreateAt + 60);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    EXPECT_EQ(node.send(hex_of(dissolve)), accepted(dissolve));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(dissolve.tx_id.bytes), 120s))
        << node.child->out;
  }
  Opened o = open(data);
  auto group = state::get_group(*o.db, group_id);
  ASSERT_TRUE(group && *group);
  EXPECT_EQ((*group)->status, records::GroupStatus::Dissolved);
  // The faucet's record outlives the group: it is still found after the dissolution, with an empty
  // pool.
  EXPECT_EQ(state::load_faucet_engine(*o.db)->find(faucet_id)->pool_balance_velkins, 0u);
  // The owner is the dissolving sender: the pool's rest comes back to it.
  EXPECT_EQ(balance(o, o.keys[0].id), owner_before - kClaimed);
}

}  // namespace verb_families_process_cases
}  // namespace
}  // namespace tesmir::node::test
