#pragma once
// One-record-per-key trees of the grant, group, agent and loan verbs.
#include <optional>

#include "state/db.hpp"
#include "state/records/agent_group.hpp"
#include "state/records/grant.hpp"

namespace tesmir::state {

Result<std::optional<records::GrantRecord>> get_grant(const StateDb& db, const Bytes32& grant_id);
Result<void> put_grant(StateDb& db, const records::GrantRecord& grant);

Result<std::optional<records::GroupRecord>> get_group(const StateDb& db, const Bytes32& group_id);
Result<void> put_group(StateDb& db, const records::GroupRecord& group);
// False for an unknown or dissolved group; otherwise whether some member key is exactly
// `member_key`.
Result<bool> is_group_member(const StateDb& db, const Bytes32& group_id, ByteView member_key);

// Keyed exactly by the bytes the caller gives.
Result<std::optional<records::AgentRecord>> get_agent(const StateDb& db, ByteView key);
Result<void> put_agent(StateDb& db, ByteView key, const records::AgentRecord& agent);

Result<std::optional<records::AgentCustodyRecord>> get_agent_custody_record(const StateDb& db, ByteView key);
Result<void> put_agent_custody_record(StateDb& db, ByteView key, const records::AgentCustodyRecord& record);

// The loan row exactly as stored, whatever its length.
Result<std::optional<Bytes>> get_loan_bytes(const StateDb& db, const Bytes32& loan_id);

}  // namespace tesmir::state
