#pragma once
// Loans: the lender's offer and the replies to it, a loan's life after origination (default,
// reinstatement, write-off, early payoff, completion, the lender's memo, exit, charge-off),
// forbearance and servicers, payment channels, the secondary market and rescission,
// credit-history visibility and purge, loan flags, the accredited-lender registry, milestone
// draws, the friendly loan and the credit facility; and the operational authority and
// obligation layer over them (transfer, split into tranches, retirement, the lender's transfer
// flag and terms visibility, partial exit).
//
// A loan is named by 32 raw bytes in some verbs and by its text form in others; the two are
// different encodings and each verb keeps the form it was defined with. Amounts named in cents
// count hundredths of the anchor or US currency; amounts named in velkins count velkins. Basis
// points count ten-thousandths.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/shared.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// The offer

// Where a variable rate comes from.
namespace rate_source {
struct ExternalOracle {
  std::string value{};
  TESMIR_TRANSPARENT(ExternalOracle, value)
};

struct LenderProvided {
  TESMIR_FIELDS(LenderProvided)
};

struct BothPartiesAgree {
  TESMIR_FIELDS(BothPartiesAgree)
};

}  // namespace rate_source

using RateSource =
    std::variant<rate_source::ExternalOracle, rate_source::LenderProvided, rate_source::BothPartiesAgree>;

// The loan's rate.
namespace interest_rate {
struct Fixed {
  std::uint32_t value{};
  TESMIR_TRANSPARENT(Fixed, value)
};

struct Variable {
  std::uint32_t spread_bps{};
  std::uint64_t adjustment_period_seconds{};
  std::optional<std::uint32_t> cap_bps{};
  std::optional<std::uint32_t> floor_bps{};
  RateSource rate_source{};
  TESMIR_FIELDS(Variable, spread_bps, adjustment_period_seconds, cap_bps, floor_bps, rate_source)
};

}  // namespace interest_rate

using InterestRate = std::variant<interest_rate::Fixed, interest_rate::Variable>;

// How an obligation retired before term is valued.
TESMIR_ENUM(CallValuationBasis, Par, Market)

// Who may end a revolving loan.
namespace exit_rights {
struct EitherParty {
  TESMIR_FIELDS(EitherParty)
};

struct LenderOnly {
  CallValuationBasis call_basis{};
  TESMIR_FIELDS(LenderOnly, call_basis)
};

struct BorrowerOnly {
  TESMIR_FIELDS(BorrowerOnly)
};

struct MutualConsent {
  TESMIR_FIELDS(MutualConsent)
};

}  // namespace exit_rights

using ExitRights = std::variant<exit_rights::EitherParty, exit_rights::LenderOnly, exit_rights::BorrowerOnly,
                                exit_rights::MutualConsent>;

// What must hold for a revolving loan to renew at the end of a period.
namespace revival_condition {
struct Always {
  TESMIR_FIELDS(Always)
};

struct OracleBelow {
  std::string oracle_source{};
  std::uint32_t threshold_bps{};
  TESMIR_FIELDS(OracleBelow, oracle_source, threshold_bps)
};

struct OracleAbove {
  std::string oracle_source{};
  std::uint32_t threshold_bps{};
  TESMIR_FIELDS(OracleAbove, oracle_source, threshold_bps)
};

struct OracleBetween {
  std::string oracle_source{};
  std::uint32_t floor_bps{};
  std::uint32_t ceiling_bps{};
  TESMIR_FIELDS(OracleBetween, oracle_source, floor_bps, ceiling_bps)
};

struct CustomAttestation {
  AccountId attestor{};
  std::string description{};
  std::uint64_t attestation_window_seconds{};
  TESMIR_FIELDS(CustomAttestation, attestor, description, attestation_window_seconds)
};

}  // namespace revival_condition

using RevivalCondition =
    std::variant<revival_condition::Always, revival_condition::OracleBelow, revival_condition::OracleAbove,
                 revival_condition::OracleBetween, revival_condition::CustomAttestation>;

// Fixed schedule or revolving line.
namespace loan_type {
struct FixedSchedule {
  TESMIR_FIELDS(FixedSchedule)
};

struct Revolving {
  std::uint64_t renewal_period_seconds{};
  std::uint32_t rate_cap_per_period_bps{};
  std::uint32_t renewal_fee_bps{};
  std::uint64_t min_notice_seconds{};
  ExitRights exit_rights{};
  std::optional<std::uint64_t> max_term_seconds{};
  RevivalCondition revival_condition{};
  TESMIR_FIELDS(Revolving, renewal_period_seconds, rate_cap_per_period_bps, renewal_fee_bps, min_notice_seconds,
                exit_rights, max_term_seconds, revival_condition)
};

}  // namespace loan_type

using LoanType = std::variant<loan_type::FixedSchedule, loan_type::Revolving>;

// How closely a payment must match the amount due.
namespace payment_match {
struct Exact {
  TESMIR_FIELDS(Exact)
};

struct WithinBps {
  std::uint16_t value{};
  TESMIR_TRANSPARENT(WithinBps, value)
};

struct PartialAccepted {
  TESMIR_FIELDS(PartialAccepted)
};

struct InstallmentsAllowed {
  std::uint8_t count{};
  std::uint64_t window_seconds{};
  TESMIR_FIELDS(InstallmentsAllowed, count, window_seconds)
};

struct MinimumRequired {
  std::uint64_t minimum_velkins{};
  TESMIR_FIELDS(MinimumRequired, minimum_velkins)
};

}  // namespace payment_match

using PaymentMatch = std::variant<payment_match::Exact, payment_match::WithinBps, payment_match::PartialAccepted,
                                  payment_match::InstallmentsAllowed, payment_match::MinimumRequired>;

// An event that puts the loan in default.
namespace default_trigger {
struct MissedPayment {
  std::uint64_t grace_period_seconds{};
  TESMIR_FIELDS(MissedPayment, grace_period_seconds)
};

struct EscrowShortfall {
  Bytes32 escrow_id{};
  std::uint64_t grace_period_seconds{};
  TESMIR_FIELDS(EscrowShortfall, escrow_id, grace_period_seconds)
};

struct CollateralUndersecured {
  std::uint8_t liquidation_threshold_pct{};
  TESMIR_FIELDS(CollateralUndersecured, liquidation_threshold_pct)
};

struct CustomCondition {
  std::string description{};
  AccountId attestor{};
  TESMIR_FIELDS(CustomCondition, description, attestor)
};

}  // namespace default_trigger

using DefaultTrigger = std::variant<default_trigger::MissedPayment, default_trigger::EscrowShortfall,
                                    default_trigger::CollateralUndersecured, default_trigger::CustomCondition>;

// An account besides the borrower that may pay.
struct AuthorizedPayer {
  AccountId wallet{};
  std::optional<std::string> description{};
  TESMIR_FIELDS(AuthorizedPayer, wallet, description)
};

// Which accounts may make payments.
namespace payment_source_policy {
struct Open {
  TESMIR_FIELDS(Open)
};

struct Restricted {
  TESMIR_FIELDS(Restricted)
};

struct ExclusiveDelegate {
  AccountId payer{};
  std::string description{};
  TESMIR_FIELDS(ExclusiveDelegate, payer, description)
};

}  // namespace payment_source_policy

using PaymentSourcePolicy = std::variant<payment_source_policy::Open, payment_source_policy::Restricted,
                                         payment_source_policy::ExclusiveDelegate>;

// Natural person or incorporated body.
TESMIR_ENUM(EntityType, Individual, Corporation)

// A third party's attestation about a counterparty.
struct CounterpartyVerification {
  AccountId verifier{};
  std::uint64_t verified_at{};
  std::string method{};
  std::optional<std::string> reference{};
  std::optional<Bytes32> attestation_hash{};
  TESMIR_FIELDS(CounterpartyVerification, verifier, verified_at, method, reference, attestation_hash)
};

// Who a party is beyond the account.
struct CounterpartyIdentity {
  EntityType entity_type{};
  std::optional<std::string> identity_ref{};
  std::optional<Bytes32> legal_name_hash{};
  std::optional<std::string> jurisdiction{};
  std::optional<CounterpartyVerification> verification{};
  TESMIR_FIELDS(CounterpartyIdentity, entity_type, identity_ref, legal_name_hash, jurisdiction, verification)
};

// Whether the principal ever falls due.
TESMIR_ENUM(MaturityMode, Scheduled, Perpetual)

// Tag 41: a lender offers a loan to a named borrower on stated terms.
struct LoanOffer {
  Bytes32 loan_id{};
  AccountId lender_wallet{};
  AccountId borrower_wallet{};
  std::uint64_t principal_velkins{};
  std::optional<PayAsDenomination> pay_as{};
  InterestRate interest_rate{};
  std::optional<std::string> rate_source_description{};
  LoanType loan_type{};
  std::optional<PaymentMatch> payment_match{};
  std::vector<DefaultTrigger> default_triggers{};
  std::optional<Bytes32> collateral_lock_id{};
  std::optional<std::uint8_t> liquidation_threshold_pct{};
  bool escrow_required{};
  std::optional<Bytes32> escrow_id{};
  std::optional<std::string> servicer_portal_url{};
  std::vector<AuthorizedPayer> authorized_payers{};
  PaymentSourcePolicy payment_source_policy{};
  std::optional<std::uint64_t> offer_expiry_seconds{};
  bool requires_autopay{};
  std::optional<std::string> memo{};
  std::optional<Bytes32> channel_id{};
  DilithiumSignature lender_signature{};
  std::optional<std::uint32_t> min_credit_history_months{};
  std::optional<bool> require_accredited_lender_history{};
  std::optional<bool> require_public_credit_history{};
  std::optional<bool> milestone_draws_enabled{};
  std::optional<bool> lender_only_exit{};
  std::optional<std::string> draw_requestor{};
  std::optional<CounterpartyIdentity> lender_identity{};
  std::optional<CounterpartyIdentity> borrower_identity{};
  MaturityMode maturity{};
  std::optional<TransferFlag> transferable{};
  std::optional<AccountId> current_owner{};
  std::optional<std::vector<TransferRecord>> transfer_history{};
  std::optional<TermsVisibility> terms_visibility{};
  std::optional<TrancheInfo> tranche_info{};
  std::optional<RetirementStatus> retirement_status{};
  std::optional<std::uint64_t> retired_basis_points{};
  TESMIR_FIELDS(LoanOffer, loan_id, lender_wallet, borrower_wallet, principal_velkins, pay_as, interest_rate,
                rate_source_description, loan_type, payment_match, default_triggers, collateral_lock_id,
                liquidation_threshold_pct, escrow_required, escrow_id, servicer_portal_url, authorized_payers,
                payment_source_policy, offer_expiry_seconds, requires_autopay, memo, channel_id, lender_signature,
                min_credit_history_months, require_accredited_lender_history, require_public_credit_history,
                milestone_draws_enabled, lender_only_exit, draw_requestor, lender_identity, borrower_identity, maturity,
                transferable, current_owner, transfer_history, terms_visibility, tranche_info, retirement_status,
                retired_basis_points)
};

// ---------------------------------------------------------------------------------------
// The replies to an offer and the change of payers

// Tag 42: the borrower accepts an offer.
struct LoanAcceptance {
  Bytes32 loan_id{};
  std::uint64_t accepted_at{};
  DilithiumSignature borrower_signature{};
  bool age_confirmed{};
  TESMIR_FIELDS(LoanAcceptance, loan_id, accepted_at, borrower_signature, age_confirmed)
};

// Tag 43: the borrower declines an offer.
struct LoanDecline {
  Bytes32 loan_id{};
  std::optional<std::string> reason{};
  std::uint64_t declined_at{};
  DilithiumSignature borrower_signature{};
  TESMIR_FIELDS(LoanDecline, loan_id, reason, declined_at, borrower_signature)
};

// Tag 44: the lender withdraws an offer.
struct LoanOfferWithdrawn {
  Bytes32 loan_id{};
  std::optional<std::string> reason{};
  std::uint64_t withdrawn_at{};
  DilithiumSignature lender_signature{};
  TESMIR_FIELDS(LoanOfferWithdrawn, loan_id, reason, withdrawn_at, lender_signature)
};

// One change to a loan's list of authorised payers.
namespace payer_update_action {
struct Add {
  AccountId wallet{};
  std::optional<std::string> description{};
  TESMIR_FIELDS(Add, wallet, description)
};

struct Remove {
  AccountId wallet{};
  TESMIR_FIELDS(Remove, wallet)
};

struct Replace {
  AccountId old_wallet{};
  AccountId new_wallet{};
  std::optional<std::string> description{};
  TESMIR_FIELDS(Replace, old_wallet, new_wallet, description)
};

}  // namespace payer_update_action

using PayerUpdateAction =
    std::variant<payer_update_action::Add, payer_update_action::Remove, payer_update_action::Replace>;

// Tag 45: lender and borrower change who, besides the borrower, may pay the loan.
struct LoanPayerUpdate {
  Bytes32 loan_id{};
  PayerUpdateAction update{};
  std::optional<std::string> reason{};
  DilithiumSignature lender_signature{};
  DilithiumSignature borrower_signature{};
  TESMIR_FIELDS(LoanPayerUpdate, loan_id, update, reason, lender_signature, borrower_signature)
};

// ---------------------------------------------------------------------------------------
// Servicing, the secondary market, credit history and draws

// A loan missed a payment stage beyond its grace period.
struct DefaultRecord {
  Bytes32 loan_id{};
  std::uint32_t missed_stage_index{};
  std::uint64_t missed_amount_qv{};
  std::uint32_t days_overdue{};
  std::uint64_t outstanding_balance_qv{};
  std::uint32_t stages_remaining{};
  std::uint64_t defaulted_at{};
  std::string memo;  // always present, may be empty
  TESMIR_FIELDS(DefaultRecord, loan_id, missed_stage_index, missed_amount_qv, days_overdue, outstanding_balance_qv,
                stages_remaining, defaulted_at, memo)
};

TESMIR_ENUM(LoanPaymentType, InterestOnly, PrincipalOnly, PrincipalAndInterest, BulletFinal, Custom)

// One stage of a loan's payment schedule; always 28 bytes on the wire.
struct LoanPaymentStage {
  std::uint64_t due_at{};
  std::uint64_t amount_qv{};
  // A one-variant enumeration, so always index 0 on the wire.
  PayAsDenomination pay_as{};
  LoanPaymentType payment_type{};
  std::uint32_t stage_index{};
  TESMIR_FIELDS(LoanPaymentStage, due_at, amount_qv, pay_as, payment_type, stage_index)
};

// Both parties reinstate a defaulted loan with a cure payment and a new schedule.
struct LoanReinstatement {
  Bytes32 loan_id{};
  std::uint64_t cure_amount_qv{};
  std::vector<LoanPaymentStage> new_stages;
  std::optional<std::string> memo;
  TESMIR_FIELDS(LoanReinstatement, loan_id, cure_amount_qv, new_stages, memo)
};

struct LoanWriteOff {
  Bytes32 loan_id{};
  std::uint64_t outstanding_balance_qv{};
  std::uint64_t write_off_date{};
  std::optional<std::string> memo;
  TESMIR_FIELDS(LoanWriteOff, loan_id, outstanding_balance_qv, write_off_date, memo)
};

struct LoanEarlyPayoff {
  Bytes32 loan_id{};
  std::uint64_t payoff_amount_qv{};
  std::optional<std::string> memo;
  TESMIR_FIELDS(LoanEarlyPayoff, loan_id, payoff_amount_qv, memo)
};

struct LoanCompletion {
  Bytes32 loan_id{};
  std::uint64_t total_paid_qv{};
  std::uint64_t completion_date{};
  std::uint32_t stages_completed{};
  std::string memo;  // always present, may be empty
  TESMIR_FIELDS(LoanCompletion, loan_id, total_paid_qv, completion_date, stages_completed, memo)
};

// The lender's note on a default record.
struct LenderMemo {
  Bytes32 loan_id{};
  Bytes32 default_record_id{};
  std::string memo;
  DilithiumSignature lender_signature;
  TESMIR_FIELDS(LenderMemo, loan_id, default_record_id, memo, lender_signature)
};

struct ChannelOpen {
  Bytes32 channel_id{};
  AccountId counterparty;
  std::uint64_t locked_velkins{};
  std::optional<std::string> metadata;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ChannelOpen, channel_id, counterparty, locked_velkins, metadata, ext)
};

struct ChannelClose {
  Bytes32 channel_id{};
  // Signed: the net may run either way between the two parties.
  std::int64_t net_settlement_velkins{};
  std::uint64_t payment_count{};
  Bytes32 final_state_hash{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ChannelClose, channel_id, net_settlement_velkins, payment_count, final_state_hash, ext)
};

struct LoanExit {
  Bytes32 loan_id{};
  DilithiumSignature exiting_party_signature;
  TESMIR_FIELDS(LoanExit, loan_id, exiting_party_signature)
};

// Sells a loan to a new lender.
struct LoanTransfer {
  std::string loan_id;
  std::string new_lender_wallet;
  std::uint64_t transfer_price_velkins{};
  std::optional<std::string> memo;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(LoanTransfer, loan_id, new_lender_wallet, transfer_price_velkins, memo, ext)
};

struct LoanRescissionCancel {
  std::string loan_id;
  std::string cancelled_by;
  std::optional<std::string> reason;
  TESMIR_FIELDS(LoanRescissionCancel, loan_id, cancelled_by, reason)
};

// Waives the rest of the rescission period so the loan is active at once.
struct LoanRescissionWaive {
  std::string loan_id;
  std::string waived_by;
  TESMIR_FIELDS(LoanRescissionWaive, loan_id, waived_by)
};

// Private, the default, keeps a wallet's credit history from others.
TESMIR_ENUM(CreditVisibility, Private, Public)

// The latest entry for a wallet is the one in force.
struct CreditVisibilityUpdate {
  std::string wallet_address;
  CreditVisibility visibility{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(CreditVisibilityUpdate, wallet_address, visibility, ext)
};

struct LoanFlagPost {
  Bytes32 loan_id{};
  std::string flag_type;
  std::string posted_by;
  std::optional<std::string> memo;
  std::optional<std::string> dispute_annotation;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(LoanFlagPost, loan_id, flag_type, posted_by, memo, dispute_annotation, ext)
};

// A permanent purge of a wallet's payment detail; the submitter acknowledges that.
struct CreditHistoryPurge {
  std::string wallet_address;
  std::optional<std::string> reason;
  bool acknowledged_irreversible{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(CreditHistoryPurge, wallet_address, reason, acknowledged_irreversible, ext)
};

struct AccreditedLenderRegister {
  std::string lender_wallet;
  std::string institution_name;
  std::string jurisdiction;
  std::optional<std::string> license_reference;
  std::uint32_t credit_weight_multiplier{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AccreditedLenderRegister, lender_wallet, institution_name, jurisdiction, license_reference,
                credit_weight_multiplier, ext)
};

struct AccreditedLenderRevoke {
  std::string lender_wallet;
  std::optional<std::string> reason;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(AccreditedLenderRevoke, lender_wallet, reason, ext)
};

// Asks for a milestone draw on a loan.
struct DrawRequest {
  std::string loan_id;
  std::uint64_t amount_velkins{};
  std::optional<std::string> proof_hash;
  std::optional<std::string> memo;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DrawRequest, loan_id, amount_velkins, proof_hash, memo, ext)
};

struct DrawApproval {
  std::string loan_id;
  std::string draw_request_tx_id;
  std::uint64_t amount_velkins{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DrawApproval, loan_id, draw_request_tx_id, amount_velkins, ext)
};

struct DrawDecline {
  std::string loan_id;
  std::string draw_request_tx_id;
  std::optional<std::string> reason;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(DrawDecline, loan_id, draw_request_tx_id, reason, ext)
};

// ---------------------------------------------------------------------------------------
// Operational authority and obligations

// Tier1 is granted by the QVGC reserve; Tier2 is sub-granted by a Tier1 holder.
TESMIR_ENUM(AuthorityType, Tier1, Tier2)

struct AuthorityGrantAction {
  AccountId grantee_wallet;
  AuthorityType authority_type{};
  std::uint64_t max_coverage_ratio_bp{};  // 50,000 is 5.0 times
  std::uint64_t max_investable_bp{};
  // Absolute cap, whatever the coverage ratio allows.
  std::uint64_t max_obligations_qv{};
  bool can_subgrant{};
  std::uint64_t subgrant_max_coverage_bp{};
  std::uint64_t subgrant_max_invest_bp{};
  std::uint64_t effective_from{};
  // Absent: the grant does not expire.
  std::optional<std::uint64_t> effective_until;
  std::uint64_t revocation_notice_seconds{};
  std::optional<std::string> memo;
  TESMIR_FIELDS(AuthorityGrantAction, grantee_wallet, authority_type, max_coverage_ratio_bp, max_investable_bp,
                max_obligations_qv, can_subgrant, subgrant_max_coverage_bp, subgrant_max_invest_bp, effective_from,
                effective_until, revocation_notice_seconds, memo)
};

struct AuthorityRevokeAction {
  TxId grant_vertex_id;
  std::string reason;  // always present
  TESMIR_FIELDS(AuthorityRevokeAction, grant_vertex_id, reason)
};

struct PartialExit {
  std::string loan_id;
  std::uint64_t amount_velkins{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PartialExit, loan_id, amount_velkins, ext)
};

struct ObligationTransfer {
  TxId obligation_id;
  AccountId from_wallet;
  AccountId to_wallet;
  std::uint64_t consideration_qv{};
  std::optional<std::string> consideration_currency;
  AccountId signed_by;
  TESMIR_FIELDS(ObligationTransfer, obligation_id, from_wallet, to_wallet, consideration_qv, consideration_currency,
                signed_by)
};

// The tranche count and the number of claim types are independent on the wire.
struct ObligationTranche {
  TxId parent_obligation_id;
  std::uint32_t tranche_count{};
  std::uint64_t face_value_per_tranche_qv{};
  std::vector<ClaimType> claim_types;
  AccountId signed_by;
  TESMIR_FIELDS(ObligationTranche, parent_obligation_id, tranche_count, face_value_per_tranche_qv, claim_types,
                signed_by)
};

struct ObligationRetire {
  TxId obligation_id;
  AccountId retiring_wallet;
  std::uint64_t retire_basis_points{};  // 10,000 retires all of it
  std::optional<std::string> announcement;
  TESMIR_FIELDS(ObligationRetire, obligation_id, retiring_wallet, retire_basis_points, announcement)
};

struct TransferFlagUpdate {
  TxId obligation_id;
  AccountId lender_wallet;
  TransferFlag new_flag;
  TESMIR_FIELDS(TransferFlagUpdate, obligation_id, lender_wallet, new_flag)
};

struct TermsVisibilityUpdate {
  TxId obligation_id;
  AccountId lender_wallet;
  TermsVisibility new_visibility{};
  TESMIR_FIELDS(TermsVisibilityUpdate, obligation_id, lender_wallet, new_visibility)
};

// ---------------------------------------------------------------------------------------
// The friendly loan, charge-off and the credit facility

// Usdc is hedged at creation with the rate locked and paid out on the Base network; Qv is
// paid by a direct ledger transfer.
TESMIR_ENUM(LoanCurrency, Usdc, Qv)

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

// The text form of a reason: its variant name, or "Other(" + text + ")".
std::string reason_text(const ChargeOffReason& reason);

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

std::string reason_text(const TerminationReason& reason);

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

// ---------------------------------------------------------------------------------------
// Loan forbearance and servicers (loans and servicers are named in their text forms)

// Forbearance blocks write-offs and charge-offs and still permits repayment.
struct LoanForbearanceSet {
  std::string loan_id;
  bool active = false;
  std::string reason;
  std::optional<std::uint64_t> until;
  TESMIR_FIELDS(LoanForbearanceSet, loan_id, active, reason, until)
};

struct LoanServicerAssign {
  std::string loan_id;
  std::string servicer_wallet;
  TESMIR_FIELDS(LoanServicerAssign, loan_id, servicer_wallet)
};

struct LoanServicerRevoke {
  std::string loan_id;
  TESMIR_FIELDS(LoanServicerRevoke, loan_id)
};

}  // namespace tesmir
