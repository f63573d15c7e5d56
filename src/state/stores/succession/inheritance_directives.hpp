#pragma once
// Inheritance directives: the estate plan of an account, one per owner, released through its
// locks.
#include <optional>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/succession/estate.hpp"

namespace tesmir::state {

Result<std::optional<records::InheritanceDirective>> get_inheritance_directive(const StateDb& db,
                                                                               const AccountId& owner);
Result<void> put_inheritance_directive(StateDb& db, const records::InheritanceDirective& directive);
Result<void> remove_inheritance_directive(StateDb& db, const AccountId& owner);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_inheritance_directive);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_inheritance_directive);
