// The loan offer protocol: the lender's offer, the borrower's acceptance (disbursed at once
// below the de minimis line, held in a rescission escrow at or above it), the decline and
// the withdrawal, and the two-party change of a loan's authorised payers and the lender's
// memo on a recorded default. No loan is lent without an acceptance, and a refused verb
// leaves nothing behind: every write here goes through the journal of the transaction's
// bracket, the rate-limit window included.
#include <fmt/core.h>
#include <algorithm>

#include "core/actions/loans.hpp"
#include "core/actions/shared.hpp"
#include "core/int128.hpp"
#include "core/reserved_slots.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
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

// ---- LoanOffer

struct AdmittedV1 {
  records::LoanTermsV1 terms;
  std::optional<std::int64_t> expires_at;
  std::optional<std::uint8_t> threshold;
  std::int64_t offered_at = 0;
};

// Decides whether an offer falls under the v1 rules. Nothing returned means that the rules are not
// in force and the offer proceeds without them; a refusal means that they are in force and the
// offer breaks one. The caller must keep these two outcomes apart.
Result<std::optional<AdmittedV1>> admit_loan_offer_v1(const state::StateDb& db, const LoanOffer& o, Timestamp chain_now) {
  auto slot = TESMIR_TRY(reserved::loan_rules.read(db));
  // The rules open at the time held in the reserved slot, inclusive; a slot that holds no value
  // keeps them closed. The sign test comes before the cast, since a negative time would turn into
  // a huge unsigned number and open them.
  const bool open = slot.state == state::ReservedSlotRead::State::Value && chain_now >= 0 &&
                    static_cast<std::uint64_t>(chain_now) >= slot.value;
  if (!open) return std::optional<AdmittedV1>{};
  // From here on, each offer feature that the v1 rules do not admit is refused by its own text, so
  // the lender learns which one to drop.
  if (o.collateral_lock_id) return fail(refuse<LoansText::LoanRulesCollateralLock>());
  if (o.escrow_required) return fail(refuse<LoansText::LoanRulesEscrowRequired>());
  if (o.escrow_id) return fail(refuse<LoansText::LoanRulesEscrowId>());
  if (!o.default_triggers.empty()) return fail(refuse<LoansText::LoanRulesDefaultTriggers>());
  if (std::holds_alternative<loan_type::Revolving>(o.loan_type)) return fail(refuse<LoansText::LoanRulesRevolving>());
  // Comparing the optional with `true` lets both an absent and a false value pass.
  if (o.lender_only_exit == true) return fail(refuse<LoansText::LoanRulesLenderOnlyExit>());
  if (std::holds_alternative<interest_rate::Variable>(o.interest_rate)) return fail(refuse<LoansText::LoanRulesVariableRate>());
  if (o.channel_id) return fail(refuse<LoansText::LoanRulesChannel>());
  if (o.principal_velkins == 0) return fail(refuse<LoansText::LoanRulesZeroPrincipal>());
  if (o.transferable && std::holds_alternative<transfer_flag::Restricted>(*o.transferable))
    return fail(refuse<LoansText::LoanRulesRestrictedTransfer>());
  if (o.terms_visibility == TermsVisibility::Private) return fail(refuse<LoansText::LoanRulesPrivateTerms>());
  if (!o.authorized_payers.empty()) return fail(refuse<LoansText::LoanRulesPayersAtOffer>());
  // Only an explicit zero is refused. An absent expiry passes and gives an offer without an end
  // date.
  if (o.offer_expiry_seconds == 0u) return fail(refuse<LoansText::LoanRulesZeroExpiry>());
  AdmittedV1 out;
  out.offered_at = chain_now;
  if (o.offer_expiry_seconds) {
    // The sum is taken in 128 bits so that it cannot wrap, and the latest-date check comes before
    // the narrowing to 64 bits. An offer made at 1'000 with 600 seconds expires at 1'600.
    const u128 at = static_cast<u128>(chain_now) + *o.offer_expiry_seconds;
    if (at > records::kLoanLatestDate)
      return fail(refuse<LoansText::LoanRulesExpiryTooLate>(std::to_string(records::kLoanLatestDate)));
    out.expires_at = static_cast<std::int64_t>(at);
  }
  out.terms = TESMIR_TRY(records::parse_loan_terms_block(o, static_cast<std::uint64_t>(chain_now)));
  // A threshold has a meaning only against collateral, so the terms must be parsed first. The
  // range is inclusive: 1 and 100 pass, 0 and 101 do not.
  if (o.liquidation_threshold_pct) {
    if (!out.terms.collateral_qv)
      return fail(refuse<LoansText::LoanRulesThresholdWithoutCollateral>());
    if (*o.liquidation_threshold_pct < 1 || *o.liquidation_threshold_pct > 100)
      return fail(refuse<LoansText::LoanRulesThresholdRange>(std::to_string(*o.liquidation_threshold_pct)));
    out.threshold = o.liquidation_threshold_pct;
  }
  return std::optional<AdmittedV1>(std::move(out));
}

// Stages of a v1 loan from its schedule, and its grace period.
void stages_from_schedule(json::Value& doc, const records::LoanTermsV1& terms) {
  // An empty schedule leaves the document's `stages` member as it was instead of replacing it with
  // an empty list.
  if (!terms.payments.empty()) {
    json::Array stages;
    for (std::size_t i = 0; i < terms.payments.size(); ++i) {
      json::Object s;
      s.set("amount_qv", json::Value(terms.payments[i].amount_qv));
      s.set("due_at", json::Value(terms.payments[i].due_at));
      s.set("pay_as", json::Value("FixedQV"));
      s.set("payment_type", json::Value("PrincipalOnly"));
      // Stages are numbered from 0 in the order of the schedule, so three payments give the
      // indices 0, 1 and 2.
      s.set("stage_index", json::Value(static_cast<std::uint64_t>(i)));
      stages.emplace_back(std::move(s));
    }
    set_member(doc, "stages", json::Value(std::move(stages)));
  }
  if (terms.default_after_days) set_member(doc, "grace_period_days", json::Value(*terms.default_after_days));
}

// Records an offer and moves no value: the principal and any collateral are debited at acceptance.
// The checks are finished before the loan document is written; for a v1 offer the parsed rules go
// into a record of their own next to it.
Result<void> apply_loan_offer(const VerbCtx& c, const LoanOffer& o) {
  TESMIR_TRY(check_loan_rate_limit(c));
  if (o.lender_wallet != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
  // A loan id can be used once. Any row under it refuses the offer, whatever status that loan has
  // reached, so a declined or withdrawn offer needs a new id.
  if (TESMIR_TRY(c.view.row(state::Tree::loans, o.loan_id)))
    return fail(TesmirError::LoanDuplicate(ErrorText(hex(o.loan_id))));

  std::uint64_t rate = 0;
  if (const auto* f = std::get_if<interest_rate::Fixed>(&o.interest_rate)) {
    rate = f->value;
  } else {
    // A variable rate is refused while no rate index is stored. The figure then held against the
    // cap is the spread, as the index is not added to it.
    if (!TESMIR_TRY(c.view.meta("rate_index_bps"))) return fail(TesmirError::VariableRateNoIndex());
    rate = std::get<interest_rate::Variable>(o.interest_rate).spread_bps;
  }
  // A rate of 0 cannot exceed the cap, so the cap is not read for it.
  if (rate != 0) {
    const auto max_rate = TESMIR_TRY(c.view.read<&deposit_max_rate>());
    if (rate > max_rate) return fail(TesmirError::LoanRateTooHigh());
  }

  const std::optional<AdmittedV1> v1 = TESMIR_TRY(c.view.read<&admit_loan_offer_v1>(o, c.site.chain_now));

  // The document starts as the offer's own JSON, and the members below are then set on it. Status
  // and creation time come from the ledger, not from the offer.
  json::Value doc = records::loan_offer_to_json(o);
  set_member(doc, "status", json::Value("pending"));
  set_member(doc, "created_at", json::Value(c.site.chain_time));
  set_member(doc, "loan_id_hex", json::Value(hex(o.loan_id)));
  set_member(doc, "lender_wallet", json::Value(o.lender_wallet.to_b58()));
  set_member(doc, "borrower_wallet", json::Value(o.borrower_wallet.to_b58()));
  // Integer division drops the fraction: 1'500'000 velkins are shown as 1 QV. Acceptance therefore
  // takes the amount from the view's velkins and not from this member.
  set_member(doc, "principal_qv", json::Value(o.principal_velkins / 1'000'000));
  if (v1) stages_from_schedule(doc, v1->terms);
  TESMIR_TRY(store_loan(c, o.loan_id, doc));
  // The existence of this record is what later marks the loan as v1 to `post_loan_collateral`. An
  // offer made before the rules opened has none and is accepted without those checks, even after
  // they open.
  if (v1) {
    records::LoanRulesV1 rules;
    rules.version = 1;
    rules.offered_at = v1->offered_at;
    rules.expires_at = v1->expires_at;
    rules.payments = v1->terms.payments;
    rules.default_after_days = v1->terms.default_after_days;
    rules.collateral_qv = v1->terms.collateral_qv;
    rules.liquidation_threshold_pct = v1->threshold;
    TESMIR_TRY(c.staging.write_now<&state::put_loan_rules_v1>(o.loan_id, rules));
  }
  logger::info("{}Loan offer created (pending acceptance) loan_id={} lender={} borrower={}", kLogTarget, hex(o.loan_id),
               o.lender_wallet.to_b58(), o.borrower_wallet.to_b58());
  return {};
}

// ---- LoanAcceptance

// The v1 acceptance checks and the borrower's collateral.
Result<void> post_loan_collateral(const VerbCtx& c, const Bytes32& loan_id, const LoanDocumentView& loan) {
  // A loan without a rules record has nothing to check or to lock here, and acceptance goes on.
  auto rules = TESMIR_TRY(c.view.read<&state::load_loan_rules_v1>(loan_id));
  if (!rules) return {};
  const std::int64_t now = c.site.chain_now;
  // The expiry is exclusive for the borrower: an offer that expires at 1'600 can be accepted at
  // 1'599 but not at 1'600.
  if (rules->expires_at && now >= *rules->expires_at)
    return fail(refuse<LoansText::LoanRulesOfferExpired>(std::to_string(*rules->expires_at)));
  // Only the first payment of the schedule is looked at. A loan accepted at or after that date
  // would begin with a payment already due. Both sides are compared as signed values, so a
  // negative time is not mistaken for a late one.
  if (!rules->payments.empty() && static_cast<i128>(rules->payments.front().due_at) <= now)
    return fail(refuse<LoansText::LoanRulesFirstPaymentPassed>(std::to_string(rules->payments.front().due_at)));
  if (!rules->collateral_qv) return {};
  // The collateral is debited from the sender, so a secured loan must be accepted by the borrower
  // in person. A signature passed on by somebody else, which is enough for an unsecured loan,
  // would lock the wrong party's QV.
  if (loan.borrower_wallet != c.sender.account_id.to_b58()) return fail(refuse<LoansText::LoanRulesSecuredByBorrower>());
  // An existing record would mean that collateral is already held for this loan. Overwriting it
  // would lose track of that amount, so the acceptance stops with a storage error.
  if (TESMIR_TRY(c.view.read<&state::read_loan_collateral>(loan_id)))
    return fail(TesmirError::Storage(
        ErrorText(fmt::format("the collateral record of loan {}: already exists at acceptance", hex(loan_id)))));
  // The rules give collateral in whole QV while balances are kept in velkins; the product is
  // formed in 128 bits so that a large figure does not wrap.
  const u128 amount = u128{*rules->collateral_qv} * kVelkinsPerQv;
  TESMIR_TRY(debit_to_party(c, c.sender, amount, "loan collateral"));
  const std::string owner = c.sender.account_id.to_b58();
  // The owner is stored with the amount, so the record itself says whose collateral is held.
  return c.staging.write_now<&state::put_loan_collateral_escrow>(loan_id, owner, amount);
}

// Takes a pending offer to one of two states. Below the de minimis line the principal goes
// straight to the borrower and the loan is active; from the line upwards it leaves the lender for
// a rescission escrow and the borrower receives nothing yet.
Result<void> apply_loan_acceptance(const VerbCtx& c, const LoanAcceptance& a) {
  TESMIR_TRY(check_loan_rate_limit(c));
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&require_loan>(a.loan_id));
  // Only a pending offer can be accepted, so the principal is not taken from the lender twice.
  if (loan.status_text != "pending") return fail(TesmirError::LoanNotActive());
  TESMIR_TRY(post_loan_collateral(c, a.loan_id, loan));
  // A reference into `loan`, as is `lender_text` below. Both stay valid because `loan` lives to
  // the end of the function and only its `doc` is edited.
  const std::string& borrower_text = loan.borrower_wallet;
  const AccountId borrower = TESMIR_TRY(account_of(borrower_text, LoansText::LoanInvalidBorrowerAddress));
  // Anybody may submit the acceptance, but then the borrower's own signature must cover the loan
  // id and the age confirmation. When the borrower sends it, the transaction is consent enough and
  // `borrower_signature` is not looked at.
  if (borrower != c.sender.account_id) {
    auto account = TESMIR_TRY(c.view.stored_account(borrower));
    if (!account) return fail(refuse<LoansText::LoanBorrowerAccountNotFound>());
    const Bytes32 digest =
        TESMIR_TRY(c.view.typed_signing_digest("loan_accept", {a.loan_id, flag_of(a.age_confirmed)}));
    if (!single_key_signs(*account, digest, a.borrower_signature)) return fail(TesmirError::InvalidBorrowerSignature());
  }
  const std::int64_t now = c.site.chain_time;
  json::Value& doc = loan.doc;
  set_member(doc, "age_confirmed", json::Value(a.age_confirmed));
  set_member(doc, "accepted_at", json::Value(now));
  // A document without a principal counts as 0. Nothing is then debited or escrowed, and only the
  // status and dates of the loan change.
  const u128 principal = loan.principal_velkins.value_or(0);
  const u128 line = TESMIR_TRY(c.view.read<&meta_u128_or>("loan_deminimis_velkins", kDefaultDeMinimisVelkins));
  const std::string& lender_text = loan.lender_wallet;
  const std::string id_hex = hex(a.loan_id);

  // Strictly below the line: a principal equal to it goes through rescission. A line configured as
  // 0 sends every loan there.
  if (principal < line) {
    if (principal != 0 && !lender_text.empty() && !borrower_text.empty()) {
      const AccountId lender_id = TESMIR_TRY(account_of(lender_text, LoansText::LoanInvalidLenderAddress));
      Party lender(c, lender_id);
      if (!TESMIR_TRY(lender.load())) return fail(refuse<LoansText::LoanLenderAccountNotFound>());
      TESMIR_TRY(debit_to_party(c, lender.account(), principal, "loan principal"));
      // The lender's debit is committed before the borrower's account is loaded. Were both loaded
      // first and the two the same account, the second commit could overwrite the first.
      lender.commit();
      Party to(c, borrower);
      // Unlike the lender, who must already have an account to be debited, the borrower's side
      // does not end in an account-not-found refusal at this step.
      TESMIR_TRY(to.load_or_open());
      TESMIR_TRY(credit_party(to, principal, LoansText::LoanAcceptanceBorrowerUnreleasable,
                              "loan acceptance de minimis borrower balance addition"));
      to.commit();
      logger::info("{}[LOAN DISBURSE] de minimis — QV transferred immediately loan_id={} principal_qv={}", kLogTarget, id_hex,
                   to_decimal(principal / kVelkinsPerQv));
    }
    set_member(doc, "status", json::Value("active"));
    set_member(doc, "activated_at", json::Value(now));
    TESMIR_TRY(store_loan(c, a.loan_id, doc));
    logger::info("{}De minimis loan accepted — active immediately, QV transferred loan_id={}", kLogTarget, id_hex);
    return {};
  }

  // The rescission period counts from acceptance, and the same end is written to the escrow record
  // and to the document, so the two cannot drift apart.
  const std::int64_t expires = now + kRescissionSecs;
  if (principal != 0 && !lender_text.empty()) {
    const AccountId lender_id = TESMIR_TRY(account_of(lender_text, LoansText::LoanInvalidLenderAddress));
    if (!AccountId::from_b58(borrower_text)) return fail(refuse<LoansText::LoanInvalidBorrowerAddressInRescission>());
    Party lender(c, lender_id);
    if (!TESMIR_TRY(lender.load())) return fail(refuse<LoansText::LoanLenderAccountNotFound>());
    TESMIR_TRY(debit_to_party(c, lender.account(), principal, "loan principal"));
    lender.commit();
    // The principal has just left the lender's balance, and this record is what accounts for it
    // until the rescission period is settled. Debit and record must stay together in one verb.
    TESMIR_TRY(c.staging.write_now<&state::put_rescission_escrow>(a.loan_id, lender_text, principal, expires));
    logger::info("{}[ESCROW LOCK] Lender funds locked in escrow during rescission loan_id={} principal_qv={}", kLogTarget, id_hex,
                 to_decimal(principal / kVelkinsPerQv));
  }
  // A status distinct from "active" and "pending": the offer cannot be accepted again, declined or
  // withdrawn, and its payers cannot be changed while it holds.
  set_member(doc, "status", json::Value("accepted_pending_rescission"));
  set_member(doc, "rescission_expires_at", json::Value(expires));
  TESMIR_TRY(store_loan(c, a.loan_id, doc));
  logger::info("{}Loan accepted, pending rescission until {} loan_id={} rescission_expires_at={}", kLogTarget, expires, id_hex,
               expires);
  return {};
}

// ---- LoanDecline and LoanOfferWithdrawn

Result<Bytes32> reply_digest(const VerbCtx& c, std::string_view domain, const Bytes32& loan_id, std::uint64_t at,
                     const std::optional<std::string>& reason) {
  // The flag keeps an absent reason apart from an empty one. Both contribute the same empty text,
  // so without the flag a signature for one would also fit the other.
  const std::string text = reason.value_or(std::string{});
  return c.view.typed_signing_digest(domain, {loan_id, le64(at), flag_of(reason.has_value()), text_view(text)});
}

// The document when the reply applies; nothing when the loan is absent or not a JSON object
// (the reply then succeeds, its rate-limit stamp kept). A store failure is an error: read
// as "no loan" it would apply the reply as a no-op on this node alone. Only the party whose
// consent the reply carries (`party`) may send it.
Result<std::optional<LoanDocumentView>> reply_target(const VerbCtx& c, const Bytes32& loan_id,
                                                     std::string LoanDocumentView::*party) {
  // The rate limit is counted before the loan is looked up, so replies to loans that do not exist
  // use up the sender's allowance too.
  TESMIR_TRY(check_loan_rate_limit(c));
  LoanRead read = TESMIR_TRY(c.view.read<&read_loan>(loan_id));
  if (read.state != LoanRead::State::Present) return std::optional<LoanDocumentView>{};
  LoanDocumentView loan = view_loan_document(std::move(read.doc));
  // The member pointer chooses the party: the decline passes the borrower's wallet and the
  // withdrawal the lender's, so one check serves both.
  if (c.sender.account_id.to_b58() != loan.*party) return fail(TesmirError::AuthPolicyViolation());
  return std::optional<LoanDocumentView>(std::move(loan));
}

// The borrower must be the sender and must also have signed the reply. The signature is verified
// before the status, so an invalid one is reported as such even on a loan that can no longer be
// declined.
Result<void> apply_loan_decline(const VerbCtx& c, const LoanDecline& a) {
  auto loan = TESMIR_TRY(reply_target(c, a.loan_id, &LoanDocumentView::borrower_wallet));
  if (!loan) return {};
  const auto digest = TESMIR_TRY(reply_digest(c, "loan_decline", a.loan_id, a.declined_at, a.reason));
  TESMIR_TRY(c.view.read<&verify_party_signature>(loan->borrower_wallet, "borrower", digest, a.borrower_signature));
  if (loan->status_text != "pending" && loan->status_text != "offered") return fail(TesmirError::LoanNotDeclinable());
  set_member(loan->doc, "status", json::Value("declined"));
  // The time stored is the one in the action, which the signature covers, and not the chain's
  // time.
  set_member(loan->doc, "declined_at", json::Value(a.declined_at));
  if (a.reason) set_member(loan->doc, "decline_reason", json::Value(*a.reason));
  return store_loan(c, a.loan_id, loan->doc);
}

Result<void> apply_loan_offer_withdrawn(const VerbCtx& c, const LoanOfferWithdrawn& a) {
  auto loan = TESMIR_TRY(reply_target(c, a.loan_id, &LoanDocumentView::lender_wallet));
  if (!loan) return {};
  const auto digest = TESMIR_TRY(reply_digest(c, "loan_offer_withdrawn", a.loan_id, a.withdrawn_at, a.reason));
  TESMIR_TRY(c.view.read<&verify_party_signature>(loan->lender_wallet, "lender", digest, a.lender_signature));
  // A withdrawal that comes too late, for instance after the borrower has accepted, succeeds and
  // changes nothing. The decline answers the same situation with an error.
  if (loan->status_text != "pending") return {};
  set_member(loan->doc, "status", json::Value("withdrawn"));
  set_member(loan->doc, "withdrawn_at", json::Value(a.withdrawn_at));
  return store_loan(c, a.loan_id, loan->doc);
}

// ---- LoanPayerUpdate

Result<void> check_payer_signer(const VerbCtx& c, std::string_view wallet, const Bytes32& digest, const Bytes& sig,
                                std::string_view role_cap, std::string_view role) {
  // Each way of failing has its own refusal naming the party. Only accounts with a single-key
  // policy can consent here, because the action carries one signature for each party. `role_cap`
  // and `role` are the same word for the start and the middle of a message.
  auto id = AccountId::from_b58(wallet);
  if (!id) return fail(refuse<LoansText::LoanPartyInvalidWallet>(role));
  auto account = TESMIR_TRY(c.view.stored_account(*id));
  if (!account) return fail(refuse<LoansText::LoanPartyAccountNotFound>(role_cap));
  if (!std::holds_alternative<auth_policy::SingleSig>(account->auth_policy))
    return fail(refuse<LoansText::LoanPayerUpdateNotSingleSig>(role_cap));
  if (!single_key_signs(*account, digest, sig)) return fail(refuse<LoansText::LoanPayerUpdateInvalidSignature>(role));
  return {};
}

json::Value payer_entry(const AccountId& wallet, const std::optional<std::string>& description) {
  json::Object e;
  // Without a description the member is still written, as null, so entries made here have the same
  // two members.
  e.set("description", description ? json::Value(*description) : json::Value());
  e.set("wallet", json::Value(wallet.to_b58()));
  return json::Value(std::move(e));
}

// Either party may send the update, but both must have signed it. One digest covers the loan, the
// change and the reason, so neither signature can be used for a different change.
Result<void> apply_loan_payer_update(const VerbCtx& c, const LoanPayerUpdate& a) {
  TESMIR_TRY(check_loan_rate_limit(c));
  LoanDocumentView loan = TESMIR_TRY(c.view.read<&require_loan>(a.loan_id));
  const std::string me = c.sender.account_id.to_b58();
  const std::string& lender = loan.lender_wallet;
  const std::string& borrower = loan.borrower_wallet;
  if (me != lender && me != borrower) return fail(TesmirError::AuthPolicyViolation());
  if (!loan.status_matches({"active", "pending"}))
    return fail(refuse<LoansText::LoanPayerUpdateStatus>(loan.status_text.value_or(std::string{})));
  // The signed form of the change is this JSON text, so a different rendering in
  // `payer_update_json` would invalidate signatures made over the old one.
  const std::string update_text = records::payer_update_json(a.update);
  const std::string reason = a.reason.value_or(std::string{});
  const Bytes32 digest = TESMIR_TRY(c.view.typed_signing_digest(
      "payer_update", {a.loan_id, text_view(update_text), flag_of(a.reason.has_value()), text_view(reason)}));
  TESMIR_TRY(check_payer_signer(c, lender, digest, a.lender_signature, "Lender", "lender"));
  TESMIR_TRY(check_payer_signer(c, borrower, digest, a.borrower_signature, "Borrower", "borrower"));

  // The entries are edited as stored: members of an entry other than `wallet` are kept.
  json::Value& doc = loan.doc;
  json::Array payers;
  // A missing member, or one that is not an array, counts as an empty list. The list is copied,
  // edited and put back whole at the end.
  if (const json::Value* p = doc.find("authorized_payers"); p && p->is_array()) payers = p->as_array();
  // Removes all entries of the wallet and not just the first; a wallet that is not listed leaves
  // the list as it is, without an error.
  auto drop = [&](const AccountId& w) {
    const std::string t = w.to_b58();
    std::erase_if(payers, [&](const json::Value& e) { return records::member_text(e, "wallet") == t; });
  };
  std::visit(
      [&](const auto& u) {
        using U = std::remove_cvref_t<decltype(u)>;
        if constexpr (std::is_same_v<U, payer_update_action::Remove>) {
          drop(u.wallet);
        } else if constexpr (std::is_same_v<U, payer_update_action::Replace>) {
          // The old wallet's entries go first and the new one is appended, so a replacement moves
          // to the end of the list instead of taking the old position.
          drop(u.old_wallet);
          payers.push_back(payer_entry(u.new_wallet, u.description));
        } else {
          const std::string t = u.wallet.to_b58();
          // Adding a wallet already listed keeps the stored entry as it is; the new description is
          // not taken over.
          const bool listed = std::ranges::any_of(payers, [&](const json::Value& e) { return records::member_text(e, "wallet") == t; });
          if (!listed) payers.push_back(payer_entry(u.wallet, u.description));
        }
      },
      a.update);
  set_member(doc, "authorized_payers", json::Value(std::move(payers)));
  return store_loan(c, a.loan_id, doc);
}

// ---- LenderMemo

inline constexpr std::size_t kLenderMemoChars = 512;

// The first `n` characters of UTF-8 text (a character is kept whole).
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xC3 shifted right by five is 6, so two bytes; 0xE2 shifted
    // by four is 0xE, so three. A byte that fits no pattern counts as one character, so the loop
    // moves forward on malformed text too.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // The cap keeps a sequence cut off at the end of the text from running past it.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Stores one memo per loan and default record, written by the lender. Nothing else about the loan
// changes.
Result<void> apply_lender_memo(const VerbCtx& c, const LenderMemo& a) {
  // On a v1 loan the default is recorded under the loan's own id, so the memo must name that id
  // and the default must exist. The lookup is skipped when the ids already differ.
  if (TESMIR_TRY(c.view.read<&is_v1_loan>(a.loan_id))) {
    bool recorded = a.default_record_id == a.loan_id;
    if (recorded) recorded = TESMIR_TRY(c.view.read<&state::get_loan_default>(a.loan_id)).has_value();
    if (!recorded)
      return fail(refuse<LoansText::LoanRulesMemoTarget>());
  }
  const LoanDocumentView loan = TESMIR_TRY(c.view.read<&require_loan>(a.loan_id));
  // A document without `lender_wallet` falls back to its `lender` member. With neither, the text
  // is empty, which equals no account id, so nobody may write the memo.
  const std::string lender = loan.lender_wallet_present ? loan.lender_wallet : loan.lender.value_or(std::string{});
  if (c.sender.account_id.to_b58() != lender) return fail(TesmirError::AuthPolicyViolation());
  const std::string key = state::lender_memo_key(a.loan_id, a.default_record_id);
  // The result is examined by hand so that a failed lookup is reported as a database error; it
  // must not pass for "no memo yet", which would let an existing one be overwritten.
  auto exists = c.view.read<&state::lender_memo_exists>(key);
  if (!exists) return fail(TesmirError::DatabaseError());
  if (*exists) return fail(TesmirError::DuplicateMemo());
  // A longer memo is shortened, not refused. The limit counts characters: 600 characters of two
  // bytes each are kept as 512 characters, or 1'024 bytes.
  const std::string memo = first_chars(a.memo, kLenderMemoChars);
  return c.staging.write_now<&state::put_lender_memo>(a.loan_id, a.default_record_id, memo);
}

}  // namespace

VerbRows loan_offer_bindings() {
  static const VerbBinding rows[] = {
      bind<LoanOffer, apply_loan_offer>(),
      bind<LoanDecline, apply_loan_decline>(),
      bind<LoanOfferWithdrawn, apply_loan_offer_withdrawn>(),
  };
  return rows;
}

VerbRows loan_acceptance_bindings() {
  static const VerbBinding rows[] = {bind<LoanAcceptance, apply_loan_acceptance>()};
  return rows;
}

VerbRows loan_payer_bindings() {
  static const VerbBinding rows[] = {
      bind<LoanPayerUpdate, apply_loan_payer_update>(),
      bind<LenderMemo, apply_lender_memo>(),
  };
  return rows;
}

}  // namespace tesmir::engine
