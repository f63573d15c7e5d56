/*
 * Turns an open contract into JSON text and back, and builds its meta key.
 */
#include "state/records/groups/contract_json.hpp"

namespace tesmir::records {

std::string encode_contract_record_json(const ContractRecord& c) { return json::encode(c); }

json::Result<ContractRecord> decode_contract_record_json(std::span<const std::uint8_t> value) {
  return json::decode<ContractRecord>(value);
}
json::Result<ContractRecord> decode_contract_record_json(std::string_view value) {
  return json::decode<ContractRecord>(value);
}

// The id is appended unchecked: "ab12" gives "contract:ab12", and an empty id leaves the bare
// prefix.
std::string contract_record_key(std::string_view contract_id) {
  std::string k(kContractKeyPrefix);
  k += contract_id;
  return k;
}

}  // namespace tesmir::records

TESMIR_JSON_INSTANTIATE(::tesmir::records::ContractRecord)
