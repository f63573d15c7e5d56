#pragma once
// The agent grants, bilateral contracts and membership records of the meta tree. Readers
// fail closed: an absent key is absent, a storage error is returned as it is, and a present
// value that does not decode is a Storage error naming its key, because reading it as absent
// would reset a lifetime ceiling, forget an expulsion or lose an open contract's postings.
// Writes are journaled like every meta write.
#include <optional>
#include <string_view>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/groups/agent_standing.hpp"
#include "state/records/groups/contract.hpp"

namespace tesmir::state {

Result<std::optional<records::AgentGrantRecord>> get_agent_grant(const StateDb& db, std::string_view principal,
                                                                 std::string_view agent_hex);
Result<void> put_agent_grant(StateDb& db, const records::AgentGrantRecord& grant);
Result<void> remove_agent_grant(StateDb& db, std::string_view principal, std::string_view agent_hex);

Result<std::optional<records::ContractRecord>> get_contract(const StateDb& db, std::string_view contract_id);
Result<void> put_contract(StateDb& db, const records::ContractRecord& contract);
Result<void> remove_contract(StateDb& db, std::string_view contract_id);

Result<std::optional<records::MembershipRecord>> get_membership(const StateDb& db, std::string_view set_hex,
                                                                std::string_view member);
Result<void> put_membership(StateDb& db, const records::MembershipRecord& membership);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_agent_grant);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_agent_grant);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_contract);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_contract);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_membership);
