#pragma once
// The lock transition host: the store-facing half of every lock exit. Under the lock
// transition model an exit is planned (timelock_plan.hpp), its destinations are proven, the
// lock row is swapped from exactly the bytes it was planned from, and only then are the
// destinations credited; before the model the older arms swap the row's status and move the
// value themselves. Both swaps are the store's one atomic transition, inside the
// transaction's bracket. Also here: the readers of the model's per-lock records (the lock
// model, the admitted terms, the executor consent) and their writers at creation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/escort.hpp"
#include "state/families/timelocks/plan.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::engine {
class SweepHandle;
}

namespace tesmir::engine::lock {

// ---- the model's readers
// The latch at or before `t`, else reserved slot 40 reached at `t`: TransitionV1; else the
// escort-return slot (03) reached at `t`: EscortReturn; else Legacy. A lock's view passes its
// created_at, so a lock keeps the regime it was created under for its whole life.
Result<LockModel> lock_model_at(const state::StateDb& db, Timestamp t);
// The view of a stored lock under its admitted terms and its model.
Result<LockTransitionView> lock_transition_view(const state::StateDb& db, const records::TimeLockContract& lock);

// The 48 bytes under "executor_consent:v1:" + the lock id in hex.
struct ExecutorConsent {
  std::uint64_t consent_nonce = 0;
  std::uint64_t consent_epoch = 0;
  Balance ceiling = 0;
  Balance withdrawn = 0;
};
std::string executor_consent_key(const Bytes32& lock_id);
// Nothing when absent; Storage "{key}: unreadable executor consent state ({n} bytes)" for
// any length but 48.
Result<std::optional<ExecutorConsent>> executor_consent(const state::StateDb& db, const Bytes32& lock_id);

// ---- the model's writers at creation
// Refuses terms the model cannot settle, then stores the admitted terms (version 1, kind 2,
// the offered routes whose verbs are not disabled, admitted at `now`).
VerbResult admit_lock_terms(const VerbCtx& c, const records::TimeLockContract& lock,
                            const std::optional<Bytes>& marker, Timestamp now);
// For a swap lock (marker 0xC6) created once "swap_preimage_v2" is reached: the one-byte
// rule under "swap_rule:v2:" + the lock id in hex.
VerbResult record_swap_rule(const VerbCtx& c, const Bytes32& lock_id, const std::optional<Bytes>& marker,
                            Timestamp now);

// ---- wording of a planner refusal for the request it refused
TesmirError refusal_error(RequestKind request, const TransitionRefusal& refusal,
                          const records::TimeLockContract& lock);
// "TL:" and the id in hex, inside TimeLockNotFound.
TesmirError lock_not_found(const Bytes32& lock_id);
// The lock as this transaction sees it now (the copy an earlier action staged, else the store);
// absent: `lock_not_found`.
Result<records::TimeLockContract> current_lock(const VerbCtx& c, const Bytes32& lock_id);

// ---- destinations
struct ProvenSettlement {
  std::vector<Leg> legs;              // the plan's legs, a forward target replaced by the funder where it fell back
  std::optional<EscortPlan> escort;  // the escort velkin's destination, when the plan holds it back
};
// `refused`: the plan cannot be paid now (an absent or unreleasable destination, the
// escort's refusal); otherwise the state could not be read.
struct ProofFailure {
  TesmirError error;
  bool refused = false;
};
// Every leg's account other than `proven` (the account the caller already holds) must exist
// and be releasable; a forward target named by a reclaim that is not falls back to the
// funder.
std::expected<ProvenSettlement, ProofFailure> prove_settlement_destinations(
    const state::StateDb& db, const records::TimeLockContract& lock, const LockSettlementPlan& plan,
    const std::optional<AccountId>& proven);

// The lock as the plan leaves it at `at`.
records::TimeLockContract next_lock_record(const records::TimeLockContract& lock, const LockSettlementPlan& plan,
                                           Timestamp at);

// Credits the proven legs (the sender's in memory when `sender` names it, every other as a
// staged copy read fresh from the store), then pays the escort velkin.
VerbResult credit_proven_legs(const VerbCtx& c, const ProvenSettlement& proven, records::Account* sender);

// ---- execution
// Plans the verb's request for the stored lock with the sender as actor, proves it, swaps
// the lock and credits: the claim, listing, reclaim and cancellation under the model.
VerbResult apply_lock_transition(const VerbCtx& c, const Bytes32& lock_id, RequestKind kind, Balance ask_price = 0);

// Swaps the lock from exactly `lock` to the plan's next record (its recipient key replaced
// when one is given), then credits; a lock that changed since `lock` was read answers
// `lost_race` and credits nothing. Records the lock as settled and staged.
VerbResult execute_lock_transition(const VerbCtx& c, const records::TimeLockContract& lock,
                                   const LockSettlementPlan& plan, const ProvenSettlement& proven, Timestamp at,
                                   bool credit_sender, const std::optional<Bytes>& new_recipient_key,
                                   const TesmirError& lost_race);
// The lock sweep's instance, outside the actions: the legs are credited in the same atomic
// transition as the lock row. False when the lock changed since it was read.
Result<bool> execute_swept_lock_transition(const SweepHandle& s, const records::TimeLockContract& lock,
                                           const LockSettlementPlan& plan, const ProvenSettlement& proven,
                                           Timestamp at);

// ---- the older arms' status swap, through the store's atomic transition of the lock row (a
// write the staging handle names); false when the stored status is not one the swap may leave.
enum class StatusSwap : std::uint8_t {
  Claim,         // Pending or ForSale -> Claimed
  Cancel,        // Pending or ForSale -> Cancelled
  CancelNotice,  // Pending or ForSale -> CancelNoticeGiven
  Revert,        // exactly Pending -> Reverted
  SecretClaim,   // exactly Pending -> Claimed (the guardian claim and the secret claim)
};
Result<bool> swap_lock_status(Staging& staging, const Bytes32& lock_id, StatusSwap swap, Timestamp at,
                              Timestamp release_at = 0);

// Refuses a lock an earlier action of the transaction settled, or carried into (or along) a
// claim ceremony.
VerbResult refuse_settled(const VerbCtx& c, const Bytes32& lock_id);

}  // namespace tesmir::engine::lock

