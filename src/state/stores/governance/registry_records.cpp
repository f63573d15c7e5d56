#include "state/stores/governance/registry_records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/result.hpp"
#include "core/wire.hpp"

#include "state/db_trees.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::BinaryCodec;
using stores::IdStore;
using stores::JournaledStore;
using stores::RawCodec;
using stores::TreeSpec;
using Grants = IdStore<TreeSpec<Tree::grants, BinaryCodec<records::GrantRecord>>>;
using Agents = JournaledStore<TreeSpec<Tree::agent_registry, BinaryCodec<records::AgentRecord>>>;
using Custody = JournaledStore<TreeSpec<Tree::agent_custody_records, BinaryCodec<records::AgentCustodyRecord>>>;
using Loans = IdStore<TreeSpec<Tree::loans, RawCodec>>;
using Providers = IdStore<TreeSpec<Tree::providers, BinaryCodec<records::ProviderRecord>>>;
using Claims = IdStore<TreeSpec<Tree::claims, BinaryCodec<records::ClaimState>>>;
}  // namespace

Result<std::optional<records::ProviderRecord>> get_provider(const StateDb& db, const AccountId& provider_id) {
  return Providers::get(db, provider_id.bytes);
}
Result<void> put_provider(StateDb& db, const records::ProviderRecord& provider) {
  return Providers::put(db, provider.provider_id.bytes, provider);
}

Result<std::optional<records::ClaimState>> get_claim_state(const StateDb& db, const Bytes32& lock_id) {
  return Claims::get(db, lock_id);
}
Result<void> put_claim_state(StateDb& db, const records::ClaimState& claim) {
  return Claims::put(db, claim.lock_id.bytes, claim);
}

Result<std::optional<records::GrantRecord>> get_grant(const StateDb& db, const Bytes32& grant_id) {
  return Grants::get(db, grant_id);
}
Result<void> put_grant(StateDb& db, const records::GrantRecord& grant) { return Grants::put(db, grant.grant_id, grant); }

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
