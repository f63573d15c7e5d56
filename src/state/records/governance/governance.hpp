#pragma once
// The two governance records of the meta tree: one element of the halt record
// ("halt_intervals", the chain's emergency brake) and the authority schedule that proves
// where a pending governance change came from. Both are compact JSON through the typed
// mapping; their field order is their stored key order and their positional form.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/json/value.hpp"
#include "core/types.hpp"

namespace tesmir::records {

// One freeze of admission: ordered by a HaltOrder, closed by a ResumeCheckpoint. The times
// strictly between `halt_ts` and `resume_ts` (or after `halt_ts` while open) are frozen.
struct HaltInterval {
  std::string halt_order_id;  // 64 lower-case hex characters of the ordering transaction
  Timestamp halt_ts = 0;
  std::optional<Timestamp> resume_ts;             // absent while open
  std::optional<std::string> resume_checkpoint_id;  // absent while open
  std::string ordered_by;                         // Base58 of the ordering account
  Bytes32 reason{};                               // the order's commitment, opaque
  TESMIR_FIELDS(HaltInterval, halt_order_id, halt_ts, resume_ts, resume_checkpoint_id, ordered_by, reason)
  friend bool operator==(const HaltInterval&, const HaltInterval&) = default;
};

// The pending object a schedule stands for: a meta value stored whole, or one entry of a
// JSON list stored under a meta key.
namespace schedule_target {
struct Meta {
  std::string key;
  Bytes expected;  // the exact stored bytes at admission
  TESMIR_FIELDS(Meta, key, expected)
  friend bool operator==(const Meta&, const Meta&) = default;
};
struct ListEntry {
  std::string key;
  json::Value expected;  // the entry itself
  TESMIR_FIELDS(ListEntry, key, expected)
  friend bool operator==(const ListEntry&, const ListEntry&) = default;
};
}  // namespace schedule_target
using ScheduleTarget = std::variant<schedule_target::Meta, schedule_target::ListEntry>;

// How the Commons sweep resolved a schedule.
namespace authority_outcome {
struct Applied {
  TESMIR_FIELDS(Applied)
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct ProcessedSetOperation {
  TESMIR_FIELDS(ProcessedSetOperation)
  friend bool operator==(const ProcessedSetOperation&, const ProcessedSetOperation&) = default;
};
struct Refused {
  std::string reason;
  TESMIR_TRANSPARENT(Refused, reason)
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Superseded {
  TESMIR_FIELDS(Superseded)
  friend bool operator==(const Superseded&, const Superseded&) = default;
};
}  // namespace authority_outcome
using AuthorityOutcome = std::variant<authority_outcome::Applied, authority_outcome::ProcessedSetOperation,
                                      authority_outcome::Refused, authority_outcome::Superseded>;

// The stored provenance of one pending governance change. Live while neither `cancelled_by`
// nor `resolution` is set; each is set at most once and never undone.
struct AuthoritySchedule {
  std::string subject;
  Timestamp activation_at = 0;
  ScheduleTarget target;
  Bytes32 scheduled_transaction{};
  std::uint64_t scheduled_action_index = 0;
  std::optional<Bytes32> cancelled_by;
  std::uint64_t admission_order = 0;
  std::optional<std::pair<Timestamp, AuthorityOutcome>> resolution;
  TESMIR_FIELDS(AuthoritySchedule, subject, activation_at, target, scheduled_transaction, scheduled_action_index,
                cancelled_by, admission_order, resolution)
  friend bool operator==(const AuthoritySchedule&, const AuthoritySchedule&) = default;

  bool live() const { return !cancelled_by && !resolution; }
};

}  // namespace tesmir::records
