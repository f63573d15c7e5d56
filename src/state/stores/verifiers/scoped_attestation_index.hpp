#pragma once
// The scoped attestations filed two ways, outside the state root, so that a lookup reads only
// the rows of the subject and scope it is asked about and an issuance count only the rows of
// one accreditation inside and after its window:
//   by subject:       subject (32) | scope (32-bit big-endian) | attestation id (32)
//   by accreditation: accreditation id (32) | filed (1) | attested_at (8) | attestation id (32)
// where `filed` is 1 for a row written with its commitment and 0 for a row an older store held
// without one (which blocks its issuer's count wherever it lies in time). Values are empty; the
// empty key of each tree marks it built. Both are written through the journal with the row
// they follow, so a rollback undoes them together; a store written before they existed builds
// them once, from the loader's read of every row and commitment, at the first reader that may
// write.
//
// A reader of an index reads every row it finds filed and holds it to its key: an entry whose
// row is missing, does not decode or does not carry the key's fields (or its commitment, as
// filed) is a Storage error. Rows it does not read are not judged, so a fault elsewhere in the
// store (a stray commitment key, another subject's undecodable row) does not reach its answer,
// where the whole-store read refuses every lookup.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/verifiers/scoped_attestation.hpp"

namespace tesmir::state {

Result<bool> scoped_attestation_indexes_built(const StateDb& db);
// A store the loader refuses is refused with the loader's error, and nothing is built.
Result<void> ensure_scoped_attestation_indexes(StateDb& db);

// Files `next`, written with its commitment, and unfiles whatever `prior` (the row it
// replaces, if one decoded) was filed under that `next` is not.
Result<void> refile_scoped_attestation(StateDb& db, const std::optional<records::ScopedAttestationRecord>& prior,
                                       const records::ScopedAttestationRecord& next);

// The rows filed for `subject` and `scope`, in ascending order of their id, each read and
// checked against its entry.
Result<std::vector<records::ScopedAttestationRecord>> scoped_rows_filed_for(const StateDb& db, const Bytes32& subject,
                                                                            AccreditationScope scope);

// count_scoped_issuance over the index: window_start < window_end is the caller's.
Result<std::uint64_t> count_scoped_issuance_filed(const StateDb& db, const Bytes32& accreditation_id,
                                                  Timestamp window_start, Timestamp window_end);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::ensure_scoped_attestation_indexes);
TESMIR_JOURNALED_WRITE(&tesmir::state::refile_scoped_attestation);
