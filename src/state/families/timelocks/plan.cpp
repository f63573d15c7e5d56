// A plan conserves the lock's amount: its legs, what stays in the lock and the escort
// velkin held back add up to the amount, or the plan is refused before anything is written.
#include "state/families/timelocks/plan.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "crypto/blake3.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"

namespace tesmir::engine::lock {

namespace {

// The grace after maturity before a funder may take back a secret lock without a window.
constexpr std::uint64_t kSecretReclaimGraceSecs = 604'800;
// Added to the submission's `at` to give `finalize_at`; ExecutorFinalize is refused until chain
// time reaches that value.
constexpr Timestamp kExecutorDelaySecs = 86'400;

TransitionRefusal transition_refusal(std::uint8_t code) {
  TransitionRefusal r;
  r.code = code;
  return r;
}
TransitionRefusal refusal_at(std::uint8_t code, Timestamp t) {
  TransitionRefusal r = transition_refusal(code);
  r.time = t;
  return r;
}
TransitionRefusal refusal_text(std::uint8_t code, std::string text) {
  TransitionRefusal r = transition_refusal(code);
  r.text = std::move(text);
  return r;
}
TransitionRefusal refusal_text(std::uint8_t code, TimelocksText text) {
  return refusal_text(code, std::string(row_text(text)));
}
// Refusals about a lock's terms share one code, and `terms` says which term was at fault, so a
// reader of the refusal needs both fields.
TransitionRefusal terms_refusal(LockTermsRefusal t) {
  TransitionRefusal r = transition_refusal(2);
  r.terms = t;
  return r;
}
std::unexpected<TransitionRefusal> no(TransitionRefusal r) { return std::unexpected(std::move(r)); }

bool open_or_listed(LockPhase p) { return p == LockPhase::Open || p == LockPhase::Listed; }
// Escorted is left out on purpose of the check: an escorted lock has no preimage to show, so it
// goes through the ordinary claim, maturity and listing paths.
bool secret_marker(LockMarkerClass m) { return m == LockMarkerClass::Email || m == LockMarkerClass::HashLocked; }

// The claim window runs from maturity for locks admitted with terms of kind 2, from
// creation for every other lock.
Timestamp window_base(const LockTransitionView& v) { return v.terms_v2 ? v.unlock_at : v.created_at; }

// Last second at which a claim still counts, or nothing when the lock has no claim window. A
// window of 0 is not the same as none: it ends at its base. With created_at 0, unlock_at 1000 and
// a window of 500, the deadline is 1500 under terms of kind 2 and 500 otherwise, which is before
// maturity.
std::optional<Timestamp> claim_deadline(const LockTransitionView& v) {
  if (!v.claim_window_secs) return std::nullopt;
  return saturating_add(window_base(v), *v.claim_window_secs);
}
// Unlike the claim window, this one runs from maturity whatever the terms, so its end is never
// earlier than unlock_at.
std::optional<Timestamp> acceptance_deadline(const LockTransitionView& v) {
  if (!v.maturity_acceptance_window_secs) return std::nullopt;
  return saturating_add(v.unlock_at, *v.maturity_acceptance_window_secs);
}

// A u64 stored time against a signed chain time.
bool before(Timestamp t, std::uint64_t stored) {
  // The sign is tested first because the cast would turn a negative time into a huge unsigned one:
  // -1 would become 2^64 - 1 and count as later than nearly every stored time.
  return t < 0 || static_cast<std::uint64_t>(t) < stored;
}

// A listing can still be sold while the lock has not reached its maturity (or next roll)
// and, with a claim window, the window is still open.
bool listing_alive(const LockTransitionView& v, Timestamp now) {
  // For a rolling lock the reference is the next roll after `now`, so passing the first maturity
  // does not end the listing. A rolling lock without a usable term has no next roll and cannot be
  // sold.
  Timestamp reference = v.unlock_at;
  if (v.rolling != Rolling::No) {
    auto next = lock_next_maturity(v, now);
    if (!next) return false;
    reference = *next;
  }
  if (!(now < reference)) return false;
  if (auto d = claim_deadline(v)) return now <= *d;
  return true;
}

// Starts an outcome that carries the lock's present phase and times along with the request kind.
// The kind has to survive into settlement, where the escort rule for the older models depends on
// which request led to the payout.
TransitionOutcome outcome_of(const LockTransitionView& v, const TransitionRequest& r, Timestamp at,
                             LockDisposition d) {
  TransitionOutcome o;
  o.phase = v.phase;
  o.phase_time_a = v.phase_time_a;
  o.phase_time_b = v.phase_time_b;
  o.phase_time_c = v.phase_time_c;
  o.disposition = d;
  o.request = r.kind;
  o.at = at;
  return o;
}
TransitionOutcome pay_to(TransitionOutcome o, const AccountId& to, DestinationKind kind) {
  o.destination = to;
  o.destination_kind = kind;
  return o;
}

}  // namespace

// The duration is capped before the cast because a u64 above kMaxTime would turn negative as a
// signed value. After that the addend is never negative, so the sum can overflow only upwards, and
// kMaxTime then stands for a deadline that is practically never passed.
Timestamp saturating_add(Timestamp t, std::uint64_t d) {
  const Timestamp dd = d > static_cast<std::uint64_t>(kMaxTime) ? kMaxTime : static_cast<Timestamp>(d);
  Timestamp out = 0;
  if (__builtin_add_overflow(t, dd, &out)) return kMaxTime;
  return out;
}

// The class comes from the first byte, and only for markers of exactly 33 bytes. Any other length
// or first byte gives None, and the lock is then planned as an unmarked one.
LockMarkerClass marker_class(const std::optional<Bytes>& marker) {
  if (!marker || marker->size() != 33) return LockMarkerClass::None;
  switch ((*marker)[0]) {
    case 0xC5: return LockMarkerClass::Email;
    case 0xC6: return LockMarkerClass::HashLocked;
    case 0xE5: return LockMarkerClass::Escorted;
    default: return LockMarkerClass::None;
  }
}

// The names are indexed by the enum's numeric value, so their order must follow the declaration of
// RequestKind; a new kind needs its name at the same position.
std::string_view request_name(RequestKind k) {
  constexpr std::string_view kNames[] = {"OrdinaryClaim", "SecretClaim",    "Maturity",        "Expiry",
                                         "FunderReclaim", "List",           "Buy",             "Extend",
                                         "Cancel",        "NoticeElapsed",  "GuardianRelease", "ExecutorSubmit",
                                         "ExecutorFinalize", "ExecutorCancel"};
  return kNames[static_cast<std::size_t>(k)];
}

// Indexed by enum value as well, so a new terms refusal needs its name at the matching position.
std::string_view lock_terms_refusal_name(LockTermsRefusal r) {
  constexpr std::string_view kNames[] = {"EscortUnderfunded", "RollingWithoutTerm", "RollingWithoutNotice",
                                         "SecretMarkerWithoutWindow", "ForgedEscortMarker"};
  return kNames[static_cast<std::size_t>(r)];
}

// Flattens a stored lock into the plain values the planner reads. The planner sees nothing but
// this view, the request and the two times, so a lock field that should influence a decision has
// to be projected here first.
LockTransitionView project_lock_view(const records::TimeLockContract& lock, bool terms_v2, LockModel model) {
  namespace st = records::timelock_status;
  LockTransitionView v;
  v.claim_window_secs = lock.claim_window_secs;
  v.maturity_acceptance_window_secs = lock.maturity_acceptance_window_secs;
  v.earliest_transfer_date = lock.earliest_transfer_date;
  v.investable_basis_points = lock.investable_basis_points;
  // A term of 0 seconds is still WithTerm here. Code that divides by the term or rolls by it must
  // therefore test for zero too, as lock_next_maturity and the Maturity request do.
  v.rolling = !lock.auto_renew ? Rolling::No : lock.term_seconds ? Rolling::WithTerm : Rolling::WithoutTerm;
  v.term_seconds = lock.term_seconds.value_or(0);
  v.notice_seconds = lock.notice_seconds;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, st::Pending>) {
          v.phase = LockPhase::Open;
        } else if constexpr (std::is_same_v<S, st::ForSale>) {
          v.phase = LockPhase::Listed;
          v.phase_time_a = static_cast<std::uint64_t>(s.listed_at);
          // The 128-bit price is split over two 64-bit slots, low half first: a price of 2^64 + 5
          // is held as b = 5 and c = 1. Dropping either half would change the price a buyer pays.
          v.phase_time_b = static_cast<std::uint64_t>(s.ask_price);
          v.phase_time_c = static_cast<std::uint64_t>(s.ask_price >> 64);
        } else if constexpr (std::is_same_v<S, st::CancelNoticeGiven>) {
          v.phase = LockPhase::NoticeRunning;
          v.phase_time_a = static_cast<std::uint64_t>(s.cancelled_at);
          v.phase_time_b = static_cast<std::uint64_t>(s.release_at);
        } else if constexpr (std::is_same_v<S, st::PendingExecutor>) {
          v.phase = LockPhase::ExecutorPending;
          v.phase_time_a = static_cast<std::uint64_t>(s.finalize_at);
        } else if constexpr (std::is_same_v<S, st::AnchorHeld>) {
          // AnchorHeld, ClaimInProgress and OtherLive are live phases that no request in
          // decide_lock_transition accepts, so such locks stay as they are as far as this planner
          // goes.
          v.phase = LockPhase::AnchorHeld;
        } else if constexpr (std::is_same_v<S, st::Ambiguous> || std::is_same_v<S, st::ClaimOpen> ||
                             std::is_same_v<S, st::ClaimCommitted> || std::is_same_v<S, st::ClaimRevealed> ||
                             std::is_same_v<S, st::ClaimChallenged>) {
          v.phase = LockPhase::ClaimInProgress;
        } else if constexpr (std::is_same_v<S, st::PartiallyReleased> || std::is_same_v<S, st::AttestorFailed>) {
          v.phase = LockPhase::OtherLive;
        } else {
          // Every status not named above lands here and refuses all requests. A newly added live
          // status needs its own branch, or its locks can no longer be moved through a plan.
          v.phase = LockPhase::Terminal;
        }
      },
      lock.status);
  v.lock_id = lock.id.bytes;
  v.sender = lock.sender;
  v.recipient_account_id = lock.recipient_account_id;
  // The account derived from the recipient key is kept apart from recipient_account_id because the
  // requests compare against different ones: ordinary claims and listings use the derived account,
  // secret claims and maturity payouts the stored id.
  v.recipient_key_account = AccountId{crypto::blake3(std::span<const std::uint8_t>(lock.recipient_key))};
  v.amount = lock.amount;
  // An absent flag counts as not transferable, and each refusing case keeps its own wording, which
  // the List request passes on in its refusal.
  if (!lock.transferable) {
    v.non_transferable_reason = row_text(TimelocksText::LockDeclaresNoTransferableFlag);
  } else if (std::holds_alternative<transfer_flag::Restricted>(*lock.transferable)) {
    v.non_transferable_reason = row_text(TimelocksText::LockRestrictedWithoutReader);
  } else if (std::holds_alternative<transfer_flag::Locked>(*lock.transferable)) {
    v.non_transferable_reason = row_text(TimelocksText::LockExplicitlyLocked);
  } else {
    v.transferable = true;
  }
  v.cancellation_window_secs = lock.cancellation_window_secs;
  v.unlock_at = lock.unlock_at;
  v.created_at = lock.created_at;
  v.has_claim_policy = lock.claim_policy.has_value();
  v.person_bound = lock.recipient_binding == records::RecipientBinding::PersonBound;
  v.executor_managed = lock.lock_type && *lock.lock_type == "M";
  v.has_lock_metadata = lock.lock_metadata.has_value();
  v.terms_v2 = terms_v2;
  // A present action other than ForwardTo means the sender gets the money back. An absent action
  // leaves the view's default, which Expiry tells apart for secret locks.
  if (lock.unclaimed_action) {
    if (const auto* f = std::get_if<unclaimed_action::ForwardTo>(&*lock.unclaimed_action)) {
      v.unclaimed = Unclaimed::Forward;
      v.forward_account = f->value;
    } else {
      v.unclaimed = Unclaimed::ToSender;
    }
  }
  v.model = model;
  v.marker = marker_class(lock.lock_marker);
  return v;
}

// The first maturity strictly after `now` for a rolling lock, or unlock_at itself when it has not
// been reached. With unlock_at 1000 and a term of 100, now = 1250 gives 250 / 100 + 1 = 3 steps
// and so 1300; now = 1300 gives 1400. Only the clamp to kMaxTime can break the strict ordering.
// Missed rolls are skipped in one step instead of being replayed.
std::optional<Timestamp> lock_next_maturity(const LockTransitionView& v, Timestamp now) {
  if (v.rolling == Rolling::No) return v.unlock_at;
  if (v.rolling == Rolling::WithoutTerm || v.term_seconds == 0) return std::nullopt;
  if (now < v.unlock_at) return v.unlock_at;
  const u128 term = std::min<std::uint64_t>(v.term_seconds, static_cast<std::uint64_t>(kMaxTime));
  // The subtraction is done in 128 bits because `now` minus a negative unlock_at could exceed a
  // signed 64-bit value.
  const u128 elapsed = static_cast<u128>(static_cast<i128>(now) - static_cast<i128>(v.unlock_at));
  const u128 steps = elapsed / term + 1;
  const u128 span = steps * term;  // both below 2^64: no overflow
  const i128 next = static_cast<i128>(v.unlock_at) + static_cast<i128>(span);
  return next > static_cast<i128>(kMaxTime) ? kMaxTime : static_cast<Timestamp>(next);
}

// Decides whether the request is allowed and what it would do, without touching the store or
// computing amounts to pay. `now` is measured against maturities and windows, while `at` is the
// time stamped into the outcome and the base for notice and executor delays. The checks run in
// order and the first failure sets the code, so reordering them changes which refusal a caller
// sees.
Planned<TransitionOutcome> decide_lock_transition(const LockTransitionView& v, const TransitionRequest& r,
                                                  Timestamp now, Timestamp at) {
  if (v.phase == LockPhase::Terminal) return no(transition_refusal(0));
  // Later arms compute `v.amount - 1` for escorted locks under TransitionV1; refusing an empty
  // escorted lock here keeps that unsigned subtraction from wrapping.
  if (v.amount == 0 && v.marker == LockMarkerClass::Escorted) return no(terms_refusal(LockTermsRefusal::EscortUnderfunded));
  using K = RequestKind;
  using D = LockDisposition;
  const auto out = [&](D d) { return outcome_of(v, r, at, d); };
  // A claim window decides alone; without one, a maturity acceptance window does.
  const auto window_check = [&](std::uint8_t claim_code, std::uint8_t acceptance_code) -> std::optional<TransitionRefusal> {
    // The deadline itself still counts as inside the window: with a deadline of 1500 a claim
    // passes at 1500 and is refused at 1501. When a claim window exists, the acceptance window is
    // not consulted even if it has already ended.
    if (auto d = claim_deadline(v)) {
      if (*d < now) return transition_refusal(claim_code);
    } else if (auto a = acceptance_deadline(v); a && *a < now) {
      return transition_refusal(acceptance_code);
    }
    return std::nullopt;
  };

  switch (r.kind) {
    case K::OrdinaryClaim: {
      if (!open_or_listed(v.phase)) return no(transition_refusal(1));
      if (v.has_claim_policy) return no(transition_refusal(8));
      if (secret_marker(v.marker)) return no(transition_refusal(5));
      if (v.rolling != Rolling::No) return no(transition_refusal(4));
      if (now < v.unlock_at) return no(refusal_at(3, v.unlock_at));
      if (auto w = window_check(11, 14)) return no(*w);
      if (r.actor != v.recipient_key_account) return no(transition_refusal(9));
      return pay_to(out(D::PayOut), r.actor, DestinationKind::Claimant);
    }
    case K::SecretClaim: {
      if (!open_or_listed(v.phase)) return no(transition_refusal(1));
      if (v.has_claim_policy) return no(transition_refusal(8));
      if (!secret_marker(v.marker)) return no(transition_refusal(6));
      // The planner does not hash anything; whoever builds the request must have compared the
      // preimage with the lock's marker and set this flag accordingly.
      if (!r.preimage_matches) return no(transition_refusal(7));
      if (v.person_bound) return no(transition_refusal(10));
      if (r.actor != v.recipient_account_id) return no(transition_refusal(9));
      if (v.rolling != Rolling::No) return no(transition_refusal(4));
      if (now < v.unlock_at) return no(refusal_at(3, v.unlock_at));
      if (auto w = window_check(11, 11)) return no(*w);
      return pay_to(out(D::PayOut), r.actor, DestinationKind::Claimant);
    }
    case K::Maturity: {
      // A lock with a real claim window is not paid out at maturity, since its recipient has to
      // claim. A window of 0 passes this test as if there were none.
      if (!open_or_listed(v.phase) || secret_marker(v.marker) || v.has_claim_policy ||
          (v.claim_window_secs && *v.claim_window_secs != 0))
        return no(transition_refusal(1));
      if (v.rolling != Rolling::No) {
        if (v.rolling == Rolling::WithoutTerm || v.term_seconds == 0)
          return no(terms_refusal(LockTermsRefusal::RollingWithoutTerm));
        if (now < v.unlock_at) return no(refusal_at(3, v.unlock_at));
        auto next = lock_next_maturity(v, now);
        // The next maturity fails to advance only when it was clamped to kMaxTime and unlock_at is
        // already there; rolling would then repeat without moving the lock.
        if (!next || *next <= v.unlock_at) return no(refusal_text(32, TimelocksText::PlanRollOverflowsUnlockAt));
        TransitionOutcome o = out(D::Roll);
        o.new_unlock_at = *next;
        return o;
      }
      if (now < v.unlock_at) return no(refusal_at(3, v.unlock_at));
      // Maturity pays only before the acceptance deadline and the unmarked lock's Expiry starts
      // exactly at it, so at any given second at most one of these two requests succeeds.
      if (auto a = acceptance_deadline(v); a && !(now < *a)) return no(transition_refusal(14));
      return pay_to(out(D::PayOut), v.recipient_account_id, DestinationKind::Recipient);
    }
    case K::Expiry: {
      if (!open_or_listed(v.phase) || v.has_claim_policy || v.rolling != Rolling::No) return no(transition_refusal(1));
      // The flag separates the two callers: a secret lock that names no unclaimed action is
      // refused, while any other lock without one falls back to its sender.
      const auto to_unclaimed = [&](bool refuse_without) -> Planned<TransitionOutcome> {
        if (v.unclaimed == Unclaimed::Forward)
          return pay_to(out(D::ReturnAfterExpiry), v.forward_account, DestinationKind::Forward);
        if (v.unclaimed == Unclaimed::None && refuse_without) return no(transition_refusal(24));
        return pay_to(out(D::ReturnAfterExpiry), v.sender, DestinationKind::Sender);
      };
      if (secret_marker(v.marker)) {
        std::optional<Timestamp> deadline = claim_deadline(v);
        if (!deadline) deadline = acceptance_deadline(v);
        if (!deadline) return no(transition_refusal(13));
        // Both conditions are needed because a claim window counted from creation can end before
        // maturity. With created_at 0, a window of 500 and unlock_at 1000, the deadline is 500,
        // yet expiry must wait for 1000, and the refusal reports that later time.
        if (now <= *deadline || now < v.unlock_at) return no(refusal_at(23, std::max(v.unlock_at, *deadline)));
        return to_unclaimed(true);
      }
      auto a = acceptance_deadline(v);
      if (!a) return no(transition_refusal(1));
      if (now < v.unlock_at || now < *a) return no(refusal_at(23, std::max(v.unlock_at, *a)));
      if (auto d = claim_deadline(v); d && now < *d) return no(transition_refusal(12));
      return to_unclaimed(false);
    }
    case K::FunderReclaim: {
      if (r.actor != v.sender) return no(transition_refusal(9));
      if (!open_or_listed(v.phase)) return no(transition_refusal(1));
      if (v.rolling != Rolling::No) return no(transition_refusal(4));
      if (now < v.unlock_at) return no(refusal_at(3, v.unlock_at));
      // The funder has to wait until the deadline has passed, because a claim is still accepted at
      // the deadline itself. With a deadline of 1500 the claimant has 1500 and the funder starts
      // at 1501.
      if (auto d = claim_deadline(v)) {
        if (now <= *d) return no(transition_refusal(12));
      } else {
        // Without a claim window only a secret lock can be reclaimed, and only after the grace:
        // with unlock_at 1000 the grace ends at 605800 and the first accepted second is 605801.
        if (!secret_marker(v.marker)) return no(transition_refusal(13));
        const Timestamp grace = saturating_add(v.unlock_at, kSecretReclaimGraceSecs);
        if (now <= grace) return no(refusal_at(23, grace));
      }
      if (v.unclaimed == Unclaimed::Forward) {
        TransitionOutcome o = pay_to(out(D::ReturnAfterExpiry), v.forward_account, DestinationKind::Forward);
        // Marks the leg so that the destination proof may replace an unusable forward account with
        // the funder. Expiry does not set the flag, so its forward target gets no such fallback.
        o.forward_at_reclaim = true;
        return o;
      }
      return pay_to(out(D::ReturnAfterExpiry), v.sender, DestinationKind::Sender);
    }
    case K::List: {
      if (v.phase != LockPhase::Open) return no(transition_refusal(1));
      if (r.actor != v.recipient_key_account) return no(transition_refusal(9));
      if (!v.transferable)
        return no(refusal_text(
            17, v.non_transferable_reason.value_or(std::string(row_text(TimelocksText::PlanLockNotTransferable)))));
      if (v.earliest_transfer_date && before(at, *v.earliest_transfer_date))
        return no(refusal_at(18, static_cast<Timestamp>(*v.earliest_transfer_date)));
      if (r.amount == 0) return no(transition_refusal(21));
      if (v.has_claim_policy) return no(transition_refusal(8));
      if (secret_marker(v.marker)) return no(transition_refusal(5));
      if (!listing_alive(v, now)) return no(transition_refusal(19));
      TransitionOutcome o = out(D::List);
      o.ask_price = r.amount;
      return o;
    }
    case K::Buy: {
      if (v.phase != LockPhase::Listed) return no(transition_refusal(1));
      if (r.actor == v.recipient_key_account) return no(transition_refusal(20));
      if (v.ask_price() == 0) return no(transition_refusal(21));
      if (!listing_alive(v, now)) return no(transition_refusal(19));
      TransitionOutcome o = pay_to(out(D::Sell), r.actor, DestinationKind::Claimant);
      // The sale moves the ask price from buyer to holder outside the lock. The locked amount
      // stays where it is, and only the recipient changes at settlement.
      o.sale = SalePayment{r.actor, v.recipient_key_account, v.ask_price()};
      return o;
    }
    case K::Extend: {
      if (v.phase != LockPhase::Open) return no(transition_refusal(1));
      if (v.rolling != Rolling::No) return no(transition_refusal(4));
      // Without terms of kind 2 the claim window is fixed from creation, so a maturity beyond its
      // end would leave no time to claim. With created_at 0 and a window of 1000, a new maturity
      // of 1000 is accepted and 1001 is refused with both times. Under kind 2 the window moves
      // along with unlock_at, and no such bound is needed.
      if (!v.terms_v2 && v.claim_window_secs) {
        const Timestamp end = saturating_add(v.created_at, *v.claim_window_secs);
        if (r.new_unlock_at > end) {
          TransitionRefusal x = refusal_at(22, end);
          x.time_b = r.new_unlock_at;
          return no(std::move(x));
        }
      }
      TransitionOutcome o = out(D::Extend);
      o.new_unlock_at = r.new_unlock_at;
      return o;
    }
    case K::Cancel: {
      if (r.actor != v.sender) return no(transition_refusal(9));
      if (!open_or_listed(v.phase)) return no(transition_refusal(1));
      // A rolling lock ignores the cancellation window. With a notice period it only starts the
      // notice, and NoticeElapsed pays later; without one it is cancelled at once. A notice of 0
      // still takes the notice path, with release_at equal to `at`.
      if (v.rolling != Rolling::No) {
        if (v.notice_seconds) {
          const Timestamp notice = static_cast<Timestamp>(std::min<std::uint64_t>(*v.notice_seconds, kMaxTime));
          Timestamp release = 0;
          // An overflowing release time is refused rather than clamped, since a release at
          // kMaxTime would in effect hold the funds for good.
          if (__builtin_add_overflow(at, notice, &release)) return no(refusal_text(32, TimelocksText::PlanCancelNoticeReleaseAt));
          TransitionOutcome o = pay_to(out(D::StartNotice), v.sender, DestinationKind::Sender);
          o.cancelled_at = at;
          o.release_at = release;
          return o;
        }
        TransitionOutcome o = pay_to(out(D::Cancel), v.sender, DestinationKind::Sender);
        o.cancelled_at = at;
        return o;
      }
      if (!v.cancellation_window_secs) return no(transition_refusal(16));
      if (now > saturating_add(v.created_at, *v.cancellation_window_secs)) return no(transition_refusal(15));
      TransitionOutcome o = pay_to(out(D::Cancel), v.sender, DestinationKind::Sender);
      o.cancelled_at = at;
      return o;
    }
    case K::NoticeElapsed: {
      if (v.phase != LockPhase::NoticeRunning) return no(transition_refusal(1));
      const auto release = static_cast<Timestamp>(v.phase_time_b);
      if (now < release) return no(refusal_at(23, release));
      TransitionOutcome o = pay_to(out(D::Cancel), v.sender, DestinationKind::Sender);
      // The final record keeps the time the notice was given, not the time it ran out.
      o.cancelled_at = static_cast<Timestamp>(v.phase_time_a);
      return o;
    }
    case K::GuardianRelease: {
      if (!open_or_listed(v.phase)) return no(transition_refusal(1));
      if (v.has_claim_policy) return no(transition_refusal(8));
      if (secret_marker(v.marker)) return no(transition_refusal(5));
      return pay_to(out(D::PayOut), r.actor, DestinationKind::Named);
    }
    case K::ExecutorSubmit: {
      if (!v.executor_managed) return no(transition_refusal(26));
      if (v.phase != LockPhase::Open) return no(transition_refusal(1));
      if (secret_marker(v.marker)) return no(transition_refusal(5));
      if (r.amount == 0) return no(transition_refusal(25));
      if (!v.investable_basis_points) return no(transition_refusal(27));
      if (v.marker == LockMarkerClass::Escorted && v.model == LockModel::TransitionV1 && r.amount > v.amount - 1)
        return no(transition_refusal(31));
      // Unsigned subtraction would wrap if more had been withdrawn than the ceiling now allows, so
      // that case counts as nothing remaining. A ceiling of 500 with 450 withdrawn leaves 50, and
      // a request for 60 is refused with both figures.
      const Balance remaining = r.ceiling > r.withdrawn ? r.ceiling - r.withdrawn : 0;
      if (r.amount > remaining) {
        TransitionRefusal x = transition_refusal(29);
        x.amount = r.amount;
        x.remaining = remaining;
        return no(std::move(x));
      }
      // Without consent only a matured, non-rolling lock may be submitted. A rolling lock always
      // needs consent, whatever its next maturity.
      if (!r.consent) {
        auto next = lock_next_maturity(v, now);
        if (!next || *next > now || v.rolling != Rolling::No) return no(transition_refusal(30));
      }
      if (!v.has_lock_metadata) return no(transition_refusal(28));
      Timestamp finalize = 0;
      if (__builtin_add_overflow(at, kExecutorDelaySecs, &finalize)) return no(refusal_text(32, TimelocksText::PlanExecutorFinalizeAt));
      TransitionOutcome o = out(D::ExecutorSubmitted);
      o.finalize_at = finalize;
      o.withdrawal = r.amount;
      return o;
    }
    case K::ExecutorFinalize: {
      if (v.phase != LockPhase::ExecutorPending) return no(transition_refusal(1));
      const auto finalize = static_cast<Timestamp>(v.phase_time_a);
      if (now < finalize) return no(refusal_at(23, finalize));
      // A secret lock pays nothing here: this disposition keeps the whole amount and puts the lock
      // back to Pending. It is tested before the amount checks, so the requested amount plays no
      // part.
      if (secret_marker(v.marker)) return out(D::ExecutorFinaliseSecretLock);
      if (r.amount == 0) return no(transition_refusal(25));
      if (r.amount > v.amount) return no(refusal_text(32, TimelocksText::PlanWithdrawalExceedsLock));
      Balance amount = r.amount;
      // Leaves the escort velkin behind even when the request covers the full lock: for an amount
      // of 100, a withdrawal of 100 becomes 99.
      if (v.marker == LockMarkerClass::Escorted && v.model == LockModel::TransitionV1) amount = std::min(amount, v.amount - 1);
      TransitionOutcome o = pay_to(out(D::ExecutorFinalised), r.destination, DestinationKind::ExecutorDestination);
      o.withdrawal = amount;
      return o;
    }
    case K::ExecutorCancel: {
      if (v.phase != LockPhase::ExecutorPending) return no(transition_refusal(1));
      // There is no time check, so the sender can still cancel after finalize_at for as long as
      // the lock stays in the executor phase.
      if (r.actor != v.sender) return no(transition_refusal(9));
      return out(D::ExecutorCancelled);
    }
  }
  // Every case above returns, so this is reached only by a value outside the named request kinds.
  return no(transition_refusal(1));
}

// Turns an allowed outcome into legs, a kept amount and the next state. Payment comes from the
// disposition alone: outcomes such as StartNotice name a destination but add no leg.
Planned<LockSettlementPlan> settle_lock_transition(const LockTransitionView& v, const TransitionOutcome& o) {
  using D = LockDisposition;
  using K = RequestKind;
  LockSettlementPlan p;
  p.outcome = o;
  p.sale = o.sale;
  // TransitionV1 holds the velkin back for every request. Under the older models notice, guardian
  // and executor exits do not, and Maturity does so only under EscortReturn.
  const bool escort_due =
      v.marker == LockMarkerClass::Escorted &&
      (v.model == LockModel::TransitionV1 ||
       (!(o.request == K::NoticeElapsed || o.request == K::GuardianRelease || o.request == K::ExecutorSubmit ||
          o.request == K::ExecutorFinalize) &&
        (o.request != K::Maturity || v.model == LockModel::EscortReturn)));
  switch (o.disposition) {
    case D::PayOut:
    case D::ReturnAfterExpiry:
    case D::Cancel: {
      // Only an exit that pays the lock out holds its escort velkin back; every other
      // disposition keeps the whole amount, the velkin with it.
      p.escort_held = escort_due ? 1 : 0;
      if (v.amount < p.escort_held) return no(terms_refusal(LockTermsRefusal::EscortUnderfunded));
      const Balance payout = v.amount - p.escort_held;
      // An escorted lock of amount 1 pays out 0 and returns its single velkin; it gets no leg, so
      // no account is credited with nothing.
      if (payout != 0)
        p.legs.push_back(Leg{o.destination, payout, o.destination_kind, o.disposition == D::ReturnAfterExpiry && o.forward_at_reclaim});
      p.kept = 0;
      if (o.disposition == D::PayOut) p.next.state = NextState::Claimed;
      else if (o.disposition == D::ReturnAfterExpiry) p.next.state = NextState::Reverted;
      else {
        p.next.state = NextState::Cancelled;
        p.next.cancelled_at = o.cancelled_at;
      }
      break;
    }
    case D::ExecutorFinalised: {
      if (v.amount < o.withdrawal) return no(refusal_text(32, TimelocksText::PlanWithdrawalExceedsLock));
      const Balance rest = v.amount - o.withdrawal;
      // A withdrawal that would take the escort velkin as well is refused. Plans built through
      // decide_lock_transition have already been capped, so this covers an outcome handed in
      // directly.
      if (escort_due && rest == 0) return no(refusal_text(32, TimelocksText::PlanWithdrawalExceedsLock));
      // The lent velkin goes back with the withdrawal that leaves nothing else in the lock;
      // a partly withdrawn lock keeps it, or each later withdrawal would pay the pool again.
      p.escort_held = escort_due && rest == 1 ? 1 : 0;
      // For an escorted lock of 100, a withdrawal of 99 leaves rest 1, which is held for the
      // escort, so kept is 0 and the lock ends as ExecutorWithdrawn. A withdrawal of 40 leaves 60
      // kept and the lock returns to Pending.
      p.legs.push_back(Leg{o.destination, o.withdrawal, DestinationKind::ExecutorDestination, false});
      p.kept = rest - p.escort_held;
      p.next.state = p.kept == 0 ? NextState::ExecutorWithdrawn : NextState::Pending;
      break;
    }
    case D::ExecutorSubmitted: {
      // Keeps an accepted withdrawal within the positive range of a signed 128-bit integer.
      if (o.withdrawal >= (u128{1} << 127)) return no(refusal_text(32, TimelocksText::PlanBudget));
      p.kept = v.amount;
      p.next.state = NextState::PendingExecutor;
      p.next.finalize_at = o.finalize_at;
      break;
    }
    case D::StartNotice:
      p.kept = v.amount;
      p.next.state = NextState::CancelNotice;
      p.next.cancelled_at = o.cancelled_at;
      p.next.release_at = o.release_at;
      break;
    case D::Roll:
      p.kept = v.amount;
      // A roll moves only the maturity, so a listed lock remains listed at the same price.
      p.next.state = NextState::Unchanged;
      p.new_unlock_at = o.new_unlock_at;
      break;
    case D::List:
      p.kept = v.amount;
      p.next.state = NextState::ForSale;
      p.next.ask_price = o.ask_price;
      p.next.listed_at = o.at;
      break;
    case D::Sell:
      p.kept = v.amount;
      p.next.state = NextState::Pending;
      // The price is carried in `sale`, not as a leg, because it is not drawn from the lock and
      // would break the sum below.
      p.new_recipient = o.sale ? o.sale->buyer : o.destination;
      break;
    case D::Extend:
      p.kept = v.amount;
      p.next.state = NextState::Pending;
      p.new_unlock_at = o.new_unlock_at;
      break;
    case D::ExecutorCancelled:
    case D::ExecutorFinaliseSecretLock:
      p.kept = v.amount;
      p.next.state = NextState::Pending;
      break;
  }
  // Overflow is tracked separately because a wrapped sum could happen to equal the amount. A new
  // disposition must set kept, legs and escort_held so that they add up, or every plan using it is
  // refused here.
  Balance total = 0;
  bool overflow = false;
  for (const Leg& l : p.legs) overflow |= __builtin_add_overflow(total, l.amount, &total);
  overflow |= __builtin_add_overflow(total, p.kept, &total);
  overflow |= __builtin_add_overflow(total, p.escort_held, &total);
  if (overflow || total != v.amount) return no(refusal_text(32, TimelocksText::PlanDoesNotConserveLock));
  return p;
}

// Decision first, settlement second, both on the same view. Neither step writes, so a refusal from
// either leaves nothing to undo.
Planned<LockSettlementPlan> plan_lock_transition(const LockTransitionView& view, const TransitionRequest& request,
                                                 Timestamp now, Timestamp at) {
  auto outcome = decide_lock_transition(view, request, now, at);
  if (!outcome) return no(std::move(outcome.error()));
  return settle_lock_transition(view, *outcome);
}

// Renders only the fields that the state in question uses; the others may still hold their
// defaults. The closing return serves values outside the enum.
std::string next_state_text(const NextLockState& s) {
  switch (s.state) {
    case NextState::Claimed: return "Claimed";
    case NextState::Reverted: return "Reverted";
    case NextState::Cancelled: return fmt::format("Cancelled {{ cancelled_at: {} }}", s.cancelled_at);
    case NextState::CancelNotice:
      return fmt::format("CancelNotice {{ cancelled_at: {}, release_at: {} }}", s.cancelled_at, s.release_at);
    case NextState::ForSale:
      return fmt::format("ForSale {{ ask_price: {}, listed_at: {} }}", to_decimal(s.ask_price), s.listed_at);
    case NextState::Pending: return "Pending";
    case NextState::Unchanged: return "Unchanged";
    case NextState::PendingExecutor: return fmt::format("PendingExecutor {{ finalize_at: {} }}", s.finalize_at);
    case NextState::ExecutorWithdrawn: return "ExecutorWithdrawn";
  }
  return "Unchanged";
}

}  // namespace tesmir::engine::lock
