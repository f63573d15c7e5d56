#pragma once
// A loan document read once into typed members. The verbs ask the view, never the document,
// for what they read; a verb that edits the loan edits `doc`, the object as stored, and
// writes it whole, so members no verb knows are written back as they were read and the
// bytes follow from the edits alone.
//
// Every member reads as the lookups by name always read it: a member that is absent or of
// another JSON kind reads as nothing, as the empty text or as false, and the decode itself
// refuses nothing. The one member whose bad form is a refusal, the unpaid interest of a v1
// loan, is kept as read and refused where a verb asks for it, so a verb meets its checks in
// the order it always did. The members are those of the document as read: an edit of `doc`
// does not change them.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::engine::loans {

// One entry of `stages`.
struct LoanStageView {
  bool object = false;  // the entry is an object; the members below are read from one only
  std::optional<std::uint64_t> due_at;
  std::optional<std::uint64_t> amount_qv;
  std::string payment_type;
};

// `interest_rate`: {"Fixed": bps} or {"Variable": {spread_bps, cap_bps, floor_bps, ...}}.
struct LoanRateView {
  bool object = false;
  std::optional<std::uint64_t> fixed;
  bool variable = false;  // a `Variable` member of any kind
  std::optional<std::uint64_t> spread_bps, cap_bps, floor_bps;
};

// An integer member with the range of either integer kind, and its text as stored.
struct LoanIntMember {
  i128 value = 0;
  std::string text;
};

// `transferable`: absent, "Locked", Restricted (the text, with its conditions in
// `transfer_conditions`, or {"Restricted": conditions}), or anything else (free).
enum class LoanTransferFlag : std::uint8_t { Absent, Locked, Restricted, Other };

struct LoanDocumentView {
  json::Value doc;  // the object as read, for edits and the write back

  // ---- parties (texts: a member that is no string reads as "")
  std::string lender_wallet;
  bool lender_wallet_present = false;  // a `lender_wallet` member of any kind
  std::optional<std::string> lender;  // the older documents' name of the lender, when a string
  std::string borrower_wallet;
  bool borrower_wallet_present = false;  // of any kind
  bool borrower_wallet_is_text = false;
  std::optional<std::string> current_owner;  // when a string, even an empty one
  std::optional<std::string> servicer;       // when a string

  // ---- status: a text, or an object whose keys name it
  bool status_present = false;
  std::optional<std::string> status_text;  // when a string, as stored
  std::string status_json;                 // the member's compact text; "" when absent
  std::vector<std::string> status_names;   // lower-cased: the text, or every key of an object
  std::optional<std::string> status_name;  // lower-cased: the text, or the single key of an object
  std::optional<std::string> status_variant;  // as stored: the text, or the first key of an object
  std::optional<std::string> status_display;  // the member's JSON text in its own order
  std::optional<std::int64_t> defaulted_at;   // of a {"Defaulted": {...}} status

  // ---- forbearance
  bool suspended = false;  // a `suspended` of true
  std::optional<std::uint64_t> suspension_until;
  std::optional<std::string> suspension_reason;  // when a string

  // ---- amounts and times
  std::optional<std::uint64_t> principal_velkins, principal_qv, principal_repaid_velkins;
  std::optional<std::uint64_t> grace_period_days;
  std::optional<std::int64_t> created_at, accepted_at, last_settlement_at, last_payment_at;
  std::optional<std::int64_t> rescission_expires_at;  // within the signed 64-bit range
  std::optional<LoanIntMember> rescission_expires_int;  // any integer
  LoanRateView interest_rate;
  bool interest_unpaid_present = false;
  std::optional<u128> interest_unpaid_value;  // canonical decimal text of a non-zero amount
  std::string interest_unpaid_json;           // the member as stored, for the refusal

  // ---- schedule and terms
  std::optional<std::vector<LoanStageView>> stages;  // when an array
  std::optional<std::string> stages_json;            // the member's compact text, of any kind
  std::optional<std::string> prepayment;             // when a string
  std::string payment_source_policy;                 // the variant's name; "Open" without one
  std::optional<std::array<std::uint64_t, 32>> exclusive_payer;  // an ExclusiveDelegate's payer bytes
  std::optional<std::vector<std::string>> authorized_payer_wallets;  // each entry's `wallet`
  std::string exit_rights;  // a Revolving loan's exit rights by name; "EitherParty" without one
  std::optional<LoanIntMember> renewal_period_seconds;  // a Revolving loan's, when an integer
  std::optional<std::uint64_t> stages_paid_count;
  bool in_channel = false;                  // a `channel_id` text
  std::optional<std::string> loan_id_hex;  // when a string

  // ---- the loan as a claim that changes hands
  LoanTransferFlag transferable = LoanTransferFlag::Absent;
  std::optional<std::uint64_t> governance_unlock_at;  // of a Restricted flag's conditions
  // A Restricted flag's conditions reach beyond the unlock date (accredited holders, consents,
  // jurisdictions, a holding period).
  bool conditions_beyond_unlock = false;
  std::optional<std::uint64_t> retired_basis_points;
  std::optional<std::string> terms_visibility;  // when a string

  // ---- readers over the members
  // True when the status equals or begins with one of `allowed` (lower-case).
  bool status_matches(std::initializer_list<std::string_view> allowed) const;
  // `current_owner` when non-empty, else `lender_wallet` when non-empty.
  std::optional<std::string> creditor() const;
  // Principal less principal repaid, floored at 0.
  u128 outstanding_principal() const;
  // The annual rate in basis points; VariableRateNoIndex for a variable rate without an index.
  Result<std::uint64_t> effective_rate_bps(std::uint64_t deposit_max_rate, std::optional<std::uint64_t> rate_index) const;
  // Simple interest on `outstanding` since the last settlement (or acceptance, or creation).
  u128 accrued_interest(u128 outstanding, std::uint64_t rate_bps, Timestamp now) const;
  // The unpaid interest of a v1 loan: 0 without the member, Storage for one of another form.
  Result<u128> interest_unpaid(const Bytes32& loan_id) const;
};

// The view of a document; a JSON value that is not an object reads as one without members.
LoanDocumentView view_loan_document(json::Value doc);

// An authority grant (tree `authority_grants`).
struct AuthorityGrantView {
  json::Value doc;  // the object as read, for edits and the write back
  std::string grantor_wallet, grantee_wallet, authority_type;
  bool grantee_wallet_present = false;
  std::optional<std::string> status;  // when a string
  bool can_subgrant = false;          // a `can_subgrant` of true
  std::optional<std::uint64_t> max_coverage_ratio_bp, max_investable_bp, revocation_notice_seconds;
};
AuthorityGrantView view_authority_grant(json::Value doc);

// A rescission escrow: `amount_velkins` and the lender it returns to.
struct LoanEscrowView {
  std::optional<u128> amount_velkins;       // canonical decimal text of a non-zero amount
  std::optional<std::string> amount_text;  // the amount's text as stored, when a string
  std::string lender_wallet;
};
LoanEscrowView view_loan_escrow(const json::Value& escrow);

}  // namespace tesmir::engine::loans
