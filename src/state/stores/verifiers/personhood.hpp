#pragma once
// Personhood records and their standing. A reaffirmation carries no weight of its own: it
// stands only through the original qualification its chain of links leads back to, and only
// when every link was sound when it was made. A broken chain is an error for the caller to
// report; a chain merely not (or no longer) in force is "no standing".
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/verifiers/personhood.hpp"

namespace tesmir::state {

// Storage with the JSON reader's text for an unreadable record; "personhood key mismatch"
// when the record names another id than its key.
Result<std::optional<records::PersonhoodRecord>> get_personhood(const StateDb& db, const Bytes32& attestation_id);
Result<void> put_personhood(StateDb& db, const records::PersonhoodRecord& record);

struct PersonhoodStanding {
  PersonhoodAssurance assurance{};
  UniquenessScope uniqueness_scope;
  Bytes32 original_attestation_id{};
};

// The personhood list: every attestation id in the order it was recorded, under the Commons'
// key "commons/v1/personhood_index" (the roll a proposal freezes is drawn from it). The
// personhood verb alone writes it, one id more with each attestation; absent reads as empty.
Result<std::vector<Bytes32>> read_personhood_list(const StateDb& db);
Result<void> write_personhood_list(StateDb& db, const std::vector<Bytes32>& ids);

// The attestation a reaffirmation leans on; absent for an original qualification.
Result<std::optional<Bytes32>> reaffirmation_predecessor(const records::PersonhoodRecord& record);

// The record's own expiry and supersession are the caller's to test.
Result<std::optional<PersonhoodStanding>> personhood_standing_at(const StateDb& db,
                                                                 const records::PersonhoodRecord& start, Timestamp at);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_personhood);
TESMIR_JOURNALED_WRITE(&tesmir::state::write_personhood_list);
