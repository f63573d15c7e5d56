// The daily activation of accepted loans whose rescission window has closed: the escrowed
// principal goes to the borrower (for a loan accepted before escrows existed, the principal
// moves from the lender) and the loan becomes "active", each loan in one atomic transition.
// Held value never vanishes: a loan whose escrow has no party to pay, or whose party could
// never spend it, stays in its window with a warning, and is tried again the next day.
#include <fmt/core.h>
#include <algorithm>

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
#include "state/stores/due_index.hpp"

namespace tesmir::engine {

namespace {

// Works in two passes: a planning pass turns each due loan into a work item with its balance
// changes, and a second pass applies the items one by one. Planning does all the checks on status,
// expiry, escrow and accounts, so an error there ends the sweep before any transition is tried.
// The applying pass tests the status again against the stored bytes, because the plan is only a
// snapshot. An escrow row is removed only after its loan's transition has been applied, and the
// store is flushed once at the end if anything was activated.
struct WorkItem {
  Bytes32 id{};
  std::string label;
  std::vector<state::AtomicDelta> deltas;
  bool escrow = false;
};

// Leaves only a log line. The callers drop the loan by returning an empty work item, so nothing is
// written and the sweep goes on to the next candidate.
void skip_value_intact(const std::string& label, std::string_view why) {
  logger::warn("{}[RESCISSION SWEEP] {}; the loan stays in its window, value intact loan_id={}", kLogTarget, why, label);
}

// The work item of one loan in its window, or nothing when it is skipped.
Result<std::optional<WorkItem>> plan_activation(const state::StateDb& db, const Bytes32& id,
                                                const LoanDocumentView& loan, Timestamp now) {
  if (loan.status_text != "accepted_pending_rescission") return std::optional<WorkItem>{};
  // A missing expiry counts as 0, so such a loan is treated as past its window. The window is
  // closed at the expiry second itself: with expiry 1'000, a sweep at 999 skips the loan and one
  // at 1'000 plans it.
  const std::int64_t expiry = loan.rescission_expires_at.value_or(0);
  if (now < expiry) return std::optional<WorkItem>{};
  WorkItem w;
  w.id = id;
  w.label = loan.loan_id_hex.value_or("?");
  // This figure is used only when the loan has no escrow row. The finer unit wins when both are
  // stored, and the coarser one is widened to 128 bits before multiplying so that the product does
  // not overflow 64 bits.
  u128 principal = 0;
  if (loan.principal_velkins) principal = *loan.principal_velkins;
  else if (loan.principal_qv) principal = u128{*loan.principal_qv} * kVelkinsPerQv;

  // A party to be credited: its account, or nothing (skipped) when it has none or could
  // never spend what the transition would credit it.
  auto payee = [&](const AccountId& who) -> Result<bool> {
    // A read error passes up and ends the sweep, while a missing account gives false and skips
    // just this loan.
    auto account = TESMIR_TRY(db.get_account(who));
    if (!account) return false;
    if (state::is_unreleasable_destination(*account)) {
      skip_value_intact(w.label, "the borrower is unreleasable");
      return false;
    }
    return true;
  };

  // An escrow row, when present, decides both the amount and the source: the borrower is credited
  // from it and the lender is not debited again.
  auto escrow = TESMIR_TRY(state::get_escrow_deposit(db, id));
  if (escrow) {
    w.escrow = true;
    const LoanEscrowView held = view_loan_escrow(*escrow);
    // A present escrow with no amount is an error for the whole sweep, not a skip, and the loan's
    // own principal is never used in its place.
    if (!held.amount_text)
      return fail(TesmirError::Storage(ErrorText(fmt::format(
          "loan escrow {} is present but carries no readable amount_velkins; it is the authority for this credit and "
          "may not be assumed",
          hex(id)))));
    std::string_view digits = *held.amount_text;
    // One leading plus sign is accepted: "+250" reads as 250, while "+" alone is reported as empty
    // and "++250" as an invalid digit.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::string reason;
    std::optional<u128> amount;
    // The tests run in this order so that the parser sees nothing but digits. Its failure can then
    // be reported as a number that is too large.
    if (digits.empty()) reason = "cannot parse integer from empty string";
    else if (!std::ranges::all_of(digits, [](char ch) { return ch >= '0' && ch <= '9'; })) reason = "invalid digit found in string";
    else if (!(amount = parse_u128(digits))) reason = "number too large to fit in target type";
    if (!amount)
      return fail(TesmirError::Storage(ErrorText(fmt::format(
          "loan escrow {} amount_velkins {} does not parse ({}); refusing to guess the principal", hex(id),
          *held.amount_text, reason))));
    // A zero escrow still yields a work item, with no deltas: the loan becomes active, nobody is
    // credited and the escrow row is removed.
    if (*amount == 0) return std::optional<WorkItem>(std::move(w));
    if (!loan.borrower_wallet_is_text) {
      skip_value_intact(w.label, "the escrow names no borrower to release it to");
      return std::optional<WorkItem>{};
    }
    auto borrower = AccountId::from_b58(loan.borrower_wallet);
    if (!borrower) return std::optional<WorkItem>{};
    if (!TESMIR_TRY(payee(*borrower))) return std::optional<WorkItem>{};
    // A single credit, with no matching debit. Removing the escrow row after the transition is
    // what balances it.
    w.deltas.push_back({*borrower, static_cast<i128>(*amount)});
    return std::optional<WorkItem>(std::move(w));
  }

  // With a party missing or a zero principal there is nothing to move, so the loan is activated by
  // a status change alone.
  if (!loan.lender_wallet_present || !loan.borrower_wallet_present || principal == 0)
    return std::optional<WorkItem>(std::move(w));
  auto lender = AccountId::from_b58(loan.lender_wallet);
  auto borrower = AccountId::from_b58(loan.borrower_wallet);
  // A wallet text that does not decode skips the loan, unlike an absent wallet, which the test
  // above lets through without a payment.
  if (!lender || !borrower) return std::optional<WorkItem>{};
  auto from = TESMIR_TRY(db.get_account(*lender));
  if (!from) return std::optional<WorkItem>{};
  // A balance equal to the principal is enough. The figure is read while planning, before any
  // transition of this sweep has changed it.
  if (from->balance < principal) {
    logger::warn("{}[RESCISSION SWEEP] lender insufficient balance, skipping loan_id={}", kLogTarget, w.label);
    return std::optional<WorkItem>{};
  }
  if (!TESMIR_TRY(payee(*borrower))) return std::optional<WorkItem>{};
  // The two deltas sum to zero and travel in one transition with the status change. A principal of
  // 500 gives -500 for the lender and +500 for the borrower.
  w.deltas.push_back({*lender, -static_cast<i128>(principal)});
  w.deltas.push_back({*borrower, static_cast<i128>(principal)});
  return std::optional<WorkItem>(std::move(w));
}

Result<void> sweep_loan_daily(const SweepArgs& args) {
  const SweepHandle& engine = args.sweep;
  const state::StateDb& db = engine.view();
  const Timestamp now = args.chain_now;
  // A halt ends the sweep as a success with nothing done; no loan is marked, so the same loans are
  // still candidates on a later run.
  if (TESMIR_TRY(engine.halt_in_effect(now))) return {};

  // The loans in their window, in key order: from the index, or the whole tree in the
  // reference mode.
  std::vector<Bytes32> candidates;
  if (engine.full_walks()) {
    TESMIR_TRY(db.scan_prefix(state::Tree::loans, {}, [&](state::ByteView k, state::ByteView) {
      // Loan ids are 32 bytes long, and a key of another length is passed over because it could
      // not be copied into an id.
      if (k.size() == 32) {
        Bytes32 id{};
        std::copy(k.begin(), k.end(), id.begin());
        candidates.push_back(id);
      }
      return true;
    }));
  } else {
    candidates = TESMIR_TRY(engine.write_now<&state::loans_rescission_due>(now));
  }

  std::vector<WorkItem> work;
  for (const Bytes32& id : candidates) {
    auto raw = TESMIR_TRY(db.get(state::Tree::loans, id));
    // A candidate whose row is gone or does not parse is dropped without an error, so one bad row
    // does not stop the other loans.
    if (!raw) continue;
    auto doc = records::parse_loan_document(*raw);
    if (!doc) continue;
    if (auto item = TESMIR_TRY(plan_activation(db, id, view_loan_document(std::move(*doc)), now)))
      work.push_back(std::move(*item));
  }

  std::uint32_t activated = 0;
  for (const WorkItem& w : work) {
    // Set from inside the transform, so that a row that cannot be decoded can be told apart from
    // other failures once the call returns.
    bool undecodable = false;
    const auto transform = [&](state::ByteView stored) {
      auto doc = records::parse_loan_document(stored);
      if (!doc) {
        undecodable = true;
        return state::AtomicRewrite::unreadable();
      }
      LoanDocumentView loan = view_loan_document(std::move(*doc));
      // The plan saw this status earlier, but the decision belongs to the bytes being rewritten.
      // Without this second test a loan that had left its window could be activated and paid.
      if (loan.status_text != "accepted_pending_rescission") return state::AtomicRewrite::no_longer_applicable();
      set_member(loan.doc, "status", json::Value("active"));
      set_member(loan.doc, "activated_at", json::Value(now));
      return state::AtomicRewrite::rewrite(records::loan_document_bytes(loan.doc));
    };
    auto applied = engine.write_now<&state::transition_loan>(w.id, transform, w.deltas);
    if (!applied) {
      if (undecodable)
        return fail(TesmirError::Storage(ErrorText(fmt::format(
            "status row {} could not be DECODED, so its transition can never run and the value it holds can never be "
            "released. Reporting this rather than the `Ok(false)` a lost race produces",
            hex(w.id)))));
      return fail(applied.error());
    }
    // False means that the transition did not apply. The escrow must then stay, since its value
    // has not been paid out.
    if (!*applied) continue;
    if (w.escrow) TESMIR_TRY(engine.write_now<&state::remove_escrow_deposit>(w.id));
    logger::info("{}[RESCISSION SWEEP] rescission window expired, loan activated loan_id={}", kLogTarget, w.label);
    ++activated;
  }
  if (activated != 0) {
    if (auto f = engine.flush_store(); !f) return fail(TesmirError::Storage(ErrorText(f.error().message())));
  }
  return {};
}

}  // namespace

SweepRows loan_sweeps() {
  // Static, so that the array outlives the call that returns it.
  static const SweepFill rows[] = {{"sweep_loan_daily", &sweep_loan_daily, &daily_loan_sweeps_due}};
  return rows;
}

}  // namespace tesmir::engine
