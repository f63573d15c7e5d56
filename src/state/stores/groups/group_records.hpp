#pragma once
// Groups by their 32-byte ids, and the membership test the namespace and offer gates read.
#include <optional>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/groups/agent_group.hpp"

namespace tesmir::state {

Result<std::optional<records::GroupRecord>> get_group(const StateDb& db, const Bytes32& group_id);
Result<void> put_group(StateDb& db, const records::GroupRecord& group);
// False for an unknown or dissolved group; otherwise whether some member key is exactly
// `member_key`.
Result<bool> is_group_member(const StateDb& db, const Bytes32& group_id, ByteView member_key);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_group);
