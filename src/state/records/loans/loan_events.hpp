#pragma once
// Records the loan and hedging verbs leave behind: a lender's charge-off of a loan, the
// default record of a missed stage, and the two time-weighted conversion orders.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/actions/loans.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// A loan written off by its lender, under the loan id: 68 bytes plus one per option tag,
// each present text with its 8-byte length, and `Other`'s text with its length. The reason
// is the charge-off verb's own type, so the record keeps exactly what the verb carried.
struct ChargeOffRecord {
  Bytes32 loan_id{};
  std::uint64_t charged_off_amount_qv_velkins = 0;  // velkins, whatever the name says
  ChargeOffReason reason;
  std::optional<std::string> supporting_evidence;
  std::string lender_wallet;
  std::uint64_t charged_off_at = 0;
  std::optional<std::string> memo;
  std::string tx_id;
  TESMIR_FIELDS(ChargeOffRecord, loan_id, charged_off_amount_qv_velkins, reason, supporting_evidence, lender_wallet,
                charged_off_at, memo, tx_id)

  static CodecResult<ChargeOffRecord> decode(std::span<const std::uint8_t> value) {
    return decode_record<ChargeOffRecord>(value);
  }
};

// A missed loan stage that defaulted the loan: 76 bytes plus the memo.
struct LoanDefaultRecord {
  Bytes32 loan_id{};
  std::uint32_t missed_stage_index = 0;
  std::uint64_t missed_amount_qv = 0;
  std::uint32_t days_overdue = 0;
  std::uint64_t outstanding_balance_qv = 0;
  std::uint32_t stages_remaining = 0;
  std::uint64_t defaulted_at = 0;
  std::string memo;
  TESMIR_FIELDS(LoanDefaultRecord, loan_id, missed_stage_index, missed_amount_qv, days_overdue,
                outstanding_balance_qv, stages_remaining, defaulted_at, memo)
};

// A QV conversion spread over days: 148 bytes plus the three texts.
struct TwapOrderRecord {
  Bytes32 order_id{};
  Bytes32 source_tx_id{};
  std::string wallet;
  u128 qv_remaining = 0;
  u128 qv_total = 0;
  std::uint64_t max_daily_bp = 0;  // largest share executed per day; 10000 is all of it
  std::uint32_t interval_hours = 0;
  std::string proceeds_address;
  std::uint64_t created_at = 0;
  std::uint64_t last_executed_at = 0;
  std::string status;
  TESMIR_FIELDS(TwapOrderRecord, order_id, source_tx_id, wallet, qv_remaining, qv_total, max_daily_bp,
                interval_hours, proceeds_address, created_at, last_executed_at, status)

  static CodecResult<TwapOrderRecord> decode(std::span<const std::uint8_t> value) {
    return decode_record<TwapOrderRecord>(value);
  }
};

// A hedge order converting a dollar total in slices: 94 bytes plus the two texts, 98 with
// `max_rate_bps`.
struct HedgeTwapOrderRecord {
  Bytes32 order_id{};
  std::string wallet;
  std::uint64_t total_usd_cents = 0;
  std::uint64_t filled_usd_cents = 0;
  std::optional<std::uint32_t> max_rate_bps;
  std::uint64_t max_daily_pool_bp = 0;
  std::uint32_t interval_hours = 0;
  bool partial_fill_ok = false;
  std::uint64_t created_at = 0;
  std::uint64_t last_filled_at = 0;
  std::string status;  // "Active", "Complete", "Cancelled" or "PartialFill"
  TESMIR_FIELDS(HedgeTwapOrderRecord, order_id, wallet, total_usd_cents, filled_usd_cents, max_rate_bps,
                max_daily_pool_bp, interval_hours, partial_fill_ok, created_at, last_filled_at, status)

  static CodecResult<HedgeTwapOrderRecord> decode(std::span<const std::uint8_t> value) {
    return decode_record<HedgeTwapOrderRecord>(value);
  }
};

}  // namespace tesmir::records

// Compiled once, in loan.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::ChargeOffRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::LoanDefaultRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::TwapOrderRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::HedgeTwapOrderRecord)
