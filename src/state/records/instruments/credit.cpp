/*
 * Turns credit facilities and credit lines into stored bytes and back by handing each to the
 * shared record helpers, which follow the field order listed in the type. Both wire codecs are
 * instantiated here.
 */
#include "state/records/instruments/credit.hpp"

namespace tesmir::records {

Bytes encode_credit_facility_record(const CreditFacilityRecord& f) { return encode_record(f); }

CodecResult<CreditFacilityRecord> decode_credit_facility_record(std::span<const std::uint8_t> value) {
  return decode_record<CreditFacilityRecord>(value);
}

Bytes encode_credit_record(const CreditRecord& c) { return encode_record(c); }

CodecResult<CreditRecord> decode_credit_record(std::span<const std::uint8_t> value) {
  return decode_record<CreditRecord>(value);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::CreditFacilityRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::CreditRecord)
