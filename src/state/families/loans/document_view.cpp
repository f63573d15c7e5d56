/*
 * Turns stored JSON for loans, authority grants and rescission escrows into typed views, and
 * computes principal, rate and interest from a loan's view. The readers fill a view from a
 * document that is still whole, and the loan and grant views then take that document over as their
 * last step. Decoding has no failure path: a member of an unexpected kind leaves its field at a
 * default. Refusals come later, from the two methods that return a Result, effective_rate_bps and
 * interest_unpaid. The calculations use the decoded fields alone, so an edit of the kept document
 * does not reach them.
 */
#include "state/families/loans/document_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/int128.hpp"
#include "crypto/encoding.hpp"
#include "state/records/loans/loan_document.hpp"

namespace tesmir::engine::loans {

namespace {

// Folds only ASCII A to Z and leaves other bytes alone, so the result depends on no locale and
// UTF-8 text stays intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps an empty string apart from a missing one: "" comes back as an engaged optional, while an
// absent member or a number comes back as nothing.
std::optional<std::string> string_member(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The name of a variant member: the string itself or an object's first key.
std::string variant_name(const json::Value* v, std::string_view fallback) {
  if (v && v->is_string()) return v->as_string();
  // The emptiness test guards begin(): an object without keys has no variant to name and falls
  // through to the fallback.
  if (v && v->is_object() && !v->as_object().empty()) return v->as_object().begin()->first;
  return std::string(fallback);
}

// Narrows a member to the two kinds that can carry a variant, so a number, list or null is handled
// as if the member were absent.
const json::Value* variant_member(const json::Value* v) {
  return v && (v->is_string() || v->is_object()) ? v : nullptr;
}

// Records a string or object status in several forms at once. For {"Defaulted": {"defaulted_at":
// 5}} the names are ["defaulted"], the single name is "defaulted", the variant keeps its capital
// as "Defaulted", and defaulted_at is 5. A status of another kind sets only the presence flag and
// the two JSON texts.
void read_status(LoanDocumentView& view, const json::Value& doc) {
  const json::Value* s = doc.find("status");
  if (!s) return;
  view.status_present = true;
  view.status_json = records::loan_document_text(*s);
  view.status_display = json::to_string(*s);
  if (s->is_string()) {
    view.status_text = s->as_string();
    view.status_variant = s->as_string();
    view.status_names.push_back(lower(s->as_string()));
    view.status_name = view.status_names.back();
  } else if (s->is_object()) {
    for (const auto& [k, _] : s->as_object()) view.status_names.push_back(lower(k));
    // With two or more keys there is no single name, so status_name stays empty, while
    // status_names still holds each key for status_matches.
    if (s->as_object().size() == 1) view.status_name = view.status_names.front();
    if (!s->as_object().empty()) view.status_variant = s->as_object().begin()->first;
    if (const json::Value* d = s->find("Defaulted")) view.defaulted_at = records::member_i64(*d, "defaulted_at");
  }
}

// A rate that is not an object returns with object false, which effective_rate_bps later treats as
// a rate of 0.
LoanRateView read_rate(const json::Value& doc) {
  LoanRateView r;
  const json::Value* rate = doc.find("interest_rate");
  if (!rate || !rate->is_object()) return r;
  r.object = true;
  r.fixed = records::member_u64(*rate, "Fixed");
  const json::Value* variable = rate->find("Variable");
  // Presence alone marks the rate as variable. {"Variable": null} is therefore variable with no
  // spread, cap or floor, and still needs an index.
  r.variable = variable != nullptr;
  if (variable && variable->is_object()) {
    r.spread_bps = records::member_u64(*variable, "spread_bps");
    r.cap_bps = records::member_u64(*variable, "cap_bps");
    r.floor_bps = records::member_u64(*variable, "floor_bps");
  }
  return r;
}

void read_payment_terms(LoanDocumentView& view, const json::Value& doc) {
  const json::Value* policy = variant_member(doc.find("payment_source_policy"));
  view.payment_source_policy = variant_name(policy, "Open");
  // The fallback is "Open", so this name can only have come from a policy that exists; that is why
  // policy is dereferenced without a null test.
  if (view.payment_source_policy == "ExclusiveDelegate") {
    const json::Value* inner = policy->find(view.payment_source_policy);
    const json::Value* payer = inner ? inner->find("payer") : nullptr;
    // The length must be exactly 32 before the loop, which indexes both the JSON list and the
    // fixed array up to 31.
    if (payer && payer->is_array() && payer->as_array().size() == 32) {
      std::array<std::uint64_t, 32> bytes{};
      bool whole = true;
      for (std::size_t i = 0; i < 32; ++i) {
        const json::Value& b = payer->as_array()[i];
        // One element that is not an unsigned integer voids the whole payer. Elements are kept as
        // 64-bit values, so 300 stays 300 and is not cut down to a byte that could match another
        // key.
        if (!b.is_u64()) whole = false;
        else bytes[i] = b.as_u64();
      }
      if (whole) view.exclusive_payer = bytes;
    }
  }
  // An empty list gives an engaged, empty vector, which a caller can tell from a document that has
  // no list at all.
  if (const json::Value* payers = doc.find("authorized_payers"); payers && payers->is_array()) {
    std::vector<std::string> wallets;
    wallets.reserve(payers->as_array().size());
    for (const json::Value& e : payers->as_array()) wallets.push_back(records::member_text(e, "wallet"));
    view.authorized_payer_wallets = std::move(wallets);
  }
  const json::Value* rights = nullptr;
  if (const json::Value* t = doc.find("loan_type"))
    if (const json::Value* r = t->find("Revolving")) rights = r->find("exit_rights");
  // When the loan is not Revolving, rights is still null here and the name becomes "EitherParty".
  view.exit_rights = variant_name(variant_member(rights), "EitherParty");
  if (const json::Value* t = doc.find("loan_type"))
    if (const json::Value* r = t->find("Revolving"))
      if (const json::Value* p = r->find("renewal_period_seconds"); p && (p->is_u64() || p->is_i64()))
        view.renewal_period_seconds =
            LoanIntMember{p->is_u64() ? static_cast<i128>(p->as_u64()) : static_cast<i128>(p->as_i64()),
                          records::loan_document_text(*p)};
}

// The stored text is kept before the kind is tested, so a `stages` that is not an array still has
// stages_json but no decoded stages.
void read_schedule(LoanDocumentView& view, const json::Value& doc) {
  const json::Value* stages = doc.find("stages");
  if (!stages) return;
  view.stages_json = records::loan_document_text(*stages);
  if (!stages->is_array()) return;
  std::vector<LoanStageView> out;
  out.reserve(stages->as_array().size());
  for (const json::Value& s : stages->as_array()) {
    LoanStageView st;
    // Entries that are not objects are kept as well, with object false, so an index into the
    // decoded stages is also the index into the stored array.
    st.object = s.is_object();
    st.due_at = records::member_u64(s, "due_at");
    st.amount_qv = records::member_u64(s, "amount_qv");
    st.payment_type = records::member_text(s, "payment_type");
    out.push_back(std::move(st));
  }
  view.stages = std::move(out);
}

bool true_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}
bool nonempty_list(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_array() && !m->as_array().empty();
}

// Without a `transferable` member the flag keeps its Absent default. The text "Restricted" takes
// its conditions from the sibling `transfer_conditions`, while {"Restricted": {...}} carries them
// inside itself.
void read_transfer_terms(LoanDocumentView& view, const json::Value& doc) {
  view.retired_basis_points = records::member_u64(doc, "retired_basis_points");
  view.terms_visibility = string_member(doc, "terms_visibility");
  const json::Value* flag = doc.find("transferable");
  if (!flag) return;
  const json::Value* conditions = nullptr;
  if (flag->is_string() && flag->as_string() == "Locked") {
    view.transferable = LoanTransferFlag::Locked;
    return;
  }
  if (flag->is_string() && flag->as_string() == "Restricted") conditions = doc.find("transfer_conditions");
  else if (flag->is_object() && flag->find("Restricted")) conditions = flag->find("Restricted");
  else {
    view.transferable = LoanTransferFlag::Other;
    return;
  }
  // Set before the conditions are examined: a restricted claim without usable conditions is still
  // Restricted, not free.
  view.transferable = LoanTransferFlag::Restricted;
  if (!conditions) return;
  view.governance_unlock_at = records::member_u64(*conditions, "governance_unlock_at");
  if (!conditions->is_object()) return;
  const json::Value& c = *conditions;
  // A condition counts only if it restricts something: a flag of false, an empty jurisdiction list
  // or a holding period of 0 leaves this false.
  view.conditions_beyond_unlock = true_member(c, "accredited_only") || true_member(c, "lender_consent_required") ||
                                  true_member(c, "borrower_consent_required") ||
                                  nonempty_list(c, "jurisdiction_blacklist") ||
                                  nonempty_list(c, "jurisdiction_whitelist") ||
                                  records::member_u64(c, "min_hold_period_secs").value_or(0) != 0;
}

}  // namespace

LoanDocumentView view_loan_document(json::Value doc) {
  LoanDocumentView v;
  // Reads go through this reference to the parameter, so the parameter must not be moved from
  // until the last reader has run.
  const json::Value& d = doc;
  v.lender_wallet = records::member_text(d, "lender_wallet");
  v.lender_wallet_present = d.find("lender_wallet") != nullptr;
  v.lender = string_member(d, "lender");
  v.borrower_wallet = records::member_text(d, "borrower_wallet");
  if (const json::Value* b = d.find("borrower_wallet")) {
    v.borrower_wallet_present = true;
    v.borrower_wallet_is_text = b->is_string();
  }
  v.current_owner = string_member(d, "current_owner");
  v.servicer = string_member(d, "servicer");
  read_status(v, d);

  const json::Value* suspended = d.find("suspended");
  // Only a JSON true suspends the loan; the text "true" or the number 1 reads as not suspended.
  v.suspended = suspended && suspended->is_bool() && suspended->as_bool();
  v.suspension_until = records::member_u64(d, "suspension_until");
  v.suspension_reason = string_member(d, "suspension_reason");

  v.principal_velkins = records::member_u64(d, "principal_velkins");
  v.principal_qv = records::member_u64(d, "principal_qv");
  v.principal_repaid_velkins = records::member_u64(d, "principal_repaid_velkins");
  v.grace_period_days = records::member_u64(d, "grace_period_days");
  v.created_at = records::member_i64(d, "created_at");
  v.accepted_at = records::member_i64(d, "accepted_at");
  v.last_settlement_at = records::member_i64(d, "last_settlement_at");
  v.last_payment_at = records::member_i64(d, "last_payment_at");
  v.rescission_expires_at = records::member_i64(d, "rescission_expires_at");
  if (const json::Value* e = d.find("rescission_expires_at"); e && (e->is_u64() || e->is_i64()))
    v.rescission_expires_int =
        LoanIntMember{e->is_u64() ? static_cast<i128>(e->as_u64()) : static_cast<i128>(e->as_i64()),
                      records::loan_document_text(*e)};
  v.interest_rate = read_rate(d);
  if (const json::Value* unpaid = d.find("interest_unpaid_velkins")) {
    v.interest_unpaid_present = true;
    v.interest_unpaid_json = records::loan_document_text(*unpaid);
    // Only a canonical non-zero amount gets a value. A stored "0" or a bare number leaves the
    // present flag set without one, and interest_unpaid turns that combination into a refusal.
    if (unpaid->is_string())
      if (auto n = records::parse_canonical_u128(unpaid->as_string()); n && *n != 0) v.interest_unpaid_value = *n;
  }

  read_schedule(v, d);
  v.stages_paid_count = records::member_u64(d, "stages_paid_count");
  const json::Value* channel = d.find("channel_id");
  v.in_channel = channel && channel->is_string();
  v.loan_id_hex = string_member(d, "loan_id_hex");
  read_transfer_terms(v, d);
  v.prepayment = string_member(d, "prepayment");
  read_payment_terms(v, d);
  // Comes last because d refers to doc; a reader placed after this move would look at a moved-from
  // value.
  v.doc = std::move(doc);
  return v;
}

// Tests by prefix, and one matching name is enough: "active" accepts a status of "Active" and also
// one that merely starts that way. The entries of allowed must be lower-case, since the names are.
bool LoanDocumentView::status_matches(std::initializer_list<std::string_view> allowed) const {
  for (const std::string& name : status_names)
    for (std::string_view a : allowed)
      if (std::string_view(name).starts_with(a)) return true;
  return false;
}

// An empty current_owner counts as no owner and falls through to lender_wallet.
std::optional<std::string> LoanDocumentView::creditor() const {
  if (current_owner && !current_owner->empty()) return *current_owner;
  if (!lender_wallet.empty()) return lender_wallet;
  return std::nullopt;
}

// principal_velkins wins when both principals exist. Otherwise principal_qv is scaled: 3 becomes
// 3,000,000, and with 1,200,000 repaid 1,800,000 is left. Widening to 128 bits before the
// multiplication keeps a large 64-bit principal from wrapping.
u128 LoanDocumentView::outstanding_principal() const {
  u128 principal = 0;
  if (principal_velkins) principal = *principal_velkins;
  else if (principal_qv) principal = u128{*principal_qv} * 1'000'000;
  return saturating_sub(principal, principal_repaid_velkins.value_or(0));
}

// For a variable rate the order is index plus spread, cap, floor, then deposit_max_rate. Index 500
// with spread 200 gives 700, a cap of 600 makes it 600, a floor of 100 changes nothing, and a
// deposit_max_rate of 550 gives 550. A floor above the cap wins over it, but nothing wins over
// deposit_max_rate.
Result<std::uint64_t> LoanDocumentView::effective_rate_bps(std::uint64_t deposit_max_rate,
                                                           std::optional<std::uint64_t> rate_index) const {
  const LoanRateView& r = interest_rate;
  if (!r.object) return 0;
  if (r.fixed) return *r.fixed;
  if (!r.variable) return 0;
  const std::uint64_t spread = r.spread_bps.value_or(0);
  if (!rate_index) return fail(TesmirError::VariableRateNoIndex());
  // The comparison is rearranged so that it cannot overflow itself; a sum past the 64-bit range
  // stops at the maximum instead of wrapping to a tiny rate.
  std::uint64_t rate = *rate_index > std::numeric_limits<std::uint64_t>::max() - spread
                           ? std::numeric_limits<std::uint64_t>::max()
                           : *rate_index + spread;
  if (r.cap_bps) rate = std::min(rate, *r.cap_bps);
  if (r.floor_bps) rate = std::max(rate, *r.floor_bps);
  return std::min(rate, deposit_max_rate);
}

u128 LoanDocumentView::accrued_interest(u128 outstanding, std::uint64_t rate_bps, Timestamp now) const {
  std::int64_t since = 0;
  if (last_settlement_at) since = *last_settlement_at;
  else if (accepted_at && *accepted_at >= 0) since = *accepted_at;
  else if (created_at && *created_at >= 0) since = *created_at;
  // Signed 128-bit subtraction holds the difference of any two 64-bit times; a start later than
  // now counts as zero elapsed time.
  const i128 diff = static_cast<i128>(now) - static_cast<i128>(since);
  const u128 elapsed = diff < 0 ? 0 : static_cast<u128>(diff);
  constexpr u128 kYearBps = u128{10'000} * 31'536'000;
  // Multiplies first and divides once, so only the final result is rounded down: 1,000,000 at 500
  // basis points over 31,536,000 seconds gives 50,000. If either multiplication overflows, the
  // product stays at the 128-bit maximum.
  u128 product = std::numeric_limits<u128>::max();
  if (auto p = checked_mul(outstanding, rate_bps))
    if (auto q = checked_mul(*p, elapsed)) product = *q;
  return product / kYearBps;
}

Result<u128> LoanDocumentView::interest_unpaid(const Bytes32& loan_id) const {
  if (!interest_unpaid_present) return u128{0};
  if (interest_unpaid_value) return *interest_unpaid_value;
  return fail(TesmirError::Storage(ErrorText(fmt::format("v1 loan {}: `{}` is {}, not a canonical nonzero velkins count",
                                                         crypto::hex_encode(loan_id), "interest_unpaid_velkins",
                                                         interest_unpaid_json))));
}

// Works as view_loan_document does: fields are read through a reference, and the document moves
// into the view at the end.
AuthorityGrantView view_authority_grant(json::Value doc) {
  AuthorityGrantView g;
  const json::Value& d = doc;
  g.grantor_wallet = records::member_text(d, "grantor_wallet");
  g.grantee_wallet = records::member_text(d, "grantee_wallet");
  g.grantee_wallet_present = d.find("grantee_wallet") != nullptr;
  g.authority_type = records::member_text(d, "authority_type");
  g.status = string_member(d, "status");
  g.can_subgrant = true_member(d, "can_subgrant");
  g.max_coverage_ratio_bp = records::member_u64(d, "max_coverage_ratio_bp");
  g.max_investable_bp = records::member_u64(d, "max_investable_bp");
  g.revocation_notice_seconds = records::member_u64(d, "revocation_notice_seconds");
  g.doc = std::move(doc);
  return g;
}

// Keeps no document. A string amount such as "0" leaves amount_text set and amount_velkins empty,
// so a caller can tell a bad amount from a missing one.
LoanEscrowView view_loan_escrow(const json::Value& escrow) {
  LoanEscrowView v;
  if (const json::Value* a = escrow.find("amount_velkins"); a && a->is_string()) {
    v.amount_text = a->as_string();
    if (auto n = records::parse_canonical_u128(a->as_string()); n && *n != 0) v.amount_velkins = *n;
  }
  v.lender_wallet = records::member_text(escrow, "lender_wallet");
  return v;
}

}  // namespace tesmir::engine::loans
