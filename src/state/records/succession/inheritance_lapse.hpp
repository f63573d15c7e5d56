#pragma once
// The value of a declined residuary share, parked for its estate to reclaim: meta
// "inheritance_lapsed:" + the declined offer's id in lower-case hex, a compact JSON object
// {"amount": decimal text, "estate_account": Base58, "lapsed_at": integer chain time,
// "offer_id": hex}. Nothing else holds the value while the record exists; the supply audit
// counts it through the key prefix until the estate reclaims it.
#include <cstdint>
#include <string>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::records {

struct InheritanceLapseRecord {
  Balance amount = 0;
  AccountId estate_account{};
  std::int64_t lapsed_at = 0;
  TxId offer_id{};  // the declined offer's id, written as hex
  TESMIR_FIELDS(InheritanceLapseRecord, amount, estate_account, lapsed_at, offer_id)
  static constexpr std::string_view tesmir_json_quoted = "amount";

  std::string to_json() const;
};

inline constexpr std::string_view kInheritanceLapsePrefix = "inheritance_lapsed:";
std::string inheritance_lapse_key(const Bytes32& offer_id);

}  // namespace tesmir::records
