#pragma once
// Credit facilities by their 32-byte ids: the standby facilities the loan verbs draw, forbear
// and charge off.
#include <optional>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/instruments/credit.hpp"

namespace tesmir::state {

Result<std::optional<records::CreditFacilityRecord>> get_credit_facility(const StateDb& db,
                                                                         const Bytes32& facility_id);
Result<void> put_credit_facility(StateDb& db, const records::CreditFacilityRecord& facility);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_credit_facility);
