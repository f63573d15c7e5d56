// Two wallet-group verbs on one group in one signed transaction, through the driver on the
// development chain: each later action edits the group as the earlier one left it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/actions/groups.hpp"
#include "core/wire_fixtures.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::engine::testing {
namespace {
namespace family_faults_group_pairs {

// Each row of a table names an ordered pair of verbs. The test creates a fresh two-member group in
// a transaction of its own, unless the row begins with the creation, then sends the pair in one
// transaction and reads the group back from the store. A refused row checks the exact message and
// that neither action left a trace; an accepted row checks members, status and owner. The rows
// share one world, whose clock and group id move on from row to row.
enum class Verb { Create, AddThird, RemoveSecond, AddSecond, RemoveThird, HandOver, Dissolve };

struct Pair {
  const char* name;
  Verb first, second;
  std::string_view refused;       // the transaction's refusal; empty: both apply
  // Read for accepted rows only; a refused row leaves it at 0 and is compared with the members it
  // was created with.
  std::size_t members = 0;        // the group's members after both
  bool dissolved = false;
  bool handed_over = false;
};

class FamilyFaultsGroupPairs : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 100;
  // Raised once a row, so that no row meets the group of an earlier one: the twelve rows use 0x60
  // to 0x6b.
  std::uint8_t next_group = 0x60;

  const DevKey& me() { return w.keys[0]; }
  // The verbs name three keys: the creator, the second member and the newcomer.
  void SetUp() override { ASSERT_GE(w.keys.size(), 3u); }
  Result<void> send(std::vector<Action> actions) {
    return apply_transaction(*w.engine, w.tx(me(), std::move(actions), now += 7));
  }
};

TEST_F(FamilyFaultsGroupPairs, EveryPairOfEditsOnOneGroup) {
  using V = Verb;
  const std::vector<Pair> pairs = {
      {"create twice", V::Create, V::Create, "Group ID already exists"},
      {"create, then add", V::Create, V::AddThird, "", 3},
      {"add, add the same", V::AddThird, V::AddThird, "Already a member"},
      {"add, remove it again", V::AddThird, V::RemoveThird, "", 2},
      {"remove, remove the same", V::RemoveSecond, V::RemoveSecond, "Member not found in group"},
      {"remove, add it back", V::RemoveSecond, V::AddSecond, "", 2},
      {"remove, then add another", V::RemoveSecond, V::AddThird, "", 2},
      {"hand over, then add", V::HandOver, V::AddThird, "", 3, false, true},
      {"add, then dissolve", V::AddThird, V::Dissolve, "", 3, true},
      {"dissolve, then add", V::Dissolve, V::AddThird, "Group is dissolved"},
      {"dissolve twice", V::Dissolve, V::Dissolve, "Group is dissolved"},
      {"dissolve, then hand over", V::Dissolve, V::HandOver, "Group is dissolved"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    const Bytes32 id = tesmir::test::b32(next_group++);
    CreateGroupAction create;
    create.owner_pubkey = me().public_key;
    create.group_id = id;
    // Expected sizes count from these two: remove then add another gives 2 - 1 + 1 = 2. A
    // hand-over leaves the list alone, so the new owner joins by the AddThird after it, giving 3.
    create.members = {me().public_key, w.keys[1].public_key};
    create.spend_threshold = create.admin_threshold = 1;
    create.dissolvable = true;
    const auto act = [&](Verb v) {
      switch (v) {
        case V::Create: return Action(create);
        case V::AddThird: return Action(AddGroupMemberAction{me().public_key, id, w.keys[2].public_key});
        case V::AddSecond: return Action(AddGroupMemberAction{me().public_key, id, w.keys[1].public_key});
        case V::RemoveSecond: return Action(RemoveGroupMemberAction{me().public_key, id, w.keys[1].public_key});
        case V::RemoveThird: return Action(RemoveGroupMemberAction{me().public_key, id, w.keys[2].public_key});
        case V::HandOver: return Action(TransferGroupOwnershipAction{me().public_key, id, w.keys[2].public_key});
        case V::Dissolve: return Action(DissolveGroupAction{me().public_key, id});
      }
      // Each verb returns inside the switch; this line only gives the lambda a value after it.
      return Action(create);
    };
    if (p.first != V::Create) {
      ASSERT_TRUE(send({act(V::Create)}));
    }
    auto r = send({act(p.first), act(p.second)});
    auto g = state::get_group(*w.db, id);
    ASSERT_TRUE(g);
    if (!p.refused.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), p.refused);
      // With the creation inside the refused transaction there was no group before it, so none may
      // be found afterwards.
      if (p.first == V::Create) {
        EXPECT_FALSE(g->has_value());
      } else {
        EXPECT_EQ((*g)->members, create.members) << "a refused pair leaves the group as it was";
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(g->has_value());
    EXPECT_EQ((*g)->members.size(), p.members);
    // The count is stored beside the list, so an edit has to move both.
    EXPECT_EQ((*g)->member_count, p.members);
    EXPECT_EQ((*g)->status == records::GroupStatus::Dissolved, p.dissolved);
    EXPECT_EQ((*g)->owner_pubkey == w.keys[2].public_key, p.handed_over);
  }
}

}  // namespace family_faults_group_pairs
}  // namespace
}  // namespace tesmir::engine::testing
