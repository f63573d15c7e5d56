#pragma once
// A keeper's vow to carry a relic forward, kept in `relic_vows` under relic id ‖ keeper.
// A release rewrites the row as Released beside the undertaking; nothing removes it.
#include <cstdint>
#include <span>
#include <variant>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

namespace vow_status {
// The undertaking is live; there is no expiry.
struct Standing {
  TESMIR_FIELDS(Standing)
};
// Discharged by a second vow act: that act's own id and its chain time.
struct Released {
  Bytes32 release_vow_id{};
  Timestamp released_at = 0;
  TESMIR_FIELDS(Released, release_vow_id, released_at)
};
}  // namespace vow_status
using VowStatus = std::variant<vow_status::Standing, vow_status::Released>;

struct RelicVowRecord {
  Bytes32 vow_id{};
  Bytes32 relic_id{};
  AccountId keeper{};
  std::uint16_t terms_version = 0;
  Bytes32 terms_digest{};
  Timestamp undertaken_at = 0;
  VowStatus status;
  TESMIR_FIELDS(RelicVowRecord, vow_id, relic_id, keeper, terms_version, terms_digest, undertaken_at, status)
};

inline constexpr std::size_t kRelicVowKeyLen = 64;

// 142 bytes standing, 182 released.
Bytes encode_relic_vow_record(const RelicVowRecord& v);
// Bytes after the status are ignored.
CodecResult<RelicVowRecord> decode_relic_vow_record(std::span<const std::uint8_t> value);
// relic id ‖ keeper, the row's key; the keeper index swaps the halves.
Bytes relic_vow_key(const Bytes32& relic_id, const AccountId& keeper);
Bytes relic_vow_keeper_index_key(const AccountId& keeper, const Bytes32& relic_id);

}  // namespace tesmir::records

// Compiled once, in relic_vow.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::RelicVowRecord)
