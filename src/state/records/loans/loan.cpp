/*
 * Decodes a loan from either stored form and encodes the binary one. It also compiles the codecs
 * of several loan event records that no function here uses.
 */
#include "state/records/loans/loan_json.hpp"

#include "state/records/loans/loan_events.hpp"

namespace tesmir::records {

CodecResult<LoanRecord> decode_loan_record(std::span<const std::uint8_t> value) {
  return decode_record<LoanRecord>(value);
}

json::Result<LoanRecord> decode_loan_record_json(std::span<const std::uint8_t> value) {
  return json::decode<LoanRecord>(value);
}

// A JSON text does not pass for binary: after 32 id bytes, the next eight would be the length of
// `lender`, and eight printable characters give at least 2^61.
std::optional<LoanRecord> read_loan_record(std::span<const std::uint8_t> value) {
  if (auto b = decode_loan_record(value)) return std::move(*b);
  if (auto j = decode_loan_record_json(value)) return std::move(*j);
  return std::nullopt;
}

Bytes encode_loan_record(const LoanRecord& l) { return encode_record(l); }

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::LoanRecord)
TESMIR_JSON_INSTANTIATE(::tesmir::records::LoanRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::ChargeOffRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::LoanDefaultRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::TwapOrderRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::HedgeTwapOrderRecord)
