#pragma once
// The accounting of one native QV deed: QV that a grantor moved irrevocably out of an account
// for a fixed beneficiary until a maturity time. Everything here is a value: the ledger, its
// member records, the checks every stored or planned ledger passes, and the planner that
// turns a prior ledger and one event into the complete next ledger with the account offsets
// and authority obligations that must accompany it.
//
// The planner authorizes nothing, moves no value and reads no storage. A candidate is not
// state until its host has discharged every requirement, compared the complete prior ledger
// under its barrier and committed the offsets, the counted reserve and the candidate in one
// atomic bracket. Principal and realized cash stay apart: no plan turns principal into profit.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/types.hpp"

namespace tesmir::native_qv_cash {

using Id = Bytes32;
using Amount = u128;
using Time = std::int64_t;

inline constexpr std::size_t MAX_PURCHASES = 4096;
inline constexpr std::uint16_t PROTECTED_FUNDING_CLOCK_VERSION = 1;

// The module's one error; its display text is the variant name.
enum class Error : std::uint8_t {
  ZeroIdentity,
  ZeroAmount,
  InvalidTime,
  StaleState,
  AlreadyFunded,
  NotFunded,
  WrongDebitAccount,
  InsufficientCash,
  InsufficientRealizedCash,
  NotMatured,
  Matured,
  DuplicatePurchase,
  DuplicateOrder,
  UnknownPurchase,
  PurchaseAlreadyResolved,
  RecordLimit,
  RevisionCapacity,
  Overflow,
  InvalidState,
  UnbalancedOffsets,
  WrongSuspenseBinding,
  NotDue,
  ReplayedExecution,
  ConflictingFundingSources,
  InvalidClock,
  UnsupportedClockPolicy,
  Halted,
  CancellationClosed,
};
inline constexpr std::size_t kErrorCount = 28;
std::string_view error_name(Error e);

template <class T>
using Outcome = std::expected<T, Error>;

inline bool is_zero(const Id& id) {
  for (std::uint8_t b : id)
    if (b != 0) return false;
  return true;
}

struct Identity {
  Id chain_domain{};  // the committed chain identity
  Id deed_id{};       // the funding transaction's id
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct GrantTerms {
  Id grantor{};
  Id beneficiary{};
  Time maturity = 0;
  Id grant_commitment{};  // names the complete immutable mandate; never read here
  friend bool operator==(const GrantTerms&, const GrantTerms&) = default;
};

struct Execution {
  Id id{};  // the processing transaction's id
  Time chain_time = 0;
  friend bool operator==(const Execution&, const Execution&) = default;
};

// A debit whose figures were checked against the account's balance.
class NativeDebitPlan {
 public:
  static Outcome<NativeDebitPlan> prepare(const Id& account, Amount balance_before, Amount amount);
  const Id& account() const { return account_; }
  Amount amount() const { return amount_; }
  // (balance_before, balance_after)
  std::pair<Amount, Amount> balances() const { return {balance_before_, balance_after_}; }
  friend bool operator==(const NativeDebitPlan&, const NativeDebitPlan&) = default;

 private:
  NativeDebitPlan() = default;
  Id account_{};
  Amount balance_before_ = 0;
  Amount amount_ = 0;
  Amount balance_after_ = 0;
};

struct NativeCreditPlan {
  Id account{};
  Amount amount = 0;
  friend bool operator==(const NativeCreditPlan&, const NativeCreditPlan&) = default;
};

// Delayed (protected-send) funding provenance.
struct SuspenseBinding {
  Identity identity;
  Id protected_record_id{};
  Execution original_execution;
  Id original_intent{};  // commits to the complete first funding intent
  Id sender{};
  Id recipient{};
  Amount amount = 0;
  Time binding_at = 0;
  friend bool operator==(const SuspenseBinding&, const SuspenseBinding&) = default;
};

class SuspenseReleasePlan {
 public:
  static Outcome<SuspenseReleasePlan> prepare(const SuspenseBinding& binding);
  const SuspenseBinding& binding() const { return binding_; }
  Amount amount() const { return binding_.amount; }
  // The pending liability goes from its amount to zero, once.
  std::pair<Amount, Amount> suspense_balances() const { return {binding_.amount, 0}; }
  friend bool operator==(const SuspenseReleasePlan&, const SuspenseReleasePlan&) = default;

 private:
  explicit SuspenseReleasePlan(SuspenseBinding b) : binding_(std::move(b)) {}
  SuspenseBinding binding_;
};

// One reading of the two-clock funding policy: wall time and active (unhalted) time.
struct FundingClock {
  Id history_reference{};
  Id halt_ledger_commitment{};
  Time wall_seconds = 0;
  std::int64_t active_seconds = 0;
  bool is_halted = false;
  Outcome<void> check() const;
  // This clock read after `prior`.
  Outcome<void> follows(const FundingClock& prior) const;
  friend bool operator==(const FundingClock&, const FundingClock&) = default;
};

enum class ProtectedFundingWindow : std::uint8_t { CancellationOpen, ReleaseDue };

struct ClockedSuspenseBinding {
  Identity identity;
  Id protected_record_id{};
  Execution original_execution;
  Id original_intent{};
  GrantTerms grant;
  Amount amount = 0;
  std::uint16_t clock_policy_version = 0;
  FundingClock creation_clock;
  std::int64_t cancel_until_active = 0;
  Outcome<void> check() const;
  Outcome<ProtectedFundingWindow> window_at(const FundingClock& clock) const;
  friend bool operator==(const ClockedSuspenseBinding&, const ClockedSuspenseBinding&) = default;
};

class ClockedSuspenseReleasePlan {
 public:
  static Outcome<ClockedSuspenseReleasePlan> prepare(const ClockedSuspenseBinding& binding,
                                                     const FundingClock& processing_clock);
  const ClockedSuspenseBinding& binding() const { return binding_; }
  const FundingClock& processing_clock() const { return processing_clock_; }
  Amount amount() const { return binding_.amount; }
  std::pair<Amount, Amount> suspense_balances() const { return {binding_.amount, 0}; }
  friend bool operator==(const ClockedSuspenseReleasePlan&, const ClockedSuspenseReleasePlan&) = default;

 private:
  ClockedSuspenseReleasePlan(ClockedSuspenseBinding b, FundingClock c)
      : binding_(std::move(b)), processing_clock_(std::move(c)) {}
  ClockedSuspenseBinding binding_;
  FundingClock processing_clock_;
};

struct ClockedSuspenseCancelPlan {
  ClockedSuspenseBinding binding;
  Execution execution;
  FundingClock clock;
  friend bool operator==(const ClockedSuspenseCancelPlan&, const ClockedSuspenseCancelPlan&) = default;
};

struct PurchaseTerms {
  Id purchase_id{};
  Id maker{};
  Amount amount = 0;
  Id order_commitment{};  // commits the complete external order
  friend bool operator==(const PurchaseTerms&, const PurchaseTerms&) = default;
};

namespace purchase_status {
struct Held {
  friend bool operator==(const Held&, const Held&) = default;
};
struct Delivered {
  Execution execution;
  Id evidence_reference{};
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
struct Excluded {
  Execution execution;
  Id evidence_reference{};
  friend bool operator==(const Excluded&, const Excluded&) = default;
};
}  // namespace purchase_status
using PurchaseStatus = std::variant<purchase_status::Held, purchase_status::Delivered, purchase_status::Excluded>;

struct Purchase {
  PurchaseTerms terms;
  Execution reserved_at;
  PurchaseStatus status;
  friend bool operator==(const Purchase&, const Purchase&) = default;
};

// Ascending by the raw 32 bytes of the id.
using PurchaseMap = std::map<Id, Purchase>;

// The twelve fields of a ledger, in declaration order.
struct LedgerParts {
  Identity identity;
  std::optional<GrantTerms> grant;  // absent: unfunded
  std::optional<Execution> funded_at;
  std::optional<Time> binding_at;  // single-clock binding time
  std::optional<SuspenseBinding> protected_funding;
  std::optional<ClockedSuspenseReleasePlan> clocked_protected_funding;
  Amount original_principal = 0;
  Amount principal_cash = 0;
  Amount realized_cash = 0;
  PurchaseMap purchases;
  std::uint64_t revision = 0;  // transitions applied; 0 while unfunded
  std::optional<Execution> last_execution;
  friend bool operator==(const LedgerParts&, const LedgerParts&) = default;
};

class CashTransitionPlan;

namespace requirement {
struct GrantorAuthorization {
  Id grantor{};
  GrantTerms terms;
  friend bool operator==(const GrantorAuthorization&, const GrantorAuthorization&) = default;
};
struct NativeDebit {
  Identity identity;
  NativeDebitPlan debit;
  friend bool operator==(const NativeDebit&, const NativeDebit&) = default;
};
struct ProtectedFundingRelease {
  GrantTerms grant;
  SuspenseReleasePlan release;
  friend bool operator==(const ProtectedFundingRelease&, const ProtectedFundingRelease&) = default;
};
struct ClockedProtectedFundingRelease {
  GrantTerms grant;
  ClockedSuspenseReleasePlan release;
  friend bool operator==(const ClockedProtectedFundingRelease&, const ClockedProtectedFundingRelease&) = default;
};
struct ClockedProtectedFundingCancellation {
  ClockedSuspenseCancelPlan cancellation;
  friend bool operator==(const ClockedProtectedFundingCancellation&,
                         const ClockedProtectedFundingCancellation&) = default;
};
struct BeneficiaryAuthorization {
  Id beneficiary{};
  friend bool operator==(const BeneficiaryAuthorization&, const BeneficiaryAuthorization&) = default;
};
struct ProfitPurchaseMandate {
  Identity identity;
  GrantTerms grant;
  PurchaseTerms purchase;
  friend bool operator==(const ProfitPurchaseMandate&, const ProfitPurchaseMandate&) = default;
};
struct ConfirmedExactDelivery {
  Identity identity;
  GrantTerms grant;
  PurchaseTerms purchase;
  Id evidence_reference{};
  friend bool operator==(const ConfirmedExactDelivery&, const ConfirmedExactDelivery&) = default;
};
struct ConfirmedDeliveryExclusion {
  Identity identity;
  GrantTerms grant;
  PurchaseTerms purchase;
  Id evidence_reference{};
  friend bool operator==(const ConfirmedDeliveryExclusion&, const ConfirmedDeliveryExclusion&) = default;
};
}  // namespace requirement

// Obligations the host must discharge before it commits a plan; not proofs of anything.
using AuthorityRequirement =
    std::variant<requirement::GrantorAuthorization, requirement::NativeDebit, requirement::ProtectedFundingRelease,
                 requirement::ClockedProtectedFundingRelease, requirement::ClockedProtectedFundingCancellation,
                 requirement::BeneficiaryAuthorization, requirement::ProfitPurchaseMandate,
                 requirement::ConfirmedExactDelivery, requirement::ConfirmedDeliveryExclusion>;

class Ledger {
 public:
  // No grant, every option absent, every amount 0, revision 0.
  static Outcome<Ledger> empty(const Identity& identity);
  // A ledger exactly as given, checked by nothing: the snapshot decoder's and hand-made
  // shapes' way in. Whoever trusts one runs check() (or the snapshot's admission) first.
  static Ledger from_parts(LedgerParts parts) { return Ledger(std::move(parts)); }
  const LedgerParts& parts() const { return p_; }

  const Identity& identity() const { return p_.identity; }
  const std::optional<GrantTerms>& grant() const { return p_.grant; }
  const std::optional<Time>& funding_binding_at() const { return p_.binding_at; }
  const std::optional<Execution>& funding_execution() const { return p_.funded_at; }
  const std::optional<SuspenseBinding>& protected_funding() const { return p_.protected_funding; }
  const std::optional<ClockedSuspenseReleasePlan>& clocked_protected_funding() const {
    return p_.clocked_protected_funding;
  }
  const std::optional<Execution>& last_execution() const { return p_.last_execution; }
  std::uint64_t revision() const { return p_.revision; }
  Amount original_principal() const { return p_.original_principal; }
  Amount principal_cash() const { return p_.principal_cash; }
  Amount realized_cash() const { return p_.realized_cash; }
  const PurchaseMap& purchases() const { return p_.purchases; }
  // principal + realized cash.
  Outcome<Amount> free_cash() const;
  // Free cash plus every held purchase: the deed's counted reserve.
  Outcome<Amount> total_liabilities() const;

  // The invariants of every stored or planned ledger; the first failure decides.
  Outcome<void> check() const;

  // ---- planning
  // The next ledger of one transition: one revision more, `execution` recorded as the last.
  Outcome<Ledger> start(std::uint64_t expected_revision, const Execution& execution) const;
  Outcome<CashTransitionPlan> plan_with_funding_sources(Ledger candidate, std::vector<NativeDebitPlan> debits,
                                                        std::vector<SuspenseReleasePlan> suspense_debits,
                                                        std::vector<ClockedSuspenseReleasePlan> clocked_debits,
                                                        std::vector<NativeCreditPlan> credits,
                                                        std::vector<AuthorityRequirement> requirements) const;
  Outcome<CashTransitionPlan> plan(Ledger candidate, std::vector<NativeDebitPlan> debits,
                                   std::vector<NativeCreditPlan> credits,
                                   std::vector<AuthorityRequirement> requirements) const;
  // Immediate funding from the grantor's account (the funding verb passes revision 0).
  Outcome<CashTransitionPlan> prepare_funding(std::uint64_t expected_revision, const Execution& execution,
                                              const GrantTerms& grant, const NativeDebitPlan& debit) const;
  // The one full cash redemption, at or after maturity, to the beneficiary.
  Outcome<CashTransitionPlan> prepare_cash_redemption(std::uint64_t expected_revision,
                                                      const Execution& execution) const;

  friend bool operator==(const Ledger&, const Ledger&) = default;

 private:
  explicit Ledger(LedgerParts p) : p_(std::move(p)) {}
  LedgerParts p_;
};

// A candidate ledger with the offsets and obligations that must accompany it, and the base it
// was computed from.
class CashTransitionPlan {
 public:
  const Ledger& candidate() const { return candidate_; }
  std::uint64_t expected_prior_revision() const { return before_.revision(); }
  const std::vector<NativeDebitPlan>& native_debits() const { return debits_; }
  const std::vector<SuspenseReleasePlan>& suspense_debits() const { return suspense_debits_; }
  const std::vector<ClockedSuspenseReleasePlan>& clocked_suspense_debits() const { return clocked_debits_; }
  const std::vector<NativeCreditPlan>& native_credits() const { return credits_; }
  const std::vector<AuthorityRequirement>& requirements() const { return requirements_; }
  // (reserve_before, reserve_after)
  std::pair<Amount, Amount> reserve_balances() const { return {reserve_before_, reserve_after_}; }
  // Whether `prior` equals the base in every field.
  bool is_based_on(const Ledger& prior) const { return before_ == prior; }
  // The candidate, when `prior` is the base in every field; StaleState otherwise. Extraction
  // only: the host compares under the same barrier as its writes.
  static Outcome<Ledger> into_candidate_if_base_matches(CashTransitionPlan plan, const Ledger& prior);

 private:
  friend class Ledger;
  CashTransitionPlan(Ledger before, Ledger candidate) : before_(std::move(before)), candidate_(std::move(candidate)) {}
  Ledger before_;
  Ledger candidate_;
  std::vector<NativeDebitPlan> debits_;
  std::vector<SuspenseReleasePlan> suspense_debits_;
  std::vector<ClockedSuspenseReleasePlan> clocked_debits_;
  std::vector<NativeCreditPlan> credits_;
  std::vector<AuthorityRequirement> requirements_;
  Amount reserve_before_ = 0;
  Amount reserve_after_ = 0;
};

}  // namespace tesmir::native_qv_cash
