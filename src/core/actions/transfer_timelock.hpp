#pragma once
// The first two verbs, Transfer and TimeLockCreate, and the terms a time-locked promise can
// carry. Invoices, loan offers and the obligation verbs reuse the authorised sets, denominations
// and obligation records defined here.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"

namespace tesmir {

// The denomination of a cents amount.
TESMIR_ENUM(PayAsDenomination, FixedQV)

// What happens to lock funds never claimed after the grace period.
namespace expiry_policy {
struct ReturnToSender {
  TESMIR_FIELDS(ReturnToSender)
};

struct RedirectTo {
  AccountId value{};
  TESMIR_TRANSPARENT(RedirectTo, value)
};

}  // namespace expiry_policy
using ExpiryPolicy = std::variant<expiry_policy::ReturnToSender, expiry_policy::RedirectTo>;

// Each recipient with its share in basis points.
struct SplitPolicy {
  std::vector<std::tuple<AccountId, std::uint16_t>> recipients{};
  TESMIR_FIELDS(SplitPolicy, recipients)
};

// A repeating schedule.
namespace recurring_policy {
struct None {
  TESMIR_FIELDS(None)
};

struct Weekly {
  std::uint32_t count{};
  TESMIR_FIELDS(Weekly, count)
};

struct Monthly {
  std::uint32_t count{};
  TESMIR_FIELDS(Monthly, count)
};

struct Annual {
  std::uint32_t count{};
  TESMIR_FIELDS(Annual, count)
};

}  // namespace recurring_policy
using RecurringPolicy =
    std::variant<recurring_policy::None, recurring_policy::Weekly, recurring_policy::Monthly, recurring_policy::Annual>;

// What follows when a lock's claim window lapses unclaimed.
namespace unclaimed_action {
struct RevertToSender {
  TESMIR_FIELDS(RevertToSender)
};

struct Escheat {
  TESMIR_FIELDS(Escheat)
};

struct ForwardTo {
  AccountId value{};
  TESMIR_TRANSPARENT(ForwardTo, value)
};

}  // namespace unclaimed_action
using UnclaimedAction =
    std::variant<unclaimed_action::RevertToSender, unclaimed_action::Escheat, unclaimed_action::ForwardTo>;

// A set of wallets authorised to act on an instrument (here the claimants of a lock; invoices use it for their payers).
namespace authorized_set {
struct Wallets {
  std::vector<DilithiumPublicKey> value{};
  TESMIR_TRANSPARENT(Wallets, value)
};

struct Group {
  Bytes32 value{};
  TESMIR_TRANSPARENT(Group, value)
};

}  // namespace authorized_set
using AuthorizedSet = std::variant<authorized_set::Wallets, authorized_set::Group>;

// The conditions of a restricted transfer.
struct TransferConditions {
  bool accredited_only{};
  std::vector<std::string> jurisdiction_blacklist{};
  std::vector<std::string> jurisdiction_whitelist{};
  std::optional<std::uint64_t> governance_unlock_at{};
  bool lender_consent_required{};
  bool borrower_consent_required{};
  std::uint64_t min_hold_period_secs{};
  TESMIR_FIELDS(TransferConditions, accredited_only, jurisdiction_blacklist, jurisdiction_whitelist,
                governance_unlock_at, lender_consent_required, borrower_consent_required, min_hold_period_secs)
};

// Whether an obligation may change hands.
namespace transfer_flag {
struct Free {
  TESMIR_FIELDS(Free)
};

struct Restricted {
  TransferConditions value{};
  TESMIR_TRANSPARENT(Restricted, value)
};

struct Locked {
  TESMIR_FIELDS(Locked)
};

}  // namespace transfer_flag
using TransferFlag = std::variant<transfer_flag::Free, transfer_flag::Restricted, transfer_flag::Locked>;

// One earlier change of an obligation's holder.
struct TransferRecord {
  AccountId from_wallet{};
  AccountId to_wallet{};
  std::uint64_t consideration_qv{};
  std::optional<std::string> consideration_currency{};
  std::uint64_t transferred_at{};
  TESMIR_FIELDS(TransferRecord, from_wallet, to_wallet, consideration_qv, consideration_currency, transferred_at)
};

// Whether an instrument's terms are public.
TESMIR_ENUM(TermsVisibility, Private, Public)

// What a holder's claim covers.
TESMIR_ENUM(ClaimType, Whole, YieldOnly, PrincipalOnly)

// The place of an obligation as one tranche of a parent obligation.
struct TrancheInfo {
  TxId parent_obligation_id{};
  std::uint32_t tranche_number{};
  std::uint32_t tranche_total{};
  ClaimType claim_type{};
  std::optional<TxId> claim_on_collateral{};
  TESMIR_FIELDS(TrancheInfo, parent_obligation_id, tranche_number, tranche_total, claim_type, claim_on_collateral)
};

// How much of an obligation has been retired.
TESMIR_ENUM(RetirementStatus, Active, PartiallyRetired, FullyRetired)

// How QV is converted at maturity into the currency a promise is denominated in.
namespace pay_as_execution {
struct Immediate {
  TESMIR_FIELDS(Immediate)
};

struct Twap {
  std::uint64_t max_daily_volume_bp{};
  std::uint32_t interval_hours{};
  std::string proceeds_address{};
  bool auto_start{};
  bool required{};
  TESMIR_FIELDS(Twap, max_daily_volume_bp, interval_hours, proceeds_address, auto_start, required)
};

}  // namespace pay_as_execution
using PayAsExecution = std::variant<pay_as_execution::Immediate, pay_as_execution::Twap>;

// Tag 0: sends `amount` velkins from the sender to the account `to`.
struct Transfer {
  AccountId to{};
  Balance amount{};
  std::optional<std::string> memo{};
  bool memo_encrypted{};
  bool memo_public{};
  std::optional<std::uint64_t> pay_as_amount_cents{};
  std::optional<PayAsDenomination> pay_as{};
  std::optional<std::uint64_t> offer_window_secs{};
  std::optional<Bytes32> payment_reference{};
  TESMIR_FIELDS(Transfer, to, amount, memo, memo_encrypted, memo_public, pay_as_amount_cents, pay_as, offer_window_secs,
                payment_reference)
};

// Tag 1: locks `amount` velkins of the sender for `recipient` until `unlock_at`, with the optional terms that follow.
// Seventy-four fields, numbered through the whole verb.
struct TimeLockCreate {
  DilithiumPublicKey recipient{};
  Balance amount{};
  Timestamp unlock_at{};
  std::optional<std::string> memo{};
  std::optional<std::uint32_t> cancellation_window_secs{};
  std::optional<bool> notify_recipient{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<bool> private_{};
  bool memo_encrypted{};
  bool memo_public{};
  std::optional<std::uint64_t> pay_as_amount_cents{};
  std::optional<PayAsDenomination> pay_as{};
  std::optional<ExpiryPolicy> expiry_policy{};
  std::optional<SplitPolicy> split_policy{};
  std::optional<std::uint8_t> claim_attempts_max{};
  std::optional<RecurringPolicy> recurring{};
  std::optional<Bytes> lock_marker{};
  std::optional<std::string> oracle_hint{};
  std::optional<std::string> jurisdiction_hint{};
  std::optional<std::string> governance_proposal_id{};
  std::optional<Bytes16> client_ref{};
  std::optional<Bytes32> email_recipient_hash{};
  std::optional<std::uint64_t> claim_window_secs{};
  std::optional<UnclaimedAction> unclaimed_action{};
  std::optional<std::string> lock_type{};
  std::optional<bool> yield_opt_out{};
  std::optional<std::string> lock_metadata{};
  std::optional<bool> agent_managed{};
  std::optional<std::string> grantor_axiom_consent_hash{};
  std::optional<std::uint64_t> investable_basis_points{};
  std::optional<std::uint32_t> risk_level{};
  std::optional<std::string> investment_exclusions{};
  std::optional<std::string> grantor_intent{};
  std::optional<std::uint64_t> sign_of_life_interval_days{};
  std::optional<std::uint64_t> sign_of_life_grace_days{};
  std::optional<DilithiumPublicKey> guardian_pubkey{};
  std::optional<std::uint64_t> guardian_until{};
  std::optional<DilithiumPublicKey> alt_guardian_pubkey{};
  std::optional<std::string> beneficiary_description{};
  std::optional<Bytes32> beneficiary_description_hash{};
  std::optional<std::string> convert_to{};
  std::optional<AuthorizedSet> authorized_claimants{};
  std::optional<Bytes32> succession_group{};
  std::optional<std::vector<DilithiumPublicKey>> backup_executors{};
  std::optional<std::uint8_t> executor_threshold{};
  std::optional<Bytes> beneficiary_package{};
  std::optional<TransferFlag> transferable{};
  std::optional<AccountId> current_owner_account{};
  std::optional<std::vector<TransferRecord>> transfer_history{};
  std::optional<TermsVisibility> terms_visibility{};
  std::optional<TrancheInfo> tranche_info{};
  std::optional<RetirementStatus> retirement_status{};
  std::optional<std::uint64_t> retired_basis_points{};
  std::optional<std::string> escalation_wallet{};
  std::optional<std::uint64_t> escalation_lock_seconds{};
  std::optional<std::uint64_t> min_attestors_bp{};
  std::optional<std::vector<std::string>> required_hedge_ids{};
  std::optional<std::string> success_payment_wallet{};
  std::optional<std::uint64_t> success_payment_velkins{};
  std::optional<std::string> condition_type{};
  std::optional<std::string> oracle_pair{};
  std::optional<std::uint64_t> oracle_trigger_threshold_bp{};
  std::optional<std::string> oracle_trigger_direction{};
  std::optional<std::string> linked_instrument_id{};
  std::optional<bool> extension_right{};
  std::optional<std::uint32_t> max_extensions{};
  std::optional<PayAsExecution> pay_as_execution{};
  std::optional<std::uint64_t> maturity_acceptance_window_secs{};
  bool auto_renew{};
  std::optional<std::uint64_t> term_seconds{};
  std::optional<std::uint64_t> notice_seconds{};
  std::optional<Bytes> estate_terms{};
  std::optional<std::uint32_t> challenge_window_bps{};
  std::optional<Bytes> ext{};
  // `private` on the wire and in text forms.
  static constexpr std::string_view tesmir_renames = "private_=private";
  TESMIR_FIELDS(TimeLockCreate, recipient, amount, unlock_at, memo, cancellation_window_secs, notify_recipient, tags,
                private_, memo_encrypted, memo_public, pay_as_amount_cents, pay_as, expiry_policy, split_policy,
                claim_attempts_max, recurring, lock_marker, oracle_hint, jurisdiction_hint, governance_proposal_id,
                client_ref, email_recipient_hash, claim_window_secs, unclaimed_action, lock_type, yield_opt_out,
                lock_metadata, agent_managed, grantor_axiom_consent_hash, investable_basis_points, risk_level,
                investment_exclusions, grantor_intent, sign_of_life_interval_days, sign_of_life_grace_days,
                guardian_pubkey, guardian_until, alt_guardian_pubkey, beneficiary_description,
                beneficiary_description_hash, convert_to, authorized_claimants, succession_group, backup_executors,
                executor_threshold, beneficiary_package, transferable, current_owner_account, transfer_history,
                terms_visibility, tranche_info, retirement_status, retired_basis_points, escalation_wallet,
                escalation_lock_seconds, min_attestors_bp, required_hedge_ids, success_payment_wallet,
                success_payment_velkins, condition_type, oracle_pair, oracle_trigger_threshold_bp,
                oracle_trigger_direction, linked_instrument_id, extension_right, max_extensions, pay_as_execution,
                maturity_acceptance_window_secs, auto_renew, term_seconds, notice_seconds, estate_terms,
                challenge_window_bps, ext)
};

}  // namespace tesmir
