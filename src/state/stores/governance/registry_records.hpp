#pragma once
// One-record-per-key trees of the registries and of the grant, agent, claim and loan verbs:
// certificate providers, grants, agents and their custody records, claim states, loans.
#include <optional>
#include <string>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/grant.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/verifiers/certificates.hpp"

namespace tesmir::state {

Result<std::optional<records::ProviderRecord>> get_provider(const StateDb& db, const AccountId& provider_id);
Result<void> put_provider(StateDb& db, const records::ProviderRecord& provider);

Result<std::optional<records::ClaimState>> get_claim_state(const StateDb& db, const Bytes32& lock_id);
Result<void> put_claim_state(StateDb& db, const records::ClaimState& claim);

Result<std::optional<records::GrantRecord>> get_grant(const StateDb& db, const Bytes32& grant_id);
Result<void> put_grant(StateDb& db, const records::GrantRecord& grant);

// Keyed exactly by the bytes the caller gives.
Result<std::optional<records::AgentRecord>> get_agent(const StateDb& db, ByteView key);
Result<void> put_agent(StateDb& db, ByteView key, const records::AgentRecord& agent);

Result<std::optional<records::AgentCustodyRecord>> get_agent_custody_record(const StateDb& db, ByteView key);
Result<void> put_agent_custody_record(StateDb& db, ByteView key, const records::AgentCustodyRecord& record);

// The loan row exactly as stored, whatever its length.
Result<std::optional<Bytes>> get_loan_bytes(const StateDb& db, const Bytes32& loan_id);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_provider);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_claim_state);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_grant);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_agent);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_agent_custody_record);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_provider);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_claim_state);
