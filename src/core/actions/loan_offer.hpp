/*
 * Models a loan offer as plain data, with no logic beyond the field lists handed to the TESMIR
 * macros. Each term that offers a choice is a std::variant of small structs, so the parameters of
 * a choice travel with it and cannot be set for another. LoanOffer gathers these variants beside
 * its scalar and optional fields. A variant that is not set holds its first alternative, so the
 * order of alternatives fixes the default as well as index(): a default offer has a Fixed rate of
 * 0, a FixedSchedule and an Open payment source.
 */
#pragma once
// The lender's loan offer, the record every loan starts from, with its rate, schedule, payment,
// default and identity terms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/transfer_timelock.hpp"
#include "core/types.hpp"

namespace tesmir {

// Where a variable rate comes from.
namespace rate_source {
struct ExternalOracle {
  // Empty by default, and since this is the first alternative of RateSource, a default Variable
  // rate holds an ExternalOracle with an empty name.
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
  // A single wrapped value, so the macro is TESMIR_TRANSPARENT; a second member would need a field
  // list and would change how the struct is walked.
  std::uint32_t value{};
  TESMIR_TRANSPARENT(Fixed, value)
};

struct Variable {
  // In basis points, where 100 make one percent: 250 is 2.5 percentage points. The field is
  // unsigned, so a negative spread cannot be expressed.
  std::uint32_t spread_bps{};
  std::uint64_t adjustment_period_seconds{};
  // Absent and zero differ: an absent cap sets no upper limit, while a cap of 0 is a limit of
  // zero. The same holds for the floor.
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
  // Only this alternative carries a valuation basis; switching the variant to another exit right
  // discards it.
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
  // Names its own oracle, separate from the loan's RateSource, so renewal can depend on a
  // different feed from the one that sets the rate.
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
  // Both bounds are plain unsigned values and the type does not order them; code that builds one
  // has to keep the floor at or below the ceiling, such as 200 and 600 for 2 to 6 percent.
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
  // Periods are in seconds: 2,592,000 is 30 days. With a max_term_seconds of 31,536,000 (365
  // days), twelve whole periods fit and five days are left over.
  std::uint64_t renewal_period_seconds{};
  std::uint32_t rate_cap_per_period_bps{};
  std::uint32_t renewal_fee_bps{};
  std::uint64_t min_notice_seconds{};
  ExitRights exit_rights{};
  // Absent means no maximum term is stated, which is not the same as a term of 0.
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
  // A tolerance in basis points: 50 is 0.5 percent, or 1,000 on an amount due of 200,000. The
  // 16-bit type reaches 65,535, so it does not by itself stop at 100 percent (10,000).
  std::uint16_t value{};
  TESMIR_TRANSPARENT(WithinBps, value)
};

struct PartialAccepted {
  TESMIR_FIELDS(PartialAccepted)
};

struct InstallmentsAllowed {
  // Eight bits, so at most 255 instalments can be stated; the default is 0, so a builder must set
  // it.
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
  // Each trigger has its own grace period, so one loan can allow 864,000 seconds (10 days) for a
  // missed payment and 259,200 (3 days) for an escrow shortfall.
  std::uint64_t grace_period_seconds{};
  TESMIR_FIELDS(MissedPayment, grace_period_seconds)
};

struct EscrowShortfall {
  Bytes32 escrow_id{};
  std::uint64_t grace_period_seconds{};
  TESMIR_FIELDS(EscrowShortfall, escrow_id, grace_period_seconds)
};

struct CollateralUndersecured {
  // Whole percent, not basis points: 80 here is what a bps field would write as 8,000.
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

// Carries no accounts itself; the list of payers in the offer is LoanOffer::authorized_payers.
// ExclusiveDelegate, by contrast, names its one payer inside the variant.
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
  // The one part of an identity that is not optional; an identity can state the entity type and
  // leave out everything else.
  EntityType entity_type{};
  std::optional<std::string> identity_ref{};
  // Holds a 32-byte hash, so the legal name itself cannot be read from this field.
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
  // Several triggers can be listed, including two of the same kind with different parameters; an
  // empty list names none.
  std::vector<DefaultTrigger> default_triggers{};
  std::optional<Bytes32> collateral_lock_id{};
  // A separate value from the threshold inside a CollateralUndersecured trigger; setting one does
  // not change the other.
  std::optional<std::uint8_t> liquidation_threshold_pct{};
  bool escrow_required{};
  // Independent of escrow_required as far as the type goes, so a reader must test for presence
  // before using the id.
  std::optional<Bytes32> escrow_id{};
  std::optional<std::string> servicer_portal_url{};
  std::vector<AuthorizedPayer> authorized_payers{};
  PaymentSourcePolicy payment_source_policy{};
  std::optional<std::uint64_t> offer_expiry_seconds{};
  bool requires_autopay{};
  std::optional<std::string> memo{};
  std::optional<Bytes32> channel_id{};
  DilithiumSignature lender_signature{};
  // The optional flags from here on have three states: absent, false and true. Testing the
  // optional itself tells only whether a value was given, so an optional holding false still tests
  // as true.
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
  // An absent history and an empty one are distinct values, so keep the difference when copying or
  // rebuilding an offer.
  std::optional<std::vector<TransferRecord>> transfer_history{};
  std::optional<TermsVisibility> terms_visibility{};
  std::optional<TrancheInfo> tranche_info{};
  std::optional<RetirementStatus> retirement_status{};
  // In basis points: 2,500 is 25 percent and 10,000 is the whole.
  std::optional<std::uint64_t> retired_basis_points{};
  // Repeats the members in declaration order; a new member has to be added here too, or the field
  // walk will not visit it.
  TESMIR_FIELDS(LoanOffer, loan_id, lender_wallet, borrower_wallet, principal_velkins, pay_as, interest_rate,
                rate_source_description, loan_type, payment_match, default_triggers, collateral_lock_id,
                liquidation_threshold_pct, escrow_required, escrow_id, servicer_portal_url, authorized_payers,
                payment_source_policy, offer_expiry_seconds, requires_autopay, memo, channel_id, lender_signature,
                min_credit_history_months, require_accredited_lender_history, require_public_credit_history,
                milestone_draws_enabled, lender_only_exit, draw_requestor, lender_identity, borrower_identity, maturity,
                transferable, current_owner, transfer_history, terms_visibility, tranche_info, retirement_status,
                retired_basis_points)
};

}  // namespace tesmir
