#pragma once
// One time-locked transfer as the `timelocks` tree keeps it, under its 32-byte id: 80 fields
// in a frozen order with no version marker. A value written under an earlier, shorter layout
// ends early and is refused; it is never migrated or defaulted. Contracts are not hashed into
// the state root (only the account's lock counters are), but the conservation walk counts
// every row, so an unreadable contract stops every apply until it is mended.
//
// The codec checks no content: the limits on memos, tags and conditions and the pairing of
// `auto_renew` with `term_seconds` belong to the handlers that create and change locks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/actions/shared.hpp"
#include "core/actions/timelocks.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

using PolicyId = std::uint64_t;

TESMIR_ENUM(SlashReason, RevealHashMismatch, RevealTimeout, SuccessfulChallenge, InvalidComplianceCert,
            AmbiguityTimeout)

// The contract's state. Tags are positions: variants are only ever appended (the last,
// CancelNoticeGiven, came last so that no earlier tag moved).
namespace timelock_status {
struct Pending {
  TESMIR_FIELDS(Pending)
};
struct Claimed {
  Timestamp claimed_at = 0;
  TESMIR_FIELDS(Claimed, claimed_at)
};
struct ForSale {
  Balance ask_price = 0;
  Timestamp listed_at = 0;
  TESMIR_FIELDS(ForSale, ask_price, listed_at)
};
struct Ambiguous {
  Timestamp flagged_at = 0;
  TESMIR_FIELDS(Ambiguous, flagged_at)
};
struct ClaimOpen {
  Timestamp opened_at = 0;
  TESMIR_FIELDS(ClaimOpen, opened_at)
};
struct ClaimCommitted {
  Timestamp committed_at = 0;
  TESMIR_FIELDS(ClaimCommitted, committed_at)
};
struct ClaimRevealed {
  Timestamp revealed_at = 0;
  TESMIR_FIELDS(ClaimRevealed, revealed_at)
};
struct ClaimChallenged {
  Timestamp challenged_at = 0;
  TESMIR_FIELDS(ClaimChallenged, challenged_at)
};
struct ClaimFinalized {
  AccountId paid_to{};
  Timestamp finalized_at = 0;
  TESMIR_FIELDS(ClaimFinalized, paid_to, finalized_at)
};
struct ClaimSlashed {
  SlashReason reason = SlashReason::RevealHashMismatch;
  Timestamp slashed_at = 0;
  TESMIR_FIELDS(ClaimSlashed, reason, slashed_at)
};
struct Cancelled {
  Timestamp cancelled_at = 0;
  TESMIR_FIELDS(Cancelled, cancelled_at)
};
struct Reverted {
  Timestamp reverted_at = 0;
  TESMIR_FIELDS(Reverted, reverted_at)
};
struct PendingExecutor {
  Timestamp submitted_at = 0;
  Timestamp finalize_at = 0;
  TESMIR_FIELDS(PendingExecutor, submitted_at, finalize_at)
};
struct ExecutorWithdrawn {
  Timestamp withdrawn_at = 0;
  TESMIR_FIELDS(ExecutorWithdrawn, withdrawn_at)
};
struct PartiallyReleased {
  std::uint64_t released_velkins = 0;
  std::uint64_t remaining_velkins = 0;
  std::uint32_t release_count = 0;
  TESMIR_FIELDS(PartiallyReleased, released_velkins, remaining_velkins, release_count)
};
// Prices are carried bit for bit as IEEE 754 doubles.
struct OracleTriggered {
  double price_at_trigger = 0;
  Timestamp triggered_at = 0;
  TESMIR_FIELDS(OracleTriggered, price_at_trigger, triggered_at)
};
struct OracleExpiredClean {
  double expiry_price = 0;
  TESMIR_FIELDS(OracleExpiredClean, expiry_price)
};
struct AttestorFailed {
  std::string failed_group_id;
  std::optional<std::string> escalated_to;
  TESMIR_FIELDS(AttestorFailed, failed_group_id, escalated_to)
};
// Value backing a bound anchor: counted as locked, skipped by every sweep.
struct AnchorHeld {
  TESMIR_FIELDS(AnchorHeld)
};
struct AnchorReleased {
  Timestamp released_at = 0;
  TESMIR_FIELDS(AnchorReleased, released_at)
};
// `release_at` is absolute: `cancelled_at` plus the lock's `notice_seconds`.
struct CancelNoticeGiven {
  Timestamp cancelled_at = 0;
  Timestamp release_at = 0;
  TESMIR_FIELDS(CancelNoticeGiven, cancelled_at, release_at)
};
}  // namespace timelock_status
using TimeLockStatus =
    std::variant<timelock_status::Pending, timelock_status::Claimed, timelock_status::ForSale,
                 timelock_status::Ambiguous, timelock_status::ClaimOpen, timelock_status::ClaimCommitted,
                 timelock_status::ClaimRevealed, timelock_status::ClaimChallenged, timelock_status::ClaimFinalized,
                 timelock_status::ClaimSlashed, timelock_status::Cancelled, timelock_status::Reverted,
                 timelock_status::PendingExecutor, timelock_status::ExecutorWithdrawn,
                 timelock_status::PartiallyReleased, timelock_status::OracleTriggered,
                 timelock_status::OracleExpiredClean, timelock_status::AttestorFailed, timelock_status::AnchorHeld,
                 timelock_status::AnchorReleased, timelock_status::CancelNoticeGiven>;

// Whether the lock's value has left it; every other status (AnchorHeld and CancelNoticeGiven
// among them) still counts as locked value.
bool is_terminal(const TimeLockStatus& s);

// Who may verify a lock's condition. The loan record's OraclePolicy (price-lookup retries) is
// another type; the two are kept apart by their namespaces.
namespace account {
namespace oracle_policy {
struct AnyBondedAgent {
  TESMIR_FIELDS(AnyBondedAgent)
};
struct SpecificAgent {
  AccountId agent{};
  TESMIR_FIELDS(SpecificAgent, agent)
};
struct MultiSig {
  std::vector<AccountId> agents;
  std::uint8_t threshold = 0;
  TESMIR_FIELDS(MultiSig, agents, threshold)
};
struct ExternalFeed {
  Bytes32 feed_id{};
  TESMIR_FIELDS(ExternalFeed, feed_id)
};
}  // namespace oracle_policy
using OraclePolicy = std::variant<oracle_policy::AnyBondedAgent, oracle_policy::SpecificAgent,
                                  oracle_policy::MultiSig, oracle_policy::ExternalFeed>;
}  // namespace account

TESMIR_ENUM(ConditionPrecision, Exact, Interpretive, Expert)

namespace condition_status {
struct Pending {
  TESMIR_FIELDS(Pending)
};
struct Verified {
  TxId attestation_id{};
  TESMIR_FIELDS(Verified, attestation_id)
};
struct Disputed {
  AccountId challenger{};
  TESMIR_FIELDS(Disputed, challenger)
};
struct Expired {
  TESMIR_FIELDS(Expired)
};
struct Reverted {
  TESMIR_FIELDS(Reverted)
};
}  // namespace condition_status
using ConditionStatus = std::variant<condition_status::Pending, condition_status::Verified, condition_status::Disputed,
                                     condition_status::Expired, condition_status::Reverted>;

// AccountBound: claimable under the recipient account's current authority. PersonBound: the
// claim needs the designated recipient key's own signature.
TESMIR_ENUM(RecipientBinding, AccountBound, PersonBound)

struct TimeLockContract {
  TxId id{};
  AccountId sender{};
  DilithiumPublicKey recipient_key;
  AccountId recipient_account_id{};
  Balance amount = 0;
  Timestamp unlock_at = 0;
  Timestamp created_at = 0;
  TimeLockStatus status;
  std::optional<std::string> memo;
  std::uint16_t lock_version = 0;  // 0 legacy direct claim, 1 the claims framework
  std::optional<PolicyId> claim_policy;
  std::optional<Bytes32> beneficiary_anchor_commitment;
  std::optional<std::string> org_identifier;  // absent: ambiguity mode
  std::optional<std::uint32_t> cancellation_window_secs;  // absent: irrevocable
  bool notify_recipient = true;
  std::optional<std::vector<std::string>> tags;
  bool private_ = false;
  std::optional<ExpiryPolicy> expiry_policy;
  std::optional<SplitPolicy> split_policy;
  std::optional<std::uint8_t> claim_attempts_max;
  std::optional<RecurringPolicy> recurring;
  // A 33-byte marker beginning 0xC5 tags an e-mail lock.
  std::optional<Bytes> lock_marker;
  std::optional<std::string> oracle_hint;
  std::optional<std::string> jurisdiction_hint;
  std::optional<std::string> governance_proposal_id;
  std::optional<Bytes16> client_ref;
  std::optional<TransferFlag> transferable;
  std::optional<PolicyId> transfer_policy;
  std::optional<AccountId> current_beneficiary;  // absent: the original recipient
  std::vector<TransferRecord> transfer_history;  // append-only
  std::optional<std::uint64_t> earliest_transfer_date;
  std::optional<Bytes32> email_recipient_hash;  // never the address itself
  std::optional<std::uint64_t> claim_window_secs;
  std::optional<UnclaimedAction> unclaimed_action;
  bool notification_sent = false;
  std::optional<std::string> condition_description;
  std::optional<std::uint64_t> condition_expiry;
  std::optional<account::OraclePolicy> condition_oracle;
  std::optional<ConditionPrecision> condition_precision;
  std::optional<ConditionStatus> condition_status;
  std::optional<TxId> condition_attestation_id;
  bool condition_disputed = false;
  std::optional<std::uint64_t> condition_dispute_window_secs;
  std::optional<std::string> lock_type;
  std::optional<bool> yield_opt_out;
  std::optional<std::string> lock_metadata;
  std::optional<bool> extension_right;
  std::optional<std::uint32_t> max_extensions;
  std::optional<std::uint32_t> extensions_used;
  std::optional<RecipientBinding> recipient_binding;
  std::optional<std::uint64_t> maturity_acceptance_window_secs;
  bool auto_renew = false;
  std::optional<std::uint64_t> term_seconds;
  std::optional<std::uint64_t> notice_seconds;
  std::optional<DilithiumPublicKey> guardian_pubkey;
  std::optional<DilithiumPublicKey> alt_guardian_pubkey;
  std::optional<std::uint64_t> guardian_until;
  std::optional<std::uint64_t> sign_of_life_interval_days;
  std::optional<std::uint64_t> sign_of_life_grace_days;
  std::optional<Bytes32> beneficiary_description_hash;
  std::optional<AuthorizedSet> authorized_claimants;
  std::optional<std::vector<DilithiumPublicKey>> backup_executors;
  std::optional<std::uint8_t> executor_threshold;
  std::optional<bool> agent_managed;
  std::optional<std::uint64_t> investable_basis_points;
  std::optional<Bytes32> succession_group;
  std::optional<std::string> escalation_wallet;
  std::optional<std::uint64_t> escalation_lock_seconds;
  std::optional<std::string> success_payment_wallet;
  std::optional<std::uint64_t> success_payment_velkins;
  std::optional<RetirementStatus> retirement_status;
  std::optional<std::uint64_t> retired_basis_points;
  std::optional<PayAsDenomination> pay_as;
  std::optional<std::uint64_t> pay_as_amount_cents;
  std::optional<PayAsExecution> pay_as_execution;  // absent: governance decides
  bool memo_public = false;
  bool memo_encrypted = true;
  std::optional<Bytes32> conditional_ref;  // a conditional's type_v_id
  std::optional<Bytes> estate_terms;        // opaque: nothing parses them yet
  std::optional<std::uint32_t> challenge_window_bps;
  static constexpr std::string_view tesmir_renames = "private_=private";
  TESMIR_FIELDS(TimeLockContract, id, sender, recipient_key, recipient_account_id, amount, unlock_at, created_at,
                status, memo, lock_version, claim_policy, beneficiary_anchor_commitment, org_identifier,
                cancellation_window_secs, notify_recipient, tags, private_, expiry_policy, split_policy,
                claim_attempts_max, recurring, lock_marker, oracle_hint, jurisdiction_hint, governance_proposal_id,
                client_ref, transferable, transfer_policy, current_beneficiary, transfer_history,
                earliest_transfer_date, email_recipient_hash, claim_window_secs, unclaimed_action, notification_sent,
                condition_description, condition_expiry, condition_oracle, condition_precision, condition_status,
                condition_attestation_id, condition_disputed, condition_dispute_window_secs, lock_type, yield_opt_out,
                lock_metadata, extension_right, max_extensions, extensions_used, recipient_binding,
                maturity_acceptance_window_secs, auto_renew, term_seconds, notice_seconds, guardian_pubkey,
                alt_guardian_pubkey, guardian_until, sign_of_life_interval_days, sign_of_life_grace_days,
                beneficiary_description_hash, authorized_claimants, backup_executors, executor_threshold,
                agent_managed, investable_basis_points, succession_group, escalation_wallet, escalation_lock_seconds,
                success_payment_wallet, success_payment_velkins, retirement_status, retired_basis_points, pay_as,
                pay_as_amount_cents, pay_as_execution, memo_public, memo_encrypted, conditional_ref, estate_terms,
                challenge_window_bps)
};

Bytes encode_timelock_contract(const TimeLockContract& c);
// Bytes after `challenge_window_bps` are ignored.
CodecResult<TimeLockContract> decode_timelock_contract(std::span<const std::uint8_t> value);

// The strict walk's refusal of an unreadable row (a serialization error).
TesmirError undecodable_timelock_error(std::span<const std::uint8_t> key, std::size_t value_len,
                                       const CodecError& e);

// The position index's refusal of a record whose own id is not the key it was stored under
// (a storage error); shared by the contract, conditional and Type-K position readers.
inline constexpr std::string_view kPositionIdentityText = "position record identity differs from its stored key";
TesmirError position_identity_error();

}  // namespace tesmir::records

// Compiled once, in timelock.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::TimeLockContract)
