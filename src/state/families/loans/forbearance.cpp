// Forbearance and servicers on whichever kind of loan an id names (a friendly loan, a loan
// document, or for forbearance a credit facility). Forbearance holds back write-offs and
// charge-offs while it lasts and never runs past the governed maximum; only the lender names
// or removes the one servicer, who may then set forbearance but never appoint a servicer.
#include <fmt/core.h>

#include <limits>

#include "core/actions/loans.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/loans/family.hpp"
#include "state/families/loans/loan_helpers.hpp"
#include "state/families/loans/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/loans/common.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/loans/credit_facilities.hpp"
#include "state/stores/loans/friendly_loans.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine {

namespace {

// Expects the hex text of exactly 32 bytes, which is 64 digits. Bad hex and a wrong length are
// refused with different texts.
Result<Bytes32> decode_loan_id(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return fail(refuse<LoansText::LoanIdBadHex>());
  // Must precede the copy, which writes as many bytes as were decoded into a fixed array of 32.
  if (bytes->size() != 32) return fail(refuse<LoansText::LoanRescissionIdLength>());
  Bytes32 id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// A `lender` string takes precedence, even an empty one; lender_wallet serves documents without
// it. Unlike creditor(), this does not look at current_owner.
std::string document_lender(const LoanDocumentView& loan) { return loan.lender ? *loan.lender : loan.lender_wallet; }

// An empty optional never equals a text, so a loan without a servicer matches nobody.
bool is_document_servicer(const LoanDocumentView& loan, std::string_view me) { return loan.servicer == me; }

// Strips the six ASCII whitespace characters from both ends. It serves only to detect a blank
// reason; the reason is stored as it was sent.
std::string trim_copy(std::string_view s) {
  const auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// One limit in seconds for all three kinds of loan; 31,536,000 is 365 days.
Result<std::uint64_t> max_duration(const state::StateDb& db) {
  return state::friendly_loan_param(db, "forbearance_max_duration_seconds", 31'536'000);
}

// The loan document at `id`, or nothing. A value that is not JSON is refused (with the
// parser's text for forbearance); JSON of another kind than an object reads as a document
// without members.
Result<std::optional<LoanDocumentView>> document_at(const state::StateDb& db, const Bytes32& id, bool forbearance) {
  auto raw = TESMIR_TRY(db.get(state::Tree::loans, id));
  // An absent loan is a success with nothing in it, so callers can go on to the next store or give
  // their own not-found refusal.
  if (!raw) return std::optional<LoanDocumentView>{};
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!parsed) {
    if (forbearance) return fail(refuse<LoansText::LoanParseFailed>(parsed.error().to_string()));
    return fail(TesmirError::SerializationError());
  }
  return std::optional<LoanDocumentView>(view_loan_document(std::move(*parsed)));
}

// Looks the id up as a friendly loan, then as a loan document, then as a credit facility, and the
// first hit decides the outcome. In each branch the status is checked before the sender, so a loan
// in the wrong status is refused for that reason whoever asks. The record is written only after
// both checks pass.
Result<void> apply_forbearance(const VerbCtx& c, const LoanForbearanceSet& a) {
  const Bytes32 id = TESMIR_TRY(decode_loan_id(a.loan_id));
  const std::uint64_t now = as_record_time(c.site.chain_time);
  std::optional<std::uint64_t> until = a.until;
  if (a.active) {
    if (trim_copy(a.reason).empty()) return fail(refuse<LoansText::ForbearanceReasonRequired>());
    const std::uint64_t longest = TESMIR_TRY(c.view.read<&max_duration>());
    // The sum stops at the 64-bit maximum, since a wrapped cap would lie in the past and end the
    // forbearance at once.
    const std::uint64_t cap =
        now > std::numeric_limits<std::uint64_t>::max() - longest ? std::numeric_limits<std::uint64_t>::max() : now + longest;
    // With now at 1,700,000,000 and a limit of 31,536,000 the cap is 1,731,536,000. A requested
    // end of 1,800,000,000 is cut to that, an earlier one is kept, and a missing one becomes the
    // cap, so active forbearance always has an end.
    until = a.until ? std::min(*a.until, cap) : cap;
  }
  const std::string me = c.sender.account_id.to_b58();

  if (auto loan = TESMIR_TRY(c.view.read<&state::get_friendly_loan>(id))) {
    if (loan->status != state::kFriendlyLoanActive) return fail(refuse<LoansText::ForbearanceFriendlyStatus>(loan->status));
    const auto float_address = TESMIR_TRY(c.view.read<&state::read_friendly_loan_float_address>());
    // For a float-fronted loan the configured signer replaces both lender and servicer: neither of
    // them is consulted, and without a signer the request is refused.
    if (state::is_float_fronted(*loan, float_address)) {
      const auto signer = TESMIR_TRY(c.view.read<&state::friendly_loan_float_signer>());
      if (!signer || *signer != c.sender.account_id) return fail(refuse<LoansText::ForbearanceFloatAuthorization>());
    } else if (me != loan->lender && !(loan->servicer && *loan->servicer == me)) {
      return fail(TesmirError::AuthPolicyViolation());
    }
    loan->suspended = a.active;
    loan->suspension_reason = a.active ? std::optional<std::string>(a.reason) : std::nullopt;
    loan->suspension_until = until;
    TESMIR_TRY(c.staging.write_now<&state::put_friendly_loan>(*loan));
    logger::info("{}Friendly loan forbearance set loan_id={} active={}", kLogTarget, hex(id), a.active);
    return {};
  }
  if (auto loan = TESMIR_TRY(c.view.read<&document_at>(id, true))) {
    // Matches lower-cased prefixes, so both the text "Active" and an object keyed "Defaulted"
    // pass.
    if (!loan->status_matches({"active", "defaulted"}))
      return fail(refuse<LoansText::ForbearanceLoanStatus>(loan->status_display.value_or("unknown")));
    if (me != document_lender(*loan) && !is_document_servicer(*loan, me)) return fail(TesmirError::AuthPolicyViolation());
    // The edits go to doc, because that is what store_loan writes; changing the view's own
    // suspended field would store nothing. Cleared members are set to null rather than removed,
    // and the view reads null as no value.
    set_member(loan->doc, "suspended", json::Value(a.active));
    set_member(loan->doc, "suspension_reason", a.active ? json::Value(a.reason) : json::Value(nullptr));
    set_member(loan->doc, "suspension_until", until ? json::Value(*until) : json::Value(nullptr));
    TESMIR_TRY(store_loan(c, id, loan->doc));
    logger::info("{}Institutional loan forbearance set loan_id={} active={}", kLogTarget, hex(id), a.active);
    return {};
  }
  if (auto facility = TESMIR_TRY(c.view.read<&state::get_credit_facility>(id))) {
    // Compared exactly, capitals included, unlike the prefix match for loan documents. Overdue is
    // accepted here as a third status.
    if (facility->status != "Active" && facility->status != "Overdue" && facility->status != "Defaulted")
      return fail(refuse<LoansText::ForbearanceFacilityStatus>(facility->status));
    // Only the lender qualifies; no servicer is consulted for a facility.
    if (me != facility->lender_wallet) return fail(TesmirError::AuthPolicyViolation());
    facility->suspended = a.active;
    facility->suspension_reason = a.active ? std::optional<std::string>(a.reason) : std::nullopt;
    facility->suspension_until = until;
    TESMIR_TRY(c.staging.write_now<&state::put_credit_facility>(*facility));
    logger::info("{}Credit facility forbearance set loan_id={} active={}", kLogTarget, hex(id), a.active);
    return {};
  }
  // Reached only when none of the three stores holds the id.
  return fail(refuse<LoansText::LoanNotFoundHex>(hex(id)));
}

// Names (or with nothing removes) the servicer of the loan `loan_id` names.
Result<void> set_servicer(const VerbCtx& c, std::string_view loan_id, const std::optional<std::string>& servicer) {
  // Covers friendly loans and loan documents only; a credit facility's id ends in the not-found
  // refusal. The sender is compared with the lender alone, which is what keeps a servicer from
  // naming a successor.
  const Bytes32 id = TESMIR_TRY(decode_loan_id(loan_id));
  const std::string me = c.sender.account_id.to_b58();
  if (auto loan = TESMIR_TRY(c.view.read<&state::get_friendly_loan>(id))) {
    if (me != loan->lender) return fail(TesmirError::AuthPolicyViolation());
    loan->servicer = servicer;
    return c.staging.write_now<&state::put_friendly_loan>(*loan);
  }
  if (auto loan = TESMIR_TRY(c.view.read<&document_at>(id, false))) {
    if (me != document_lender(*loan)) return fail(TesmirError::AuthPolicyViolation());
    // Removal writes null, which string_member reads as no servicer, so is_document_servicer then
    // matches nobody.
    set_member(loan->doc, "servicer", servicer ? json::Value(*servicer) : json::Value(nullptr));
    return store_loan(c, id, loan->doc);
  }
  return fail(refuse<LoansText::LoanNotFoundHex>(hex(id)));
}

// The new name overwrites any earlier one, so a loan has at most one servicer and no prior revoke
// is needed.
Result<void> apply_servicer_assign(const VerbCtx& c, const LoanServicerAssign& a) {
  return set_servicer(c, a.loan_id, a.servicer_wallet);
}
// Revoking where no servicer is named is not refused; the same empty value is written again.
Result<void> apply_servicer_revoke(const VerbCtx& c, const LoanServicerRevoke& a) {
  return set_servicer(c, a.loan_id, std::nullopt);
}

}  // namespace

// The table is static, so it is built once and outlives the call that hands it out. A new verb of
// this source needs a row here to be bound.
VerbRows loan_forbearance_bindings() {
  static const VerbBinding rows[] = {
      bind<LoanForbearanceSet, apply_forbearance>(),
      bind<LoanServicerAssign, apply_servicer_assign>(),
      bind<LoanServicerRevoke, apply_servicer_revoke>(),
  };
  return rows;
}

}  // namespace tesmir::engine
