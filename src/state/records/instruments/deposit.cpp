/*
 * Reads and writes term deposits as JSON through the typed codec; the byte and text overloads of
 * the reader differ only in the input they take.
 */
#include "state/records/instruments/deposit.hpp"

#include "core/json/codec.hpp"
#include "state/records/instruments/deposit_json.hpp"
#include "state/records/instruments/escrow_deposit_json.hpp"

namespace tesmir::records {

std::string encode_deposit_record_json(const DepositRecord& d) { return json::encode(d); }

json::Result<DepositRecord> decode_deposit_record_json(std::span<const std::uint8_t> value) {
  return json::decode<DepositRecord>(value);
}
json::Result<DepositRecord> decode_deposit_record_json(std::string_view value) {
  return json::decode<DepositRecord>(value);
}

}  // namespace tesmir::records

// The escrow deposit has no functions here, but its codec header names this source as its home.
TESMIR_JSON_INSTANTIATE(::tesmir::records::DepositRecord)
TESMIR_JSON_INSTANTIATE(::tesmir::records::EscrowDeposit)
