#pragma once
// Two kinds of credit the state database keeps, each under its 32-byte id:
//  - CreditFacilityRecord (`credit_facilities`): an institutional standby facility, a US-dollar
//    limit a lender commits to a corporate borrower behind locked QV collateral;
//  - CreditRecord (`credits`): a credit line a grantor authorises for a beneficiary.
// Both are the plain field sequence; fields declared with defaults for other readers are always
// present here. The codecs check no content (ids against keys, totals, status texts).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

struct CreditFacilityRecord {
  Bytes32 facility_id{};
  std::string lender_wallet;
  std::string borrower_wallet;
  std::string borrower_entity_name;
  std::optional<std::string> peld_badge_id;  // identity badge of the borrower, when given
  std::uint64_t facility_limit_usd_cents = 0;
  std::uint32_t commitment_fee_bps = 0;
  std::uint32_t drawn_interest_rate_bps = 0;
  std::string draw_condition;
  std::string facility_currency;  // "Usdc" or "Qv"
  u128 qv_collateral_velkins = 0;
  std::optional<bool> extension_right;
  std::optional<std::uint32_t> max_extensions;  // absent: the governed default
  std::uint32_t extensions_used = 0;
  std::uint64_t created_at = 0;
  std::string facility_type;    // "StandbyRevolving"
  std::string repayment_right;  // "BorrowerOnly"
  std::optional<std::uint64_t> maturity_date;  // always absent: no fixed maturity
  bool discharge_on_dissolution = false;
  std::uint64_t total_drawn_usd_cents = 0;
  std::uint64_t total_repaid_usd_cents = 0;
  std::uint64_t outstanding_usd_cents = 0;
  std::string status;  // "Active", "TerminationNotice", "Terminated" or "ChargedOff"
  std::optional<std::uint64_t> termination_notice_at;
  std::optional<std::string> termination_notice_by;
  std::optional<std::string> termination_reason;
  std::optional<std::uint64_t> terminated_at;
  std::optional<std::uint64_t> notice_seconds;
  bool partial_refund_eligible = false;
  std::optional<std::string> memo;
  std::string tx_id;
  bool suspended = false;  // forbearance in force
  std::optional<std::string> suspension_reason;
  std::optional<std::uint64_t> suspension_until;
  TESMIR_FIELDS(CreditFacilityRecord, facility_id, lender_wallet, borrower_wallet, borrower_entity_name,
                peld_badge_id, facility_limit_usd_cents, commitment_fee_bps, drawn_interest_rate_bps, draw_condition,
                facility_currency, qv_collateral_velkins, extension_right, max_extensions, extensions_used,
                created_at, facility_type, repayment_right, maturity_date, discharge_on_dissolution,
                total_drawn_usd_cents, total_repaid_usd_cents, outstanding_usd_cents, status,
                termination_notice_at, termination_notice_by, termination_reason, terminated_at, notice_seconds,
                partial_refund_eligible, memo, tx_id, suspended, suspension_reason, suspension_until)
};

Bytes encode_credit_facility_record(const CreditFacilityRecord& f);
// Bytes after `suspension_until` are ignored.
CodecResult<CreditFacilityRecord> decode_credit_facility_record(std::span<const std::uint8_t> value);

// Open: may be drawn. Exhausted: a draw reached the ceiling. Lapsed: the epoch sweep found an
// Open line at or past its expiry. Revoked: the grantor closed it.
TESMIR_ENUM(CreditStatus, Open, Exhausted, Lapsed, Revoked)

struct CreditRecord {
  Bytes32 credit_id{};
  DilithiumPublicKey grantor_pubkey;
  DilithiumPublicKey beneficiary_pubkey;
  std::uint64_t ceiling_velkins = 0;
  std::optional<std::uint64_t> per_draw_max_velkins;  // absent: no per-draw cap
  std::uint64_t expiry = 0;
  std::uint64_t drawn_velkins = 0;
  CreditStatus status = CreditStatus::Open;
  std::optional<Bytes> encrypted_terms;  // opaque to the ledger
  std::uint64_t created_at = 0;
  std::uint16_t record_version = 1;
  std::uint64_t outstanding_velkins = 0;
  TESMIR_FIELDS(CreditRecord, credit_id, grantor_pubkey, beneficiary_pubkey, ceiling_velkins, per_draw_max_velkins,
                expiry, drawn_velkins, status, encrypted_terms, created_at, record_version, outstanding_velkins)
};

Bytes encode_credit_record(const CreditRecord& c);
// Bytes after `outstanding_velkins` are ignored.
CodecResult<CreditRecord> decode_credit_record(std::span<const std::uint8_t> value);

}  // namespace tesmir::records

// Compiled once, in credit.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::CreditFacilityRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::CreditRecord)
