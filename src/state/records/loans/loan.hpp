#pragma once
// The typed loan of the `loans` tree, in either of its two stored forms: the binary record
// scheme or a JSON object (or the same fields as an array). The active-loan count reads each
// value binary first, JSON second, and passes over a value that is neither.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/actions/loans.hpp"
#include "core/actions/shared.hpp"
#include "core/json/annotations.hpp"
#include "core/json/reader.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// What the borrower may do to retire the loan early: nothing, prepay at face value, or prepay
// at present value bearing the rate movement.
TESMIR_ENUM(PrepaymentTerms, Prohibited, AllowedAtPar, AllowedAtMarket)
TESMIR_ENUM(HedgeCoverageType, PrincipalOnly, PrincipalAndInterest)
TESMIR_ENUM(OracleFallback, UseLastKnownPrice, SuspendAndNotify, UseSevenDayAverage)

struct HedgeRequirement {
  std::uint8_t minimum_coverage_pct = 0;
  HedgeCoverageType coverage_type = HedgeCoverageType::PrincipalOnly;
  std::uint16_t funding_deadline_days = 0;
  TESMIR_FIELDS(HedgeRequirement, minimum_coverage_pct, coverage_type, funding_deadline_days)
};

// The loan's price-lookup retries. It belongs with the transaction types; the conditional
// payments' OraclePolicy (who may verify a condition) is another type.
namespace transaction {
struct OraclePolicy {
  std::uint8_t retry_window_days = 0;
  std::uint8_t retry_interval_hours = 0;
  OracleFallback fallback = OracleFallback::UseLastKnownPrice;
  TESMIR_FIELDS(OraclePolicy, retry_window_days, retry_interval_hours, fallback)
};
}  // namespace transaction

// The loan's state with the chain time of the event that set it.
namespace loan_status {
struct Active {
  TESMIR_FIELDS(Active)
};
struct Defaulted {
  std::uint64_t defaulted_at = 0;
  TESMIR_FIELDS(Defaulted, defaulted_at)
};
struct Reinstated {
  std::uint64_t reinstated_at = 0;
  TESMIR_FIELDS(Reinstated, reinstated_at)
};
struct WrittenOff {
  std::uint64_t written_off_at = 0;
  std::uint64_t outstanding_qv = 0;  // outstanding when written off
  TESMIR_FIELDS(WrittenOff, written_off_at, outstanding_qv)
};
struct Completed {
  std::uint64_t completed_at = 0;
  TESMIR_FIELDS(Completed, completed_at)
};
struct EarlyPayoff {
  std::uint64_t paid_off_at = 0;
  TESMIR_FIELDS(EarlyPayoff, paid_off_at)
};
struct AcceptedPendingRescission {
  std::uint64_t rescission_expires_at = 0;
  TESMIR_FIELDS(AcceptedPendingRescission, rescission_expires_at)
};
struct Closed {
  std::uint64_t closed_at = 0;
  TESMIR_FIELDS(Closed, closed_at)
};
struct ChargedOff {
  std::uint64_t charged_off_at = 0;
  TESMIR_FIELDS(ChargedOff, charged_off_at)
};
}  // namespace loan_status
using LoanStatus = std::variant<loan_status::Active, loan_status::Defaulted, loan_status::Reinstated,
                                loan_status::WrittenOff, loan_status::Completed, loan_status::EarlyPayoff,
                                loan_status::AcceptedPendingRescission, loan_status::Closed, loan_status::ChargedOff>;
namespace loan_status {
TESMIR_VARIANT_NAME(LoanStatus)
}

struct LoanRecord {
  Bytes32 loan_id{};
  std::string lender;
  std::string borrower;
  std::uint64_t principal_qv = 0;
  PayAsDenomination pay_as = PayAsDenomination::FixedQV;
  std::vector<LoanPaymentStage> stages;
  PrepaymentTerms prepayment = PrepaymentTerms::Prohibited;
  std::uint8_t grace_period_days = 0;
  std::optional<HedgeRequirement> hedge_requirement;
  transaction::OraclePolicy oracle_policy;
  std::optional<Bytes32> agreement_hash;
  LoanStatus status;
  std::uint64_t created_at = 0;
  std::optional<std::string> memo;
  std::optional<std::string> child_chain_id;
  std::optional<std::int64_t> rescission_expires_at;
  bool age_confirmed = false;  // the borrower declared 18 or more
  CreditVisibility credit_visibility = CreditVisibility::Private;
  std::optional<std::int64_t> last_payment_at;
  std::optional<std::int64_t> prune_after_timestamp;
  std::optional<std::uint32_t> credit_weight_at_creation;
  bool suspended = false;  // forbearance in force
  std::optional<std::string> suspension_reason;
  std::optional<std::uint64_t> suspension_until;
  std::optional<std::string> servicer;
  TESMIR_FIELDS(LoanRecord, loan_id, lender, borrower, principal_qv, pay_as, stages, prepayment, grace_period_days,
                hedge_requirement, oracle_policy, agreement_hash, status, created_at, memo, child_chain_id,
                rescission_expires_at, age_confirmed, credit_visibility, last_payment_at, prune_after_timestamp,
                credit_weight_at_creation, suspended, suspension_reason, suspension_until, servicer)
  // Members added after the first layout; the binary form always carries them.
  TESMIR_JSON_DEFAULTS(child_chain_id, rescission_expires_at, age_confirmed, credit_visibility, last_payment_at,
                       prune_after_timestamp, credit_weight_at_creation, suspended, suspension_reason,
                       suspension_until, servicer)
};

// Binary form; bytes after the last field are ignored.
CodecResult<LoanRecord> decode_loan_record(std::span<const std::uint8_t> value);
// JSON form of the whole value (blanks around it allowed).
json::Result<LoanRecord> decode_loan_record_json(std::span<const std::uint8_t> value);
// Binary first, then JSON; nothing when neither reads (both refusals are dropped).
std::optional<LoanRecord> read_loan_record(std::span<const std::uint8_t> value);

// The binary form (no stored writer exists; tests and tools build values with it).
Bytes encode_loan_record(const LoanRecord& l);

}  // namespace tesmir::records

// Compiled once, in loan.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::LoanRecord)
