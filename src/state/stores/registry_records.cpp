/*
 * Reads and writes grant, group, agent, custody and loan rows by passing each call to a store
 * alias that binds one tree to one codec. The shared store templates do the encoding, decoding and
 * access, so most functions here just choose the key: the record's own id when a grant or group is
 * put, the caller's bytes for agents and custody records. The membership test builds on the group
 * read and interprets the decoded record itself.
 */
#include "state/stores/registry_records.hpp"

#include <algorithm>

#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using namespace stores;
// Binds a tree to the codec of its values; the remaining settings the store templates expect come
// from SpecDefaults.
template <Tree T, class C>
struct Spec : SpecDefaults {
  static constexpr Tree tree = T;
  using Codec = C;
};
using Grants = IdStore<Spec<Tree::grants, BinaryCodec<records::GrantRecord>>>;
using Groups = IdStore<Spec<Tree::groups, BinaryCodec<records::GroupRecord>>>;
using Agents = JournaledStore<Spec<Tree::agent_registry, BinaryCodec<records::AgentRecord>>>;
using Custody = JournaledStore<Spec<Tree::agent_custody_records, BinaryCodec<records::AgentCustodyRecord>>>;
using Loans = IdStore<Spec<Tree::loans, RawCodec>>;
}  // namespace

Result<std::optional<records::GrantRecord>> get_grant(const StateDb& db, const Bytes32& grant_id) {
  return Grants::get(db, grant_id);
}
Result<void> put_grant(StateDb& db, const records::GrantRecord& grant) { return Grants::put(db, grant.grant_id, grant); }

Result<std::optional<records::GroupRecord>> get_group(const StateDb& db, const Bytes32& group_id) {
  return Groups::get(db, group_id);
}
Result<void> put_group(StateDb& db, const records::GroupRecord& group) { return Groups::put(db, group.group_id, group); }

Result<bool> is_group_member(const StateDb& db, const Bytes32& group_id, ByteView member_key) {
  auto g = Groups::get(db, group_id);
  if (!g) return fail(g.error());
  // A dissolved group can still have its row, so presence alone does not decide; both cases answer
  // false, not an error.
  if (!*g || (*g)->status == records::GroupStatus::Dissolved) return false;
  return std::any_of((*g)->members.begin(), (*g)->members.end(), [&](const Bytes& m) {
    // The four-iterator form compares lengths too, so a key that is only a prefix of a member key
    // does not match.
    return std::equal(m.begin(), m.end(), member_key.begin(), member_key.end());
  });
}

Result<std::optional<records::AgentRecord>> get_agent(const StateDb& db, ByteView key) { return Agents::get(db, key); }
Result<void> put_agent(StateDb& db, ByteView key, const records::AgentRecord& agent) {
  return Agents::put(db, key, agent);
}

Result<std::optional<records::AgentCustodyRecord>> get_agent_custody_record(const StateDb& db, ByteView key) {
  return Custody::get(db, key);
}
Result<void> put_agent_custody_record(StateDb& db, ByteView key, const records::AgentCustodyRecord& record) {
  return Custody::put(db, key, record);
}

Result<std::optional<Bytes>> get_loan_bytes(const StateDb& db, const Bytes32& loan_id) {
  return Loans::get(db, loan_id);
}

}  // namespace tesmir::state
