/*
 * Keeps one binary-encoded group record per id in the groups tree, filed under the id the record
 * itself carries. Membership is answered by loading that record and searching its list of keys.
 */
#include "state/stores/groups/group_records.hpp"

#include <algorithm>

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::TreeSpec;
using Groups = IdStore<TreeSpec<Tree::groups, BinaryCodec<records::GroupRecord>>>;
}  // namespace

Result<std::optional<records::GroupRecord>> get_group(const StateDb& db, const Bytes32& group_id) {
  return Groups::get(db, group_id);
}
Result<void> put_group(StateDb& db, const records::GroupRecord& group) { return Groups::put(db, group.group_id, group); }

Result<bool> is_group_member(const StateDb& db, const Bytes32& group_id, ByteView member_key) {
  auto g = TESMIR_TRY(Groups::get(db, group_id));
  if (!g || g->status == records::GroupStatus::Dissolved) return false;
  return std::any_of(g->members.begin(), g->members.end(), [&](const Bytes& m) {
    // Both ends are given, so lengths must match too: a member key that merely begins with
    // `member_key` is no match.
    return std::equal(m.begin(), m.end(), member_key.begin(), member_key.end());
  });
}

}  // namespace tesmir::state
