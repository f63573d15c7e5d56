/*
 * Reads, checks and rewrites loan documents for the loan verbs, and moves value between accounts
 * on their behalf. A loan is read into a LoanRead, turned into a view whose document the verb can
 * edit, then stored whole through the context's staging. A loan counts as v1 when stored rules
 * exist for its id, and several helpers branch on that. Paying a party takes a fixed order: load
 * the Party, credit it, then commit, because a non-sender's change lives in a private copy until
 * the commit.
 */
#include "state/families/loans/common.hpp"

#include <fmt/core.h>

#include "core/actions/authority.hpp"
#include "core/int128.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/families/loans/texts.hpp"

namespace tesmir::engine::loans {

Result<void> check_loan_rate_limit(const VerbCtx& c) {
  const std::string wallet = c.sender.account_id.to_b58();
  const std::int64_t now = c.site.chain_time;
  std::vector<std::int64_t> window = TESMIR_TRY(c.view.read<&state::read_loan_rate_window>(wallet));
  // A stamp counts while it is less than a full day old: with now 100'000 the cutoff is 13'600, so
  // 13'600 is dropped and 13'601 stays. With 99 left this action becomes the 100th; with 100 it is
  // refused, and since nothing is written then, refused attempts do not prolong the wait.
  std::erase_if(window, [&](std::int64_t t) { return !(t > now - kRateWindowSecs); });
  if (window.size() >= kLoanActionCeiling) return fail(TesmirError::RateLimitExceeded());
  window.push_back(now);
  return c.staging.write_now<&state::put_loan_rate_window>(wallet, window);
}

// Absence and bad bytes come back as states; only a failed read is an error. Check state before
// using doc, which is filled only for Present.
Result<LoanRead> read_loan(const state::StateDb& db, const Bytes32& loan_id) {
  auto raw = TESMIR_TRY(db.get(state::Tree::loans, loan_id));
  LoanRead out;
  if (!raw) return out;
  auto doc = records::parse_loan_document(*raw);
  if (!doc) {
    out.state = LoanRead::State::Undecodable;
    return out;
  }
  out.state = LoanRead::State::Present;
  out.doc = std::move(*doc);
  return out;
}

Result<LoanDocumentView> require_loan(const state::StateDb& db, const Bytes32& loan_id) {
  LoanRead r = TESMIR_TRY(read_loan(db, loan_id));
  if (r.state == LoanRead::State::Absent) return fail(TesmirError::LoanNotFound(ErrorText(hex(loan_id))));
  if (r.state == LoanRead::State::Undecodable) return fail(TesmirError::SerializationError());
  return view_loan_document(std::move(r.doc));
}

// Only the document is saved. A change made to another field of a LoanDocumentView, and not to its
// doc, is not stored.
Result<void> store_loan(const VerbCtx& c, const Bytes32& loan_id, const json::Value& doc) {
  const Bytes bytes = records::loan_document_bytes(doc);
  return c.staging.write_now<&state::put_loan_bytes>(loan_id, bytes);
}

Bytes flag_of(bool present) { return Bytes{static_cast<std::uint8_t>(present ? 1 : 0)}; }
ByteView text_view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

bool single_key_signs(const records::Account& account, const Bytes32& digest, const Bytes& signature) {
  const auto* single = std::get_if<auth_policy::SingleSig>(&account.auth_policy);
  return single && crypto::mldsa44::verify(single->public_key, digest, signature);
}

Result<void> verify_party_signature(const state::StateDb& db, std::string_view wallet, std::string_view role,
                                    const Bytes32& digest, const Bytes& signature) {
  auto id = AccountId::from_b58(wallet);
  if (!id) return fail(refuse<LoansText::LoanPartyInvalidWallet>(role));
  auto account = TESMIR_TRY(db.get_account(*id));
  if (!account) return fail(refuse<LoansText::LoanPartyAccountNotFound>(role));
  // Checked apart from the signature, since single_key_signs returns false both for another policy
  // and for a bad signature, and the two get different refusals.
  if (!std::holds_alternative<auth_policy::SingleSig>(account->auth_policy))
    return fail(refuse<LoansText::LoanPartyNotSingleSig>(role));
  if (!single_key_signs(*account, digest, signature)) return fail(refuse<LoansText::LoanPartyInvalidSignature>(role));
  return {};
}

// ---- loan rules v1

Result<bool> is_v1_loan(const state::StateDb& db, const Bytes32& loan_id) {
  auto rules = TESMIR_TRY(state::load_loan_rules_v1(db, loan_id));
  return rules.has_value();
}

Result<void> v1_default_rule_refusal(const state::StateDb& db, const Bytes32& loan_id, std::string_view verb) {
  if (TESMIR_TRY(is_v1_loan(db, loan_id))) return fail(refuse<LoansText::LoanRulesDefaultRuleVerb>(verb));
  return {};
}

Result<bool> v1_loan_in_default(const state::StateDb& db, const Bytes32& loan_id, const LoanDocumentView& loan) {
  if (loan.status_name != "defaulted") return false;
  return is_v1_loan(db, loan_id);
}

Result<u128> check_loan_collateral(const state::StateDb& db, const Bytes32& loan_id, bool secured,
                                   std::uint64_t collateral_qv, std::string_view borrower) {
  auto record = TESMIR_TRY(state::read_loan_collateral(db, loan_id));
  // A missing record yields 0 even when the loan is secured, so 0 means that nothing is held, not
  // that the loan was unsecured.
  if (!record) return u128{0};
  auto refuse = [&](std::string detail) {
    return TesmirError::Storage(ErrorText(fmt::format("the collateral record of loan {}: {}", hex(loan_id), detail)));
  };
  if (!secured) return fail(refuse("exists, but the loan was admitted without collateral"));
  if (record->owner != borrower) return fail(refuse("is not owned by the loan's borrower"));
  // Widened before multiplying, so the product cannot overflow 64 bits: 5 QV must match exactly
  // 5'000'000 velkins.
  if (record->amount_velkins != u128{collateral_qv} * kVelkinsPerQv)
    return fail(refuse(fmt::format("holds {} velkins; the loan was admitted with {} QV",
                                   to_decimal(record->amount_velkins), collateral_qv)));
  return record->amount_velkins;
}

// Does nothing for a loan without v1 rules or without a collateral figure in them. Once the record
// is gone the held amount reads as 0, so a repeat call pays nothing.
Result<void> return_loan_collateral(const VerbCtx& c, const Bytes32& loan_id, const LoanDocumentView& loan) {
  auto rules = TESMIR_TRY(c.view.read<&state::load_loan_rules_v1>(loan_id));
  if (!rules || !rules->collateral_qv) return {};
  const std::string& borrower = loan.borrower_wallet;
  const u128 held = TESMIR_TRY(c.view.read<&check_loan_collateral>(loan_id, true, *rules->collateral_qv, borrower));
  if (held == 0) return {};
  auto id = AccountId::from_b58(borrower);
  if (!id)
    return fail(TesmirError::Storage(
        ErrorText(fmt::format("the collateral record of loan {}: {}", hex(loan_id), "names no account"))));
  Party p(c, *id);
  // Uses load, not load_or_open: a borrower without an account is an error here, and no account is
  // opened to take the collateral.
  if (!TESMIR_TRY(p.load())) return fail(TesmirError::UnknownAccount(ErrorText(borrower)));
  TESMIR_TRY(credit_party(p, held, LoansText::LoanRulesCollateralOwnerUnreleasable, "loan collateral return"));
  p.commit();
  return c.staging.write_now<&state::remove_loan_collateral>(loan_id);
}

// ---- rate settings

Result<std::uint64_t> deposit_max_rate(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("deposit_max_rate_basis_points"));
  if (!raw) return records::kDepositMaxRateBasisPoints;
  return state::decode_json_u64(*raw).value_or(records::kDepositMaxRateBasisPoints);
}

Result<std::optional<std::uint64_t>> rate_index(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("rate_index_bps"));
  if (!raw) return std::optional<std::uint64_t>{};
  return state::decode_json_u64(*raw);
}

Result<u128> loan_interest(const state::StateDb& db, const Bytes32& loan_id, const LoanDocumentView& loan,
                           u128 outstanding, Timestamp now) {
  const std::uint64_t ceiling = TESMIR_TRY(deposit_max_rate(db));
  const std::optional<std::uint64_t> index = TESMIR_TRY(rate_index(db));
  auto rate = loan.effective_rate_bps(ceiling, index);
  u128 interest = loan.accrued_interest(outstanding, rate ? *rate : 0, now);
  // A v1 loan also owes interest left unpaid earlier: 700 accrued and 50 unpaid give 750. A sum
  // too large for u128 is an error.
  if (TESMIR_TRY(is_v1_loan(db, loan_id))) {
    const u128 unpaid = TESMIR_TRY(loan.interest_unpaid(loan_id));
    auto sum = checked_add(interest, unpaid);
    if (!sum) return fail(overflow("v1 loan interest owed"));
    interest = *sum;
  }
  return interest;
}

// ---- accounts

bool Party::is_sender() const { return id_ == c_.sender.account_id; }

// For the sender nothing is copied and copy_ stays empty, as account() then hands out the working
// account. For another party account() dereferences copy_, so call it only after this returned
// true or load_or_open succeeded.
Result<bool> Party::load() {
  if (is_sender()) return true;
  copy_ = TESMIR_TRY(c_.view.stored_account(id_));
  return copy_.has_value();
}

Result<void> Party::load_or_open() {
  if (TESMIR_TRY(load())) return {};
  copy_ = account_opened_by_receipt(id_);
  copy_->created_at = c_.site.chain_time;
  return {};
}

void Party::commit() {
  // The sender is not staged here, since its working account was changed directly. The reset below
  // makes a second commit stage nothing, and another party must be loaded again before account()
  // is used.
  if (!is_sender() && copy_) c_.staging.stage_account_at_end(std::move(*copy_));
  copy_.reset();
}

Result<void> credit_party(Party& p, u128 amount, LoansText unreleasable, std::string_view operation) {
  records::Account& a = p.account();
  if (is_unreleasable(a)) return fail(detail::make_refusal(unreleasable, {a.account_id.to_b58()}));
  // The balance is assigned only when the sum succeeds, so a failed credit leaves it as it was.
  a.balance = TESMIR_TRY(credited(a.balance, amount, operation));
  return {};
}

Result<AccountId> account_of(std::string_view text, LoansText on_fail) {
  auto id = AccountId::from_b58(text);
  if (!id) return fail(detail::make_refusal(on_fail, {}));
  return *id;
}

// Handles the paying side only; the receiving party is credited in a separate step, such as
// credit_party.
Result<void> debit_to_party(const VerbCtx& c, records::Account& account, u128 amount, std::string_view label) {
  TESMIR_TRY(c.staging.debit_with_funding_policy(account, amount,
                                                 state::debit_route::ToParty{label, c.site.chain_now}));
  return {};
}

}  // namespace tesmir::engine::loans
