#pragma once
// The loan document: one JSON object per loan in tree `loans`, edited by key and written
// back whole. Every node must store the same bytes, so the document is written compactly
// with the members of every object in ascending byte order, and a document read and
// written back keeps each member's kind and value: integers stay integers at full 64-bit
// precision, and a number the reader could only hold as a float keeps the literal it was
// read from.
//
// Besides the document itself: the readers the loan verbs and sweeps share (status,
// creditor, effective rate, unpaid interest, outstanding principal and accrued interest),
// the JSON form of a loan offer, the payer update's JSON text, the terms block of a v1
// offer and the v1 rules record.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions/loans.hpp"
#include "core/json/annotations.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::records {

// ---- the document's bytes
// Compact, every object's members in ascending byte order, floats as their literal.
std::string loan_document_text(const json::Value& doc);
Bytes loan_document_bytes(const json::Value& doc);
// The stored bytes as a JSON object; nothing when they are not one.
std::optional<json::Value> parse_loan_document(std::span<const std::uint8_t> bytes);

// ---- typed reads of members (absent, or another kind, reads as nothing)
std::optional<std::uint64_t> member_u64(const json::Value& doc, std::string_view key);
std::optional<std::int64_t> member_i64(const json::Value& doc, std::string_view key);
std::string member_text(const json::Value& doc, std::string_view key);  // "" when absent
void set_member(json::Value& doc, std::string key, json::Value v);

// ---- status, creditor, rate
// The status name lower-cased: the string itself, or the single key of an object status.
std::optional<std::string> loan_status_name(const json::Value& doc);
// True when the lower-cased status equals or begins with one of `allowed`; every key of an
// object status is tried.
bool status_matches(const json::Value& doc, std::initializer_list<std::string_view> allowed);
// The status as compact JSON text (the tests "contains Reinstated" read it).
std::string status_json_text(const json::Value& doc);
// `current_owner` when it is a non-empty string, else `lender_wallet` when non-empty.
std::optional<std::string> loan_creditor(const json::Value& doc);

inline constexpr std::uint64_t kDepositMaxRateBasisPoints = 100'000;
// The annual rate in basis points a document's `interest_rate` yields; VariableRateNoIndex
// for a variable rate without an index.
Result<std::uint64_t> effective_rate_bps(const json::Value& doc, std::uint64_t deposit_max_rate,
                                         std::optional<std::uint64_t> rate_index);

// ---- unpaid interest of a v1 loan
Result<u128> read_interest_unpaid(const json::Value& doc, const Bytes32& loan_id);
// 0 removes the member; the text "0" is never stored.
void set_interest_unpaid(json::Value& doc, u128 amount);

// Canonical decimal text: digits, no sign, no leading zero, within 128 bits.
std::optional<u128> parse_canonical_u128(std::string_view text);

// ---- outstanding principal and accrued interest at `now`
// Principal less principal repaid, floored at 0.
u128 outstanding_principal(const json::Value& doc);
// Simple interest on `outstanding` at `rate_bps` since the last settlement (or acceptance,
// or creation), a product past 128 bits counting as the largest 128-bit value.
u128 accrued_interest(const json::Value& doc, u128 outstanding, std::uint64_t rate_bps, Timestamp now);

// ---- JSON forms
// The offer's JSON value: every field under its own name, byte strings (ids and accounts)
// as arrays of integers, absent options as null, variants as their name or a one-member
// object.
json::Value loan_offer_to_json(const LoanOffer& offer);
// The payer update's compact text, members in declaration order.
std::string payer_update_json(const PayerUpdateAction& update);

// ---- the terms block of a v1 offer
inline constexpr std::string_view kLoanTermsHeader = "tesmir-loan-terms/v1\n";
inline constexpr std::size_t kLoanTermsMaxMemo = 4096;
inline constexpr std::size_t kLoanTermsMaxPayments = 120;
inline constexpr std::uint32_t kLoanTermsMaxDefaultDays = 365;
inline constexpr std::uint64_t kLoanLatestDate = 4'102'444'800;  // 2100-01-01T00:00:00Z

struct ScheduledPayment {
  std::uint64_t due_at = 0;
  std::uint64_t amount_qv = 0;
  TESMIR_FIELDS(ScheduledPayment, due_at, amount_qv)
  TESMIR_JSON_DENY_UNKNOWN()
};
struct LoanTermsV1 {
  std::optional<std::uint64_t> collateral_qv;
  std::vector<ScheduledPayment> payments;
  std::optional<std::uint32_t> default_after_days;
};
// The validated terms of the memo's block; every refusal is Other "loan_rules_v1: ...".
Result<LoanTermsV1> parse_loan_terms_block(const LoanOffer& offer, std::uint64_t chain_time);

// ---- the rules record of a v1 loan (meta "loan_rules:v1:" + hex id)
struct LoanRulesV1 {
  std::uint8_t version = 1;
  std::int64_t offered_at = 0;
  std::optional<std::int64_t> expires_at;
  std::vector<ScheduledPayment> payments;
  std::optional<std::uint32_t> default_after_days;
  std::optional<std::uint64_t> collateral_qv;
  std::optional<std::uint8_t> liquidation_threshold_pct;
  TESMIR_FIELDS(LoanRulesV1, version, offered_at, expires_at, payments, default_after_days, collateral_qv,
                liquidation_threshold_pct)
  TESMIR_JSON_DENY_UNKNOWN()
  TESMIR_JSON_DEFAULTS(collateral_qv, liquidation_threshold_pct)
  TESMIR_JSON_OMIT_ABSENT(collateral_qv, liquidation_threshold_pct)
};
std::string loan_rules_v1_text(const LoanRulesV1& rules);
// The object form in any member order or the array form; unknown or repeated keys refused.
std::expected<LoanRulesV1, std::string> decode_loan_rules_v1(std::string_view text);

// Other "loan_rules_v1: " + text.
TesmirError loan_rules_refusal(std::string text);

}  // namespace tesmir::records
