// The daily loan servicer. Value moves only through one atomic transition per loan (the
// document and both balances together); a settlement whose document changed since it was
// read is a quiet no-op. A loan whose creditor, or whose borrower owed returned collateral,
// cannot take the payment is passed over with its value intact, so one such loan never holds
// back the loans after it.
#include "state/families/loans/rules_sweep.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/auth_policy.hpp"
#include "core/int128.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/loans/common.hpp"
#include "state/families/loans/family.hpp"
#include "state/families/loans/loan_helpers.hpp"
#include "state/families/loans/loans.hpp"
#include "state/pool_accounts.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine {

namespace {

// Prefix for the log lines of the rules v1 path; the staged path logs under kLogTarget instead.
constexpr std::string_view kRulesTarget = "[tesmir_state::loan_rules] ";
// Seconds in a 365-day year times 10,000 basis points: 31,536,000 * 10,000. Dividing amount * bps
// * seconds by it gives simple interest in the amount's own unit, with a single rounding down at
// the end.
constexpr u128 kYearBpsDivisor = 315'360'000'000;
// Velkins in one QV. Balances and repaid totals are in velkins while payment schedules are in QV,
// so schedule amounts are multiplied by this before they are compared.
constexpr u128 kQv = 1'000'000;
constexpr std::int64_t kDay = 86'400;

// Read once at the start of a pass and handed to each loan, so that the loans of one pass are
// settled against the same clock, minimum and rate figures.
struct PassInputs {
  Timestamp now = 0;
  u128 min_settlement = 0;
  std::uint64_t deposit_max_rate = 0;
  std::optional<std::uint64_t> rate_index;
};

// Settled means the loan's transition was applied, which includes a change of status with no
// payment. Skipped is not an error: the walk goes on to the next loan. The staged path also
// returns it after marking a loan payment_failed.
enum class Outcome : std::uint8_t { Skipped, Settled };

// Sticks at the largest value on overflow instead of wrapping, so an absurd amount or rate turns
// into a huge figure and not a small one.
u128 sat_mul(u128 a, u128 b) {
  auto r = checked_mul(a, b);
  return r ? *r : U128_MAX;
}
// Rounds velkins up to whole QV: 1,000,000 gives 1 and 1,000,001 gives 2. Adding the remainder's 1
// after the division avoids the overflow that adding kQv - 1 first could cause.
u128 ceil_qv(u128 v) { return v / kQv + (v % kQv != 0 ? 1 : 0); }

// Balance deltas are signed, so an amount with the top bit set would turn negative in the cast.
// Such an amount is an error, which ends the pass.
Result<i128> to_signed_delta(u128 amount) {
  if (amount >> 127) return fail(overflow("v1 loan sweep"));
  return static_cast<i128>(amount);
}

// A suspension without an end date holds the loan for as long as the flag is set. With an end date
// the hold stops at that very second, since now equal to suspension_until is no longer held.
bool held_by_forbearance(const LoanDocumentView& loan, Timestamp now) {
  if (!loan.suspended) return false;
  return !loan.suspension_until || i128{now} < i128{*loan.suspension_until};
}

// Interest runs from the latest milestone the document has: the last settlement, else acceptance,
// else creation. Empty when none of the three is set.
std::optional<std::int64_t> period_start(const LoanDocumentView& loan) {
  for (const auto* at : {&loan.last_settlement_at, &loan.accepted_at, &loan.created_at})
    if (*at) return *at;
  return std::nullopt;
}

// Builds the object form of a status, for example {"Closed": {"closed_at": 1000}} for name Closed,
// stamp closed_at and now 1000.
json::Value status_form(std::string_view name, std::string_view stamp, Timestamp now) {
  json::Object inner;
  inner.set(std::string(stamp), json::Value(static_cast<std::int64_t>(now)));
  json::Object o;
  o.set(std::string(name), json::Value(std::move(inner)));
  return json::Value(std::move(o));
}

// A credit destination that can never take the payment: the loan waits, its value intact.
void warn_value_intact(const SweepHandle& engine, std::string_view target, std::string_view label, std::string_view why) {
  if (engine.first_notice(fmt::format("loan_sweep:{}:{}", label, why)))
    logger::warn("{}[LOAN SWEEP] {}; skipped, value intact loan_id={}", target, why, label);
}

// The transform sets undecodable while the transition runs, so the flag is read after the write
// returns and must be the same variable the transform captured. A false result means the transform
// found the loan no longer applicable, and callers treat it as a skip.
Result<bool> run_transition(const SweepHandle& engine, const Bytes32& id, const state::AtomicTransform& transform,
                            std::span<const state::AtomicDelta> deltas, bool& undecodable) {
  auto r = engine.write_now<&state::transition_loan>(id, transform, deltas);
  if (!r && undecodable)
    return fail(TesmirError::Storage(ErrorText(fmt::format(
        "status row {} could not be DECODED, so its transition can never run and the value it holds can never be "
        "released. Reporting this rather than the `Ok(false)` a lost race produces",
        hex(id)))));
  return r;
}

// ---- loans under rules v1

// The number of payments, from the first, whose running total (capped at the principal) is
// covered by `repaid`.
std::uint32_t covered_payments(const records::LoanRulesV1& rules, u128 principal, u128 repaid) {
  // With payments of 10, 10 and 10 QV and a principal of 25, the running totals are 10, 20 and 25.
  // A repaid sum of 20 therefore covers 2 payments, and 25 covers all 3.
  std::uint32_t n = 0;
  u128 running = 0;
  for (const auto& p : rules.payments) {
    running = std::min(saturating_add(running, sat_mul(p.amount_qv, kQv)), principal);
    if (running > repaid) break;
    ++n;
  }
  return n;
}

// Works out the whole settlement in local variables first: interest and principal due, today's
// payment, default, seizure, new status. Then it applies the result in one transition, conditional
// on the document still being the bytes in `stored`. An error returned from here ends the pass for
// the loans that follow, which is why conditions belonging to one loan's parties return Skipped.
Result<Outcome> settle_v1(const SweepHandle& engine, const PassInputs& in, const Bytes32& id, state::ByteView stored,
                          const LoanDocumentView& loan, const records::LoanRulesV1& rules) {
  const state::StateDb& db = engine.view();
  const std::string label = hex(id);
  const Timestamp now = in.now;
  const bool defaulted = loan.status_name == "defaulted";
  // A defaulted loan is still serviced, because later payments can bring it back to Reinstated.
  if (!defaulted && !loan.status_matches({"active", "reinstated"})) return Outcome::Skipped;
  if (held_by_forbearance(loan, now)) return Outcome::Skipped;

  if (!loan.interest_rate.fixed)
    return fail(TesmirError::Storage(ErrorText(fmt::format("v1 loan {} has no fixed rate", label))));
  const u128 rate = *loan.interest_rate.fixed;
  if (!loan.principal_velkins) return fail(TesmirError::Storage(ErrorText(fmt::format("v1 loan {} has no principal", label))));
  const u128 principal = *loan.principal_velkins;
  const u128 repaid = loan.principal_repaid_velkins.value_or(0);
  // Besides skipping a repaid loan, this keeps the subtraction below from wrapping.
  if (repaid >= principal) return Outcome::Skipped;
  const u128 outstanding = principal - repaid;

  const auto since = period_start(loan);
  // The difference is taken in 128 bits so that extreme timestamps cannot overflow it. A missing
  // start, or a start at or after now, accrues nothing.
  const u128 elapsed = since && now > *since ? static_cast<u128>(i128{now} - i128{*since}) : 0;
  // 1,000 QV (1,000,000,000 velkins) at 500 bps for one day is 1,000,000,000 * 500 * 86,400 /
  // 315,360,000,000 = 136,986 velkins, rounded down.
  const u128 accrued = sat_mul(sat_mul(outstanding, rate), elapsed) / kYearBpsDivisor;
  // Interest left over from an earlier settlement is carried in the document as its own figure and
  // added to the new accrual. It is not added to the principal, so it bears no interest itself.
  const u128 unpaid = TESMIR_TRY(loan.interest_unpaid(id));
  const auto due_sum = checked_add(unpaid, accrued);
  if (!due_sum) return fail(overflow("v1 loan sweep interest"));
  const u128 interest_due = *due_sum;

  u128 scheduled = 0;
  // Stops at the first payment dated after now, so the payments are relied on to be in date order.
  for (const auto& p : rules.payments) {
    if (i128{p.due_at} > i128{now}) break;
    scheduled = saturating_add(scheduled, sat_mul(p.amount_qv, kQv));
  }
  // The schedule is cumulative: with a principal of 100, 30 scheduled so far and 10 repaid, 20 is
  // due. A borrower ahead of the schedule owes no principal today.
  const u128 principal_due = std::min(outstanding, saturating_sub(std::min(scheduled, principal), repaid));

  const std::string& borrower_text = loan.borrower_wallet;
  const auto creditor_text = loan.creditor();
  const auto borrower_id = AccountId::from_b58(borrower_text);
  const auto creditor_id = AccountId::from_b58(creditor_text.value_or(std::string{}));
  if (!creditor_text || !borrower_id || !creditor_id) {
    if (engine.first_notice("loan_sweep_v1_party:" + label))
      logger::warn("{}[LOAN SWEEP v1] unreadable party address; skipped loan_id={}", kRulesTarget, label);
    return Outcome::Skipped;
  }
  const auto borrower = TESMIR_TRY(db.get_account(*borrower_id));
  const auto creditor = TESMIR_TRY(db.get_account(*creditor_id));
  if (!borrower || !creditor) {
    if (engine.first_notice("loan_sweep_v1_account:" + label))
      logger::warn("{}[LOAN SWEEP v1] a party has no account; skipped loan_id={}", kRulesTarget, label);
    return Outcome::Skipped;
  }
  if (state::is_unreleasable_destination(*creditor)) {
    if (engine.first_notice("loan_sweep_v1_payee:" + label))
      logger::warn("{}[LOAN SWEEP v1] the payee cannot receive; skipped loan_id={}", kRulesTarget, label);
    return Outcome::Skipped;
  }

  u128 interest_paid = 0, principal_paid = 0;
  // Interest below the minimum settlement waits and keeps accruing, unless principal is due as
  // well, in which case both are collected together.
  const bool nothing_due = principal_due == 0 && (interest_due == 0 || interest_due < in.min_settlement);
  const auto locked = is_spend_locked(borrower->lock_marker);
  // A lock check that yields no answer counts as locked, so no money is taken on an unreadable
  // marker.
  const bool spend_locked = !locked || *locked;
  // Interest is paid in full or not at all, and principal takes what is left of the balance. With
  // interest 5 and principal due 20, a balance of 12 pays 5 and 7, while a balance of 4 pays
  // nothing.
  if (!nothing_due && !spend_locked && borrower->balance >= interest_due) {
    interest_paid = interest_due;
    principal_paid = std::min(principal_due, borrower->balance - interest_due);
  }
  const u128 paid = interest_paid + principal_paid;
  const u128 repaid1 = repaid + principal_paid;

  bool current = true;
  std::uint32_t missed = 0;
  u128 shortfall = 0;
  // Default is judged on repaid1, so a payment made in this very pass can prevent it. The walk
  // looks at payments whose date plus grace has strictly passed and stops at the first cumulative
  // total not covered. With three payments of 10, all past grace, and 15 repaid, missed is 1 and
  // shortfall is 5.
  if (rules.default_after_days) {
    const i128 grace = i128{*rules.default_after_days} * kDay;
    u128 running = 0;
    for (std::size_t i = 0; i < rules.payments.size(); ++i) {
      const auto& p = rules.payments[i];
      if (!(i128{p.due_at} + grace < i128{now})) break;
      running = std::min(saturating_add(running, sat_mul(p.amount_qv, kQv)), principal);
      if (repaid1 < running) {
        current = false;
        missed = static_cast<std::uint32_t>(i);
        shortfall = running - repaid1;
        break;
      }
    }
  }

  const u128 collateral = TESMIR_TRY(check_loan_collateral(db, id, rules.collateral_qv.has_value(),
                                                           rules.collateral_qv.value_or(0), borrower_text));
  // What remains after today's payment, interest and principal together; this is the most that a
  // seizure may take.
  const u128 owed = (interest_due - interest_paid) + (principal - repaid1);
  // Both sides are multiplied instead of divided, so nothing is lost to rounding. At a threshold
  // of 80 and collateral of 100, an owed amount of exactly 80 already triggers, as 8,000 >= 8,000.
  const bool undersecured = rules.liquidation_threshold_pct &&
                            sat_mul(owed, 100) >= sat_mul(collateral, *rules.liquidation_threshold_pct);
  // Falling behind triggers a seizure only in the pass where the loan first defaults. A loan
  // already marked defaulted is seized through the liquidation threshold alone.
  const bool seize = collateral > 0 && (undersecured || (!defaulted && !current));

  u128 taken = 0, interest_taken = 0, principal_taken = 0, returned = 0;
  u128 repaid2 = repaid1;
  std::optional<json::Value> new_status;
  bool finished = false;
  if (seize) {
    // Seized value goes to interest first, then principal. With 5 interest and 100 principal owed,
    // collateral of 60 gives 5 and 55 and returns nothing; collateral of 120 clears the 105 and
    // returns 15.
    taken = std::min(owed, collateral);
    interest_taken = std::min(interest_due - interest_paid, taken);
    principal_taken = taken - interest_taken;
    repaid2 = repaid1 + principal_taken;
    returned = collateral - taken;
    // Since interest is served first, principal can only be complete here when the collateral
    // covered the entire debt. Otherwise the loan stays open with a smaller balance.
    if (repaid2 >= principal) {
      new_status = status_form("Closed", "closed_at", now);
      finished = true;
    }
  } else if (repaid2 >= principal) {
    // Principal was completed by payments alone, so the collateral goes back to the borrower
    // whole.
    new_status = status_form("EarlyPayoff", "paid_off_at", now);
    returned = collateral;
    finished = true;
  }
  // An unfinished loan changes status only when it crosses the line in either direction; otherwise
  // the stored status is left as it is.
  if (!finished) {
    if (!defaulted && !current) new_status = status_form("Defaulted", "defaulted_at", now);
    else if (defaulted && current) new_status = status_form("Reinstated", "reinstated_at", now);
  }
  // Nothing would change, so the document is not rewritten and its last settlement time stays put.
  if (paid == 0 && !new_status && returned == 0 && !seize) return Outcome::Skipped;

  const u128 interest_left = interest_due - interest_paid - interest_taken;
  // A finished loan is no longer serviced, so interest left on it would be lost. Completing the
  // principal takes either a payment that covered interest first or a seizure that did, which
  // makes this a check on the arithmetic above.
  if (finished && interest_left != 0)
    return fail(TesmirError::Storage(ErrorText(fmt::format("v1 loan {}: principal paid off with {} velkins of interest unpaid",
                                                           label, to_decimal(interest_left)))));

  // Edits a copy of the document that was read, so members not named below keep their values.
  json::Value next = loan.doc;
  // The settlement time moves only together with the interest figure. A change of status alone
  // must leave it, because interest accrued since then has been neither paid nor recorded, and
  // moving the start would drop it.
  if (paid > 0 || seize) {
    set_member(next, "last_settlement_at", json::Value(static_cast<std::int64_t>(now)));
    records::set_interest_unpaid(next, interest_left);
    set_member(next, "last_payment_at", json::Value(static_cast<std::int64_t>(now)));
    set_member(next, "principal_repaid_velkins", json::Value(static_cast<std::uint64_t>(repaid2)));
    set_member(next, "stages_paid_count", json::Value(covered_payments(rules, principal, repaid2)));
  }
  if (seize) set_member(next, "collateral_seized_velkins", json::Value(static_cast<std::uint64_t>(taken)));
  if (new_status) set_member(next, "status", *new_status);
  const Bytes next_bytes = records::loan_document_bytes(next);

  std::vector<state::AtomicDelta> deltas;
  const i128 returned_delta = TESMIR_TRY(to_signed_delta(returned));
  const i128 paid_delta = TESMIR_TRY(to_signed_delta(paid));
  // The borrower's payment and returned collateral are netted into one delta: 50 returned and 5
  // paid gives +45. Together with the creditor's paid + taken, the two deltas sum to returned +
  // taken, which is exactly the collateral released, or zero when none is.
  const i128 to_borrower = returned_delta - paid_delta;
  // Every destination proved before the transition: a credit the transition would refuse
  // ends the whole pass, so a borrower re-keyed to a key that can never spend would stop
  // the servicing of every loan after this one. The loan waits with its value intact.
  if (to_borrower > 0 && state::is_unreleasable_destination(*borrower)) {
    if (engine.first_notice("loan_sweep_v1_borrower:" + label))
      logger::warn("{}[LOAN SWEEP v1] the borrower cannot receive the returned collateral; skipped, value intact loan_id={}",
                   kRulesTarget, label);
    return Outcome::Skipped;
  }
  if (to_borrower != 0) deltas.push_back({*borrower_id, to_borrower});
  const i128 to_creditor = TESMIR_TRY(to_signed_delta(paid + taken));
  if (to_creditor != 0) deltas.push_back({*creditor_id, to_creditor});

  // An owned copy of the bytes the plan was computed from. next_bytes replaces the document as a
  // whole, so any difference at write time must cancel the rewrite, or the other change would be
  // overwritten.
  const Bytes expected(stored.begin(), stored.end());
  bool undecodable = false;
  const auto transform = [&](state::ByteView now_stored) {
    if (!std::ranges::equal(now_stored, expected)) return state::AtomicRewrite::no_longer_applicable();
    return state::AtomicRewrite::rewrite(next_bytes);
  };
  // A lost race returns here, before the collateral row or a default record is touched; the writes
  // below rely on the transition having been applied.
  if (!TESMIR_TRY(run_transition(engine, id, transform, deltas, undecodable))) return Outcome::Skipped;
  if (returned > 0 || seize) TESMIR_TRY(engine.write_now<&state::remove_loan_collateral>(id));
  if (!defaulted && !current) {
    const std::uint32_t n = static_cast<std::uint32_t>(rules.payments.size());
    // Whole days counted from the due date, not from the end of the grace period. With a grace of
    // 10 days, a payment now 11 and a half days past its date records 11.
    const i128 overdue = (i128{now} - i128{rules.payments[missed].due_at}) / kDay;
    records::LoanDefaultRecord record;
    record.loan_id = id;
    record.missed_stage_index = missed;
    // Rounded up, so that a shortfall smaller than one QV is recorded as 1 and not as 0.
    record.missed_amount_qv = static_cast<std::uint64_t>(ceil_qv(shortfall));
    record.days_overdue = static_cast<std::uint32_t>(overdue);
    // This and stages_remaining use repaid1, so the record shows the debt at the moment of
    // default, before any seized collateral was applied.
    record.outstanding_balance_qv = static_cast<std::uint64_t>(ceil_qv(principal - repaid1));
    record.stages_remaining = n - covered_payments(rules, principal, repaid1);
    record.defaulted_at = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    // The memo numbers payments from 1, while missed_stage_index counts from 0.
    record.memo = fmt::format("recorded by the network (loan_rules_v1): payment {} unpaid more than {} days after its date{}",
                              missed + 1, rules.default_after_days.value_or(0),
                              seize ? "; the collateral was seized for the lender" : "");
    TESMIR_TRY(engine.write_now<&state::put_loan_default>(id, record));
  }
  logger::info("{}[LOAN SWEEP v1] loan_id={} interest={} principal={} seized={} returned={} status={}", kRulesTarget,
               label, to_decimal(interest_paid), to_decimal(principal_paid), to_decimal(taken), to_decimal(returned),
               new_status ? json::to_string(*new_status) : std::string("None"));
  return Outcome::Settled;
}

// ---- staged loans (no rules record)

// A text status exactly "active" or "reinstated", or an object status with a key that is
// either in any case.
bool staged_status_still_open(const LoanDocumentView& loan) {
  if (loan.status_text) return *loan.status_text == "active" || *loan.status_text == "reinstated";
  return std::ranges::any_of(loan.status_names, [](const std::string& k) { return k == "active" || k == "reinstated"; });
}

// Wording for the log line alone. With a one-day period and a last payment three days ago, the
// first period is the normal wait and the result is "2 period(s) late". A missing or oversized
// period is read as one day, and less than one full period of lateness still reads "On Time".
std::string late_text(const LoanDocumentView& loan, std::int64_t since, Timestamp now) {
  i128 period = kDay;
  if (const auto& p = loan.renewal_period_seconds)
    period = p->value > std::numeric_limits<std::int64_t>::max() ? i128{kDay} : p->value;
  const i128 ref = loan.last_payment_at.value_or(loan.accepted_at.value_or(since));
  if (period >= 1 && ref + period < i128{now}) {
    const i128 n = (i128{now} - ref - period) / period;
    if (n > 0) return fmt::format("{} period(s) late", static_cast<std::int64_t>(n));
  }
  return "On Time";
}

// Settles a loan that has no rules v1 record. There is no default or collateral step here, and a
// short balance is taken in part. The raw key is passed because its length is checked before it is
// used as a loan id.
Result<Outcome> settle_staged_loan(const SweepHandle& engine, const PassInputs& in, state::ByteView key,
                                   const LoanDocumentView& loan) {
  const state::StateDb& db = engine.view();
  const Timestamp now = in.now;
  if (!loan.status_matches({"active", "reinstated"})) return Outcome::Skipped;
  if (held_by_forbearance(loan, now)) return Outcome::Skipped;
  if (loan.in_channel) return Outcome::Skipped;
  auto rate = loan.effective_rate_bps(in.deposit_max_rate, in.rate_index);
  if (!rate) return Outcome::Skipped;
  u128 principal = 0;
  // The velkin figure wins when both are present; the QV figure is converted.
  if (loan.principal_velkins) principal = *loan.principal_velkins;
  else if (loan.principal_qv) principal = u128{*loan.principal_qv} * kQv;
  if (principal == 0) return Outcome::Skipped;
  const u128 repaid = loan.principal_repaid_velkins.value_or(0);
  if (repaid >= principal) return Outcome::Skipped;
  const u128 outstanding = principal - repaid;
  const std::int64_t since = period_start(loan).value_or(0);
  const i128 elapsed = i128{now} - i128{since};
  if (elapsed <= 0) return Outcome::Skipped;
  const u128 interest =
      *rate == 0 ? 0
                 : static_cast<u128>(static_cast<std::uint64_t>(
                       sat_mul(sat_mul(outstanding, *rate), static_cast<u128>(elapsed)) / kYearBpsDivisor));

  const std::uint32_t paid_count = static_cast<std::uint32_t>(loan.stages_paid_count.value_or(0) & 0xFFFF'FFFFu);
  u128 principal_due = 0;
  std::uint64_t taken = 0;
  if (loan.stages) {
    const auto& list = *loan.stages;
    // Starts at the first stage not yet counted as paid and ends at the first that is malformed,
    // undated or in the future, so a later stage is not reached past an earlier one that is not
    // due.
    for (std::size_t i = paid_count; i < list.size(); ++i) {
      const LoanStageView& s = list[i];
      if (!s.object) break;
      const auto due = s.due_at;
      if (!due || i128{*due} > i128{now}) break;
      ++taken;
      const u128 amount = std::min<u128>(sat_mul(s.amount_qv.value_or(0), kQv), std::numeric_limits<std::uint64_t>::max());
      const std::string& type = s.payment_type;
      // Principal still unclaimed by the stages before this one. Capping each stage at it keeps
      // the sum within the outstanding amount.
      const u128 room = outstanding - principal_due;
      if (type == "PrincipalOnly") principal_due += std::min(amount, room);
      else if (type == "PrincipalAndInterest") principal_due += std::min(saturating_sub(amount, interest), room);
      else if (type == "BulletFinal") principal_due = outstanding;
    }
  }
  const std::uint64_t new_count = std::uint64_t{paid_count} + taken;
  if (principal_due + interest == 0 || (interest < in.min_settlement && principal_due == 0)) return Outcome::Skipped;

  const std::string& borrower_text = loan.borrower_wallet;
  const std::string creditor_text = loan.creditor().value_or(std::string{});
  const auto borrower_id = AccountId::from_b58(borrower_text);
  const auto creditor_id = AccountId::from_b58(creditor_text);
  if (borrower_text.empty() || creditor_text.empty() || !borrower_id || !creditor_id) return Outcome::Skipped;
  const auto borrower = TESMIR_TRY(db.get_account(*borrower_id));
  if (!borrower) return Outcome::Skipped;
  const std::string label = loan.loan_id_hex.value_or("?");

  const auto locked = is_spend_locked(borrower->lock_marker);
  // Unlike the v1 path, which waits, a locked borrower here gets the loan marked payment_failed.
  // That is not one of the statuses accepted at the top of this function, so later passes leave
  // the loan alone while it stands.
  if (!locked || *locked) {
    if (key.size() == 32) {
      json::Value failed = loan.doc;
      set_member(failed, "status", json::Value(std::string("payment_failed")));
      Bytes32 id{};
      std::copy(key.begin(), key.end(), id.begin());
      TESMIR_TRY(engine.write_now<&state::put_loan_bytes>(id, records::loan_document_bytes(failed)));
    }
    logger::warn("{}[LOAN SWEEP] payment failed — spend-locked loan_id={}", kLogTarget, label);
    return Outcome::Skipped;
  }
  // Takes what the balance allows, interest first. With interest 4 and principal due 10, a balance
  // of 6 pays 4 and 2, and a balance of 3 pays 3 of interest and no principal.
  const u128 pay = std::min(borrower->balance, principal_due + interest);
  const u128 interest_paid = std::min(pay, interest);
  const u128 principal_paid = std::min(pay - interest_paid, principal_due);
  const u128 paid = interest_paid + principal_paid;
  // The minimum is tested again because the balance may have cut the payment below the amount that
  // was due.
  if (paid == 0 || (interest_paid < in.min_settlement && principal_paid == 0)) return Outcome::Skipped;
  const std::string late = late_text(loan, since, now);
  const std::string id8 = label.substr(0, 8);
  if (key.size() != 32) return Outcome::Skipped;
  Bytes32 id{};
  std::copy(key.begin(), key.end(), id.begin());

  // The creditor proved first: a creditor who has no account (a claim transferred to a fresh
  // key) or can never spend waits with its value intact, and the loans after it go on.
  const auto creditor = TESMIR_TRY(db.get_account(*creditor_id));
  if (!creditor) {
    warn_value_intact(engine, kLogTarget, label, fmt::format("the creditor {} has no account", creditor_text));
    return Outcome::Skipped;
  }
  if (state::is_unreleasable_destination(*creditor)) {
    warn_value_intact(engine, kLogTarget, label, fmt::format("the creditor {} can never spend a credit", creditor_text));
    return Outcome::Skipped;
  }

  // Equal and opposite amounts, so the transition moves value between the two parties and creates
  // none.
  const state::AtomicDelta deltas[] = {{*borrower_id, -static_cast<i128>(paid)}, {*creditor_id, static_cast<i128>(paid)}};
  bool undecodable = false;
  // Works on the document as stored at write time instead of replacing it with a prepared copy.
  // Other members changed since the read are kept, and the rewrite goes ahead as long as the
  // status is still open.
  const auto transform = [&](state::ByteView stored) {
    auto d = records::parse_loan_document(stored);
    if (!d) {
      // Tells run_transition that a failure came from an unreadable row, so that it reports the
      // storage error naming the loan.
      undecodable = true;
      return state::AtomicRewrite::unreadable();
    }
    if (!staged_status_still_open(view_loan_document(*d))) return state::AtomicRewrite::no_longer_applicable();
    const u128 repaid_now = std::min<u128>(saturating_add(repaid, principal_paid), std::numeric_limits<std::uint64_t>::max());
    set_member(*d, "last_settlement_at", json::Value(static_cast<std::int64_t>(now)));
    set_member(*d, "last_payment_at", json::Value(static_cast<std::int64_t>(now)));
    set_member(*d, "principal_repaid_velkins", json::Value(static_cast<std::uint64_t>(repaid_now)));
    if (new_count > paid_count) set_member(*d, "stages_paid_count", json::Value(new_count));
    // Compared with the principal from the earlier read; reaching it closes the loan in the same
    // write that records the last payment.
    if (repaid_now >= principal) set_member(*d, "status", status_form("EarlyPayoff", "paid_off_at", now));
    return state::AtomicRewrite::rewrite(records::loan_document_bytes(*d));
  };
  if (!TESMIR_TRY(run_transition(engine, id, transform, deltas, undecodable))) return Outcome::Skipped;
  logger::info("{}[LOAN SWEEP] {} — interest {} + principal {} QV — {} interest_velkins={} principal_velkins={} "
               "loan_id={} status={} borrower={} lender={}",
               kLogTarget, id8, to_decimal(interest_paid / kQv), to_decimal(principal_paid / kQv), late,
               to_decimal(interest_paid), to_decimal(principal_paid), id8, late, borrower_text, creditor_text);
  return Outcome::Settled;
}

// One loan of the pass.
Result<bool> settle_one(const SweepHandle& engine, const PassInputs& in, state::ByteView key, state::ByteView value) {
  auto doc = records::parse_loan_document(value);
  // A row that does not parse is passed over without an error, so it does not stop the walk.
  if (!doc) return false;
  std::optional<records::LoanRulesV1> rules;
  Bytes32 id{};
  // Rules are looked up by a 32-byte id. A row under a key of another length has no rules and
  // takes the staged path, which moves no value for such a key.
  if (key.size() == 32) {
    std::copy(key.begin(), key.end(), id.begin());
    rules = TESMIR_TRY(state::load_loan_rules_v1(engine.view(), id));
  }
  // The parsed document is moved into the view, so `doc` must not be read after this. `value`
  // still holds the stored bytes, which settle_v1 needs for its comparison.
  const LoanDocumentView loan = view_loan_document(std::move(*doc));
  if (rules) {
    const Outcome o = TESMIR_TRY(settle_v1(engine, in, id, value, loan, *rules));
    return o == Outcome::Settled;
  }
  const Outcome o = TESMIR_TRY(settle_staged_loan(engine, in, key, loan));
  return o == Outcome::Settled;
}

// Adapter for the sweep table: it takes the minimum from the day's shared state and drops the
// count of settled loans, passing on errors alone.
Result<void> run_sweep_loan_rules(const SweepArgs& a) {
  const u128 min = a.pass.state<LoanSweepDay>().min_settlement_velkins;
  // The shared minimum is 128 bits wide and the parameter 64, so a larger value is clamped to the
  // maximum; plain truncation could turn a huge minimum into a tiny one.
  auto settled = sweep_loan_rules(a.sweep, a.chain_now,
                                  min > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : static_cast<std::uint64_t>(min));
  if (!settled) return fail(settled.error());
  return {};
}

}  // namespace

// Returns how many loans were settled. A halt in effect gives 0 before any loan is read. The first
// error from a loan ends the walk, and loans settled before it have already been written.
Result<std::uint32_t> sweep_loan_rules(const SweepHandle& engine, Timestamp now, std::uint64_t min_settlement) {
  if (TESMIR_TRY(engine.halt_in_effect(now))) return std::uint32_t{0};
  const state::StateDb& db = engine.view();
  PassInputs in;
  in.now = now;
  in.min_settlement = min_settlement;
  in.deposit_max_rate = TESMIR_TRY(loans::deposit_max_rate(db));
  in.rate_index = TESMIR_TRY(loans::rate_index(db));
  std::uint32_t settled = 0;
  if (engine.full_walks()) {
    // Collects all rows before settling the first, so each loan is handed the value it had when
    // the walk began.
    for (const auto& [k, v] : TESMIR_TRY(db.scan_prefix_collect(state::Tree::loans, {})))
      if (TESMIR_TRY(settle_one(engine, in, k, v))) ++settled;
    return settled;
  }
  // One row at a time, in key order, each read as it stands when the walk reaches it: the
  // rows after the cursor are untouched by the steps before them.
  Bytes cursor;
  for (;;) {
    std::optional<std::pair<Bytes, Bytes>> row;
    TESMIR_TRY(db.scan_from(state::Tree::loans, cursor, [&](state::ByteView k, state::ByteView v) {
      row.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
      // Returning false stops the scan after one row, so the settlement's writes happen outside
      // the scan.
      return false;
    }));
    if (!row) break;
    if (TESMIR_TRY(settle_one(engine, in, row->first, row->second))) ++settled;
    // The key is moved out only after settle_one has finished with it. Appending a zero byte gives
    // the smallest key that sorts after it: after 0A the walk resumes from 0A 00, which skips the
    // row just handled and no other.
    cursor = std::move(row->first);
    cursor.push_back(0);
  }
  return settled;
}

// The table is static because the returned rows refer to it after this function has ended.
// daily_loan_sweeps_due is registered beside the sweep as its due check.
SweepRows loan_rules_sweeps() {
  static const SweepFill rows[] = {{"sweep_loan_rules", &run_sweep_loan_rules, &daily_loan_sweeps_due}};
  return rows;
}

}  // namespace tesmir::engine
