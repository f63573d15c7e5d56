#pragma once
// The accreditation store and the provenance of what it holds. A stored record confers
// nothing by itself: it counts once an admission receipt binds exactly that record under a
// capability that fits the authority it claims, and a withdrawal it carries counts once a
// withdrawal receipt binds it. A provenance fault is an error the consumer reports, never a
// quiet "not live".
#include <optional>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/verifiers/accreditation.hpp"

namespace tesmir::state {

// Storage with the store's text on a failed read; Serialization with the decoder's text.
Result<std::optional<records::AccreditationRecord>> get_accreditation(const StateDb& db, const Bytes32& id);
Result<void> put_accreditation(StateDb& db, const records::AccreditationRecord& record);

// Absent when none is stored; an unreadable one is a provenance error.
Result<std::optional<records::WithdrawalReceipt>> get_withdrawal_receipt(const StateDb& db, const Bytes32& id);
Result<std::optional<records::AdmissionReceipt>> get_admission_receipt(const StateDb& db, const Bytes32& id);

struct AuthenticatedAccreditation {
  records::AccreditationRecord record;
  records::AdmissionReceipt receipt;
};

// Absent: no record, or a record without an admission receipt.
Result<std::optional<AuthenticatedAccreditation>> authenticated_accreditation(const StateDb& db,
                                                                              const Bytes32& id);

// Authenticated, of `scope`, in force at `at`, and admitted through a chain of at most
// fifteen predecessors (each of scope Accreditation and in force at `at`, each having
// admitted the next while it was in force) that ends in a founder or governance admission.
Result<bool> accreditation_live_for_scope(const StateDb& db, const Bytes32& id, AccreditationScope scope,
                                          Timestamp at);

inline constexpr int kMaxAccreditationPredecessors = 15;

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_accreditation);
