// Operator profiles and reward acceptance as signed child-chain records on the development
// genesis, with the parked rewards written as their store keeps them (nothing parks one yet),
// and the storage yield paid to providers holding a proof and a stake, as the sweep before a
// day's first transaction pays it.
#include <gtest/gtest.h>

#include "core/actions/authority.hpp"
#include "core/actions/node_rewards.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/families/node_rewards/reward_records.hpp"
#include "state/families/node_rewards/storage_yield.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::engine::testing {
namespace reward_cases {
namespace {

struct NodeRewardsRecords : ChildChainWorld {
  // A reward parked for `payee`, its value taken from the richest account.
  void park(const AccountId& payee, Balance amount, std::uint8_t id, Timestamp at,
            records::RewardSource source = records::RewardSource::Storage) {
    records::PendingReward r;
    r.amount_velkins = amount;
    r.payee = payee;
    r.attributed_by = keys[2].id;
    r.attributed_at = at;
    r.source = source;
    r.reward_id = b32(id);
    auto a = w.db->get_account(rich().id);
    ASSERT_TRUE(a && *a);
    (*a)->balance -= amount;
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_account(**a));
    ASSERT_TRUE(state::put_pending_reward(*w.db, r));
    ASSERT_TRUE(w.db->commit_atomic());
  }
  static Action accept(std::uint8_t id) {
    return record("reward_accept", "a", "{\"reward_id\":\"" + crypto::hex_encode(b32(id)) + "\"}");
  }
  static Action profile(std::string payee) { return record("operator_profile", "p", "{\"payee\":\"" + payee + "\"}"); }
  bool parked(const AccountId& payee, std::uint8_t id) const {
    auto r = state::get_pending_reward(*w.db, payee.bytes, b32(id));
    EXPECT_TRUE(r);
    return r && r->has_value();
  }
};

TEST_F(NodeRewardsRecords, AProfileBindsThePayeeWhicheverWayItIsWritten) {
  const DevKey& op = keys[1];
  EXPECT_EQ(outcome(send(op, {record("operator_profile", "p", "not json")})),
            "OperatorProfile: sender must be enrolled (EnrollOperator first)");
  ASSERT_EQ(outcome(send(op, {Action(EnrollOperator{1'000'000'000, {}})})), "ok");
  std::string upper = crypto::hex_encode(keys[3].id.bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(outcome(send(op, {profile(upper)})), "ok");
  EXPECT_EQ(state::get_operator_payee(*w.db, op.id).value_or(std::nullopt), keys[3].id);
  ASSERT_EQ(outcome(send(op, {profile(keys[2].id.to_b58())})), "ok");
  EXPECT_EQ(state::get_operator_payee(*w.db, op.id).value_or(std::nullopt), keys[2].id);
  EXPECT_EQ(outcome(send(op, {profile("0OIl")})).rfind("invalid account Base58: ", 0), 0u);
  EXPECT_EQ(outcome(send(op, {record("operator_profile", "p", "{}")})), "OperatorProfile: missing payee");
}

// A payee the ledger has not seen is opened as a receipt opens one: an empty key, which is
// releasable, so what it is later paid can be credited to it.
TEST_F(NodeRewardsRecords, ANewPayeeIsOpenedWithAnEmptyKeyAndCanBePaid) {
  const DevKey& op = keys[1];
  ASSERT_EQ(outcome(send(op, {Action(EnrollOperator{1'000'000'000, {}})})), "ok");
  const AccountId payee{b32(0x48)};
  ASSERT_EQ(outcome(send(op, {profile(payee.to_b58())})), "ok");
  auto opened = w.db->get_account(payee);
  ASSERT_TRUE(opened && *opened);
  EXPECT_TRUE(std::get<auth_policy::SingleSig>((*opened)->auth_policy).public_key.empty());
  EXPECT_EQ((*opened)->balance, 0u);
  ASSERT_EQ(outcome(send(keys[2], {transfer(payee, 900)})), "ok");
  EXPECT_EQ(w.balance_of(payee), 900u);
}

// The payee's first signed transaction carries its key: the account opened for it by the
// profile takes that key, so the payee signs its own acceptance and every later transaction.
TEST_F(NodeRewardsRecords, ANewPayeeSignsItsOwnAcceptance) {
  const DevKey& op = keys[1];
  ASSERT_EQ(outcome(send(op, {Action(EnrollOperator{1'000'000'000, {}})})), "ok");
  const DevKey payee = new_key(0x49);
  ASSERT_EQ(outcome(send(op, {profile(payee.id.to_b58())})), "ok");
  park(payee.id, 321, 7, now);
  // Without its key the signature names nobody the account admits.
  EXPECT_EQ(outcome(send(payee, {accept(7)})), TesmirError::InvalidSignature().message());
  ASSERT_EQ(outcome(send_with_key(payee, {accept(7)})), "ok");
  EXPECT_EQ(w.balance_of(payee.id), 321u);
  EXPECT_FALSE(parked(payee.id, 7));
  auto opened = w.db->get_account(payee.id);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(std::get<auth_policy::SingleSig>((*opened)->auth_policy).public_key, payee.public_key);
  EXPECT_EQ((*opened)->nonce, 1u);
  // The key is the account's now: a later transaction needs no key of its own.
  ASSERT_EQ(outcome(send(payee, {transfer(keys[2].id, 21)})), "ok");
  EXPECT_EQ(w.balance_of(payee.id), 300u);
  // A key whose digest is another account's is never taken.
  const DevKey stranger = new_key(0x4a);
  DevKey posing = stranger;
  posing.id = AccountId{b32(0x48)};
  ASSERT_EQ(outcome(send(keys[2], {transfer(posing.id, 5)})), "ok");
  EXPECT_NE(outcome(send_with_key(posing, {transfer(keys[2].id, 1)})), "ok");
  auto still = w.db->get_account(posing.id);
  ASSERT_TRUE(still && *still);
  EXPECT_TRUE(std::get<auth_policy::SingleSig>((*still)->auth_policy).public_key.empty());
}

TEST_F(NodeRewardsRecords, OnlyThePayeeAcceptsWithinTheWindowAndALateClaimReturnsToThePool) {
  const DevKey& payee = keys[1];
  const Timestamp t = now;
  park(payee.id, 500, 1, t);
  park(payee.id, 700, 2, t - 2'592'000 - 100);
  // The operator's node key finds nothing parked under its own id.
  EXPECT_EQ(outcome(send(keys[2], {accept(1)})), "RewardAccept: no pending reward for this payee/reward_id");
  const Balance b0 = w.balance_of(payee.id);
  ASSERT_EQ(outcome(send(payee, {accept(1)})), "ok");
  EXPECT_EQ(w.balance_of(payee.id), b0 + 500);
  EXPECT_FALSE(parked(payee.id, 1));
  EXPECT_EQ(outcome(send(payee, {accept(1)})), "RewardAccept: no pending reward for this payee/reward_id");

  // Past its window the claim succeeds, the reward is gone and its value is the pool's.
  const Balance pool0 = w.balance_of(state::node_rewards_pool_account()), b1 = w.balance_of(payee.id);
  ASSERT_EQ(outcome(send(payee, {accept(2)})), "ok");
  EXPECT_FALSE(parked(payee.id, 2));
  EXPECT_EQ(w.balance_of(payee.id), b1);
  EXPECT_EQ(w.balance_of(state::node_rewards_pool_account()), pool0 + 700);
}

TEST_F(NodeRewardsRecords, TheClaimWindowEndsExactlyAtItsDeadline) {
  const DevKey& payee = keys[1];
  const Timestamp at_deadline = now + 50;
  // Created 2,592,000 seconds before the claim: in time. One second earlier: late.
  park(payee.id, 11, 3, at_deadline - 2'592'000);
  park(payee.id, 13, 4, at_deadline - 2'592'001);
  const Balance b0 = w.balance_of(payee.id), pool0 = w.balance_of(state::node_rewards_pool_account());
  ASSERT_EQ(outcome(send_at(payee, {accept(3), accept(4)}, at_deadline)), "ok");
  EXPECT_EQ(w.balance_of(payee.id), b0 + 11);
  EXPECT_EQ(w.balance_of(state::node_rewards_pool_account()), pool0 + 13);
}

// A node reward's window runs 365 days from the later of its attribution and its operator's
// last heartbeat; every other source's runs 30 days from attribution.
TEST_F(NodeRewardsRecords, ANodeRewardsWindowFollowsTheOperatorsLastHeartbeat) {
  records::PendingReward r;
  r.attributed_by = keys[2].id;
  r.attributed_at = 1'000'000;
  r.source = records::RewardSource::Storage;
  EXPECT_EQ(reward_claim_deadline(*w.db, r).value(), 1'000'000 + 2'592'000);
  r.source = records::RewardSource::NodeRewards;
  EXPECT_EQ(reward_claim_deadline(*w.db, r).value(), 1'000'000 + 31'536'000);
  const auto heartbeat_at = [&](std::uint64_t t, std::size_t width) {
    std::string be(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) be[i] = static_cast<char>(static_cast<std::uint8_t>(t >> (8 * (7 - i))));
    meta("last_hb_ts:" + keys[2].id.to_b58(), be.substr(0, width));
  };
  heartbeat_at(1'000'000 + 100 * 86'400, 8);
  EXPECT_EQ(reward_claim_deadline(*w.db, r).value(), 1'000'000 + 465 * 86'400);
  heartbeat_at(1'000, 8);  // a heartbeat before the attribution moves nothing
  EXPECT_EQ(reward_claim_deadline(*w.db, r).value(), 1'000'000 + 31'536'000);
  heartbeat_at(1'000'000 + 100 * 86'400, 7);  // not a time this ledger wrote
  EXPECT_EQ(reward_claim_deadline(*w.db, r).value(), 1'000'000 + 31'536'000);
}

// ---------------------------------------------------------------- storage yield

struct StorageYieldChain : ChildChainWorld {
  std::uint64_t epoch() const { return static_cast<std::uint64_t>(now) / 86'400; }
  // The storage pool set to `amount`, the difference taken from the richest account.
  void fund_storage_pool(Balance amount) {
    auto r = w.db->get_account(rich().id);
    ASSERT_TRUE(r && *r);
    records::Account from = **r;
    auto old = w.db->get_account(state::storage_pool_account());
    ASSERT_TRUE(old);
    from.balance = from.balance + (*old ? (*old)->balance : 0) - amount;
    records::Account pool;
    pool.account_id = state::storage_pool_account();
    pool.balance = amount;
    pool.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_account(from));
    ASSERT_TRUE(w.db->put_account(pool));
    ASSERT_TRUE(w.db->commit_atomic());
  }
  void provider(const AccountId& who, std::uint64_t e, u128 stake) {
    std::string marker = "TMELIGv2" + std::string(72, 'x');
    meta("storage_eligible:" + std::to_string(e) + ":" + who.to_b58(), marker);
    std::string s(16, '\0');
    for (int i = 0; i < 16; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<std::uint8_t>(stake >> (8 * i)));
    meta("storage_stake:" + who.to_b58(), s);
  }
  // Runs the sweep as the day's first transaction would.
  Result<bool> sweep() {
    EXPECT_TRUE(w.db->begin_atomic());
    auto r = distribute_storage_yield_for_epoch(*w.engine, epoch());
    EXPECT_TRUE(w.db->commit_atomic());
    return r;
  }
  std::vector<AccountId> by_name(std::vector<AccountId> ids) const {
    std::sort(ids.begin(), ids.end(), [](const AccountId& a, const AccountId& b) { return a.to_b58() < b.to_b58(); });
    return ids;
  }
};

TEST_F(StorageYieldChain, EqualSharesWithTheRemainderToTheFirstNames) {
  const struct {
    Balance pool;
    std::size_t providers;
    std::vector<Balance> shares;  // in Base58 order
  } cases[] = {
      {3'649, 2, {1'825, 1'824}},
      {36'500, 3, {4, 3, 3}},
  };
  for (const auto& c : cases) {
    now += 86'400;  // each case pays its own day
    fund_storage_pool(c.pool);
    std::vector<AccountId> ids;
    for (std::size_t i = 0; i < c.providers; ++i) ids.push_back(keys[1 + i].id);
    for (const auto& id : ids) provider(id, epoch(), 1'000'000);
    std::vector<Balance> before;
    const auto sorted = by_name(ids);
    for (const auto& id : sorted) before.push_back(w.balance_of(id));
    auto r = sweep();
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
    for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(w.balance_of(sorted[i]), before[i] + c.shares[i]) << static_cast<std::uint64_t>(c.pool);
    EXPECT_TRUE(w.db->get_meta(state::storage_yield_distributed_key(epoch())).value_or(std::nullopt));
  }
}

TEST_F(StorageYieldChain, StakesAndMarkersDecideWhoIsPaid) {
  now += 86'400;  // the set-up transaction closed its own day
  fund_storage_pool(36'500);
  const AccountId a = keys[1].id, b = keys[2].id, c = keys[3].id;
  provider(a, epoch(), 1'000'000);
  provider(b, epoch(), 999'999);  // below the stake
  provider(c, epoch() + 1, 5'000'000);  // another day's proof
  const Balance a0 = w.balance_of(a), b0 = w.balance_of(b), c0 = w.balance_of(c);
  auto r = sweep();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(w.balance_of(a), a0 + 10);
  EXPECT_EQ(w.balance_of(b), b0);
  EXPECT_EQ(w.balance_of(c), c0);
  // Paid once a day.
  r = sweep();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(StorageYieldChain, AProviderThatCannotBeCreditedIsLeftOut) {
  now += 86'400;  // the set-up transaction closed its own day
  fund_storage_pool(36'500);
  const AccountId a = keys[1].id, b = keys[2].id;
  // An unknown account and one whose single key is all zeros can never be paid.
  const AccountId unknown{b32(0x99)};
  records::Account frozen;
  frozen.account_id = AccountId{b32(0x98)};
  frozen.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(w.db->put_account(frozen));
  ASSERT_TRUE(w.db->commit_atomic());
  for (const AccountId& id : {a, b, unknown, frozen.account_id}) provider(id, epoch(), 1'000'000);
  const Balance a0 = w.balance_of(a), b0 = w.balance_of(b);
  auto r = sweep();
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
  EXPECT_EQ(w.balance_of(a) + w.balance_of(b), a0 + b0 + 10);
  EXPECT_EQ(w.balance_of(frozen.account_id), 0u);
}

// A day on which only providers that cannot be paid qualify stays open, and every transaction
// of it sweeps it again: each provider left out, and each marker passed over, is logged once.
TEST_F(StorageYieldChain, WhatTheSweepPassesOverIsLoggedOnce) {
  now += 86'400;  // the set-up transaction closed its own day
  fund_storage_pool(36'500);
  const AccountId unknown{b32(0x97)};
  provider(unknown, epoch(), 1'000'000);
  meta("storage_eligible:" + std::to_string(epoch()) + ":" + keys[3].id.to_b58(), "TMELIGv1" + std::string(72, 'x'));
  genesis::testing::LogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(outcome(send(keys[1], {transfer(keys[2].id, 1)})), "ok");
  EXPECT_EQ(w.balance_of(state::storage_pool_account()), 36'500u);
  EXPECT_FALSE(w.db->get_meta(state::storage_yield_distributed_key(epoch())).value_or(std::nullopt));
  EXPECT_EQ(log.with("storage yield recipient cannot be credited; left out of the epoch").size(), 1u);
  EXPECT_EQ(log.with("storage_eligible marker is not from a verified Merkle open").size(), 1u);
}

TEST_F(StorageYieldChain, NoPoolClosesTheDay) {
  auto r = sweep();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(w.db->get_meta(state::storage_yield_distributed_key(epoch())).value_or(std::nullopt));
}

}  // namespace
}  // namespace reward_cases
}  // namespace tesmir::engine::testing
