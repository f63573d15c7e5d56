// The lender's declaration that a receivable will not be collected. The obligation stays on
// record ("ChargedOff", with a lasting charge-off record); nothing of the borrower's moves.
// For a friendly loan the escrow still held leaves the hold to the lender side, as in a
// write-off. Forbearance and the minimum age hold every charge-off back.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/actions/loans.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/loans/family.hpp"
#include "state/families/loans/loan_helpers.hpp"
#include "state/families/loans/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/loans/common.hpp"
#include "state/families/loans/friendly_loan_payout.hpp"
#include "state/stores/instruments/credits_schemas.hpp"
#include "state/stores/loans/credit_facilities.hpp"
#include "state/stores/loans/friendly_loans.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine {

namespace {

constexpr std::string_view kV1Reason = "a v1 lender forgives a defaulted loan with LoanWriteOff (48), at the chain's figures";

// What the checks read from whichever receivable the id names.
struct View {
  std::string lender;
  std::string status;
  std::int64_t reference = 0;
  bool suspended = false;
  std::optional<std::uint64_t> suspension_until;
  std::optional<std::string> suspension_reason;
};

View view_of_document(const LoanDocumentView& loan, std::int64_t now) {
  View v;
  v.lender = loan.lender_wallet;
  v.status = loan.status_variant.value_or(std::string{});
  v.reference = loan.created_at.value_or(0);
  // A default restarts the age count: created on day 0 and defaulted on day 300, a loan under a
  // 365-day minimum can be charged off from day 665. The cap matters for a default time ahead of
  // the clock: with now 4000, default 5000 and a minimum of 0 days, the reference is 4000 and the
  // age check passes, where 5000 would refuse it.
  if (loan.defaulted_at) v.reference = std::min(std::max(v.reference, *loan.defaulted_at), now);
  v.suspended = loan.suspended;
  v.suspension_until = loan.suspension_until;
  v.suspension_reason = loan.suspension_reason;
  return v;
}

// Serves friendly loans and credit facilities, whose records name the lender in different fields,
// hence the separate argument. Their age counts from creation alone; no default time enters.
template <class R>
View view_of_record(const R& r, std::string lender) {
  View v;
  v.lender = std::move(lender);
  v.status = r.status;
  // Capped before the cast, since an unsigned time of 2^63 or more would turn negative and make
  // the receivable look old enough.
  v.reference = static_cast<std::int64_t>(std::min<std::uint64_t>(r.created_at, std::numeric_limits<std::int64_t>::max()));
  v.suspended = r.suspended;
  v.suspension_until = r.suspension_until;
  v.suspension_reason = r.suspension_reason;
  return v;
}

// Reads the setting as plain decimal text, all of which must parse: "90" gives 90, while "90d"
// stops early and falls back to 365, as do an absent value and a number too large for 64 bits. A
// failed read is passed on as an error.
Result<std::uint64_t> min_age_days(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("loan_chargeoff_min_age_days"));
  if (!raw) return std::uint64_t{365};
  const std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::uint64_t{365};
  return v;
}

json::Value charged_off_status(std::uint64_t at) {
  json::Object inner;
  inner.set("charged_off_at", json::Value(at));
  json::Object o;
  o.set("ChargedOff", json::Value(std::move(inner)));
  return json::Value(std::move(o));
}

// Finds the receivable, reduces it to a View, runs the lender, status, forbearance and age checks
// on that, and only then writes. Keep new checks above the first write, so that a refusal leaves
// nothing staged by this function.
Result<void> apply_charge_off(const VerbCtx& c, const LoanChargeOff& a) {
  if (TESMIR_TRY(c.view.read<&is_v1_loan>(a.loan_id)))
    return fail(refuse<LoansText::LoanRulesVerbRefused>("LoanChargeOff", kV1Reason));
  if (!c.figures) return fail(TesmirError::Storage(refusal_message<LoansText::ChargeOffNeedsEngine>()));
  if (!TESMIR_TRY(c.view.read<&loan_chargeoff_enabled>()))
    return fail(TesmirError::FeatureNotActive(refusal_message<LoansText::ChargeOffNotEnabled>()));
  const std::int64_t now = c.site.chain_now;
  const std::uint64_t at = as_record_time(now);

  // Left unset here: each branch that finds a receivable sets kind along with the matching
  // optional, and the last branch returns. The switch relies on that pairing when it dereferences
  // one of the three.
  enum class Kind { Document, Friendly, Facility } kind;
  std::optional<LoanDocumentView> loan;
  std::optional<records::FriendlyLoanRecord> friendly;
  std::optional<records::CreditFacilityRecord> facility;
  View v;
  // The stores are tried in a fixed order and the first hit wins. A loan document that exists but
  // does not parse is refused without a look at the other two.
  if (auto raw = TESMIR_TRY(c.view.row(state::Tree::loans, a.loan_id))) {
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    if (!parsed) return fail(refuse<LoansText::LoanParseFailed>(parsed.error().to_string()));
    loan = view_loan_document(std::move(*parsed));
    kind = Kind::Document;
    v = view_of_document(*loan, now);
  } else if ((friendly = TESMIR_TRY(c.view.read<&state::get_friendly_loan>(a.loan_id)))) {
    kind = Kind::Friendly;
    v = view_of_record(*friendly, friendly->lender);
  } else if ((facility = TESMIR_TRY(c.view.read<&state::get_credit_facility>(a.loan_id)))) {
    kind = Kind::Facility;
    v = view_of_record(*facility, facility->lender_wallet);
  } else {
    return fail(refuse<LoansText::LoanNotFoundHex>(hex(a.loan_id)));
  }

  if (c.sender.account_id.to_b58() != v.lender) return fail(refuse<LoansText::ChargeOffLenderOnly>());
  std::string lowered = v.status;
  // The unsigned char parameter matters, because std::tolower is undefined for negative values.
  // Only this copy is lowered; the refusal quotes the status as stored.
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // "ChargedOff" lowers to "chargedoff", which is not listed, so a second charge-off of a friendly
  // loan or facility is refused.
  if (lowered != "active" && lowered != "overdue" && lowered != "accepted" && lowered != "defaulted")
    return fail(refuse<LoansText::ChargeOffStatus>(v.status));
  if (friendly::under_forbearance(v.suspended, v.suspension_until, at))
    return fail(refuse<LoansText::ChargeOffForbearance>(v.suspension_reason.value_or("no reason")));
  const std::uint64_t days = TESMIR_TRY(c.view.read<&min_age_days>());
  // Computed in 128 bits because the day count can be any 64-bit number and its product with
  // 86'400 may not fit in 64. With reference 1'000'000 and 365 days the limit is 32'536'000: one
  // second earlier is refused, that exact second passes.
  if (i128{now} < i128{v.reference} + i128{days} * 86'400)
    return fail(refuse<LoansText::ChargeOffTooEarly>(std::to_string(days)));

  const std::string reason = reason_text(a.reason);
  const records::ChargeOffRecord record{a.loan_id, a.charged_off_amount_qv_velkins, a.reason, a.supporting_evidence,
                                        v.lender,  at,                             a.memo,   hex(c.site.tx_id.bytes)};
  TESMIR_TRY(c.staging.write_now<&state::put_charge_off>(record));
  switch (kind) {
    case Kind::Document:
      set_member(loan->doc, "status", charged_off_status(at));
      set_member(loan->doc, "charged_off_at", json::Value(at));
      set_member(loan->doc, "charge_off_reason", json::Value(reason));
      TESMIR_TRY(store_loan(c, a.loan_id, loan->doc));
      break;
    case Kind::Friendly:
      // The payout comes before the record is written, so a failed payout returns before the new
      // status is stored, and any change it makes to the record goes out in the single write
      // below.
      if (friendly->escrow_velkins > 0)
        TESMIR_TRY(friendly::pay_out_escrow(
            c, *friendly,
            {LoansText::ChargeOffFloatUnreleasable, "friendly loan charge-off float escrow return",
             LoansText::ChargeOffLenderUnreleasable, "friendly loan charge-off escrow return"}));
      friendly->status = "ChargedOff";
      TESMIR_TRY(c.staging.write_now<&state::put_friendly_loan>(*friendly));
      break;
    case Kind::Facility:
      facility->status = "ChargedOff";
      TESMIR_TRY(c.staging.write_now<&state::put_credit_facility>(*facility));
      break;
  }
  logger::info("{}Loan {} charged off by lender. Reason: {}. Amount: {} velkins. loan_id={} reason={} qv_velkins={}",
               kLogTarget, hex(a.loan_id), reason, a.charged_off_amount_qv_velkins, hex(a.loan_id), reason,
               a.charged_off_amount_qv_velkins);
  return {};
}

}  // namespace

VerbRows loan_charge_off_bindings() {
  // Static, so the rows outlive the call that returns them.
  static const VerbBinding rows[] = {bind<LoanChargeOff, apply_charge_off>()};
  return rows;
}

}  // namespace tesmir::engine
