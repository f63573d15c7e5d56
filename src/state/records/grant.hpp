#pragma once
// The performance grant as the grants tree keeps it, under its 32-byte id. The grant
// handlers write the plain field sequence; the codec checks no content (the conservation
// invariant pool = released + reverted + remaining is the handlers' to keep).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/actions/refusals.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// Released amounts never claw back; the only mode.
TESMIR_ENUM(RatchetMode, OneWay)
TESMIR_ENUM(GrantStatus, Draft, Active, Exhausted, Expired, Cancelled)

// One evaluated window.
struct WindowEvaluation {
  std::uint64_t window_idx = 0;  // counted from 0 at arming
  std::uint64_t metric_value = 0;
  std::uint64_t released_qv = 0;
  Timestamp evaluated_at = 0;
  TESMIR_FIELDS(WindowEvaluation, window_idx, metric_value, released_qv, evaluated_at)
};

struct GrantRecord {
  Bytes32 grant_id{};
  AccountId grantor_seat{};
  LegalIdentity grantor_legal_identity;
  AccountId grantee_seat{};
  std::uint64_t pool_qv = 0;
  Timestamp expiry_ts = 0;
  MetricSpec metric_spec;
  PayoutCurve payout_curve;
  WindowSpec window_spec;
  bool unearned_rollover = false;
  RatchetMode ratchet = RatchetMode::OneWay;
  Timestamp created_at = 0;
  std::optional<Timestamp> armed_at;
  GrantStatus status = GrantStatus::Draft;
  std::uint64_t total_released_qv = 0;
  std::uint64_t total_reverted_qv = 0;
  std::uint64_t remaining_qv = 0;
  std::vector<WindowEvaluation> evaluations;
  std::optional<AccountId> auditor_seat;
  std::optional<std::uint32_t> suspense_months;
  TESMIR_FIELDS(GrantRecord, grant_id, grantor_seat, grantor_legal_identity, grantee_seat, pool_qv, expiry_ts,
                metric_spec, payout_curve, window_spec, unearned_rollover, ratchet, created_at, armed_at, status,
                total_released_qv, total_reverted_qv, remaining_qv, evaluations, auditor_seat, suspense_months)
};

Bytes encode_grant_record(const GrantRecord& g);
// Bytes after `suspense_months` are ignored.
CodecResult<GrantRecord> decode_grant_record(std::span<const std::uint8_t> value);

// Readers of the nested fields, from the reader's position; a failure stays in the reader.
void decode_metric_spec(wire::Reader& r, MetricSpec& out);
void decode_payout_curve(wire::Reader& r, PayoutCurve& out);
void decode_window_spec(wire::Reader& r, WindowSpec& out);
void decode_window_evaluations(wire::Reader& r, std::vector<WindowEvaluation>& out);

}  // namespace tesmir::records

// Compiled once, in grant.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::GrantRecord)
