/*
 * Passes grants to and from their stored bytes through the shared record codec, and reads single
 * nested parts on request.
 */
#include "state/records/grant.hpp"

namespace tesmir::records {

Bytes encode_grant_record(const GrantRecord& g) { return encode_record(g); }

CodecResult<GrantRecord> decode_grant_record(std::span<const std::uint8_t> value) {
  return decode_record<GrantRecord>(value);
}

// These four use the wire reader directly instead of decode_record, so a caller can pick up one
// part in mid-record.
void decode_metric_spec(wire::Reader& r, MetricSpec& out) { wire::decode_from(r, out); }
void decode_payout_curve(wire::Reader& r, PayoutCurve& out) { wire::decode_from(r, out); }
void decode_window_spec(wire::Reader& r, WindowSpec& out) { wire::decode_from(r, out); }
void decode_window_evaluations(wire::Reader& r, std::vector<WindowEvaluation>& out) { wire::decode_from(r, out); }

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::GrantRecord)
