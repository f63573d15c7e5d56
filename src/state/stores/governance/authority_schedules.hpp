#pragma once
// Authority schedules: the stored provenance of every pending single-authority governance
// change. All of it lives in the meta tree, under the state root:
//   "commons/v1/governance_admission_counter"  the next admission order, decimal digits;
//   "commons/v1/authority_record/<tx hex>/<i>" one AuthoritySchedule, compact JSON;
//   "commons/v1/authority_index"               every record key ever admitted, in order;
//   "commons/v1/authority_slot/<hex blake3(subject)>/<at>"  the latest record key for a
//                                              subject and activation time.
// Nothing here is ever deleted.
//
// Beside them, outside the state root, the side tree `governance_schedule_index` lets the
// Commons sweep prove provenance, tracking and due events without loading every record ever
// admitted. It is written only here, through the journal, with the records it follows:
//   'o' order(8) key   one per stored record, by admission order;
//   't' len(4) target-key record-key -> the expected pending object, per tracking schedule
//                      (not cancelled; unresolved or resolved Refused);
//   'e' at(8, sign-flipped) order(8) record-key, per live schedule;
//   'c'                the counter value the entries were last proven against;
//   'u'                present while something was written here that the admission path did
//                      not vouch for: the sweep then runs its full reference pass and
//                      rebuilds the side tree from the records;
//   ''                 the tree is built.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/journaled.hpp"
#include "state/records/governance/governance.hpp"

namespace tesmir::state {

class StateDb;

inline constexpr std::string_view kGovernanceAdmissionCounterKey = "commons/v1/governance_admission_counter";
inline constexpr std::string_view kAuthorityIndexKey = "commons/v1/authority_index";
inline constexpr std::string_view kAuthorityRecordPrefix = "commons/v1/authority_record/";
inline constexpr std::string_view kAuthoritySlotPrefix = "commons/v1/authority_slot/";

std::string authority_record_key(const Bytes32& scheduled_transaction, std::uint64_t action_index);
std::string authority_slot_key(std::string_view subject, Timestamp activation_at);

// ---- the admission counter
// The stored value (absent is 0); a value that is not a JSON u64 is a Storage error.
Result<std::uint64_t> read_governance_admission_counter(const StateDb& db);
// Returns the stored value and stores it plus one.
Result<std::uint64_t> next_governance_admission_order(StateDb& db);

// ---- records, index and lists
// A record that does not decode is a Storage error with the reader's message.
Result<std::optional<records::AuthoritySchedule>> get_authority_schedule(const StateDb& db, std::string_view key);
Result<void> put_authority_schedule(StateDb& db, std::string_view key, const records::AuthoritySchedule& schedule);
Result<std::optional<std::vector<std::string>>> read_authority_index(const StateDb& db);
Result<void> write_authority_index(StateDb& db, const std::vector<std::string>& keys);
// A meta value read as a JSON array (absent: none; any other value: Storage with the
// reader's message).
Result<std::optional<json::Array>> read_json_list(const StateDb& db, std::string_view key);
Result<void> write_json_list(StateDb& db, std::string_view key, const json::Array& list);
// Equality is structural (objects as key-to-value maps).
bool json_values_equal(const json::Value& a, const json::Value& b);
std::size_t count_equal_values(const json::Array& list, const json::Value& v);
void remove_equal_values(json::Array& list, const json::Value& v);

// The admission path's own writes: the record of a schedule it has just admitted under the
// order it drew, and the index with that record's key appended. Nothing else may use them.
Result<void> put_admitted_authority_schedule(StateDb& db, std::string_view key,
                                             const records::AuthoritySchedule& schedule);
Result<void> append_admitted_authority_key(StateDb& db, std::string_view key);

// Whether `schedule` still tracks its pending object (not cancelled; unresolved or Refused).
bool schedule_tracks(const records::AuthoritySchedule& schedule);

// ---- the side tree
struct ScheduleIndexState {
  bool built = false;
  bool unproven = false;
  std::optional<std::uint64_t> proven_counter;
};
Result<ScheduleIndexState> schedule_index_state(const StateDb& db);
// Replaces the whole side tree with what `records` (the records the authority index names,
// in index order, with their keys) say, proven against `counter`.
Result<void> rebuild_schedule_index(StateDb& db,
                                    const std::vector<std::pair<std::string, records::AuthoritySchedule>>& records,
                                    std::uint64_t counter);
// Whether some tracking schedule has a Meta target `key` expecting exactly `bytes`.
Result<bool> indexed_meta_tracked(const StateDb& db, std::string_view key, std::span<const std::uint8_t> bytes);
// Whether some tracking schedule has a ListEntry target `key` expecting `entry`.
Result<bool> indexed_list_entry_tracked(const StateDb& db, std::string_view key, const json::Value& entry);
// Whether some record the side tree holds bears admission order `order`.
Result<bool> indexed_authority_order_taken(const StateDb& db, std::uint64_t order);
struct DueAuthorityEvent {
  Timestamp at = 0;
  std::uint64_t admission_order = 0;
  std::string record_key;
};
// The live schedules with `at` no later than `now`, by (at, admission order, record key).
Result<std::vector<DueAuthorityEvent>> indexed_due_authority_events(const StateDb& db, Timestamp now);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::next_governance_admission_order);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_authority_schedule);
TESMIR_JOURNALED_WRITE(&tesmir::state::write_authority_index);
TESMIR_JOURNALED_WRITE(&tesmir::state::write_json_list);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_admitted_authority_schedule);
TESMIR_JOURNALED_WRITE(&tesmir::state::append_admitted_authority_key);
TESMIR_JOURNALED_WRITE(&tesmir::state::rebuild_schedule_index);
