#pragma once
// The scoped attestation store: each row in tree `scoped_attestations` and its commitment in
// the meta tree, written together. The loader cross-checks every row against every
// commitment, and any inconsistency (a stray or malformed key under "scoped_attestation/", a
// commitment without its row or not matching it, a row not under its own id) fails the whole
// read: there is no partial answer. Failure reasons are Storage texts "scoped attestation: …".
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/verifiers/scoped_attestation.hpp"

namespace tesmir::state {

struct LoadedScopedRow {
  records::ScopedAttestationRecord record;
  bool committed = false;
};

// Storage with the store's text on a failed read; Serialization with the decoder's text.
Result<std::optional<records::ScopedAttestationRecord>> get_scoped_attestation(const StateDb& db, const Bytes32& id);

// The row and its commitment, inside the open bracket only, filed in both indexes.
Result<void> put_scoped_attestation_row(StateDb& db, const records::ScopedAttestationRecord& record);

Result<void> check_scoped_row_commitment(const records::ScopedAttestationRecord& record, ByteView stored);
// False when no commitment is stored; one that is stored must match.
Result<bool> scoped_row_committed(const StateDb& db, const records::ScopedAttestationRecord& record);

// Every row, in ascending order of its id.
Result<std::vector<LoadedScopedRow>> load_scoped_attestations(const StateDb& db);

// How the lookups and the issuance count read. Indexed reads only the rows filed for the
// question (stores/scoped_attestation_index.hpp), and the whole store while the indexes are not
// built yet; Literal reads every row and every commitment, the reference the indexes are
// checked against. Both answer alike on a sound store.
enum class ScopedRead : std::uint8_t { Indexed, Literal };

// The attestations made under `accreditation_id` inside (window_start, window_end]. Every
// row of that accreditation must be committed and none may be dated after the window.
Result<std::uint64_t> count_scoped_issuance(const StateDb& db, const Bytes32& accreditation_id,
                                            Timestamp window_start, Timestamp window_end,
                                            ScopedRead read = ScopedRead::Indexed);

TesmirError scoped_attestation_error(std::string_view reason);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_scoped_attestation_row);
