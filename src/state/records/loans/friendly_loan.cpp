/*
 * Stores loans between friends as JSON and reads them back from bytes or text. Both readers use
 * one codec, so they apply the same defaults for omitted members.
 */
#include "state/records/loans/friendly_loan_json.hpp"

namespace tesmir::records {

std::string encode_friendly_loan_record_json(const FriendlyLoanRecord& l) { return json::encode(l); }

json::Result<FriendlyLoanRecord> decode_friendly_loan_record_json(std::span<const std::uint8_t> value) {
  return json::decode<FriendlyLoanRecord>(value);
}
json::Result<FriendlyLoanRecord> decode_friendly_loan_record_json(std::string_view value) {
  return json::decode<FriendlyLoanRecord>(value);
}

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::FriendlyLoanRecord)
