#pragma once
// The personhood attestations by accreditation, outside the state root: one entry per
// attestation, keyed by its accreditation, its attestation time and its id, holding its place
// in the Commons' personhood list and the times that end its standing (expiry, supersession).
// It lets the issuance budget read only one accreditation's attestations inside its window,
// and the roll a proposal freezes read only the records that may still stand. Written through
// the journal with the records it follows; a store written before it existed builds it once,
// from the personhood list, at the first reader.
#include <cstdint>
#include <functional>
#include <optional>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/verifiers/personhood.hpp"

namespace tesmir::state {

struct PersonhoodIndexEntry {
  Bytes32 accreditation_id{};
  Timestamp attested_at = 0;
  Bytes32 attestation_id{};
  std::uint64_t position = 0;  // in the personhood list
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> superseded_at;
};

// Files (or refiles) the record at `position` of the personhood list.
Result<void> personhood_index_put(StateDb& db, const records::PersonhoodRecord& record, std::uint64_t position);
// The entry filed for the record, if any.
Result<std::optional<PersonhoodIndexEntry>> personhood_index_get(const StateDb& db,
                                                                 const records::PersonhoodRecord& record);
Result<void> ensure_personhood_index(StateDb& db);

// The attestations of `accreditation_id` attested after `window_start`, counted up to `cap`.
Result<std::uint64_t> personhood_issued_since(const StateDb& db, const Bytes32& accreditation_id,
                                              Timestamp window_start, std::uint64_t cap);
// Every entry, in key order; the visitor returns an error to stop the walk with it.
Result<void> for_each_personhood_entry(const StateDb& db,
                                       const std::function<Result<void>(const PersonhoodIndexEntry&)>& visit);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::personhood_index_put);
TESMIR_JOURNALED_WRITE(&tesmir::state::ensure_personhood_index);
