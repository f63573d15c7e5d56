#pragma once
// Savings moves, unsecured-deposit default and renewal, the friendly loan, time-lock
// extension, loan charge-off, the credit facility and child-chain data records.
//
// Amounts named in cents count hundredths of the anchor or US currency; amounts named in
// velkins count velkins.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// Usdc is hedged at creation with the rate locked and paid out on the Base network; Qv is
// paid by a direct ledger transfer.
TESMIR_ENUM(LoanCurrency, Usdc, Qv)

namespace disbursement_election {
// A wallet address on the Base network that receives USDC.
struct Usdc {
  std::string base_address;
  TESMIR_FIELDS(Usdc, base_address)
};
// A ledger account, as text, that receives QV.
struct Qv {
  std::string tesmir_address;
  TESMIR_FIELDS(Qv, tesmir_address)
};
}  // namespace disbursement_election
using DisbursementElection = std::variant<disbursement_election::Usdc, disbursement_election::Qv>;

namespace extension_trigger {
struct LenderOffer {
  AccountId offered_by;
  std::uint64_t acceptance_window_secs{};
  bool requires_borrower_acceptance{};
  TESMIR_FIELDS(LenderOffer, offered_by, acceptance_window_secs, requires_borrower_acceptance)
};
struct BorrowerRequest {
  AccountId requested_by;
  bool pre_authorized{};
  TESMIR_FIELDS(BorrowerRequest, requested_by, pre_authorized)
};
struct OracleCondition {
  std::string oracle_id;
  std::string condition;
  TESMIR_FIELDS(OracleCondition, oracle_id, condition)
};
}  // namespace extension_trigger
using ExtensionTrigger = std::variant<extension_trigger::LenderOffer, extension_trigger::BorrowerRequest,
                                      extension_trigger::OracleCondition>;

// A reason with a fixed set of answers and a free-text last resort. The text form of a
// reason is its variant name; Other shows as "Other(" + text + ")".
namespace charge_off_reason {
struct EntityDissolved {
  TESMIR_FIELDS(EntityDissolved)
};
struct NoContactExceededThreshold {
  TESMIR_FIELDS(NoContactExceededThreshold)
};
struct BorrowerDeceased {
  TESMIR_FIELDS(BorrowerDeceased)
};
struct InsolvencyConfirmed {
  TESMIR_FIELDS(InsolvencyConfirmed)
};
struct OracleConfirmedUnrecoverable {
  TESMIR_FIELDS(OracleConfirmedUnrecoverable)
};
struct Other {
  std::string text;
  TESMIR_TRANSPARENT(Other, text)
};
}  // namespace charge_off_reason
using ChargeOffReason =
    std::variant<charge_off_reason::EntityDissolved, charge_off_reason::NoContactExceededThreshold,
                 charge_off_reason::BorrowerDeceased, charge_off_reason::InsolvencyConfirmed,
                 charge_off_reason::OracleConfirmedUnrecoverable, charge_off_reason::Other>;

namespace termination_reason {
struct RiskProfileChanged {
  TESMIR_FIELDS(RiskProfileChanged)
};
struct MarketWithdrawal {
  TESMIR_FIELDS(MarketWithdrawal)
};
struct Nonrenewal {
  TESMIR_FIELDS(Nonrenewal)
};
struct BorrowerRequest {
  TESMIR_FIELDS(BorrowerRequest)
};
struct MutualAgreement {
  TESMIR_FIELDS(MutualAgreement)
};
struct Other {
  std::string text;
  TESMIR_TRANSPARENT(Other, text)
};
}  // namespace termination_reason
using TerminationReason =
    std::variant<termination_reason::RiskProfileChanged, termination_reason::MarketWithdrawal,
                 termination_reason::Nonrenewal, termination_reason::BorrowerRequest,
                 termination_reason::MutualAgreement, termination_reason::Other>;

// The text form of a reason: its variant name, or "Other(" + text + ")".
std::string reason_text(const ChargeOffReason& reason);
std::string reason_text(const TerminationReason& reason);

// Moves an amount from the spendable balance into the savings lock. It carries its amount,
// so it is never a bare tag.
struct CreateSavingsDeposit {
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(CreateSavingsDeposit, amount_velkins)
};

struct WithdrawSavings {
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(WithdrawSavings, amount_velkins)
};

struct DepositDefault {
  Bytes32 deposit_id{};
  TESMIR_FIELDS(DepositDefault, deposit_id)
};

struct DepositSetAutoRenew {
  Bytes32 deposit_id{};
  bool auto_renew{};
  TESMIR_FIELDS(DepositSetAutoRenew, deposit_id, auto_renew)
};

// A friendly loan offered to a borrower known only by the digest of an e-mail address.
struct FriendlyLoanCreate {
  Bytes32 borrower_email_hash{};
  std::optional<AccountId> borrower_wallet;
  std::uint64_t principal_anchor_cents{};
  std::uint64_t locked_qv_anchor_rate_cents{};
  std::uint32_t term_days{};
  std::uint64_t escrow_velkins{};
  std::string repayment_base_address;
  std::optional<std::string> memo;
  std::optional<LoanCurrency> loan_currency;
  std::optional<std::string> claim_token;
  TESMIR_FIELDS(FriendlyLoanCreate, borrower_email_hash, borrower_wallet, principal_anchor_cents,
                locked_qv_anchor_rate_cents, term_days, escrow_velkins, repayment_base_address, memo, loan_currency,
                claim_token)
};

struct FriendlyLoanRepay {
  Bytes32 loan_id{};
  std::uint64_t repayment_anchor_cents{};
  std::string base_tx_hash;
  TESMIR_FIELDS(FriendlyLoanRepay, loan_id, repayment_anchor_cents, base_tx_hash)
};

struct FriendlyLoanWriteOff {
  Bytes32 loan_id{};
  TESMIR_FIELDS(FriendlyLoanWriteOff, loan_id)
};

struct FriendlyLoanAccept {
  Bytes32 loan_id{};
  std::string claim_token;
  DisbursementElection disbursement_election;
  TESMIR_FIELDS(FriendlyLoanAccept, loan_id, claim_token, disbursement_election)
};

struct FriendlyLoanCancel {
  Bytes32 loan_id{};
  std::optional<std::string> reason;
  TESMIR_FIELDS(FriendlyLoanCancel, loan_id, reason)
};

struct TimeLockExtend {
  Bytes32 lock_id{};
  std::uint64_t extension_seconds{};
  ExtensionTrigger trigger;
  DilithiumSignature signature;
  std::optional<std::string> memo;
  TESMIR_FIELDS(TimeLockExtend, lock_id, extension_seconds, trigger, signature, memo)
};

// The lender's accounting declaration that a receivable is no longer expected to be paid.
struct LoanChargeOff {
  Bytes32 loan_id{};
  std::uint64_t charged_off_amount_qv_velkins{};
  ChargeOffReason reason;
  std::optional<std::string> supporting_evidence;
  DilithiumSignature lender_signature;
  std::uint64_t charged_off_at{};
  std::optional<std::string> memo;
  TESMIR_FIELDS(LoanChargeOff, loan_id, charged_off_amount_qv_velkins, reason, supporting_evidence,
                lender_signature, charged_off_at, memo)
};

struct CreditFacilityCreate {
  Bytes32 facility_id{};
  AccountId borrower_wallet;
  std::string borrower_entity_name;
  std::optional<std::string> peld_badge_id;
  std::uint64_t facility_limit_usd_cents{};
  std::uint32_t commitment_fee_bps{};
  std::uint32_t drawn_interest_rate_bps{};
  std::string draw_condition;
  LoanCurrency facility_currency{};
  u128 qv_collateral_velkins{};
  std::optional<bool> extension_right;
  // Absent: the governed default number of extensions.
  std::optional<std::uint32_t> max_extensions;
  std::optional<std::string> memo;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(CreditFacilityCreate, facility_id, borrower_wallet, borrower_entity_name, peld_badge_id,
                facility_limit_usd_cents, commitment_fee_bps, drawn_interest_rate_bps, draw_condition,
                facility_currency, qv_collateral_velkins, extension_right, max_extensions, memo, ext)
};

struct CreditFacilityDraw {
  Bytes32 facility_id{};
  std::uint64_t draw_amount_usd_cents{};
  std::optional<std::string> proof_hash;
  std::optional<std::string> memo;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(CreditFacilityDraw, facility_id, draw_amount_usd_cents, proof_hash, memo, ext)
};

struct CreditFacilityRepay {
  Bytes32 facility_id{};
  std::uint64_t repayment_amount_usd_cents{};
  std::optional<std::string> base_tx_hash;
  std::optional<std::string> memo;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(CreditFacilityRepay, facility_id, repayment_amount_usd_cents, base_tx_hash, memo, ext)
};

struct CreditFacilityTerminate {
  Bytes32 facility_id{};
  // "lender" or "borrower"; the codec carries any text.
  std::string initiated_by;
  TerminationReason reason;
  // True withdraws a pending termination instead of giving one.
  bool abort{};
  bool partial_refund_eligible{};
  std::optional<std::uint64_t> notice_seconds;
  std::optional<std::string> memo;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(CreditFacilityTerminate, facility_id, initiated_by, reason, abort, partial_refund_eligible,
                notice_seconds, memo, ext)
};

// A data record written into a registered child-chain namespace. The digest is carried,
// not checked against the payload, here.
struct ChildChainRecord {
  std::string namespace_;  // "namespace"
  std::string record_id;
  std::string payload;
  Bytes32 payload_hash{};
  DilithiumSignature owner_signature;
  std::optional<std::string> previous_record_id;
  TESMIR_FIELDS(ChildChainRecord, namespace_, record_id, payload, payload_hash, owner_signature, previous_record_id)
  static constexpr std::array tesmir_renames = {std::pair{"namespace_", "namespace"}};
};

}  // namespace tesmir
