/*
 * Converts agent loans and verifier entries to and from their binary form through the shared
 * record helpers. Nothing is checked on either path, so callers must test status and ranges
 * themselves after a successful decode.
 */
#include "state/records/loans/agent_loan.hpp"

namespace tesmir::records {

Bytes encode_agent_loan_record(const AgentLoanRecord& a) { return encode_record(a); }

CodecResult<AgentLoanRecord> decode_agent_loan_record(std::span<const std::uint8_t> value) {
  return decode_record<AgentLoanRecord>(value);
}

Bytes encode_verifier_record(const VerifierRecord& v) { return encode_record(v); }

CodecResult<VerifierRecord> decode_verifier_record(std::span<const std::uint8_t> value) {
  return decode_record<VerifierRecord>(value);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::AgentLoanRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::VerifierRecord)
