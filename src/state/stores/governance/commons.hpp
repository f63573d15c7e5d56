#pragma once
// The Commons records of the meta tree: proposals, the proposal index, the ballot journal,
// and the side tree that lets the sweep find the proposals with an event due. The due index
// (outside the state root) holds one entry per proposal still waiting for an event, keyed by
// the event time (sign-flipped, big-endian), the proposal's admission order and its id, so
// key order is the order the sweep runs events in. put_commons_proposal keeps it, through the
// journal of the open bracket, so a rollback undoes record and entry together. The empty key
// marks the index as built; a database written before it existed builds it once, from the
// proposal index, at the first sweep.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/governance/commons.hpp"

namespace tesmir::state {

// Storage with the reader's message and position for an unreadable record; "proposal key
// mismatch" when the record names another id than its key.
Result<std::optional<records::ProposalRecord>> get_commons_proposal(const StateDb& db, const Bytes32& proposal_id);
Result<void> put_commons_proposal(StateDb& db, const records::ProposalRecord& proposal);
// The same loader over a value already read under the key of `proposal_id`.
Result<records::ProposalRecord> parse_commons_proposal(const Bytes32& proposal_id, ByteView raw);

// What the bond sum reads of a proposal: whether its bond was refunded, and the bond held.
// `put_commons_proposal` keeps these terms of the record it wrote beside the store, so a
// reader of the bond need not load the whole record (its ballots and roll) again; they are
// answered only while the key still holds that value.
struct CommonsBondTerms {
  bool refunded = false;
  u128 deposit_velkins = 0;
  bool operator==(const CommonsBondTerms&) const = default;
};
std::optional<CommonsBondTerms> kept_commons_bond_terms(const StateDb& db, const Bytes32& proposal_id);

// A JSON array of 32-integer ids under a meta key; absent reads as empty. Duplicates are the
// caller's to judge.
Result<std::vector<Bytes32>> read_commons_id_list(const StateDb& db, std::string_view key);
Result<void> write_commons_id_list(StateDb& db, std::string_view key, const std::vector<Bytes32>& ids);

Result<std::optional<Bytes>> get_commons_ballot_raw(const StateDb& db, std::string_view key);
Result<void> put_commons_ballot(StateDb& db, std::string_view key, const records::BallotRecord& ballot);

struct CommonsDue {
  Timestamp at = 0;
  std::uint64_t admission_order = 0;
  Bytes32 proposal_id{};
};
// The first entry of the due index, if its time is at or before `now`.
Result<std::optional<CommonsDue>> first_commons_due(const StateDb& db, Timestamp now);
Result<bool> commons_due_index_built(const StateDb& db);
// Writes the entry of every indexed proposal still waiting for an event, and the marker.
Result<void> build_commons_due_index(StateDb& db);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_commons_proposal);
TESMIR_JOURNALED_WRITE(&tesmir::state::write_commons_id_list);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_commons_ballot);
TESMIR_JOURNALED_WRITE(&tesmir::state::build_commons_due_index);
