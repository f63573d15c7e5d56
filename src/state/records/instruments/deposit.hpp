#pragma once
// A term deposit, kept in `deposits` as one compact JSON object under its 32-byte id. The
// writer emits every member in declaration order (absent options as null), so a record read
// back from its own bytes never relies on the reader's defaults.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/json/annotations.hpp"
#include "core/json/reader.hpp"
#include "core/types.hpp"

namespace tesmir::records {

TESMIR_ENUM(DepositStatus, Active, Matured, Settled, Defaulted)

struct DepositRecord {
  Bytes32 deposit_id{};
  DilithiumPublicKey depositor_pubkey;
  DilithiumPublicKey obligor_pubkey;
  std::uint64_t principal_velkins = 0;
  std::uint64_t rate_basis_points = 0;
  std::uint64_t term_seconds = 0;
  // "Daily", "Monthly" and "Annually" compound; any other text is simple interest.
  std::string compounding;
  std::uint64_t maturity_timestamp = 0;
  std::uint64_t total_due_velkins = 0;  // owed by the obligor at maturity
  std::optional<std::uint64_t> penalty_basis_points;
  DepositStatus status = DepositStatus::Active;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> settled_at;
  bool auto_renew = false;
  std::uint32_t renewal_count = 0;
  std::uint64_t accrued_yield_velkins = 0;
  TESMIR_FIELDS(DepositRecord, deposit_id, depositor_pubkey, obligor_pubkey, principal_velkins, rate_basis_points,
                term_seconds, compounding, maturity_timestamp, total_due_velkins, penalty_basis_points, status,
                created_at, settled_at, auto_renew, renewal_count, accrued_yield_velkins)
  TESMIR_JSON_DEFAULTS(auto_renew, renewal_count, accrued_yield_velkins)
};

std::string encode_deposit_record_json(const DepositRecord& d);
json::Result<DepositRecord> decode_deposit_record_json(std::span<const std::uint8_t> value);
json::Result<DepositRecord> decode_deposit_record_json(std::string_view value);

}  // namespace tesmir::records
