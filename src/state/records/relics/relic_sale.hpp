#pragma once
// A relic listed at a fixed price, kept in the meta tree beside the relic (whose own record a
// listing never changes), and the custody record left behind when a sale or a seizure hands
// a relic to a new holder. Both are compact JSON, members in declaration order, 32-byte ids
// as arrays of 32 integers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/types.hpp"

namespace tesmir::records {

TESMIR_ENUM(RelicSaleStatus, Open, Closed, Cancelled)

struct RelicSaleRecord {
  Bytes32 sale_id{};  // equal to the id in its key
  Bytes32 relic_id{};
  Bytes32 seller{};   // an account id, written as 32 integers
  std::uint64_t ask_velkins = 0;
  std::optional<std::uint64_t> expires_at;  // absent: never expires
  RelicSaleStatus status = RelicSaleStatus::Open;
  TESMIR_FIELDS(RelicSaleRecord, sale_id, relic_id, seller, ask_velkins, expires_at, status)
};

// "relic_sale/v1/" + the sale id in lower-case hex.
std::string relic_sale_key(const Bytes32& sale_id);
// "relic_sale_open/v1/" + the relic id in lower-case hex: the relic's one open listing.
std::string relic_sale_open_key(const Bytes32& relic_id);
// BLAKE3("tesmir/relic-sale/v1" ‖ tx id ‖ action index as u64 LE); the tag is hashed without
// a terminating zero byte, and the index makes every listing of one transaction distinct.
Bytes32 relic_sale_id(const TxId& tx_id, std::uint64_t action_index);

// Written once per sale or seizure, never changed or removed.
struct RelicCustodyRecord {
  Bytes32 transaction_id{};
  std::uint64_t action_index = 0;
  Bytes32 relic_id{};
  std::string previous_holder;
  std::string holder;
  std::uint64_t occurred_at = 0;
  std::string reason;  // "sale" or "pledge-seizure"
  TESMIR_FIELDS(RelicCustodyRecord, transaction_id, action_index, relic_id, previous_holder, holder, occurred_at,
                reason)
};

// "relic_custody/v1/" + the transaction id in hex + "/" + the action index in decimal.
std::string relic_custody_key(const Bytes32& transaction_id, std::uint64_t action_index);

// ---- the issuer's approval of one offer, and an armed revocation (meta values)
// "relic_approval:" + the offer id in hex: the approving epoch day as 8 little-endian bytes.
std::string relic_approval_key(const Bytes32& offer_id);
// "relic_revocation_armed:" + the relic id in hex: 40 bytes while a revocation is armed.
std::string relic_revocation_armed_key(const Bytes32& relic_id);

inline constexpr std::size_t kRelicRevocationArmedLen = 40;
inline constexpr std::uint64_t kRelicRevocationDelayEpochs = 365;
inline constexpr std::uint64_t kRelicApprovalValidEpochs = 30;

struct ArmedRevocation {
  std::uint64_t armed_epoch = 0;
  Bytes32 reason_hash{};
  // armed_epoch + 365, saturating.
  std::uint64_t effective_epoch() const;
  Bytes encode() const;
  // Armed exactly when the value is 40 bytes; anything else (the empty value an execution
  // leaves) is not armed.
  static std::optional<ArmedRevocation> decode(std::span<const std::uint8_t> value);
};

Bytes encode_le64(std::uint64_t v);
// The approving day, when the value is exactly 8 bytes.
std::optional<std::uint64_t> decode_le64(std::span<const std::uint8_t> value);

}  // namespace tesmir::records
