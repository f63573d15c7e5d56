// The time-driven exits of time locks, run before a transaction's actions inside its bracket.
// Before the lock transition model: the acceptance-window credit, the wallet-lock delivery and
// roll, the e-mail lock credit, the end of cancellation notices and the executor withdrawals,
// each visiting only what the due indexes (stores/lock_due.hpp) say can have fallen due; under
// the model: one page of the lock sweep per transaction, resuming at its cursor.
//
// Every settlement is one atomic transition of the lock row with its credits, the escort
// velkin among them, so a delivery that cannot happen writes nothing at all. A lock whose
// destination cannot be paid is passed over with its value in place; it never holds back the
// locks after it. The older sweeps then park it (stores/parked.hpp) until the destination's
// account is written, or the clock brings its window's return due, since no transaction
// before that could settle it.
#include "state/families/timelocks/sweeps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/timelocks/escort.hpp"
#include "state/families/timelocks/family.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/plan.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/parked.hpp"
#include "state/stores/timelocks/lock_due.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kPendingExecutor = "PendingExecutor";

bool email_marker(const TimeLockContract& l) {
  return l.lock_marker && l.lock_marker->size() == 33 && (*l.lock_marker)[0] == 0xC5;
}
bool escort_marker(const TimeLockContract& l) {
  return l.lock_marker && l.lock_marker->size() == 33 && (*l.lock_marker)[0] == 0xE5;
}
template <class S>
bool is(const TimeLockContract& l) {
  return std::holds_alternative<S>(l.status);
}

TesmirError stored_error(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }
TesmirError undecodable_row(const Bytes32& id) {
  return stored_error(fmt::format("status row {} could not be DECODED, so its transition can never run and the value it "
                             "holds can never be released. Reporting this rather than the `Ok(false)` a lost race "
                             "produces",
                             hex(id)));
}

Result<i128> credit_of(Balance amount) {
  if (amount >= (u128{1} << 127))
    return fail(TesmirError::ArithmeticOverflow(engine::refusal_message<engine::TimelocksText::SweepCredit>()));
  return static_cast<i128>(amount);
}

// The deltas of one settlement: the destination's credit, then the escort velkin when it goes
// to an account (the residue destination); two credits to one account are one delta.
Result<std::vector<state::AtomicDelta>> settlement_deltas(const AccountId& to, Balance amount, bool always,
                                                          const EscortPlan& escort) {
  std::vector<state::AtomicDelta> d;
  if (amount > 0 || always) {
    const i128 credit = TESMIR_TRY(credit_of(amount));
    d.push_back({to, credit});
  }
  if (escort.kind == EscortPlan::Kind::PayResidue) {
    if (!d.empty() && d.front().account == escort.account) d.front().amount += 1;
    else d.push_back({escort.account, 1});
  }
  return d;
}

// The escort velkin owed to the lending pool is paid with the settlement it belongs to: after
// the row swapped, in the same bracket, never before a swap that may not happen.
Result<void> pay_escort_after_swap(const SweepHandle& e, const EscortPlan& escort) {
  if (escort.kind != EscortPlan::Kind::ReturnToPool) return {};
  return lock::release_escorted_residue(e, escort);
}

// One transition of a lock row whose stored record must pass `still` and becomes `next(lock)`;
// `undecodable` is set when the stored row does not decode (nothing is written then).
template <class Still, class Next>
Result<bool> transition(const SweepHandle& e, const Bytes32& id, std::span<const state::AtomicDelta> deltas,
                        bool& undecodable, Still still, Next next) {
  undecodable = false;
  auto transform = [&](ByteView stored) {
    auto l = records::decode_timelock_contract(stored);
    if (!l) {
      undecodable = true;
      return state::AtomicRewrite::no_longer_applicable();
    }
    if (!still(*l)) return state::AtomicRewrite::no_longer_applicable();
    next(*l);
    return state::AtomicRewrite::rewrite(records::encode_timelock_contract(*l));
  };
  return e.write_now<&state::transition_timelock>(id, transform, deltas);
}

// ---------------------------------------------------------------- what the older sweeps visit

void note_undecodable_lock(const SweepHandle& e, const Bytes32& id) {
  if (e.first_notice(fmt::format("undecodable timelock {}", hex(id))))
    logger::warn("{}lock sweep passed over a stored lock that does not decode lock_id={}", kLogTarget, hex(id));
}

enum class Walk : std::uint8_t { Strict, Readable };

// A lock a sweep looks at, with the due entry it was found under (none in a full walk).
struct Candidate {
  TimeLockContract lock;
  std::optional<state::DueEntry> filed;
};

// The locks a sweep of the older regime looks at, in key order: with full walks every stored
// lock (the first undecodable row failing a strict walk); otherwise those filed as due at or
// before `now`, read afresh, since an earlier sweep of the same pass may have moved them.
Result<std::vector<Candidate>> candidate_locks(const SweepHandle& e, Timestamp now, Walk walk) {
  const state::StateDb& db = e.view();
  std::vector<Candidate> out;
  if (e.full_walks()) {
    std::vector<TimeLockContract> all;
    if (walk == Walk::Strict)
      all = TESMIR_TRY(state::iter_all_timelocks(db));
    else
      all = TESMIR_TRY(state::iter_readable_timelocks(db));
    e.count_records_read(all.size());
    for (TimeLockContract& l : all) out.push_back({std::move(l), std::nullopt});
    return out;
  }
  if (now < 0) return out;
  for (const state::DueEntry& filed : TESMIR_TRY(e.write_now<&state::locks_due>(static_cast<std::uint64_t>(now)))) {
    e.count_records_read();
    auto raw = TESMIR_TRY(db.get(state::Tree::timelocks, filed.id));
    if (!raw) continue;
    auto l = records::decode_timelock_contract(*raw);
    if (!l) {
      note_undecodable_lock(e, filed.id);
      continue;
    }
    out.push_back({std::move(*l), filed});
  }
  return out;
}

// A due lock whose settlement waits for `blocker` (absent, or unable to release) leaves the
// due index until that account is written, or until `wake_at`, when the clock alone brings
// another exit of the lock due. Every later transaction would decide the same until then.
Result<void> park_candidate(const SweepHandle& e, const Candidate& c, const AccountId& blocker,
                            std::optional<std::uint64_t> wake_at = std::nullopt) {
  if (!e.park_blocked_records() || !c.filed) return {};
  const Bytes b = state::account_blocker(blocker);
  return e.write_now<&state::park_lock>(*c.filed, std::span(&b, 1), wake_at);
}

// A record a sweep passes over with its value in place is looked at again by every later
// transaction until it can be settled; it is reported the first time it is passed over for a
// reason, not on every transaction.
bool first_skip(const SweepHandle& e, std::string_view sweep, const Bytes32& id, std::string_view why) {
  return e.first_notice(fmt::format("{} skipped {} {}", sweep, hex(id), why));
}

// Why the stored account cannot receive a settlement now, if it cannot; only a write of the
// account can change the answer.
std::optional<std::string> unpayable(const std::optional<records::Account>& a, const AccountId& id) {
  if (!a) return std::string("recipient has no account");
  if (state::is_unreleasable_destination(*a)) return fmt::format("recipient {} is unreleasable", id.to_b58());
  return std::nullopt;
}

// ---------------------------------------------------------------- acceptance-window credit

bool window_closed(const TimeLockContract& l, std::uint64_t now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto sat = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  if (!is<st::Pending>(l) || email_marker(l) || l.auto_renew || !l.maturity_acceptance_window_secs) return false;
  const std::uint64_t from = l.unlock_at < 0 ? 0 : static_cast<std::uint64_t>(l.unlock_at);
  if (now < sat(from, *l.maturity_acceptance_window_secs)) return false;
  if (l.claim_window_secs && now < sat(static_cast<std::uint64_t>(l.created_at), *l.claim_window_secs)) return false;
  return true;
}

const AccountId& unclaimed_target(const TimeLockContract& l) {
  if (l.unclaimed_action)
    if (const auto* f = std::get_if<unclaimed_action::ForwardTo>(&*l.unclaimed_action)) return f->value;
  return l.sender;
}

}  // namespace

Result<std::uint32_t> sweep_matured_lock_windows(const SweepHandle& e, Timestamp now_signed) {
  const state::StateDb& db = e.view();
  const std::uint64_t now = static_cast<std::uint64_t>(now_signed);
  std::uint32_t skipped = 0, processed = 0;
  bool reported = false;
  for (const Candidate& c : TESMIR_TRY(candidate_locks(e, now_signed, Walk::Readable))) {
    const TimeLockContract& l = c.lock;
    if (!window_closed(l, now)) continue;
    const Bytes32& id = l.id.bytes;
    const AccountId& target = unclaimed_target(l);
    const auto report = [&](std::string_view why) {
      const bool first = first_skip(e, "lock_window", id, why);
      reported = reported || first;
      return first;
    };
    // A target the store cannot read ends the pass: passed over, the credit would move on
    // the nodes that could read it and not here. An account row that does not decode reads
    // the same on every node and is skipped as before.
    const state::StoreFaultMark mark;
    auto account = db.get_account(target);
    if (!account && mark.moved()) return fail(std::move(account.error()));
    if (!account) {
      ++skipped;
      if (report(account.error().message()))
        logger::warn("{}lock_window credit target lookup failed: skipped lock_id={} error={}", kLogTarget, hex(id),
                   account.error().message());
      continue;
    }
    if (!*account) {
      ++skipped;
      if (report("missing " + target.to_b58()))
        logger::warn("{}[RC#2-B YELLOW F-18] lock_window credit target missing: skipped (value intact) lock_id={} target={}",
                   kLogTarget, hex(id), target.to_b58());
      TESMIR_TRY(park_candidate(e, c, target));
      continue;
    }
    if (state::is_unreleasable_destination(**account)) {
      ++skipped;
      if (report("unreleasable " + target.to_b58()))
        logger::warn("{}[RC#2-B YELLOW] lock_window credit target is UNRELEASABLE (cannot sign, not a declared outflow): "
                   "skipped (value intact, lock stays Pending and remains reclaimable by its funder) lock_id={} target={}",
                   kLogTarget, hex(id), target.to_b58());
      TESMIR_TRY(park_candidate(e, c, target));
      continue;
    }
    const EscortPlan escort = TESMIR_TRY(lock::settle_escorted_velkin(db, l));
    if (escort.kind == EscortPlan::Kind::Refused)
      return fail(TesmirError::Other(ErrorText(escort.refusal ? escort.refusal->message() : std::string())));
    const Balance held = escort.kind == EscortPlan::Kind::NotEscorted ? 0 : 1;
    const Balance credit = l.amount > held ? l.amount - held : 0;
    const auto deltas = TESMIR_TRY(settlement_deltas(target, credit, true, escort));
    bool bad = false;
    const bool swapped = TESMIR_TRY(transition(
        e, id, deltas, bad, [](const TimeLockContract& s) { return is<st::Pending>(s); },
        [&](TimeLockContract& s) { s.status = st::Reverted{now_signed}; }));
    if (bad) return fail(undecodable_row(id));
    if (!swapped) {
      ++skipped;
      logger::warn("{}lock_window CAS race: skipped (already processed) lock_id={}", kLogTarget, hex(id));
      continue;
    }
    TESMIR_TRY(pay_escort_after_swap(e, escort));
    ++processed;
  }
  // The summary goes with the first report of a skip, not with every pass that meets it again.
  if (skipped != 0 && reported)
    logger::warn("{}[RC#2-B YELLOW] lock_window sweep: {} items skipped skipped={} processed={}", kLogTarget, skipped,
                 skipped, processed);
  return processed;
}

// ---------------------------------------------------------------- wallet-lock delivery and roll

namespace {

enum class Roll : std::uint8_t { Rolled, Skipped };

Result<void> roll_lock(const SweepHandle& e, const TimeLockContract& l, Timestamp now) {
  const Bytes32& id = l.id.bytes;
  if (!l.term_seconds) {
    if (first_skip(e, "roll", id, "no term"))
      logger::warn("{}auto_renew lock has no term_seconds; not rolling and not delivering lock_id={}", kLogTarget, hex(id));
    return {};
  }
  if (*l.term_seconds == 0) {
    if (first_skip(e, "roll", id, "zero term"))
      logger::warn("{}auto_renew lock has a zero term_seconds; not rolling and not delivering lock_id={}", kLogTarget,
                 hex(id));
    return {};
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, l.unlock_at, &elapsed)) elapsed = now < l.unlock_at ? std::numeric_limits<std::int64_t>::min() : kMax;
  const std::int64_t term = *l.term_seconds > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*l.term_seconds);
  const std::int64_t q = elapsed / term;
  const std::int64_t k = q == kMax ? kMax : q + 1;
  std::int64_t delta = 0, next = 0;
  if (__builtin_mul_overflow(term, k, &delta) || __builtin_add_overflow(l.unlock_at, delta, &next)) {
    if (first_skip(e, "roll", id, "overflow"))
      logger::warn("{}auto_renew roll would overflow unlock_at; leaving lock at its boundary lock_id={}", kLogTarget,
                 hex(id));
    return {};
  }
  bool bad = false;
  TESMIR_TRY(transition(
      e, id, {}, bad, [](const TimeLockContract& s) { return is<st::Pending>(s) && s.auto_renew; },
      [&](TimeLockContract& s) { s.unlock_at = next; }));
  if (bad) return fail(undecodable_row(id));
  return {};
}

// The lock's PAY_AS currency as stored, when it is one the delivery reports.
Result<std::optional<std::string>> pay_as_intent(const state::StateDb& db, const Bytes32& id) {
  auto raw = TESMIR_TRY(db.get(state::Tree::convert_to_suggestion, id));
  if (!raw) return std::optional<std::string>{};
  const std::string stored(raw->begin(), raw->end());
  std::string text = stored;
  std::ranges::transform(text, text.begin(), [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (text != "usd" && text != "usdc") return std::optional<std::string>{};
  return std::optional<std::string>(stored);
}

}  // namespace

Result<std::uint32_t> sweep_matured_wallet_locks(const SweepHandle& e, Timestamp now, std::span<const Id32> claimed) {
  const state::StateDb& db = e.view();
  std::uint32_t delivered = 0;
  const ClaimedSlot escort_slot = TESMIR_TRY(
      claimed_slot_value(db, reserved::escort_return_activation.slot, reserved::escort_return_activation.purpose));
  for (const Candidate& c : TESMIR_TRY(candidate_locks(e, now, Walk::Strict))) {
    const TimeLockContract& l = c.lock;
    const Bytes32& id = l.id.bytes;
    if (!is<st::Pending>(l) || std::ranges::binary_search(claimed, id) || l.claim_policy || email_marker(l) ||
        (l.claim_window_secs && *l.claim_window_secs != 0) || now < l.unlock_at)
      continue;
    if (l.auto_renew) {
      TESMIR_TRY(roll_lock(e, l, now));
      continue;
    }
    if (l.maturity_acceptance_window_secs &&
        i128{now} >= i128{l.unlock_at} + i128{*l.maturity_acceptance_window_secs})
      continue;
    if (const auto currency = TESMIR_TRY(pay_as_intent(db, id)))
      logger::info("{}[PAY_AS] delivering lock with PAY_AS intent — full amount (oracle integration pending) lock_id={} "
                   "convert_to={} amount_velkins={}",
                   kLogTarget, hex(id), *currency, fmt::to_string(l.amount));
    const bool escorted = escort_marker(l) && escort_slot.claimed && now >= 0 && l.created_at >= 0 &&
                          static_cast<std::uint64_t>(now) >= escort_slot.value &&
                          static_cast<std::uint64_t>(l.created_at) >= escort_slot.value;
    // The recipient is proven before anything moves: a lock to a fresh key is ordinary, and it
    // must not stop the delivery of the locks after it.
    // A recipient the store cannot read ends the pass: passed over, the lock would be
    // delivered on the nodes that could read it and stay Pending here. An account row that
    // does not decode reads the same on every node and is skipped as before.
    const state::StoreFaultMark read;
    auto recipient = db.get_account(l.recipient_account_id);
    if (!recipient && read.moved()) return fail(std::move(recipient.error()));
    std::optional<std::string> why;
    if (!recipient) {
      why = fmt::format("recipient lookup failed: {}", recipient.error().message());
    } else if ((why = unpayable(*recipient, l.recipient_account_id))) {
      // Until the recipient's account is written the delivery cannot happen; the window's
      // return, when the lock has one, comes due by the clock alone.
      const auto returned_at = state::lock_window_return_at(l);
      if (!returned_at || *returned_at > static_cast<std::uint64_t>(now))
        TESMIR_TRY(park_candidate(e, c, l.recipient_account_id, returned_at));
    }
    if (why) {
      if (!first_skip(e, "wallet-lock delivery", id, *why)) continue;
      if (escorted)
        logger::warn("{}escort return: recipient not proven; skipped (value intact, lock stays Pending) lock_id={} "
                     "recipient={} reason={}",
                     kLogTarget, hex(id), l.recipient_account_id.to_b58(), *why);
      else
        logger::warn("{}wallet-lock delivery: recipient not proven; skipped (value intact, lock stays Pending) "
                     "lock_id={} recipient={} reason={}",
                     kLogTarget, hex(id), l.recipient_account_id.to_b58(), *why);
      continue;
    }
    EscortPlan escort;
    if (escorted) {
      const state::StoreFaultMark mark;
      auto plan = lock::settle_escorted_velkin(db, l);
      if (!plan && mark.moved()) return fail(std::move(plan.error()));
      if (!plan || plan->kind == EscortPlan::Kind::Refused) {
        const std::string error = !plan ? plan.error().message() : plan->refusal ? plan->refusal->message() : "";
        if (first_skip(e, "escort return", id, error))
          logger::warn("{}escort return: the escorted velkin could not be settled; skipped (value intact, lock stays "
                     "Pending) lock_id={} error={}",
                     kLogTarget, hex(id), error);
        continue;
      }
      escort = *plan;
    }
    const Balance held = escort.kind == EscortPlan::Kind::NotEscorted ? 0 : 1;
    const Balance remainder = l.amount > held ? l.amount - held : 0;
    const auto deltas = TESMIR_TRY(settlement_deltas(l.recipient_account_id, remainder, false, escort));
    bool bad = false;
    const bool swapped = TESMIR_TRY(transition(
        e, id, deltas, bad, [](const TimeLockContract& s) { return is<st::Pending>(s); },
        [&](TimeLockContract& s) { s.status = st::Claimed{now}; }));
    if (bad) return fail(undecodable_row(id));
    if (!swapped) continue;
    TESMIR_TRY(pay_escort_after_swap(e, escort));
    ++delivered;
    if (held)
      logger::info("{}Auto-delivered escort lock: escorted velkin returned, remainder delivered lock_id={} recipient={} "
                   "to_pool_or_residue=1 to_recipient={}",
                   kLogTarget, hex(id), l.recipient_account_id.to_b58(), fmt::to_string(remainder));
    else
      logger::info("{}Auto-delivered wallet-to-wallet lock amount_qv={} lock_id={} recipient={}", kLogTarget,
                   fmt::to_string(l.amount / 1'000'000), hex(id), l.recipient_account_id.to_b58());
  }
  return delivered;
}

// ---------------------------------------------------------------- e-mail lock credit

Result<std::uint32_t> sweep_email_lock_credits(const SweepHandle& e, Timestamp now) {
  if (TESMIR_TRY(e.halt_in_effect(now))) return 0u;
  const state::StateDb& db = e.view();
  std::uint32_t credited = 0;
  for (const Candidate& c : TESMIR_TRY(candidate_locks(e, now, Walk::Strict))) {
    const TimeLockContract& l = c.lock;
    if (!is<st::Pending>(l) || !email_marker(l) || !l.claim_window_secs) continue;
    if (!(i128{now} > i128{l.created_at} + i128{*l.claim_window_secs}) || !l.unclaimed_action) continue;
    const Bytes32& id = l.id.bytes;
    const AccountId& target = unclaimed_target(l);
    // A target the store cannot read ends the pass; an account row that does not decode reads
    // the same on every node and is skipped as before.
    const state::StoreFaultMark mark;
    auto account = db.get_account(target);
    if (!account && mark.moved()) return fail(std::move(account.error()));
    if (!account) {
      if (first_skip(e, "email-lock credit", id, account.error().message()))
        logger::warn("{}email-lock credit target lookup failed: skipped (value intact) lock_id={} error={}", kLogTarget,
                   hex(id), account.error().message());
      continue;
    }
    if (!*account) {
      if (first_skip(e, "email-lock credit", id, "missing " + target.to_b58()))
        logger::warn("{}[YELLOW] email-lock credit target missing: skipped (value intact) lock_id={} target={}", kLogTarget,
                   hex(id), target.to_b58());
      TESMIR_TRY(park_candidate(e, c, target));
      continue;
    }
    if (state::is_unreleasable_destination(**account)) {
      if (first_skip(e, "email-lock credit", id, "unreleasable " + target.to_b58()))
        logger::warn("{}[YELLOW] email-lock credit target is UNRELEASABLE: skipped (value intact, lock stays Pending and "
                   "remains reclaimable) lock_id={} target={}",
                   kLogTarget, hex(id), target.to_b58());
      TESMIR_TRY(park_candidate(e, c, target));
      continue;
    }
    const i128 credit = TESMIR_TRY(credit_of(l.amount));
    const state::AtomicDelta delta{target, credit};
    bool bad = false;
    const bool swapped = TESMIR_TRY(transition(
        e, id, std::span(&delta, 1), bad, [](const TimeLockContract& s) { return is<st::Pending>(s); },
        [&](TimeLockContract& s) { s.status = st::Reverted{now}; }));
    if (bad) return fail(undecodable_row(id));
    if (swapped) ++credited;
  }
  return credited;
}

// ---------------------------------------------------------------- cancellation notices

Result<std::uint32_t> sweep_rolling_cancel_notices(const SweepHandle& e, Timestamp now) {
  if (TESMIR_TRY(e.halt_in_effect(now))) return 0u;
  std::uint32_t settled = 0;
  for (const Candidate& c : TESMIR_TRY(candidate_locks(e, now, Walk::Readable))) {
    const TimeLockContract& l = c.lock;
    const auto* notice = std::get_if<st::CancelNoticeGiven>(&l.status);
    if (!notice || now < notice->release_at) continue;
    const st::CancelNoticeGiven given = *notice;
    const i128 credit = TESMIR_TRY(credit_of(l.amount));
    const state::AtomicDelta delta{l.sender, credit};
    bool bad = false;
    const bool swapped = TESMIR_TRY(transition(
        e, l.id.bytes, std::span(&delta, 1), bad,
        [](const TimeLockContract& s) { return is<st::CancelNoticeGiven>(s); },
        [&](TimeLockContract& s) { s.status = st::Cancelled{given.cancelled_at}; }));
    if (bad) return fail(undecodable_row(l.id.bytes));
    if (!swapped) continue;
    ++settled;
    logger::info("{}rolling-lock cancellation notice elapsed — funder credited lock_id={} amount_velkins={} "
                 "cancelled_at={} release_at={}",
                 kLogTarget, hex(l.id.bytes), fmt::to_string(l.amount), given.cancelled_at, given.release_at);
  }
  return settled;
}

// ---------------------------------------------------------------- executor withdrawals

namespace {

using WithdrawalRow = std::pair<Bytes, records::ExecutorWithdrawalRecord>;

// The pending withdrawals, in key order: with full walks every row of the tree (one that does
// not decode fails the walk); otherwise those filed as due at or before `now`.
Result<std::vector<WithdrawalRow>> pending_withdrawals(const SweepHandle& e, Timestamp now) {
  const state::StateDb& db = e.view();
  std::vector<WithdrawalRow> out;
  if (e.full_walks()) {
    std::optional<TesmirError> bad;
    auto walked = db.scan_from(state::Tree::executor_withdrawals, ByteView{}, [&](ByteView k, ByteView v) {
      auto w = records::decode_record<records::ExecutorWithdrawalRecord>(v);
      if (!w) {
        bad = TesmirError::Serialization(ErrorText(std::move(w.error().detail)));
        return false;
      }
      if (w->status == kPendingExecutor) out.emplace_back(Bytes(k.begin(), k.end()), std::move(*w));
      return true;
    });
    if (!walked) return fail(stored_error(walked.error().message()));
    if (bad) return fail(std::move(*bad));
    return out;
  }
  if (now < 0) return out;
  for (const Bytes32& id : TESMIR_TRY(e.write_now<&state::withdrawals_due>(static_cast<std::uint64_t>(now)))) {
    const std::string key = hex(id);
    auto raw = TESMIR_TRY(db.get(state::Tree::executor_withdrawals, text_view(key)));
    if (!raw) continue;
    // The same refusal as the walk of the whole tree, so both stop alike on a damaged row.
    auto w = records::decode_record<records::ExecutorWithdrawalRecord>(*raw);
    if (!w) return fail(TesmirError::Serialization(ErrorText(std::move(w.error().detail))));
    if (w->status == kPendingExecutor) out.emplace_back(Bytes(key.begin(), key.end()), std::move(*w));
  }
  return out;
}

std::optional<Bytes32> lock_id_of(std::string_view text) {
  auto raw = crypto::hex_decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  Bytes32 id;
  std::copy(raw->begin(), raw->end(), id.begin());
  return id;
}

Result<void> mark_withdrawal(const SweepHandle& e, const WithdrawalRow& row, std::string_view status) {
  records::ExecutorWithdrawalRecord w = row.second;
  w.status = std::string(status);
  return e.write_now<&state::put_executor_withdrawal>(row.first, w);
}

}  // namespace

Result<std::uint32_t> sweep_executor_withdrawals(const SweepHandle& e, Timestamp now) {
  if (TESMIR_TRY(e.halt_in_effect(now))) return 0u;
  const state::StateDb& db = e.view();
  std::uint32_t finalized = 0;
  for (const WithdrawalRow& row : TESMIR_TRY(pending_withdrawals(e, now))) {
    const records::ExecutorWithdrawalRecord& w = row.second;
    if (now < w.finalize_at) continue;
    const auto id = lock_id_of(w.lock_id);
    if (!id) continue;
    auto lock = TESMIR_TRY(state::get_timelock(db, *id));
    if (!lock) continue;
    const auto* pending = std::get_if<st::PendingExecutor>(&lock->status);
    if (!pending) {
      TESMIR_TRY(mark_withdrawal(e, row, "Cancelled"));
      continue;
    }
    auto destination = AccountId::from_b58(w.destination);
    if (!destination) continue;
    // The destination is proven first, so one withdrawal that cannot be paid leaves the
    // others due after it to be paid; a store that cannot say ends the pass, since the
    // withdrawals after it would otherwise be paid out of the order they are due in.
    const auto account = TESMIR_TRY(db.get_account(*destination));
    if (auto why = unpayable(account, *destination)) {
      if (first_skip(e, "executor withdrawal", *id, *why))
        logger::warn("{}ExecutorWithdraw finalisation: destination not proven; skipped (value intact) lock_id={} "
                   "destination={} reason={}",
                   kLogTarget, w.lock_id, w.destination, *why);
      continue;
    }
    const st::PendingExecutor read = *pending;
    const state::AtomicDelta delta{*destination, static_cast<i128>(w.amount_velkins)};
    bool bad = false;
    const bool swapped = TESMIR_TRY(transition(
        e, *id, std::span(&delta, 1), bad,
        [&](const TimeLockContract& s) {
          const auto* p = std::get_if<st::PendingExecutor>(&s.status);
          return p && *p == read && s.amount >= Balance{w.amount_velkins};
        },
        [&](TimeLockContract& s) {
          if (s.amount == Balance{w.amount_velkins}) {
            s.status = st::ExecutorWithdrawn{now};
          } else {
            s.amount -= w.amount_velkins;
            s.status = st::Pending{};
          }
        }));
    if (bad) return fail(undecodable_row(*id));
    if (!swapped) {
      TESMIR_TRY(mark_withdrawal(e, row, "Cancelled"));
      continue;
    }
    TESMIR_TRY(mark_withdrawal(e, row, "Finalized"));
    logger::info("{}ExecutorWithdraw finalized — QV transferred to executor wallet lock_id={} amount_velkins={} "
                 "destination={}",
                 kLogTarget, w.lock_id, w.amount_velkins, w.destination);
    ++finalized;
  }
  return finalized;
}

// ---------------------------------------------------------------- the lock sweep under the model

namespace {

constexpr std::string_view kCursorKey = "lock_sweep_cursor:v1";
constexpr std::size_t kPageLocks = 512;

struct Page {
  std::vector<std::pair<Bytes32, TimeLockContract>> locks;
  bool full = false;
};

Result<Page> read_page(const state::StateDb& db, const std::optional<Bytes32>& cursor) {
  Page page;
  Bytes start;
  if (cursor) {
    start.assign(cursor->begin(), cursor->end());
    start.push_back(0);
  }
  std::optional<TesmirError> bad;
  auto walked = db.scan_from(state::Tree::timelocks, start, [&](ByteView k, ByteView v) {
    if (page.locks.size() == kPageLocks) {
      page.full = true;
      return false;
    }
    if (k.size() != 32) {
      bad = stored_error(fmt::format("timelock key {} is not 32 bytes", crypto::hex_encode(k)));
      return false;
    }
    auto l = records::decode_timelock_contract(v);
    if (!l) {
      bad = TesmirError::Serialization(ErrorText(fmt::format(
          "timelock record {} is undecodable ({} bytes): {}; the lock sweep aborts rather than skip a lock it cannot read",
          crypto::hex_encode(k), v.size(), l.error().detail)));
      return false;
    }
    Bytes32 id;
    std::copy(k.begin(), k.end(), id.begin());
    page.locks.emplace_back(id, std::move(*l));
    return true;
  });
  if (!walked) return fail(stored_error(fmt::format("timelock page read failed: {}", walked.error().message())));
  if (bad) return fail(std::move(*bad));
  return page;
}

using lock::LockSettlementPlan;
using lock::LockPhase;
using lock::TransitionRequest;

std::optional<LockSettlementPlan> plan_request(const lock::LockTransitionView& view, RequestKind kind, Timestamp now) {
  const TransitionRequest request = TransitionRequest::by(kind, AccountId{});
  auto outcome = lock::decide_lock_transition(view, request, now, now);
  if (!outcome) return std::nullopt;
  auto plan = lock::settle_lock_transition(view, *outcome);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

enum class Settled : std::uint8_t { Skipped, Counted, LostRace };

// Proves and executes one plan; a refused proof is a skip with its WARN.
Result<Settled> prove_and_execute(const SweepHandle& e, const TimeLockContract& l, const LockSettlementPlan& plan,
                                  Timestamp now, bool executor) {
  const state::StateDb& db = e.view();
  auto proven = lock::prove_settlement_destinations(db, l, plan, std::nullopt);
  if (!proven) {
    if (!proven.error().refused) return fail(std::move(proven.error().error));
    if (!first_skip(e, executor ? "executor finalisation" : "lock sweep", l.id.bytes, proven.error().error.message()))
      return Settled::Skipped;
    if (executor)
      logger::warn("{}executor finalisation not proven; skipped lock_id={} error={}", kHostLogTarget, hex(l.id.bytes),
                   proven.error().error.message());
    else
      logger::warn("{}lock sweep: destination not proven; skipped (value intact) lock_id={} kind={} error={}",
                   kHostLogTarget, hex(l.id.bytes), lock::request_name(plan.outcome.request),
                   proven.error().error.message());
    return Settled::Skipped;
  }
  const bool swapped = TESMIR_TRY(lock::execute_swept_lock_transition(e, l, plan, *proven, now));
  return swapped ? Settled::Counted : Settled::LostRace;
}

Result<Settled> settle_executor(const SweepHandle& e, const TimeLockContract& l, const lock::LockTransitionView& view,
                                Timestamp now) {
  const state::StateDb& db = e.view();
  const std::string key = hex(l.id.bytes);
  auto record = TESMIR_TRY(state::get_executor_withdrawal(db, text_view(key)));
  if (!record || record->status != kPendingExecutor) return Settled::Skipped;
  auto destination = AccountId::from_b58(record->destination);
  if (!destination) return fail(stored_error(fmt::format("executor record {}: unreadable destination", key)));
  TransitionRequest request = TransitionRequest::by(RequestKind::ExecutorFinalize, AccountId{});
  request.amount = record->amount_velkins;
  request.destination = *destination;
  auto plan = lock::plan_lock_transition(view, request, now, now);
  if (!plan) return Settled::Skipped;
  const Settled s = TESMIR_TRY(prove_and_execute(e, l, *plan, now, true));
  if (s != Settled::Counted) return s;
  using lock::NextState;
  const NextState n = plan->next.state;
  const bool paid = !plan->legs.empty() || plan->escort_held > 0 || n == NextState::Claimed ||
                    n == NextState::Reverted || n == NextState::Cancelled || n == NextState::ExecutorWithdrawn;
  record->status = paid ? "Finalized" : "Cancelled";
  TESMIR_TRY(e.write_now<&state::put_executor_withdrawal>(text_view(key), *record));
  logger::info("{}ExecutorWithdraw finalized (M2) lock_id={} amount={} escort={}", kHostLogTarget, key,
               record->amount_velkins, fmt::to_string(plan->escort_held));
  return Settled::Counted;
}

}  // namespace

Result<std::uint32_t> sweep_locks(const SweepHandle& e, Timestamp now, std::span<const Id32> skip) {
  const state::StateDb& db = e.view();
  std::optional<Bytes32> cursor;
  if (auto raw = TESMIR_TRY(db.get_meta(kCursorKey))) {
    if (raw->size() != 32) return fail(stored_error(fmt::format("{} is {} bytes, not 32", kCursorKey, raw->size())));
    cursor.emplace();
    std::copy(raw->begin(), raw->end(), cursor->begin());
  }
  const Page page = TESMIR_TRY(read_page(db, cursor));
  std::uint32_t settled = 0;
  for (const auto& [id, l] : page.locks) {
    if (std::ranges::binary_search(skip, id)) continue;
    const state::StateDb::UndoMark before = TESMIR_TRY(db.undo_journal_mark());
    const lock::LockTransitionView view = TESMIR_TRY(lock::lock_transition_view(db, l));
    Settled s = Settled::Skipped;
    if (view.phase == LockPhase::Open || view.phase == LockPhase::Listed) {
      auto plan = plan_request(view, RequestKind::Maturity, now);
      if (!plan) plan = plan_request(view, RequestKind::Expiry, now);
      if (plan) {
        s = TESMIR_TRY(prove_and_execute(e, l, *plan, now, false));
        if (s == Settled::Counted)
          logger::info("{}lock sweep settled (M2) lock_id={} kind={} next={} escort={}", kHostLogTarget, hex(id),
                       lock::request_name(plan->outcome.request), lock::next_state_text(plan->next),
                       fmt::to_string(plan->escort_held));
      }
    } else if (view.phase == LockPhase::NoticeRunning) {
      if (auto plan = plan_request(view, RequestKind::NoticeElapsed, now)) {
        s = TESMIR_TRY(prove_and_execute(e, l, *plan, now, false));
        if (s == Settled::Counted)
          logger::info("{}lock sweep settled (M2) lock_id={} kind={} next={} escort={}", kHostLogTarget, hex(id),
                       lock::request_name(plan->outcome.request), lock::next_state_text(plan->next),
                       fmt::to_string(plan->escort_held));
      }
    } else if (view.phase == LockPhase::ExecutorPending) {
      s = TESMIR_TRY(settle_executor(e, l, view, now));
    }
    if (s == Settled::Counted) ++settled;
    if (s != Settled::Skipped) continue;
    const auto mark = TESMIR_TRY(db.undo_journal_mark());
    if (mark != before)
      return fail(stored_error(
          fmt::format("lock {}: a sweep refusal wrote state; aborting rather than skipping a partial settlement", hex(id))));
  }
  if (page.full) {
    const Bytes32& last = page.locks.back().first;
    TESMIR_TRY(e.put_meta_now(kCursorKey, Bytes(last.begin(), last.end())));
  } else if (TESMIR_TRY(db.get_meta(kCursorKey))) {
    TESMIR_TRY(e.remove_meta_now(kCursorKey));
  }
  return settled;
}

// ---------------------------------------------------------------- the rows of the sweep table

namespace {

// The locks the transaction's TimeLockClaim actions name, ascending, without repeats, found
// once for the pass: the lock sweeps leave them to the claims.
struct ClaimedTimeLocks {
  std::vector<Id32> ids;
};

VerbResult collect_claimed_lock_ids(const SweepArgs& a) {
  auto& ids = a.pass.state<ClaimedTimeLocks>().ids;
  for (const Action& act : a.tx.actions)
    if (const auto* c = act.get_if<TimeLockClaim>()) ids.push_back(c->lock_id.id.bytes);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return {};
}

// The lock sweep stands still while a halt is in force.
Result<bool> no_halt_in_force(const SweepArgs& a) { return !TESMIR_TRY(a.sweep.halt_in_effect(a.chain_now)); }

// The lock sweep leaves alone what the transaction's own verbs settle: the locks its
// TimeLockClaim actions claim and those its CancelTimeLock actions cancel.
std::vector<Id32> lock_sweep_skip_set(const SweepArgs& a) {
  std::vector<Id32> ids = a.pass.state<ClaimedTimeLocks>().ids;
  for (const Action& act : a.tx.actions)
    if (const auto* c = act.get_if<CancelTimeLock>()) ids.push_back(c->lock_id.id.bytes);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

VerbResult run_lock_windows(const SweepArgs& a) {
  TESMIR_TRY(sweep_matured_lock_windows(a.sweep, a.chain_now));
  return {};
}
VerbResult run_locks(const SweepArgs& a) {
  TESMIR_TRY(sweep_locks(a.sweep, a.chain_now, lock_sweep_skip_set(a)));
  return {};
}
VerbResult run_wallet_locks(const SweepArgs& a) {
  TESMIR_TRY(sweep_matured_wallet_locks(a.sweep, a.chain_now, a.pass.state<ClaimedTimeLocks>().ids));
  return {};
}
VerbResult run_email_locks(const SweepArgs& a) {
  TESMIR_TRY(sweep_email_lock_credits(a.sweep, a.chain_now));
  return {};
}
VerbResult run_cancel_notices(const SweepArgs& a) {
  TESMIR_TRY(sweep_rolling_cancel_notices(a.sweep, a.chain_now));
  return {};
}
VerbResult run_executor_withdrawals(const SweepArgs& a) {
  TESMIR_TRY(sweep_executor_withdrawals(a.sweep, a.chain_now));
  return {};
}

}  // namespace

SweepRows timelock_sweeps() {
  static const SweepFill rows[] = {
      {"sweep_lock_window_credits", &run_lock_windows},
      {"claimed_lock_ids", &collect_claimed_lock_ids},
      {"sweep_locks", &run_locks, &no_halt_in_force},
      {"sweep_matured_wallet_locks", &run_wallet_locks},
      {"sweep_email_lock_credits", &run_email_locks},
      // Before the model, the end of the rolling locks' cancellation notices runs here.
      {"sweep_friendly_loans_v1", &run_cancel_notices},
      {"sweep_executor_withdrawals", &run_executor_withdrawals},
  };
  return rows;
}

}  // namespace tesmir::engine
