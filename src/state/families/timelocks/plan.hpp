#pragma once
// The planner of every exit of a time lock under the lock transition model: a compact view
// of the lock and a request go in, and either one precise refusal or a settlement plan comes
// out whose payments, with what stays in the lock and the escort velkin held back, add up to
// the lock's amount exactly. It reads nothing but its arguments and writes nothing; the
// store-facing half (the view builder, the destination proof, the atomic execution) is in
// timelock_host.hpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::engine::lock {

// The regime a lock was created under.
enum class LockModel : std::uint8_t { Legacy = 0, EscortReturn = 1, TransitionV1 = 2 };

enum class LockPhase : std::uint8_t {
  Open = 0,
  Listed = 1,
  NoticeRunning = 2,
  ExecutorPending = 3,
  AnchorHeld = 4,
  ClaimInProgress = 5,
  OtherLive = 6,
  Terminal = 7,
};

// Only 33-byte markers are classed, by their first byte.
enum class LockMarkerClass : std::uint8_t { None = 0, Email = 1, HashLocked = 2, Escorted = 3 };
LockMarkerClass marker_class(const std::optional<Bytes>& marker);

enum class Rolling : std::uint8_t { No, WithoutTerm, WithTerm };
enum class Unclaimed : std::uint8_t { ToSender, Forward, None };

struct LockTransitionView {
  std::optional<std::uint64_t> claim_window_secs;
  std::optional<std::uint64_t> maturity_acceptance_window_secs;
  std::optional<std::uint64_t> earliest_transfer_date;
  std::optional<std::uint64_t> investable_basis_points;
  Rolling rolling = Rolling::No;
  std::uint64_t term_seconds = 0;
  std::optional<std::uint64_t> notice_seconds;
  LockPhase phase = LockPhase::Open;
  // Listed: listed_at, then the ask price as its low and high 64 bits; NoticeRunning:
  // cancelled_at, release_at; ExecutorPending: finalize_at.
  std::uint64_t phase_time_a = 0, phase_time_b = 0, phase_time_c = 0;
  Bytes32 lock_id{};
  AccountId sender{};
  AccountId recipient_account_id{};
  AccountId recipient_key_account{};  // the account that holds the claim right
  Balance amount = 0;
  std::optional<std::string> non_transferable_reason;
  std::optional<std::uint32_t> cancellation_window_secs;
  Timestamp unlock_at = 0;
  Timestamp created_at = 0;
  bool has_claim_policy = false;
  bool person_bound = false;
  bool transferable = false;
  bool executor_managed = false;
  bool has_lock_metadata = false;
  bool terms_v2 = false;
  Unclaimed unclaimed = Unclaimed::None;
  AccountId forward_account{};
  LockModel model = LockModel::Legacy;
  LockMarkerClass marker = LockMarkerClass::None;

  Balance ask_price() const { return (u128{phase_time_c} << 64) | phase_time_b; }
};

// The projection of a stored lock, given what its admitted terms say and its model.
LockTransitionView project_lock_view(const records::TimeLockContract& lock, bool terms_v2, LockModel model);

enum class RequestKind : std::uint8_t {
  OrdinaryClaim = 0,
  SecretClaim = 1,
  Maturity = 2,
  Expiry = 3,
  FunderReclaim = 4,
  List = 5,
  Buy = 6,
  Extend = 7,
  Cancel = 8,
  NoticeElapsed = 9,
  GuardianRelease = 10,
  ExecutorSubmit = 11,
  ExecutorFinalize = 12,
  ExecutorCancel = 13,
};
std::string_view request_name(RequestKind k);

struct TransitionRequest {
  RequestKind kind = RequestKind::OrdinaryClaim;
  AccountId actor{};  // the claimant, signer, buyer or receiving account
  bool preimage_matches = false;
  Balance amount = 0;  // List: the ask price; the executor requests: the withdrawal
  Balance ceiling = 0, withdrawn = 0;
  bool consent = false;
  Timestamp new_unlock_at = 0;  // Extend
  AccountId destination{};      // ExecutorFinalize

  static TransitionRequest by(RequestKind k, const AccountId& actor) {
    TransitionRequest r;
    r.kind = k;
    r.actor = actor;
    return r;
  }
};

enum class LockDisposition : std::uint8_t {
  PayOut = 0,
  ReturnAfterExpiry = 1,
  Cancel = 2,
  StartNotice = 3,
  Roll = 4,
  List = 5,
  Sell = 6,
  Extend = 7,
  ExecutorSubmitted = 8,
  ExecutorFinalised = 9,
  ExecutorCancelled = 10,
  ExecutorFinaliseSecretLock = 11,
};

enum class DestinationKind : std::uint8_t {
  Recipient = 0,
  Claimant = 1,
  Sender = 2,
  Forward = 3,
  Named = 4,
  ExecutorDestination = 5,
};

struct SalePayment {
  AccountId buyer{};
  AccountId seller{};
  Balance price = 0;
};

struct TransitionOutcome {
  LockPhase phase = LockPhase::Open;
  std::uint64_t phase_time_a = 0, phase_time_b = 0, phase_time_c = 0;
  LockDisposition disposition = LockDisposition::PayOut;
  AccountId destination{};
  DestinationKind destination_kind = DestinationKind::Recipient;
  bool forward_at_reclaim = false;
  std::optional<SalePayment> sale;
  RequestKind request = RequestKind::OrdinaryClaim;
  // What the disposition carries.
  Timestamp at = 0;             // the planner's second time
  Timestamp new_unlock_at = 0;  // Roll, Extend
  Timestamp cancelled_at = 0;   // Cancel, StartNotice
  Timestamp release_at = 0;     // StartNotice
  Timestamp finalize_at = 0;    // ExecutorSubmitted
  Balance ask_price = 0;        // List
  Balance withdrawal = 0;       // ExecutorSubmitted, ExecutorFinalised
};

enum class LockTermsRefusal : std::uint8_t {
  EscortUnderfunded,
  RollingWithoutTerm,
  RollingWithoutNotice,
  SecretMarkerWithoutWindow,
  ForgedEscortMarker,
};
std::string_view lock_terms_refusal_name(LockTermsRefusal r);

// A refusal code (0 to 32) with what it carries.
struct TransitionRefusal {
  std::uint8_t code = 0;
  Timestamp time = 0;         // 3, 18, 22 (the window end), 23
  Timestamp time_b = 0;       // 22: the new unlock_at
  std::string text;           // 17: the reason; 32: the operation
  LockTermsRefusal terms = LockTermsRefusal::EscortUnderfunded;  // 2
  Balance amount = 0, remaining = 0;                             // 29
};

template <class T>
using Planned = std::expected<T, TransitionRefusal>;

enum class NextState : std::uint8_t {
  Claimed = 0,
  Reverted = 1,
  Cancelled = 2,
  CancelNotice = 3,
  ForSale = 4,
  Pending = 5,
  Unchanged = 6,
  PendingExecutor = 7,
  ExecutorWithdrawn = 8,
};

struct NextLockState {
  NextState state = NextState::Unchanged;
  Timestamp cancelled_at = 0;  // Cancelled, CancelNotice
  Timestamp release_at = 0;    // CancelNotice
  Balance ask_price = 0;       // ForSale
  Timestamp listed_at = 0;     // ForSale
  Timestamp finalize_at = 0;   // PendingExecutor
};
// The debug form the lock sweep logs: `CancelNotice { cancelled_at: 1, release_at: 2 }`.
std::string next_state_text(const NextLockState& s);

struct Leg {
  AccountId destination{};
  Balance amount = 0;
  DestinationKind kind = DestinationKind::Recipient;
  bool forward_at_reclaim = false;
};

struct LockSettlementPlan {
  TransitionOutcome outcome;
  NextLockState next;
  std::vector<Leg> legs;
  Balance kept = 0;         // what stays in the lock
  Balance escort_held = 0;  // the escort velkin held back: 0 or 1
  std::optional<Timestamp> new_unlock_at;
  std::optional<AccountId> new_recipient;
  std::optional<SalePayment> sale;
};

// `now` decides every maturity, window and due time; `at` is written into new states and is
// what `earliest_transfer_date` is compared with.
Planned<TransitionOutcome> decide_lock_transition(const LockTransitionView& view, const TransitionRequest& request,
                                                  Timestamp now, Timestamp at);
Planned<LockSettlementPlan> settle_lock_transition(const LockTransitionView& view, const TransitionOutcome& outcome);
Planned<LockSettlementPlan> plan_lock_transition(const LockTransitionView& view, const TransitionRequest& request,
                                                 Timestamp now, Timestamp at);

// For a lock that does not roll, its unlock_at; for a rolling lock with a non-zero term,
// the first roll boundary after `now` (unlock_at itself before it); nothing for a rolling
// lock without a term.
std::optional<Timestamp> lock_next_maturity(const LockTransitionView& view, Timestamp now);

// `t + d`, the duration clamped to the largest time and the sum saturating there.
Timestamp saturating_add(Timestamp t, std::uint64_t d);

}  // namespace tesmir::engine::lock
