/*
 * Passes conditional records to and from their stored bytes through the shared record codec,
 * adding no checks of its own.
 */
#include "state/records/instruments/conditional.hpp"

namespace tesmir::records {

Bytes encode_conditional_record(const ConditionalRecord& c) { return encode_record(c); }

CodecResult<ConditionalRecord> decode_conditional_record(std::span<const std::uint8_t> value) {
  return decode_record<ConditionalRecord>(value);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::ConditionalRecord)
