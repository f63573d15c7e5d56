// A running loan's records outside of scheduled payment: the executor's (or servicer's)
// default record and the exact cure that reinstates it, the lender's write-off, the
// executor's completion, the borrower's early payoff, a party's exit, and the cancel and
// waive of an accepted loan's rescission window. Money moves only where a verb settles
// something, and never out of thin air: every credit is matched by a debit in the same
// transaction or by an escrow record removed with it.
#include <fmt/core.h>

#include <algorithm>

#include "core/actions/loans.hpp"
#include "core/int128.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/loans/family.hpp"
#include "state/families/loans/loan_helpers.hpp"
#include "state/families/loans/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/loans/common.hpp"

namespace tesmir::engine {

namespace {

// Seconds in a day, used by apply_default_record both to turn the grace period into seconds and as
// the least time between two default records of one loan.
constexpr std::int64_t kDaySecs = 86'400;

// Names the wallet that may write the loan off. A lender_wallet marked present wins even over a
// filled `lender`, and with neither the result is an empty string.
std::string lender_of(const LoanDocumentView& loan) {
  return loan.lender_wallet_present ? loan.lender_wallet : loan.lender.value_or(std::string{});
}

// A status is either plain text or an object such as {"Defaulted": {...}}, the form
// apply_default_record writes. The text comparison covers the first, and the search of the status
// JSON, with its capital D, covers the second.
bool in_default(const LoanDocumentView& loan) {
  if (loan.status_text == "defaulted" || loan.status_text == "payment_failed") return true;
  return loan.status_json.find("Defaulted") != std::string::npos;
}

// Builds the object form of a status: the name "Reinstated" with a reinstated_at of 500 gives
// {"Reinstated":{"reinstated_at":500}}. in_default and active_or_reinstated search for these
// names, so a name changed here or at a caller must change there too.
json::Value status_object(std::string_view name, std::initializer_list<std::pair<std::string_view, json::Value>> fields) {
  json::Object inner;
  for (const auto& [k, v] : fields) inner.set(std::string(k), v);
  json::Object o;
  o.set(std::string(name), json::Value(std::move(inner)));
  return json::Value(std::move(o));
}

// Forbearance: a suspended loan is protected until `suspension_until` (for good without one).
Result<void> check_forbearance(const LoanDocumentView& loan, Timestamp now, LoansText blocked) {
  if (!loan.suspended) return {};
  const auto until = loan.suspension_until;
  // Protection ends in the very second of suspension_until: with 1000, a time of 999 is still
  // blocked and 1000 passes. Both sides are widened to i128 so that the comparison holds whatever
  // the sign or width of the two values.
  if (until && static_cast<i128>(now) >= static_cast<i128>(*until)) return {};
  return fail(detail::make_refusal(blocked, {loan.suspension_reason.value_or("no reason")}));
}

// An empty result means that no executor is recorded. Callers take that as "nobody is the
// executor": apply_default_record then accepts only the loan's servicer, and apply_loan_completion
// refuses every sender.
Result<std::optional<std::string>> executor_wallet(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("kerta_executor_wallet"));
  // The genesis seal stores the Base58 text as it is.
  if (!raw) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(raw->begin(), raw->end()));
}

// ---- DefaultRecord

Result<void> apply_default_record(const VerbCtx& c, const DefaultRecord& a) {
  // Called for its refusal alone, and first, so that this answer comes before those about the
  // sender, the loan's status or its dates. Reinstatement and completion open with the same gate.
  TESMIR_TRY(c.view.read<&v1_default_rule_refusal>(a.loan_id, "DefaultRecord"));
  const auto executor = TESMIR_TRY(c.view.read<&executor_wallet>());
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&require_loan>(a.loan_id));
  const std::string me = c.sender.account_id.to_b58();
  // Two kinds of sender may record a default: the loan's servicer and the executor. The servicer
  // test comes first, so a wallet that is servicer and lender at once is refused even if it is
  // also the executor.
  if (loan.servicer == me) {
    if (me == loan.lender_wallet) return fail(refuse<LoansText::LoanServicerIndependence>());
  } else if (!executor || *executor != me) {
    return fail(TesmirError::KertaOnlyAction());
  }
  if (!loan.status_matches({"active", "reinstated"})) return fail(TesmirError::LoanNotActive());
  const Timestamp now = c.site.chain_time;
  TESMIR_TRY(check_forbearance(loan, now, LoansText::LoanDefaultForbearance));
  // The sender's day count is only tested for zero here and is stored as given. Whether the stage
  // is really late is worked out below from its due date and the chain time.
  if (a.days_overdue == 0) return fail(TesmirError::DefaultNotOverdue());
  // Days become seconds in 128 bits, so a huge grace period can't wrap round and shorten itself. A
  // loan without a grace period gets zero.
  const u128 grace = u128{loan.grace_period_days.value_or(0)} * kDaySecs;
  // A loan without a stage list counts as having zero stages, so any index is refused below. That
  // refusal is also what makes it valid to dereference loan.stages afterwards.
  const std::size_t n = loan.stages ? loan.stages->size() : 0;
  if (a.missed_stage_index >= n)
    return fail(refuse<LoansText::LoanMissedStageOutOfRange>(std::to_string(a.missed_stage_index), std::to_string(n)));
  // The stage must be past its due date plus grace, not just at it. Due at 1,000,000 with two days
  // of grace (172,800 seconds), the record is refused at 1,172,800 and accepted from 1,172,801.
  // The comparison applies to a stage that has a due date.
  if (auto due = (*loan.stages)[a.missed_stage_index].due_at)
    if (!(static_cast<i128>(now) > static_cast<i128>(u128{*due} + grace))) return fail(TesmirError::DefaultNotYetDelinquent());
  // At most one default record a day for a loan, with a zero stamp counting as none. A stamp of
  // 1,000,000 blocks until 1,086,399, and 1,086,400 passes. apply_loan_reinstatement writes no
  // stamp, so a loan cured within the day still has to wait out the rest of it.
  const auto stamp = TESMIR_TRY(c.view.read<&state::read_loan_default_stamp>(a.loan_id));
  if (stamp && *stamp > 0 && now - *stamp < kDaySecs) return fail(TesmirError::DefaultRateLimited());
  TESMIR_TRY(c.staging.write_now<&state::put_loan_default_stamp>(a.loan_id, now));
  // The time in the status is the one the sender gives, while the stamp above holds the chain's
  // time, so the two may differ.
  set_member(loan.doc, "status", status_object("Defaulted", {{"defaulted_at", json::Value(a.defaulted_at)}}));
  TESMIR_TRY(store_loan(c, a.loan_id, loan.doc));
  const records::LoanDefaultRecord record{a.loan_id,           a.missed_stage_index, a.missed_amount_qv,
                                          a.days_overdue,      a.outstanding_balance_qv, a.stages_remaining,
                                          a.defaulted_at,      a.memo};
  TESMIR_TRY(c.staging.write_now<&state::put_loan_default>(a.loan_id, record));
  logger::info("{}Loan default recorded loan_id={} missed_stage={} days_overdue={}", kLogTarget, hex(a.loan_id),
               a.missed_stage_index, a.days_overdue);
  return {};
}

// ---- LoanReinstatement

json::Value stages_json(const std::vector<LoanPaymentStage>& stages) {
  // apply_loan_reinstatement compares the text of this array with the stored schedule. A change to
  // a member name, to the set of members or to the form of a value would make an untouched
  // schedule look changed, and then only the borrower could cure the loan.
  json::Array out;
  for (const LoanPaymentStage& s : stages) {
    json::Object o;
    o.set("amount_qv", json::Value(s.amount_qv));
    o.set("due_at", json::Value(s.due_at));
    o.set("pay_as", json::Value(std::string(wire::enum_name(s.pay_as))));
    o.set("payment_type", json::Value(std::string(wire::enum_name(s.payment_type))));
    o.set("stage_index", json::Value(s.stage_index));
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// Pays `amount` from the sender to the loan's creditor.
Result<void> pay_creditor(const VerbCtx& c, const LoanDocumentView& loan, u128 amount, std::string_view label,
                          LoansText unreleasable, std::string_view self_op, std::string_view lender_op) {
  // The payee must already have an account: unlike the borrower in a rescission waive, it is not
  // opened on the way. It is loaded before the debit, so an unknown payee ends the verb before any
  // funds move.
  const auto payee_text = loan.creditor().value_or(std::string{});
  const AccountId payee = TESMIR_TRY(account_of(payee_text, LoansText::LoanInvalidLenderAddress));
  Party p(c, payee);
  if (!TESMIR_TRY(p.load())) return fail(TesmirError::UnknownAccount(ErrorText(payee_text)));
  TESMIR_TRY(c.staging.debit_with_funding_policy(c.sender, amount,
                                                 state::debit_route::ToParty{label, c.site.chain_now}));
  // When the sender is also the creditor, the credit has to go onto c.sender, which has just been
  // debited. Committing the separately loaded `p` instead could put back a balance from before the
  // debit. The debit still runs first, so the funding policy has to accept it even when the money
  // comes straight back.
  if (p.is_sender()) {
    c.sender.balance = TESMIR_TRY(credited(c.sender.balance, amount, self_op));
    return {};
  }
  TESMIR_TRY(credit_party(p, amount, unreleasable, lender_op));
  p.commit();
  return {};
}

Result<void> apply_loan_reinstatement(const VerbCtx& c, const LoanReinstatement& a) {
  TESMIR_TRY(c.view.read<&v1_default_rule_refusal>(a.loan_id, "LoanReinstatement"));
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&require_loan>(a.loan_id));
  if (!in_default(loan)) return fail(TesmirError::LoanNotInDefault());
  // The schedule must hold at least one stage, with strictly rising due dates. Dates of 100, 200,
  // 200 fail at the third stage, because equal dates count as out of order.
  if (a.new_stages.empty()) return fail(TesmirError::InvalidLoanStages());
  for (std::size_t i = 1; i < a.new_stages.size(); ++i)
    if (a.new_stages[i].due_at <= a.new_stages[i - 1].due_at) return fail(TesmirError::LoanStagesNotOrdered());
  const std::string& borrower = loan.borrower_wallet;
  // Only the check matters here, and the parsed account is dropped: a loan whose borrower address
  // does not parse can't be reinstated, whoever pays.
  TESMIR_TRY(account_of(borrower, LoansText::LoanInvalidBorrowerAddress));
  const json::Value new_stages = stages_json(a.new_stages);
  // Any sender may cure the loan on its present schedule, but only the borrower may bring in a
  // different one. A loan with no stored stages counts as changed, so there the borrower has to
  // send the cure.
  const bool changed = !loan.stages_json || *loan.stages_json != records::loan_document_text(new_stages);
  if (changed && c.sender.account_id.to_b58() != borrower)
    return fail(refuse<LoansText::LoanReinstatementTermsBorrowerOnly>());
  const u128 outstanding = loan.outstanding_principal();
  // The cure must equal the outstanding principal to the last velkin, without the rounding up that
  // v1 loans get in write-off and payoff. The amount is widened before it is multiplied, so the
  // product can't wrap at 64 bits.
  if (u128{a.cure_amount_qv} * kVelkinsPerQv != outstanding) return fail(TesmirError::ExactCureRequired());
  // The payment comes before any change to the document, so a refused debit or credit returns
  // before the loan is marked reinstated.
  TESMIR_TRY(pay_creditor(c, loan, outstanding, "a loan reinstatement", LoansText::LoanReinstatementPayeeUnreleasable,
                          "reinstatement self-cure credit", "reinstatement cure lender credit"));
  set_member(loan.doc, "status", status_object("Reinstated", {{"reinstated_at", json::Value(c.site.chain_time)}}));
  set_member(loan.doc, "stages", new_stages);
  // Without a memo in the action, the member already in the document stays as it is. Write-off and
  // early payoff do the same.
  if (a.memo) set_member(loan.doc, "memo", json::Value(*a.memo));
  TESMIR_TRY(store_loan(c, a.loan_id, loan.doc));
  logger::info("{}Loan reinstated loan_id={}", kLogTarget, hex(a.loan_id));
  return {};
}

// ---- LoanWriteOff

Result<void> apply_loan_write_off(const VerbCtx& c, const LoanWriteOff& a) {
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&require_loan>(a.loan_id));
  if (!in_default(loan)) return fail(TesmirError::LoanNotInDefault());
  // The right to write off belongs to the wallet lender_of names, whereas the money of a cure,
  // payoff or exit goes to loan.creditor().
  if (c.sender.account_id.to_b58() != lender_of(loan)) return fail(TesmirError::AuthPolicyViolation());
  TESMIR_TRY(check_forbearance(loan, c.site.chain_time, LoansText::LoanWriteOffForbearance));
  std::uint64_t written_off_at = a.write_off_date;
  if (TESMIR_TRY(c.view.read<&is_v1_loan>(a.loan_id))) {
    const u128 outstanding = loan.outstanding_principal();
    // Rounds up to whole QV, so that a remainder is not left out of the balance. An outstanding of
    // five QV exactly gives 5, and five QV plus one velkin gives 6.
    const u128 owed = outstanding / kVelkinsPerQv + (outstanding % kVelkinsPerQv != 0 ? 1 : 0);
    if (u128{a.outstanding_balance_qv} != owed)
      return fail(refuse<LoansText::LoanRulesWriteOffBalance>(std::to_string(a.outstanding_balance_qv), to_decimal(owed)));
    // A v1 loan is dated by the chain and its stated balance has to match the books. For other
    // loans both the date and the balance are recorded as the sender gave them.
    written_off_at = as_record_time(c.site.chain_now);
  }
  set_member(loan.doc, "status", status_object("WrittenOff", {{"outstanding_qv", json::Value(a.outstanding_balance_qv)},
                                                              {"written_off_at", json::Value(written_off_at)}}));
  if (a.memo) set_member(loan.doc, "memo", json::Value(*a.memo));
  TESMIR_TRY(store_loan(c, a.loan_id, loan.doc));
  TESMIR_TRY(return_loan_collateral(c, a.loan_id, loan));
  logger::info("{}Loan written off loan_id={}", kLogTarget, hex(a.loan_id));
  return {};
}

// ---- LoanCompletion

bool active_or_reinstated(const LoanDocumentView& loan) {
  // The two running states are stored in different forms: the text "active", which the rescission
  // waive writes, and the "Reinstated" object, which a cure writes.
  if (loan.status_text == "active") return true;
  return loan.status_json.find("Reinstated") != std::string::npos;
}

Result<void> apply_loan_completion(const VerbCtx& c, const LoanCompletion& a) {
  TESMIR_TRY(c.view.read<&v1_default_rule_refusal>(a.loan_id, "LoanCompletion"));
  const auto executor = TESMIR_TRY(c.view.read<&executor_wallet>());
  // Completion is for the executor alone; unlike a default record, it gives the servicer no way
  // in.
  if (!executor || *executor != c.sender.account_id.to_b58()) return fail(TesmirError::KertaOnlyAction());
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&require_loan>(a.loan_id));
  if (!active_or_reinstated(loan)) return fail(TesmirError::LoanNotActive());
  // This verb only changes the status, with the sender's date, and moves no money. The total paid
  // and the stage count in the action go to the log line and are not compared with the loan.
  set_member(loan.doc, "status", status_object("Completed", {{"completed_at", json::Value(a.completion_date)}}));
  TESMIR_TRY(store_loan(c, a.loan_id, loan.doc));
  logger::info("{}Loan completed loan_id={} total_paid_qv={} stages={}", kLogTarget, hex(a.loan_id), a.total_paid_qv,
               a.stages_completed);
  return {};
}

// ---- LoanEarlyPayoff

Result<void> apply_loan_early_payoff(const VerbCtx& c, const LoanEarlyPayoff& a) {
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&require_loan>(a.loan_id));
  if (!active_or_reinstated(loan)) {
    // A v1 loan in default can still be paid off directly, without a reinstatement first. The
    // local name hides the in_default function inside this block, so that function can't be called
    // here.
    const bool in_default = TESMIR_TRY(c.view.read<&v1_loan_in_default>(a.loan_id, loan));
    if (!in_default) return fail(TesmirError::LoanNotActive());
  }
  if (loan.prepayment == "Prohibited") return fail(TesmirError::PrepaymentProhibited());
  const std::string& name = loan.payment_source_policy;
  const std::string me = c.sender.account_id.to_b58();
  const bool v1 = TESMIR_TRY(c.view.read<&is_v1_loan>(a.loan_id));
  // "Restricted" admits the borrower and, on v1 loans only, the listed payers. "ExclusiveDelegate"
  // compares the sender's raw account bytes with the one named payer, so with none named nobody
  // matches and even the borrower is refused. Other policy texts put no limit on who pays.
  if (name == "Restricted") {
    bool may = me == loan.borrower_wallet;
    if (!may && v1 && loan.authorized_payer_wallets)
      may = std::ranges::find(*loan.authorized_payer_wallets, me) != loan.authorized_payer_wallets->end();
    if (!may) return fail(refuse<LoansText::LoanPaymentSourceRestricted>());
  } else if (name == "ExclusiveDelegate") {
    const bool match = loan.exclusive_payer && std::ranges::equal(*loan.exclusive_payer, c.sender.account_id.bytes);
    if (!match) return fail(refuse<LoansText::LoanPaymentSourceExclusiveDelegate>());
  }
  const u128 outstanding = loan.outstanding_principal();
  // A v1 sender states the principal rounded up to whole QV; for other loans it must match
  // exactly. The figure is only a check: with five QV and one velkin outstanding, a v1 sender
  // states 6, but the principal part of the debit is the exact five QV and one velkin.
  const bool amount_ok = v1 ? outstanding / kVelkinsPerQv + (outstanding % kVelkinsPerQv != 0 ? 1 : 0) == a.payoff_amount_qv
                            : u128{a.payoff_amount_qv} * kVelkinsPerQv == outstanding;
  if (!amount_ok) return fail(TesmirError::EarlyPayoffAmountMismatch());
  // Interest up to the chain time comes on top of the stated amount, so the sender can be debited
  // more than payoff_amount_qv. The sum is checked because a wrapped total would settle the loan
  // for too little.
  const u128 interest = TESMIR_TRY(c.view.read<&loan_interest>(a.loan_id, loan, outstanding, c.site.chain_time));
  auto total = checked_add(outstanding, interest);
  if (!total) return fail(overflow("early payoff total"));
  TESMIR_TRY(pay_creditor(c, loan, *total, "a loan payoff", LoansText::LoanPayoffPayeeUnreleasable,
                          "early payoff self-loan credit", "early payoff lender credit"));
  // The total just paid included the interest, so the v1 document must stop showing any as unpaid.
  if (v1) records::set_interest_unpaid(loan.doc, 0);
  // Writes the whole principal rather than adding this payment to the earlier figure, so the
  // document shows nothing left to repay.
  set_member(loan.doc, "principal_repaid_velkins", json::Value(loan.principal_velkins.value_or(0)));
  set_member(loan.doc, "status", status_object("EarlyPayoff", {{"paid_off_at", json::Value(c.site.chain_time)}}));
  if (a.memo) set_member(loan.doc, "memo", json::Value(*a.memo));
  TESMIR_TRY(store_loan(c, a.loan_id, loan.doc));
  TESMIR_TRY(return_loan_collateral(c, a.loan_id, loan));
  logger::info("{}Loan early payoff loan_id={} payoff_qv={}", kLogTarget, hex(a.loan_id), a.payoff_amount_qv);
  return {};
}

// ---- LoanExit

Result<void> apply_loan_exit(const VerbCtx& c, const LoanExit& a) {
  // The rate limit is checked before the loan is read, so an attempt over the limit gets that
  // answer even for a loan that does not exist. Both rescission verbs start the same way.
  TESMIR_TRY(check_loan_rate_limit(c));
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&require_loan>(a.loan_id));
  if (!loan.status_matches({"active", "reinstated"})) {
    const bool in_default = TESMIR_TRY(c.view.read<&v1_loan_in_default>(a.loan_id, loan));
    if (!in_default) return fail(TesmirError::LoanNotActive());
  }
  const std::string me = c.sender.account_id.to_b58();
  const std::string& lender = loan.lender_wallet;
  const std::string& borrower_text = loan.borrower_wallet;
  if (me != lender && me != borrower_text) return fail(TesmirError::AuthPolicyViolation());
  // An exit is sent by one party alone, so "MutualConsent" refuses it whoever sends it.
  // "BorrowerOnly" and "LenderOnly" keep out the other side, and any other text lets either party
  // leave.
  const std::string& name = loan.exit_rights;
  if (name == "MutualConsent") return fail(refuse<LoansText::LoanExitMutualConsent>());
  if (name == "BorrowerOnly" && me != borrower_text) return fail(refuse<LoansText::LoanExitBorrowerOnly>());
  if (name == "LenderOnly" && me != lender) return fail(refuse<LoansText::LoanExitLenderOnly>());
  const u128 outstanding = loan.outstanding_principal();
  const u128 interest = TESMIR_TRY(c.view.read<&loan_interest>(a.loan_id, loan, outstanding, c.site.chain_time));
  auto total = checked_add(outstanding, interest);
  if (!total) return fail(overflow("loan exit total settlement"));
  const AccountId borrower = TESMIR_TRY(account_of(borrower_text, LoansText::LoanInvalidBorrowerAddress));
  const std::string creditor_text = loan.creditor().value_or(std::string{});
  const AccountId creditor = TESMIR_TRY(account_of(creditor_text, LoansText::LoanInvalidLenderAddress));
  // The borrower's account pays the settlement whichever party sends the exit, so a lender who
  // exits collects from the borrower rather than paying. Both accounts must exist, and both are
  // loaded before the debit.
  Party from(c, borrower);
  if (!TESMIR_TRY(from.load())) return fail(TesmirError::UnknownAccount(ErrorText(borrower_text)));
  Party to(c, creditor);
  if (!TESMIR_TRY(to.load())) return fail(TesmirError::UnknownAccount(ErrorText(creditor_text)));
  // A debit the sender's funds refuse denies the exit; one the store cannot read for is its
  // error, never a denial this node alone would make.
  const state::StoreFaultMark mark;
  if (auto debited = c.staging.debit_with_funding_policy(
          from.account(), *total, state::debit_route::ToParty{"a loan exit settlement", c.site.chain_now});
      !debited) {
    if (mark.moved()) return fail(std::move(debited.error()));
    return fail(refuse<LoansText::LoanExitDenied>(to_decimal(*total), to_decimal(outstanding), to_decimal(interest)));
  }
  // With two copies of one account, the later commit would overwrite the earlier one. From a
  // balance of 100 and a settlement of 40, the debited copy holds 60 and the credited one 140, and
  // writing 140 last would create 40. On a single copy the balance ends at 100 again.
  if (borrower == creditor) {
    // One account on both sides: the debit and the credit are the same copy.
    TESMIR_TRY(credit_party(from, *total, LoansText::LoanExitPayeeUnreleasable, "loan exit settlement lender credit"));
    from.commit();
  } else {
    from.commit();
    TESMIR_TRY(credit_party(to, *total, LoansText::LoanExitPayeeUnreleasable, "loan exit settlement lender credit"));
    to.commit();
  }
  if (TESMIR_TRY(c.view.read<&is_v1_loan>(a.loan_id))) records::set_interest_unpaid(loan.doc, 0);
  set_member(loan.doc, "principal_repaid_velkins", json::Value(loan.principal_velkins.value_or(0)));
  const std::string id_hex = hex(a.loan_id);
  logger::info("{}[LOAN EXIT] principal + interest settlement principal={} interest={} loan_id={}", kLogTarget, to_decimal(outstanding),
               to_decimal(interest), id_hex);
  // The status is written only after both sides of the settlement have gone through; an earlier
  // failure returns before the loan is stored as closed.
  set_member(loan.doc, "status", status_object("Closed", {{"closed_at", json::Value(c.site.chain_time)}}));
  TESMIR_TRY(store_loan(c, a.loan_id, loan.doc));
  TESMIR_TRY(return_loan_collateral(c, a.loan_id, loan));
  logger::info("{}[LOAN EXIT] closed loan_id={}", kLogTarget, id_hex);
  return {};
}

// ---- LoanRescissionCancel and LoanRescissionWaive

Result<Bytes32> loan_id_of(std::string_view text) {
  // The rescission verbs carry the loan id as hex text, so it is decoded here: 64 digits give the
  // 32 bytes needed. The length test must stay ahead of the copy, which would otherwise run past
  // the fixed array on longer input.
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return fail(refuse<LoansText::LoanRescissionBadIdHex>());
  if (bytes->size() != 32) return fail(refuse<LoansText::LoanRescissionIdLength>());
  Bytes32 id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// An absent loan is a refusal, while a row that can't be decoded is an error. The status must be
// the plain waiting text; cancel and waive both replace it, so once one has been applied the other
// is refused here.
Result<LoanDocumentView> rescission_loan(const state::StateDb& db, const Bytes32& id) {
  LoanRead read = TESMIR_TRY(read_loan(db, id));
  if (read.state == LoanRead::State::Absent) return fail(refuse<LoansText::LoanRescissionNotFound>());
  if (read.state == LoanRead::State::Undecodable) return fail(TesmirError::SerializationError());
  LoanDocumentView loan = view_loan_document(std::move(read.doc));
  if (loan.status_text != "accepted_pending_rescission") return fail(refuse<LoansText::LoanRescissionNotInWindow>());
  return loan;
}

// The loan's rescission escrow. A read error is an error on every loan: read as "no record"
// it would settle the loan as though nothing were held and strand the escrowed principal.
Result<std::optional<json::Value>> rescission_escrow(const state::StateDb& db, const Bytes32& id) {
  auto escrow = TESMIR_TRY(state::get_escrow_deposit(db, id));
  if (!escrow) {
    // A v1 loan in its waiting period must have an escrow record, so a missing one is an error.
    // For other loans the empty result is passed on: cancel then has nothing to return, and waive
    // takes the principal from the lender instead.
    const bool v1 = TESMIR_TRY(is_v1_loan(db, id));
    if (v1)
      return fail(TesmirError::Storage(ErrorText(fmt::format(
          "v1 loan {} is in its waiting period with no escrow record; refusing to settle it as though nothing were held",
          hex(id)))));
  }
  return escrow;
}

bool is_party(const VerbCtx& c, const LoanDocumentView& loan) {
  const std::string me = c.sender.account_id.to_b58();
  return me == loan.lender_wallet || me == loan.borrower_wallet;
}

Result<void> apply_rescission_cancel(const VerbCtx& c, const LoanRescissionCancel& a) {
  TESMIR_TRY(check_loan_rate_limit(c));
  const Bytes32 id = TESMIR_TRY(loan_id_of(a.loan_id));
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&rescission_loan>(id));
  if (!is_party(c, loan)) return fail(refuse<LoansText::LoanRescissionCancelPartiesOnly>());
  // A missing or negative expiry becomes zero, so at any positive chain time the window counts as
  // closed. The last second is included: with an expiry of 1000, a cancel at 1000 passes and one
  // at 1001 is refused.
  const std::int64_t expires = std::max<std::int64_t>(0, loan.rescission_expires_at.value_or(0));
  if (c.site.chain_time > expires) return fail(refuse<LoansText::LoanRescissionWindowClosed>());
  const std::string id_hex = hex(id);
  if (auto escrow = TESMIR_TRY(c.view.read<&rescission_escrow>(id))) {
    const LoanEscrowView held = view_loan_escrow(*escrow);
    const auto& amount = held.amount_velkins;
    const std::string& lender_text = held.lender_wallet;
    // The money goes to the lender named in the escrow record, not the one in the loan document.
    // That account must already exist.
    if (amount && !lender_text.empty()) {
      const AccountId lender = TESMIR_TRY(account_of(lender_text, LoansText::LoanInvalidLenderAddress));
      Party p(c, lender);
      if (!TESMIR_TRY(p.load())) return fail(refuse<LoansText::LoanLenderAccountNotFound>());
      TESMIR_TRY(credit_party(p, *amount, LoansText::LoanRescissionCancelPayeeUnreleasable,
                              "loan rescission cancel escrow return addition"));
      p.commit();
      // The record has to go together with the credit. If it stayed, the same principal would be
      // both in the lender's balance and still held in escrow.
      TESMIR_TRY(c.staging.write_now<&state::remove_escrow_deposit>(id));
      logger::info("{}[ESCROW RETURN] Funds returned to lender on rescission cancel loan_id={} amount_qv={}", kLogTarget, id_hex,
                   to_decimal(*amount / kVelkinsPerQv));
    }
  }
  set_member(loan.doc, "status", json::Value("declined"));
  set_member(loan.doc, "rescission_cancelled_at", json::Value(c.site.chain_time));
  // cancelled_by is the sender's own text, kept for the record; the right to cancel was decided
  // from the sending account. waived_by is treated the same way in the waive.
  set_member(loan.doc, "rescission_cancelled_by", json::Value(a.cancelled_by));
  TESMIR_TRY(store_loan(c, id, loan.doc));
  TESMIR_TRY(return_loan_collateral(c, id, loan));
  logger::info("{}[RESCISSION CANCEL] Loan cancelled during rescission window loan_id={} cancelled_by={}", kLogTarget, id_hex,
               a.cancelled_by);
  return {};
}

Result<void> apply_rescission_waive(const VerbCtx& c, const LoanRescissionWaive& a) {
  TESMIR_TRY(check_loan_rate_limit(c));
  const Bytes32 id = TESMIR_TRY(loan_id_of(a.loan_id));
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&rescission_loan>(id));
  const Timestamp now = c.site.chain_time;
  // The deadline applies only when the document has a whole-number expiry, and its last second is
  // still in time. Without one the waive goes ahead, whereas a cancel treats a missing expiry as
  // already past.
  if (const auto& e = loan.rescission_expires_int; e && static_cast<i128>(now) > e->value)
    return fail(refuse<LoansText::LoanRescissionWaiveExpired>(e->text, std::to_string(now)));
  if (!is_party(c, loan)) return fail(refuse<LoansText::LoanRescissionWaivePartiesOnly>());
  const std::string id_hex = hex(id);
  const std::string& borrower_text = loan.borrower_wallet;
  if (auto escrow = TESMIR_TRY(c.view.read<&rescission_escrow>(id))) {
    const auto amount = view_loan_escrow(*escrow).amount_velkins;
    if (amount && !borrower_text.empty()) {
      const AccountId borrower = TESMIR_TRY(account_of(borrower_text, LoansText::LoanInvalidBorrowerAddress));
      Party p(c, borrower);
      // The borrower may not have an account yet, so one is opened if needed. The cancel path
      // instead refuses when the lender's account is missing.
      TESMIR_TRY(p.load_or_open());
      TESMIR_TRY(credit_party(p, *amount, LoansText::LoanRescissionWaiveEscrowUnreleasable,
                              "loan rescission waive borrower escrow release addition"));
      p.commit();
      TESMIR_TRY(c.staging.write_now<&state::remove_escrow_deposit>(id));
      logger::info("{}[ESCROW RELEASE] Funds released to borrower on rescission waive loan_id={} amount_qv={}", kLogTarget, id_hex,
                   to_decimal(*amount / kVelkinsPerQv));
    }
  } else {
    // With no escrow record, the principal is still with the lender and moves straight to the
    // borrower. The finer velkin figure wins when the document has it; otherwise the whole QV
    // figure is scaled up in 128 bits.
    u128 amount = 0;
    if (loan.principal_velkins) amount = *loan.principal_velkins;
    else if (loan.principal_qv) amount = u128{*loan.principal_qv} * kVelkinsPerQv;
    const std::string& lender_text = loan.lender_wallet;
    if (amount != 0 && !lender_text.empty() && !borrower_text.empty()) {
      const AccountId lender = TESMIR_TRY(account_of(lender_text, LoansText::LoanInvalidLenderAddress));
      const AccountId borrower = TESMIR_TRY(account_of(borrower_text, LoansText::LoanInvalidBorrowerAddress));
      Party from(c, lender);
      if (!TESMIR_TRY(from.load())) return fail(refuse<LoansText::LoanLenderAccountNotFound>());
      TESMIR_TRY(debit_to_party(c, from.account(), amount, "loan principal"));
      // When lender and borrower are one account, the credit must land on the copy just debited.
      // Otherwise the debited account is committed before the borrower's is even loaded, so
      // neither write can undo the other.
      if (lender == borrower) {
        TESMIR_TRY(credit_party(from, amount, LoansText::LoanRescissionWaiveDirectUnreleasable,
                                "loan rescission waive borrower balance addition"));
        from.commit();
      } else {
        from.commit();
        Party to(c, borrower);
        TESMIR_TRY(to.load_or_open());
        TESMIR_TRY(credit_party(to, amount, LoansText::LoanRescissionWaiveDirectUnreleasable,
                                "loan rescission waive borrower balance addition"));
        to.commit();
      }
    }
  }
  // Stored as plain text, not as an object, because active_or_reinstated compares the text with
  // "active" to let a later payoff or completion through.
  set_member(loan.doc, "status", json::Value("active"));
  set_member(loan.doc, "activated_at", json::Value(now));
  set_member(loan.doc, "rescission_waived_by", json::Value(a.waived_by));
  set_member(loan.doc, "rescission_waived_at", json::Value(now));
  // Set on the direct transfer path as well, so a reader can't take it as proof that an escrow
  // record once existed.
  set_member(loan.doc, "escrow_released", json::Value(true));
  TESMIR_TRY(store_loan(c, id, loan.doc));
  logger::info("{}[RESCISSION WAIVE] Loan activated immediately, QV transferred loan_id={} waived_by={}", kLogTarget, id_hex,
               a.waived_by);
  return {};
}

}  // namespace

// The table is static, so its rows outlive the call whatever the returned VerbRows keeps of them;
// the other binding functions rely on the same. Each row ties an action type to its handler, and a
// handler left out of these tables is not bound by this code.
VerbRows loan_default_bindings() {
  static const VerbBinding rows[] = {
      bind<DefaultRecord, apply_default_record>(),
      bind<LoanReinstatement, apply_loan_reinstatement>(),
  };
  return rows;
}

VerbRows loan_write_off_bindings() {
  static const VerbBinding rows[] = {bind<LoanWriteOff, apply_loan_write_off>()};
  return rows;
}

// These handlers end a loan with the status EarlyPayoff, Completed or Closed. None of those is
// "active" or contains "Reinstated", so active_or_reinstated turns down a second settlement.
VerbRows loan_settlement_bindings() {
  static const VerbBinding rows[] = {
      bind<LoanEarlyPayoff, apply_loan_early_payoff>(),
      bind<LoanCompletion, apply_loan_completion>(),
      bind<LoanExit, apply_loan_exit>(),
  };
  return rows;
}

VerbRows loan_rescission_bindings() {
  static const VerbBinding rows[] = {
      bind<LoanRescissionCancel, apply_rescission_cancel>(),
      bind<LoanRescissionWaive, apply_rescission_waive>(),
  };
  return rows;
}

}  // namespace tesmir::engine
