// Groups, dissolution refunds and authority changes as signed transactions on the development
// genesis, through admission and the driver.
#include <gtest/gtest.h>

#include <array>

#include "core/actions/authority.hpp"
#include "core/actions/groups.hpp"
#include "core/wire_fixtures.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::engine::testing {
namespace groups_chain_cases {
namespace {

using tesmir::test::b32;

struct Chain : ::testing::Test {
  World w;
  Timestamp now = kGenesisTs + 100;
  void SetUp() override { ASSERT_GE(w.keys.size(), 2u); }
  Result<void> send(const DevKey& from, std::vector<Action> actions) {
    Transaction t = w.tx(from, std::move(actions), now += 7);
    return apply_transaction(*w.engine, t);
  }
};

DevKey fresh_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  auto kp = crypto::mldsa44::keygen(s);
  EXPECT_TRUE(kp.has_value());
  DevKey k;
  k.seat = "fresh";
  k.public_key = Bytes(kp->public_key.begin(), kp->public_key.end());
  k.id = AccountId{crypto::blake3(k.public_key)};
  k.secret_key = kp->secret_key;
  return k;
}

struct WalletGroupsChain : Chain {};

TEST_F(WalletGroupsChain, AGroupOfTheSendersKeyIsEditedByItsSignature) {
  const DevKey& a = w.keys[0];
  CreateGroupAction create;
  create.group_id = b32(0x41);
  create.members = {a.public_key};
  create.spend_threshold = create.admin_threshold = 1;
  create.dissolvable = true;
  ASSERT_TRUE(send(a, {Action(create)})) << "create";
  AddGroupMemberAction add;
  add.group_id = create.group_id;
  add.new_member = w.keys[1].public_key;
  auto r = send(a, {Action(add)});
  ASSERT_TRUE(r) << r.error().message();
  auto g = state::get_group(*w.db, create.group_id);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->member_count, 2u);
  // The second member alone signs its own transaction, but a removal needs only one member.
  RemoveGroupMemberAction remove;
  remove.group_id = create.group_id;
  remove.member = a.public_key;
  r = send(w.keys[1], {Action(remove)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*state::get_group(*w.db, create.group_id))->members, std::vector<Bytes>{w.keys[1].public_key});
}

struct GroupDissolutionChain : Chain {};

TEST_F(GroupDissolutionChain, AnOwnerWithNoAccountIsOpenedWithTheRefund) {
  const DevKey& a = w.keys[0];
  const DevKey owner = fresh_key(0x77);
  CreateGroupAction create;
  create.group_id = b32(0x42);
  create.members = {a.public_key};
  create.spend_threshold = create.admin_threshold = 1;
  create.dissolvable = true;
  ASSERT_TRUE(send(a, {Action(create)}));
  // A faucet of the group holding 500, planted as a funded faucet would leave it.
  auto engine = state::load_faucet_engine(*w.db);
  ASSERT_TRUE(engine);
  records::GroupFaucet f;
  f.faucet_id = b32(0x43);
  f.owner_pubkey = owner.public_key;
  f.membership_group = create.group_id;
  f.pool_balance_velkins = 500;
  engine->put(f);
  ASSERT_TRUE(state::put_faucet_engine(*w.db, *engine));
  // The pool's value is accounted for as part of the supply: take it from the sender.
  auto sender = w.db->get_account(a.id);
  ASSERT_TRUE(sender && *sender);
  records::Account copy = **sender;
  copy.balance -= 500;
  ASSERT_TRUE(w.db->put_account(copy));

  DissolveGroupAction dissolve;
  dissolve.group_id = create.group_id;
  auto r = send(a, {Action(dissolve)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(w.balance_of(owner.id), 500u);
  EXPECT_EQ(state::load_faucet_engine(*w.db)->find(f.faucet_id)->pool_balance_velkins, 0u);
  // Opened as a transfer opens its recipient: an empty key, which its owner claims.
  auto opened = w.db->get_account(owner.id);
  ASSERT_TRUE(opened && *opened);
  EXPECT_TRUE(std::get<auth_policy::SingleSig>((*opened)->auth_policy).public_key.empty());
}

struct AccountAuthorityChain : Chain {};

TEST_F(AccountAuthorityChain, TheNextTransactionNeedsTheNewKey) {
  const DevKey& a = w.keys[0];
  DevKey next = fresh_key(0x55);
  ChangeAccountAuthority change;
  change.account_id = a.id;
  change.new_auth_policy = auth_policy::SingleSig{next.public_key};
  ASSERT_TRUE(send(a, {Action(change)}));
  auto old_key = send(a, {transfer(w.keys[1].id, 1)});
  ASSERT_FALSE(old_key);
  next.id = a.id;  // the account keeps its id; only its key changed
  Transaction t = w.tx(next, {transfer(w.keys[1].id, 1)}, now += 7);
  auto r = apply_transaction(*w.engine, t);
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace groups_chain_cases
}  // namespace tesmir::engine::testing
