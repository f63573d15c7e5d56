#pragma once
// One-record-per-key trees of the registries and of the grant, group, agent, claim and loan
// verbs: certificate providers, bonded verifiers, the vault address resolved from the
// verifier registry, grants, groups, agents and their custody records, claim states, loans.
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

// Verifiers are keyed by the bytes of their wallet address text, given by the caller.
Result<std::optional<records::VerifierRecord>> get_verifier(const StateDb& db, ByteView wallet);
Result<void> put_verifier(StateDb& db, ByteView wallet, const records::VerifierRecord& verifier);

// "quorbel_vault_address" when set to non-empty text. Otherwise the wallet of the Active
// "QuorbelVault" row of the verifier registry when there is exactly one; with two or more
// the registry names no single vault and the answer is a refusal, never whichever row
// happens to sort first, since value is sent to this address.
Result<std::optional<std::string>> quorbel_vault_address(const StateDb& db);

Result<std::optional<records::ClaimState>> get_claim_state(const StateDb& db, const Bytes32& lock_id);
Result<void> put_claim_state(StateDb& db, const records::ClaimState& claim);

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

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_provider);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_verifier);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_claim_state);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_grant);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_group);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_agent);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_agent_custody_record);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_provider);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_claim_state);
