#pragma once
// A loan between friends with its principal in an off-chain anchor currency and QV in
// escrow, kept in `friendly_loans` as one compact JSON object under its 32-byte id. The
// texts (status, lender, addresses) belong to the handlers and are stored unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/json/annotations.hpp"
#include "core/json/reader.hpp"
#include "core/types.hpp"

namespace tesmir::records {

struct FriendlyLoanRecord {
  Bytes32 loan_id{};
  std::string lender;
  std::string borrower_email_hash;
  std::optional<std::string> borrower_wallet;
  std::uint64_t principal_anchor_cents = 0;
  std::uint64_t locked_qv_anchor_rate_cents = 0;  // anchor cents per QV at creation
  std::uint64_t escrow_velkins = 0;
  std::uint32_t term_days = 0;
  std::uint32_t grace_days = 0;
  std::string repayment_base_address;
  std::uint64_t created_at = 0;
  std::uint64_t due_at = 0;
  std::uint64_t write_off_at = 0;
  std::string status;
  std::optional<std::uint64_t> repayment_anchor_cents;
  std::optional<std::string> base_tx_hash;
  std::optional<std::string> write_off_tx_id;
  std::optional<std::string> memo;
  std::string loan_currency;
  std::string claim_token;  // what the borrower accepts with
  std::optional<std::string> friend_address;
  std::uint64_t base_address_expires_at = 0;
  std::optional<std::uint64_t> base_address_provided_at;
  bool suspended = false;
  std::optional<std::string> suspension_reason;
  std::optional<std::uint64_t> suspension_until;
  std::optional<std::string> servicer;
  TESMIR_FIELDS(FriendlyLoanRecord, loan_id, lender, borrower_email_hash, borrower_wallet, principal_anchor_cents,
                locked_qv_anchor_rate_cents, escrow_velkins, term_days, grace_days, repayment_base_address,
                created_at, due_at, write_off_at, status, repayment_anchor_cents, base_tx_hash, write_off_tx_id, memo,
                loan_currency, claim_token, friend_address, base_address_expires_at, base_address_provided_at,
                suspended, suspension_reason, suspension_until, servicer)
  // Members added after the first layout: an older document (or a short array) leaves them out.
  TESMIR_JSON_DEFAULTS(loan_currency, claim_token, friend_address, base_address_expires_at, base_address_provided_at,
                       suspended, suspension_reason, suspension_until, servicer)
};

std::string encode_friendly_loan_record_json(const FriendlyLoanRecord& l);
json::Result<FriendlyLoanRecord> decode_friendly_loan_record_json(std::span<const std::uint8_t> value);
json::Result<FriendlyLoanRecord> decode_friendly_loan_record_json(std::string_view value);

}  // namespace tesmir::records
