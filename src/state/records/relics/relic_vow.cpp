#include "state/records/relics/relic_vow.hpp"

namespace tesmir::records {

Bytes encode_relic_vow_record(const RelicVowRecord& v) { return encode_record(v); }

CodecResult<RelicVowRecord> decode_relic_vow_record(std::span<const std::uint8_t> value) {
  return decode_record<RelicVowRecord>(value);
}

Bytes relic_vow_key(const Bytes32& relic_id, const AccountId& keeper) {
  Bytes k(relic_id.begin(), relic_id.end());
  k.insert(k.end(), keeper.bytes.begin(), keeper.bytes.end());
  return k;
}

Bytes relic_vow_keeper_index_key(const AccountId& keeper, const Bytes32& relic_id) {
  Bytes k(keeper.bytes.begin(), keeper.bytes.end());
  k.insert(k.end(), relic_id.begin(), relic_id.end());
  return k;
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::RelicVowRecord)
