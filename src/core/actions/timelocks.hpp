#pragma once
// Time locks: creation with the terms a time-locked promise can carry, claiming, selling and
// cancelling, the claim ceremony with its certificates, claim agents and ambiguous claims,
// e-mail locks, executor withdrawals, extension, sign of life and guardianship, and the
// purchase of a lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/actions/shared.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// ---------------------------------------------------------------------------------------
// Creation and the terms a lock can carry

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

// ---------------------------------------------------------------------------------------
// Claims, sale, cancellation, the claim ceremony and executor withdrawals

// Tag 2: the recipient claims a matured time lock.
struct TimeLockClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(TimeLockClaim, lock_id)
};

// Tag 3: lists a time lock for sale at an asking price.
struct TimeLockSell {
  TimeLockId lock_id{};
  Balance ask_price{};
  TESMIR_FIELDS(TimeLockSell, lock_id, ask_price)
};

// Tag 4: the sender who created a lock cancels it within its cancellation window and gets the funds back.
struct CancelTimeLock {
  TimeLockId lock_id{};
  TESMIR_FIELDS(CancelTimeLock, lock_id)
};

// Tag 5: opens the claim ceremony on a matured lock.
struct OpenClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(OpenClaim, lock_id)
};

// Tag 6: an agent commits to a claim payload by its hash and posts a bond.
struct SubmitClaimCommit {
  TimeLockId lock_id{};
  Bytes32 commit_hash{};
  Balance bond_amount{};
  TESMIR_FIELDS(SubmitClaimCommit, lock_id, commit_hash, bond_amount)
};

// A signed certificate submitted with a claim reveal.
struct Certificate {
  SchemaId schema_id{};
  AccountId issuer{};
  Bytes payload{};
  DilithiumSignature signature{};
  TESMIR_FIELDS(Certificate, schema_id, issuer, payload, signature)
};

// Tag 7: reveals the committed payload and salt, with the certificates the claim needs.
struct RevealClaim {
  TimeLockId lock_id{};
  Bytes payload{};
  Bytes32 salt{};
  std::vector<Certificate> certificates{};
  TESMIR_FIELDS(RevealClaim, lock_id, payload, salt, certificates)
};

// Tag 8: a challenger disputes a revealed claim, posts a bond and commits to a hash of its counter-evidence.
struct ChallengeClaimReveal {
  TimeLockId lock_id{};
  Bytes32 evidence_hash{};
  Balance bond_amount{};
  TESMIR_FIELDS(ChallengeClaimReveal, lock_id, evidence_hash, bond_amount)
};

// Tag 9: settles a claim once its challenge window has closed.
struct FinalizeClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(FinalizeClaim, lock_id)
};

// Tag 16: claims an e-mail time lock with its plaintext claim secret.
struct TimeLockClaimWithSecret {
  TimeLockId lock_id{};
  std::string claim_secret{};
  TESMIR_FIELDS(TimeLockClaimWithSecret, lock_id, claim_secret)
};

// Tag 17: the sender who created an e-mail lock takes it back once its claim window has passed.
struct ReclaimExpiredLock {
  TimeLockId lock_id{};
  TESMIR_FIELDS(ReclaimExpiredLock, lock_id)
};

// Tag 22: the registered executor withdraws part of a live agent-managed lock before its maturity, for trading; the
// lock then waits out a finalize delay in which its owner may veto the withdrawal.
struct ExecutorWithdraw {
  TimeLockId lock_id{};
  AccountId destination{};
  std::string executor_pubkey{};
  std::optional<DilithiumSignature> owner_consent_signature{};
  std::uint64_t amount_velkins{};
  TESMIR_FIELDS(ExecutorWithdraw, lock_id, destination, executor_pubkey, owner_consent_signature, amount_velkins)
};

// Tag 23: the sender who created the lock, its owner, vetoes a pending executor withdrawal during the finalize delay.
struct CancelExecutorWithdraw {
  TimeLockId lock_id{};
  TESMIR_FIELDS(CancelExecutorWithdraw, lock_id)
};

// ---------------------------------------------------------------------------------------
// Extension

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

struct TimeLockExtend {
  Bytes32 lock_id{};
  std::uint64_t extension_seconds{};
  ExtensionTrigger trigger;
  DilithiumSignature signature;
  std::optional<std::string> memo;
  TESMIR_FIELDS(TimeLockExtend, lock_id, extension_seconds, trigger, signature, memo)
};

// ---------------------------------------------------------------------------------------
// Claim agents and ambiguous claims

struct AuthorizeClaimAgent {
  AccountId agent{};
  TESMIR_FIELDS(AuthorizeClaimAgent, agent)
};

struct RevokeClaimAgent {
  AccountId agent{};
  TESMIR_FIELDS(RevokeClaimAgent, agent)
};

struct ResolveAmbiguousClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(ResolveAmbiguousClaim, lock_id)
};

// ---------------------------------------------------------------------------------------
// Sign of life and guardianship

// The grantor asserts it is alive, refreshing the lock's attestation.
struct SignOfLifeAttest {
  TimeLockId lock_id{};
  TESMIR_FIELDS(SignOfLifeAttest, lock_id)
};

// The guardian claims a lock whose grantor has stopped attesting.
struct GuardianClaim {
  TimeLockId lock_id{};
  TESMIR_FIELDS(GuardianClaim, lock_id)
};

// GuardianRotationOp: the grantor's four settings (0-3) and the guardian's resignation (4).

namespace guardian_rotation_op {

// Absent removes the primary guardian.
struct SetPrimary {
  std::optional<DilithiumPublicKey> guardian;
  TESMIR_FIELDS(SetPrimary, guardian)
};

// Absent removes the alternate guardian.
struct SetAlternate {
  std::optional<DilithiumPublicKey> guardian;
  TESMIR_FIELDS(SetAlternate, guardian)
};

// The instant guardian authority lapses; absent clears it.
struct SetGuardianUntil {
  std::optional<std::uint64_t> until;
  TESMIR_FIELDS(SetGuardianUntil, until)
};

// How many executors must agree before an executor acts; absent clears it.
struct SetExecutorThreshold {
  std::optional<std::uint8_t> threshold;
  TESMIR_FIELDS(SetExecutorThreshold, threshold)
};

struct Resign {
  TESMIR_FIELDS(Resign)
};

}  // namespace guardian_rotation_op

using GuardianRotationOp =
    std::variant<guardian_rotation_op::SetPrimary, guardian_rotation_op::SetAlternate,
                 guardian_rotation_op::SetGuardianUntil, guardian_rotation_op::SetExecutorThreshold,
                 guardian_rotation_op::Resign>;

struct GuardianRotate {
  TimeLockId lock_id{};
  GuardianRotationOp op;
  TESMIR_FIELDS(GuardianRotate, lock_id, op)
};

// ---------------------------------------------------------------------------------------
// Purchase

// The buyer's key becomes the lock's recipient key.
struct TimeLockBuy {
  TimeLockId lock_id{};
  DilithiumPublicKey buyer_pubkey;
  TESMIR_FIELDS(TimeLockBuy, lock_id, buyer_pubkey)
};

}  // namespace tesmir
