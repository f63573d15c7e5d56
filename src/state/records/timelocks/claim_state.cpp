/*
 * Gives claim state its out-of-line codec: whole values go through the shared record frame, while
 * a certificate list is read straight from a caller's reader.
 */
#include "state/records/timelocks/claim_state.hpp"

namespace tesmir::records {

Bytes encode_claim_state(const ClaimState& c) { return encode_record(c); }

CodecResult<ClaimState> decode_claim_state(std::span<const std::uint8_t> value) {
  return decode_record<ClaimState>(value);
}

void decode_certificates(wire::Reader& r, std::vector<Certificate>& out) { wire::decode_from(r, out); }

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::ClaimState)
