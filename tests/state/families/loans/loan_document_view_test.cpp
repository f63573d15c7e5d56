// The loan document read once into typed members: on a table of documents (a full loan, each
// member the verbs read taken away, each one replaced by a value of every other JSON kind,
// members no verb knows), every member the verbs ask for reads as the lookups by name read
// it, and the document kept for the write back is the one that was read, byte for byte.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "core/int128.hpp"
#include "core/json/value.hpp"
#include "state/families/loans/document_view.hpp"
#include "state/records/loans/loan_document.hpp"

namespace tesmir::engine::loans {
namespace {
namespace loan_document_view_cases {

using records::member_i64;
using records::member_text;
using records::member_u64;

// Every reading of the verbs, through the lookups by name as the verbs made them before the
// view, one line each.
std::string text_of(const Result<u128>& r) { return r ? to_decimal(*r) : "error " + r.error().message(); }
// Errors print with their message behind the word "error", so the two sides must agree on the text
// of a refusal and not merely on the fact of one.
std::string text_of(const Result<std::uint64_t>& r) { return r ? std::to_string(*r) : "error " + r.error().message(); }
// Absent prints as none and text is put in quotes, which keeps a missing member apart from an
// empty one, printed as '', and from the text "none", printed with its quotes.
template <class T>
std::string text_of(const std::optional<T>& v) {
  if (!v) return "none";
  if constexpr (std::is_same_v<T, std::string>) return "'" + *v + "'";
  else return fmt::format("{}", *v);
}

// Names a value that is stored either as text or as an object keyed by its name: "Open" gives
// Open, and {"ExclusiveDelegate":{...}} gives ExclusiveDelegate. A null pointer, an empty object
// or another kind gives the fallback, but an empty text is returned empty.
std::string name_of(const json::Value* v, std::string_view fallback) {
  if (v && v->is_string()) return v->as_string();
  if (v && v->is_object() && !v->as_object().empty()) return v->as_object().begin()->first;
  return std::string(fallback);
}

// Chosen around the times in the sample loan: 1'700'000'000 is its creation and 1'800'000'000 is
// exactly the end of its forbearance, so the moment of equality is covered along with times before
// and after.
constexpr std::array<Timestamp, 4> kTimes{0, 1'700'000'000, 1'800'000'000, 4'000'000'000};
// Passed to both ways of reading the unpaid interest, so that an id in the error text would be the
// same on both sides.
const Bytes32 kId{7};

// The reference side: each reading becomes a line of the form name=value. The two functions are
// compared as whole strings, so a reading added here needs its counterpart in by_view, with the
// same name and at the same place.
std::string by_lookups(const json::Value& doc, const std::array<std::uint8_t, 32>& sender) {
  std::string out;
  auto line = [&](std::string_view what, const std::string& v) { out += fmt::format("{}={}\n", what, v); };
  line("lender_wallet", member_text(doc, "lender_wallet"));
  // Here lender_wallet wins as soon as the member exists, whatever its kind. With lender_wallet 7
  // and lender "L0" this does not fall back to L0, whereas the next reading does prefer lender,
  // because it is text.
  line("lender_of", doc.find("lender_wallet") ? member_text(doc, "lender_wallet") : member_text(doc, "lender"));
  {
    const json::Value* l = doc.find("lender");
    line("document_lender", l && l->is_string() ? l->as_string() : member_text(doc, "lender_wallet"));
  }
  line("borrower_wallet", member_text(doc, "borrower_wallet"));
  line("creditor", text_of(records::loan_creditor(doc)));
  {
    // An owner that is missing or not text falls back to the lender's wallet. An owner stored as
    // empty text does not fall back and reads as empty.
    const json::Value* o = doc.find("current_owner");
    line("owner_text", o && o->is_string() ? o->as_string() : member_text(doc, "lender_wallet"));
  }
  // The empty name is tried on purpose: a loan without a servicer must answer no to it, while one
  // whose servicer is an empty text answers yes. S1 is the sample's servicer.
  for (std::string_view me : {"", "S1", "L1"}) {
    const json::Value* s = doc.find("servicer");
    line(fmt::format("servicer_is[{}]", me), s && s->is_string() && s->as_string() == me ? "yes" : "no");
  }
  // status
  {
    // The status may be a plain text or an object keyed by a variant, and the readings below treat
    // the two forms differently. Each keeps its own rule instead of sharing a normalised name.
    const json::Value* s = doc.find("status");
    line("status_text", member_text(doc, "status"));
    for (std::string_view want : {"pending", "offered", "active", "accepted_pending_rescission"})
      line(fmt::format("status_is[{}]", want), s && s->is_string() && s->as_string() == want ? "yes" : "no");
    // Two lower-case texts count, or the word "Defaulted" anywhere in the status's JSON. The
    // search respects case, so {"Defaulted":{"defaulted_at":9}} counts by the second rule and
    // "defaulted" by the first.
    line("in_default", (s && s->is_string() && (s->as_string() == "defaulted" || s->as_string() == "payment_failed")) ||
                               records::status_json_text(doc).find("Defaulted") != std::string::npos
                           ? "yes"
                           : "no");
    line("active_or_reinstated", (s && s->is_string() && s->as_string() == "active") ||
                                         records::status_json_text(doc).find("Reinstated") != std::string::npos
                                     ? "yes"
                                     : "no");
    line("status_name", text_of(records::loan_status_name(doc)));
    // Shows the status as JSON, quotes and all; only a document without the member reads as
    // unknown, while a null status is shown as it is stored.
    line("status_display", s ? json::to_string(*s) : std::string("unknown"));
    {
      // The charge-off's reading: the text, or an object's first key and its default time.
      std::string status;
      // Stays empty for a status stored as text, since a text has no place for the time of the
      // default.
      std::optional<std::int64_t> defaulted_at;
      if (s && s->is_string()) status = s->as_string();
      else if (s && s->is_object() && !s->as_object().empty()) {
        // The name is taken from the first key, but the default time is looked up by its own key
        // wherever that stands, so a status with two variants can give a name and a time from
        // different ones.
        status = s->as_object().begin()->first;
        if (const json::Value* d = s->find("Defaulted")) defaulted_at = member_i64(*d, "defaulted_at");
      }
      line("charge_off_status", status + " " + text_of(defaulted_at));
      line("created_at", text_of(member_i64(doc, "created_at")));
    }
    // Three lists of accepted names, so that the matching is checked both for names a document may
    // carry and for those it lacks.
    line("matches[active,reinstated]", records::status_matches(doc, {"active", "reinstated"}) ? "yes" : "no");
    line("matches[active,pending]", records::status_matches(doc, {"active", "pending"}) ? "yes" : "no");
    line("matches[retire]",
         records::status_matches(doc, {"active", "reinstated", "accepted_pending_rescission"}) ? "yes" : "no");
  }
  // forbearance, as the servicing verbs check it
  for (Timestamp now : kTimes) {
    // The loan is held only when the flag is the boolean true and its end has not come. Without an
    // end the hold stays open. The sample gives "held: storm" at 1'700'000'000 and is free at
    // 1'800'000'000, because reaching the end is enough.
    const json::Value* suspended = doc.find("suspended");
    std::string held = "free";
    if (suspended && suspended->is_bool() && suspended->as_bool()) {
      const auto until = member_u64(doc, "suspension_until");
      // The end is unsigned and the clock signed, so both are widened. An end of
      // 18446744073709551615 squeezed into signed 64 bits would become -1 and lift the hold at
      // once.
      if (!(until && static_cast<i128>(now) >= static_cast<i128>(*until))) {
        std::string reason = member_text(doc, "suspension_reason");
        // A reason that is missing or not text reads as "no reason"; an empty text is kept, and
        // the line then ends after "held: ".
        if (!doc.find("suspension_reason") || !doc.find("suspension_reason")->is_string()) reason = "no reason";
        held = "held: " + reason;
      }
    }
    line(fmt::format("forbearance[{}]", now), held);
  }
  // amounts and times
  line("principal_velkins", text_of(member_u64(doc, "principal_velkins")));
  line("principal_qv", text_of(member_u64(doc, "principal_qv")));
  // The outstanding principal is derived from several members, so replacing any one of them has to
  // move both sides alike.
  line("outstanding", to_decimal(records::outstanding_principal(doc)));
  line("grace_period_days", text_of(member_u64(doc, "grace_period_days")));
  // A missing expiry and a negative one both come out as 0: the document with -3 prints 0 here.
  line("cancel_expires",
       std::to_string(std::max<std::int64_t>(0, member_i64(doc, "rescission_expires_at").value_or(0))));
  // The waiver reads the same member by another rule: any JSON integer counts, over the full
  // unsigned range, and another kind leaves the window open. The comparison is strict, so at the
  // very second of the expiry the window is still open.
  if (const json::Value* e = doc.find("rescission_expires_at"); e && (e->is_u64() || e->is_i64())) {
    // Widened so that both integer kinds share one comparison; an unsigned 18446744073709551615
    // stays a far future time and does not turn negative.
    const i128 expires = e->is_u64() ? static_cast<i128>(e->as_u64()) : static_cast<i128>(e->as_i64());
    for (Timestamp now : kTimes)
      line(fmt::format("waive_expired[{}]", now),
           static_cast<i128>(now) > expires ? records::loan_document_text(*e) : std::string("open"));
  } else {
    for (Timestamp now : kTimes) line(fmt::format("waive_expired[{}]", now), "open");
  }
  // Tried without an index and with 250, because a variable rate depends on one and a fixed rate
  // does not.
  for (std::optional<std::uint64_t> index : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{250}}) {
    const auto rate = records::effective_rate_bps(doc, 100'000, index);
    line(fmt::format("rate[{}]", text_of(index)), text_of(rate));
    // Interest is computed at a rate of 0 when the rate is refused, so the accrual is compared for
    // those documents too and not skipped.
    for (Timestamp now : kTimes)
      line(fmt::format("accrued[{},{}]", text_of(index), now),
           to_decimal(records::accrued_interest(doc, records::outstanding_principal(doc), rate ? *rate : 0, now)));
  }
  line("interest_unpaid", text_of(records::read_interest_unpaid(doc, kId)));
  // schedule and terms
  {
    // Anything but an array counts as no stages at all, while the text printed further down shows
    // the stored value whatever its kind. A stages member of 7 gives a count of 0 and the text 7.
    const json::Value* stages = doc.find("stages");
    const std::size_t n = stages && stages->is_array() ? stages->as_array().size() : 0;
    line("stage_count", std::to_string(n));
    for (std::size_t i = 0; i < n; ++i) {
      // An element that is not an object still counts as a stage; the first field records that, so
      // such an element is not mistaken for an object with no members.
      const json::Value& s = stages->as_array()[i];
      line(fmt::format("stage[{}]", i), fmt::format("{} {} {} {}", s.is_object(), text_of(member_u64(s, "due_at")),
                                                    text_of(member_u64(s, "amount_qv")), member_text(s, "payment_type")));
    }
    line("stages_text", stages ? records::loan_document_text(*stages) : std::string("(absent)"));
  }
  {
    // The exact text is needed. An object or another kind does not prohibit prepayment.
    const json::Value* p = doc.find("prepayment");
    line("prohibited", p && p->is_string() && p->as_string() == "Prohibited" ? "yes" : "no");
  }
  const json::Value* policy = doc.find("payment_source_policy");
  // A policy that is neither text nor object is handed over as null and comes out as Open, the
  // same as a missing one.
  const std::string name = name_of(policy && (policy->is_string() || policy->is_object()) ? policy : nullptr, "Open");
  line("payment_source_policy", name);
  // The name can only be this one if the policy is present as text or object, so the pointer used
  // inside is not null. A bare text of this name carries no payer and matches no sender.
  if (name == "ExclusiveDelegate") {
    const json::Value* inner = policy->find(name);
    const json::Value* payer = inner ? inner->find("payer") : nullptr;
    bool match = false;
    // The payer must be an array of exactly 32 entries, each an unsigned number equal to the
    // sender's byte at that place. One entry of another kind, such as "0" in quotes, breaks the
    // match.
    if (payer && payer->is_array() && payer->as_array().size() == 32) {
      match = true;
      for (std::size_t i = 0; i < 32; ++i) {
        const json::Value& b = payer->as_array()[i];
        if (!b.is_u64() || b.as_u64() != sender[i]) match = false;
      }
    }
    line("exclusive_match", match ? "yes" : "no");
  }
  // The second payer in the sample has the number 7 for its wallet, so the empty name checks what
  // an entry without a readable wallet looks like. P2 gets listed by the edits that put
  // {"wallet":"P2"} in the list.
  for (std::string_view me : {"", "P1", "P2"}) {
    bool listed = false;
    if (const json::Value* payers = doc.find("authorized_payers"); payers && payers->is_array())
      for (const json::Value& e : payers->as_array())
        if (member_text(e, "wallet") == me) listed = true;
    line(fmt::format("payer_listed[{}]", me), listed ? "yes" : "no");
  }
  {
    // Three levels deep: a step that is missing on the way leaves the pointer null, and the
    // reading ends at EitherParty.
    const json::Value* rights = nullptr;
    if (const json::Value* t = doc.find("loan_type"))
      if (const json::Value* r = t->find("Revolving")) rights = r->find("exit_rights");
    line("exit_rights",
         name_of(rights && (rights->is_string() || rights->is_object()) ? rights : nullptr, "EitherParty"));
  }
  // the daily sweeps' readings
  {
    // The default is one day. It stays when a level is missing or the member is not an integer,
    // and also for unsigned values beyond the signed range: 9223372036854775808, one past the top,
    // reads as 86'400. A negative period is taken as stored.
    i128 period = 86'400;
    if (const json::Value* lt = doc.find("loan_type"); lt && lt->is_object())
      if (const json::Value* rev = lt->find("Revolving"); rev && rev->is_object())
        if (const json::Value* p = rev->find("renewal_period_seconds")) {
          if (p->is_i64()) period = p->as_i64();
          else if (p->is_u64())
            period = p->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 86'400
                                                                                                       : i128{p->as_u64()};
        }
    // The cast loses nothing, because each branch above leaves a value that fits into signed 64
    // bits.
    line("renewal_period", std::to_string(static_cast<std::int64_t>(period)));
    std::optional<std::int64_t> since;
    // The first member present wins, in this order, and presence is what counts, not the sign:
    // with last_settlement_at -5 and created_at 9 the start is -5.
    for (std::string_view k : {"last_settlement_at", "accepted_at", "created_at"})
      if (auto v = member_i64(doc, k); v && !since) since = v;
    line("period_start", text_of(since));
    // Lateness looks at the last payment, then at the acceptance, and ignores the creation time;
    // -1 stands for neither.
    line("late_ref", std::to_string(member_i64(doc, "last_payment_at").value_or(member_i64(doc, "accepted_at").value_or(-1))));
    line("stages_paid_count", text_of(member_u64(doc, "stages_paid_count")));
    // Only a text puts the loan in a channel, and an empty text does so too.
    const json::Value* ch = doc.find("channel_id");
    line("in_channel", ch && ch->is_string() ? "yes" : "no");
    const json::Value* label = doc.find("loan_id_hex");
    line("label", label && label->is_string() ? label->as_string() : "?");
    const json::Value* ir = doc.find("interest_rate");
    const json::Value* fixed = ir && ir->is_object() ? ir->find("Fixed") : nullptr;
    // Only an unsigned fixed rate is read. A negative one, such as -1, gives none, as does an
    // object with just a variable rate.
    line("v1_fixed", fixed && fixed->is_u64() ? std::to_string(fixed->as_u64()) : std::string("none"));
    const json::Value* b = doc.find("borrower_wallet");
    // Prints three facts side by side: whether the borrower is present, whether it is text, and
    // whether the lender's wallet is present. A number as borrower gives true and then false.
    line("borrower_present", fmt::format("{} {} {}", b != nullptr, b && b->is_string(), doc.find("lender_wallet") != nullptr));
    const json::Value* s = doc.find("status");
    bool open = false;
    // A text status is compared as written, but the keys of an object are lowered first and any of
    // them may match. So {"ACTIVE":{}} is open while the text "ACTIVE" is not.
    if (s && s->is_string()) open = s->as_string() == "active" || s->as_string() == "reinstated";
    else if (s && s->is_object())
      for (const auto& [k, _] : s->as_object()) {
        std::string lowered = k;
        // The cast to unsigned char is needed because tolower is undefined for the negative values
        // a plain char can hold.
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowered == "active" || lowered == "reinstated") open = true;
      }
    line("staged_open", open ? "yes" : "no");
  }
  // the obligation verbs' readings
  for (std::uint64_t now : {0ull, 1'700'000'000ull, 4'000'000'000ull}) {
    // The verdict moves away from free at most once, in a fixed order: locked, then the unlock
    // date, then the other conditions. A loan that fails on both of the last two reports the date.
    std::string verdict = "free";
    // Only the boolean true sets a condition; a text or a number in its place does not.
    auto true_member = [](const json::Value& v, std::string_view key) {
      const json::Value* m = v.find(key);
      return m && m->is_bool() && m->as_bool();
    };
    auto nonempty_list = [](const json::Value& v, std::string_view key) {
      const json::Value* m = v.find(key);
      return m && m->is_array() && !m->as_array().empty();
    };
    // A loan with no flag is free. As text the flag takes its conditions from transfer_conditions,
    // as an object from its own Restricted member. An object keyed Locked is neither of these and
    // stays free.
    if (const json::Value* flag = doc.find("transferable")) {
      const json::Value* conditions = nullptr;
      bool restricted = true;
      if (flag->is_string() && flag->as_string() == "Locked") verdict = "locked";
      else if (flag->is_string() && flag->as_string() == "Restricted") conditions = doc.find("transfer_conditions");
      else if (flag->is_object() && flag->find("Restricted")) conditions = flag->find("Restricted");
      else restricted = false;
      if (verdict == "free" && restricted) {
        // A Restricted flag with no conditions anywhere falls through here and stays free, because
        // there is nothing to hold against the transfer.
        if (conditions)
          if (auto unlock = member_u64(*conditions, "governance_unlock_at"); unlock && *unlock > now) verdict = "not unlocked";
        // The kind is checked because transfer_conditions may be any JSON value; the document that
        // has 7 there comes out free.
        if (verdict == "free" && conditions && conditions->is_object()) {
          const json::Value& c = *conditions;
          // Any condition besides the unlock date is enough, an empty list and a holding period of
          // 0 being no condition. The verdict says that the condition was not judged, not that it
          // failed.
          if (true_member(c, "accredited_only") || true_member(c, "lender_consent_required") ||
              true_member(c, "borrower_consent_required") || nonempty_list(c, "jurisdiction_blacklist") ||
              nonempty_list(c, "jurisdiction_whitelist") || member_u64(c, "min_hold_period_secs").value_or(0) != 0)
            verdict = "unevaluated";
        }
      }
    }
    line(fmt::format("transferable[{}]", now), verdict);
  }
  line("retired_basis_points", text_of(member_u64(doc, "retired_basis_points")));
  {
    // A missing or unreadable visibility reads as Private, the same starting point that the first
    // entry of a visibility log shows.
    const json::Value* old = doc.find("terms_visibility");
    line("terms_visibility", old && old->is_string() ? old->as_string() : std::string("Private"));
  }
  return out;
}

// The same readings through the view.
std::string by_view(const LoanDocumentView& v, const std::array<std::uint8_t, 32>& sender) {
  // The view holds absent members as absent, so the defaults (Open aside, which is already in the
  // view) are applied here as a verb would apply them. A default that differed from the lookups'
  // one would show as a changed line.
  std::string out;
  auto line = [&](std::string_view what, const std::string& s) { out += fmt::format("{}={}\n", what, s); };
  line("lender_wallet", v.lender_wallet);
  // Presence has a flag of its own, because the wallet's text alone cannot tell a missing member
  // from one of the wrong kind, and this reading treats the two differently.
  line("lender_of", v.lender_wallet_present ? v.lender_wallet : v.lender.value_or(""));
  line("document_lender", v.lender ? *v.lender : v.lender_wallet);
  line("borrower_wallet", v.borrower_wallet);
  line("creditor", text_of(v.creditor()));
  line("owner_text", v.current_owner ? *v.current_owner : v.lender_wallet);
  // A loan without a servicer has to give no for all three names, the empty one included.
  for (std::string_view me : {"", "S1", "L1"}) line(fmt::format("servicer_is[{}]", me), v.servicer == me ? "yes" : "no");
  line("status_text", v.status_text.value_or(""));
  for (std::string_view want : {"pending", "offered", "active", "accepted_pending_rescission"})
    line(fmt::format("status_is[{}]", want), v.status_text == want ? "yes" : "no");
  // With an object status there is no status text, so both comparisons are false and the search of
  // the JSON decides.
  line("in_default", v.status_text == "defaulted" || v.status_text == "payment_failed" ||
                             v.status_json.find("Defaulted") != std::string::npos
                         ? "yes"
                         : "no");
  line("active_or_reinstated",
       v.status_text == "active" || v.status_json.find("Reinstated") != std::string::npos ? "yes" : "no");
  line("status_name", text_of(v.status_name));
  line("status_display", v.status_display.value_or("unknown"));
  // The variant covers both forms: the text itself, or the first key of an object. It is separate
  // from status_text, which is set for a plain text alone.
  line("charge_off_status", v.status_variant.value_or("") + " " + text_of(v.defaulted_at));
  line("created_at", text_of(v.created_at));
  line("matches[active,reinstated]", v.status_matches({"active", "reinstated"}) ? "yes" : "no");
  line("matches[active,pending]", v.status_matches({"active", "pending"}) ? "yes" : "no");
  line("matches[retire]", v.status_matches({"active", "reinstated", "accepted_pending_rescission"}) ? "yes" : "no");
  for (Timestamp now : kTimes) {
    std::string held = "free";
    // The flag has already been reduced to a plain yes or no by the view, while the end and the
    // reason keep their absence: no end means an open hold, and no reason means the stock text.
    if (v.suspended && !(v.suspension_until && static_cast<i128>(now) >= static_cast<i128>(*v.suspension_until)))
      held = "held: " + v.suspension_reason.value_or("no reason");
    line(fmt::format("forbearance[{}]", now), held);
  }
  line("principal_velkins", text_of(v.principal_velkins));
  line("principal_qv", text_of(v.principal_qv));
  line("outstanding", to_decimal(v.outstanding_principal()));
  line("grace_period_days", text_of(v.grace_period_days));
  // Uses the signed reading of the expiry. The waiver lines after it need rescission_expires_int
  // instead, which has the wider range and the literal text of the number.
  line("cancel_expires", std::to_string(std::max<std::int64_t>(0, v.rescission_expires_at.value_or(0))));
  for (Timestamp now : kTimes)
    line(fmt::format("waive_expired[{}]", now),
         v.rescission_expires_int && static_cast<i128>(now) > v.rescission_expires_int->value
             ? v.rescission_expires_int->text
             : std::string("open"));
  for (std::optional<std::uint64_t> index : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{250}}) {
    // Rate and interest are computed by the view's own methods from members it has already read,
    // so this compares two calculations and not just two reads.
    const auto rate = v.effective_rate_bps(100'000, index);
    line(fmt::format("rate[{}]", text_of(index)), text_of(rate));
    for (Timestamp now : kTimes)
      line(fmt::format("accrued[{},{}]", text_of(index), now),
           to_decimal(v.accrued_interest(v.outstanding_principal(), rate ? *rate : 0, now)));
  }
  line("interest_unpaid", text_of(v.interest_unpaid(kId)));
  // Stages that are absent or not an array count as 0, as in the reference; an element that is no
  // object still has its place in the list, marked by its object flag.
  const std::size_t n = v.stages ? v.stages->size() : 0;
  line("stage_count", std::to_string(n));
  for (std::size_t i = 0; i < n; ++i) {
    const LoanStageView& s = (*v.stages)[i];
    line(fmt::format("stage[{}]", i),
         fmt::format("{} {} {} {}", s.object, text_of(s.due_at), text_of(s.amount_qv), s.payment_type));
  }
  line("stages_text", v.stages_json.value_or("(absent)"));
  line("prohibited", v.prepayment == "Prohibited" ? "yes" : "no");
  line("payment_source_policy", v.payment_source_policy);
  // The line appears only under this policy, as on the other side; printing it for the others
  // would break the comparison. A payer that could not be read in full is absent and gives no.
  if (v.payment_source_policy == "ExclusiveDelegate")
    line("exclusive_match", v.exclusive_payer && std::ranges::equal(*v.exclusive_payer, sender) ? "yes" : "no");
  for (std::string_view me : {"", "P1", "P2"}) {
    // Searched as a list of wallets alone. An entry whose wallet is not text must still leave a
    // place in it, or the empty name would answer differently from the lookups.
    const bool listed =
        v.authorized_payer_wallets && std::ranges::find(*v.authorized_payer_wallets, me) != v.authorized_payer_wallets->end();
    line(fmt::format("payer_listed[{}]", me), listed ? "yes" : "no");
  }
  line("exit_rights", v.exit_rights);
  {
    i128 period = 86'400;
    // The view keeps the period in the wider type and leaves the fallback for oversized values to
    // its reader, so the limit is applied here.
    if (const auto& p = v.renewal_period_seconds)
      period = p->value > std::numeric_limits<std::int64_t>::max() ? i128{86'400} : p->value;
    line("renewal_period", std::to_string(static_cast<std::int64_t>(period)));
    std::optional<std::int64_t> since;
    // Goes through pointers to the three members in order of preference and keeps the first that
    // is set, whatever its sign.
    for (const auto* at : {&v.last_settlement_at, &v.accepted_at, &v.created_at})
      if (*at && !since) since = *at;
    line("period_start", text_of(since));
    line("late_ref", std::to_string(v.last_payment_at.value_or(v.accepted_at.value_or(-1))));
    line("stages_paid_count", text_of(v.stages_paid_count));
    line("in_channel", v.in_channel ? "yes" : "no");
    line("label", v.loan_id_hex.value_or("?"));
    line("v1_fixed", v.interest_rate.fixed ? std::to_string(*v.interest_rate.fixed) : std::string("none"));
    line("borrower_present",
         fmt::format("{} {} {}", v.borrower_wallet_present, v.borrower_wallet_is_text, v.lender_wallet_present));
    // A text status settles the question alone; the names are consulted only when there is none.
    const bool open = v.status_text ? (*v.status_text == "active" || *v.status_text == "reinstated")
                                    : std::ranges::any_of(v.status_names, [](const std::string& k) {
                                        // The names are compared in lower case without lowering
                                        // them here, so the view must have done that: the status
                                        // {"ACTIVE":{},"Reinstated":{}} counts as open.
                                        return k == "active" || k == "reinstated";
                                      });
    line("staged_open", open ? "yes" : "no");
  }
  for (std::uint64_t now : {0ull, 1'700'000'000ull, 4'000'000'000ull}) {
    std::string verdict = "free";
    // The view has already sorted the stored forms of the flag into one value and merged the
    // conditions from either place, so what is left is the order: locked, unlock date, other
    // conditions.
    if (v.transferable == LoanTransferFlag::Locked) verdict = "locked";
    else if (v.transferable == LoanTransferFlag::Restricted) {
      if (v.governance_unlock_at && *v.governance_unlock_at > now) verdict = "not unlocked";
      else if (v.conditions_beyond_unlock) verdict = "unevaluated";
    }
    line(fmt::format("transferable[{}]", now), verdict);
  }
  line("retired_basis_points", text_of(v.retired_basis_points));
  line("terms_visibility", v.terms_visibility.value_or("Private"));
  return out;
}

// A loan with every member the verbs read, most of them set.
std::string payer_bytes(std::uint8_t first) {
  // Writes 32 numbers of which the first can be chosen and the rest are their own positions:
  // payer_bytes(0) is [0,1,2, ... ,31], the same bytes as the first sender in the test.
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(i == 0 ? first : i);
  return out + "]";
}
// The starting point of the edits. A member that the verbs read nested, such as the payer or the
// exit rights, needs its parents here, or the edits on its path would find no place. The unknown
// member carries 2.50, whose last zero is lost if a number is rewritten instead of kept.
const std::string kFull = R"({"accepted_at":1700000100,"authorized_payers":[{"description":null,"wallet":"P1"},{"wallet":7}],)"
                          R"("borrower_wallet":"B1","channel_id":"C1","retired_basis_points":2500,"terms_visibility":"Public",)"
                          R"("transferable":{"Restricted":{"accredited_only":false,"governance_unlock_at":1800000000,)"
                          R"("jurisdiction_whitelist":[],"min_hold_period_secs":0}},"transfer_conditions":{"lender_consent_required":false},"created_at":1700000000,"current_owner":"O1","grace_period_days":3,)"
                          R"("interest_rate":{"Fixed":500},"interest_unpaid_velkins":"120","last_payment_at":1700000300,)"
                          R"("last_settlement_at":1700000200,"lender":"L0","lender_wallet":"L1",)"
                          R"("loan_id_hex":"07","loan_type":{"Revolving":{"exit_rights":"BorrowerOnly","renewal_period_seconds":86400}},)"
                          R"("payment_source_policy":{"ExclusiveDelegate":{"payer":)" +
                          payer_bytes(0) +
                          R"(}},"prepayment":"AllowedAtPar","principal_qv":5,"principal_repaid_velkins":1000000,)"
                          R"("principal_velkins":5000000,"rescission_expires_at":1700259200,"servicer":"S1","stages_paid_count":0,)"
                          R"("stages":[{"amount_qv":5,"due_at":1700500000,"pay_as":"FixedQV","payment_type":"PrincipalOnly","stage_index":0}],)"
                          R"("status":{"Reinstated":{"reinstated_at":1700000400}},"suspended":true,)"
                          R"("suspension_reason":"storm","suspension_until":1800000000,"x_unknown":{"b":[1,2.50,-3],"a":"z"}})";

// Values of every JSON kind, each put in place of a member.
const std::vector<std::string> kKinds = {
    "null", "true", "false", "0", "7", "-5", "18446744073709551615", "9223372036854775808", "1.5",
    "123456789012345678901234567890", "\"\"", "\"text\"", "\"0\"", "\"01\"", "\"340282366920938463463374607431768211456\"",
    "\"active\"", "\"defaulted\"", "\"Prohibited\"", "\"Restricted\"", "\"ExclusiveDelegate\"", "\"P1\"", "[]", "[1]",
    "{}", "{\"Fixed\":5}", "{\"Variable\":{\"spread_bps\":20,\"cap_bps\":100}}", "{\"Defaulted\":{\"defaulted_at\":9}}",
    "{\"ACTIVE\":{},\"Reinstated\":{}}", "{\"wallet\":\"P2\"}", "{\"payer\":" + payer_bytes(0) + "}"};

// The members the verbs read, as paths into the document (numbers index arrays).
const std::vector<std::vector<std::string>> kPaths = {
    {"lender_wallet"}, {"lender"}, {"borrower_wallet"}, {"current_owner"}, {"servicer"}, {"status"},
    {"status", "Reinstated"}, {"suspended"}, {"suspension_until"}, {"suspension_reason"}, {"principal_velkins"},
    {"principal_qv"}, {"principal_repaid_velkins"}, {"grace_period_days"}, {"created_at"}, {"accepted_at"},
    {"last_settlement_at"}, {"last_payment_at"}, {"rescission_expires_at"}, {"interest_rate"},
    {"interest_rate", "Fixed"}, {"interest_unpaid_velkins"}, {"stages"}, {"stages", "0"}, {"stages", "0", "due_at"},
    {"stages", "0", "amount_qv"}, {"stages", "0", "payment_type"}, {"prepayment"}, {"payment_source_policy"},
    {"payment_source_policy", "ExclusiveDelegate"}, {"payment_source_policy", "ExclusiveDelegate", "payer"},
    {"payment_source_policy", "ExclusiveDelegate", "payer", "0"}, {"authorized_payers"}, {"authorized_payers", "0"},
    {"authorized_payers", "0", "wallet"}, {"loan_type"}, {"loan_type", "Revolving"},
    {"loan_type", "Revolving", "exit_rights"}, {"loan_type", "Revolving", "renewal_period_seconds"},
    {"stages_paid_count"}, {"channel_id"}, {"loan_id_hex"}, {"transferable"}, {"transferable", "Restricted"},
    {"transferable", "Restricted", "governance_unlock_at"}, {"transferable", "Restricted", "accredited_only"},
    {"transferable", "Restricted", "jurisdiction_whitelist"}, {"transferable", "Restricted", "min_hold_period_secs"},
    {"transfer_conditions"}, {"transfer_conditions", "lender_consent_required"}, {"retired_basis_points"},
    {"terms_visibility"}};

// Follows the first `depth` steps of a path and gives null when one is missing. A step into an
// array must be a decimal index, since stoul throws on anything else. The pointer leads into the
// document passed in, so it is good only until that document is changed above it.
json::Value* at_path(json::Value& doc, const std::vector<std::string>& path, std::size_t depth) {
  json::Value* v = &doc;
  for (std::size_t i = 0; i < depth && v; ++i) {
    if (v->is_array()) {
      const std::size_t n = std::stoul(path[i]);
      v = n < v->as_array().size() ? &v->as_array()[n] : nullptr;
    } else {
      v = v->is_object() ? v->as_object().find(path[i]) : nullptr;
    }
  }
  return v;
}

// The document with the member at `path` replaced (or, without a value, removed).
std::optional<json::Value> edited(const json::Value& base, const std::vector<std::string>& path,
                                  const std::optional<std::string>& value) {
  // Works on a copy, so each edited document differs from the sample in one place and the edits do
  // not pile up.
  json::Value doc = base;
  // Stops one step short of the end: replacing and removing are done through the parent, which
  // differs for arrays and objects.
  json::Value* parent = at_path(doc, path, path.size() - 1);
  if (!parent) return std::nullopt;
  if (parent->is_array()) {
    const std::size_t n = std::stoul(path.back());
    if (n >= parent->as_array().size()) return std::nullopt;
    // Replacing keeps the array's length; removing moves the later elements down, so an index may
    // then name what was its neighbour.
    if (value) parent->as_array()[n] = *json::parse(*value);
    else parent->as_array().erase(parent->as_array().begin() + static_cast<std::ptrdiff_t>(n));
  } else if (parent->is_object()) {
    // Setting adds the member if it is not there, while removing one that is not there gives
    // nothing, so the list gets no unchanged copy of the sample.
    if (value) parent->as_object().set(path.back(), *json::parse(*value));
    else if (!parent->as_object().erase(path.back())) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return doc;
}

// Collects the texts to try: first documents written by hand for combinations that one edit of the
// sample cannot reach, such as a numeric lender_wallet next to a text lender, or negative times;
// then the edits of the sample.
std::vector<std::string> documents() {
  const json::Value base = *json::parse(kFull);
  std::vector<std::string> out = {kFull, "{}", R"({"x":1,"y":[{}],"z":{"status":"active"}})",
                                  R"({"status":"payment_failed","lender_wallet":7,"lender":"L0"})",
                                  R"({"status":{},"interest_rate":{"Variable":7},"principal_qv":18446744073709551615})",
                                  R"({"interest_rate":{"Fixed":-1,"Variable":{"spread_bps":18446744073709551615}}})",
                                  R"({"last_settlement_at":-5,"accepted_at":-7,"created_at":9})",
                                  R"({"accepted_at":-7,"created_at":-9,"rescission_expires_at":-3})",
                                  // Accrual from a period start before 1970: read as the lookups read it.
                                  R"({"accepted_at":-7,"created_at":9,"interest_rate":{"Fixed":500},"principal_velkins":5000000000})",
                                  R"({"accepted_at":-7,"created_at":-9,"interest_rate":{"Fixed":500},"principal_qv":5000})",
                                  R"({"last_settlement_at":-7,"interest_rate":{"Fixed":500},"principal_velkins":5000000000})",
                                  R"({"status":{"Defaulted":{"defaulted_at":-4},"Active":{}}})",
                                  R"({"status":{"Defaulted":7}})",
                                  R"({"transferable":"Restricted","transfer_conditions":{"borrower_consent_required":true}})",
                                  R"({"transferable":"Restricted","transfer_conditions":{"governance_unlock_at":1800000000}})",
                                  R"({"transferable":"Restricted","transfer_conditions":7})",
                                  R"({"transferable":"Restricted"})", R"({"transferable":"Locked"})",
                                  R"({"transferable":{"Locked":{}}})",
                                  // The charge-off and forbearance read any JSON value.
                                  "[]", "[{\"status\":\"active\"}]", "7", "\"active\"", "null"};
  // For each path the member is removed once and then replaced by each kind in turn. The result is
  // stored as text and parsed again by the test, so number literals go through the parser as
  // stored ones would.
  for (const auto& path : kPaths) {
    if (auto d = edited(base, path, std::nullopt)) out.push_back(records::loan_document_text(*d));
    for (const std::string& kind : kKinds)
      if (auto d = edited(base, path, kind)) out.push_back(records::loan_document_text(*d));
  }
  return out;
}

TEST(OneViewLoanDocument, EveryMemberReadsAsTheLookupsReadIt) {
  // The first sender equals the sample's exclusive payer, byte for byte, and the second does not,
  // so both answers of the match are covered.
  const std::array<std::uint8_t, 32> senders[] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
                                                  {}};
  const std::vector<std::string> docs = documents();
  // Guards against a list that has shrunk unnoticed: if the edits found no parents and returned
  // nothing, the loop below would pass while comparing little. Half of paths times kinds is a
  // loose lower bound.
  ASSERT_GT(docs.size(), kPaths.size() * kKinds.size() / 2);
  for (const std::string& text : docs) {
    const auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    // Built once and read for both senders, since the view depends on the document alone.
    const LoanDocumentView view = view_loan_document(*parsed);
    // Compares the complete printouts, so a failure shows the differing line by its name, together
    // with the document that caused it.
    for (const auto& sender : senders) EXPECT_EQ(by_view(view, sender), by_lookups(*parsed, sender)) << text;
    // The document kept for the write back is the one read: unknown members, their order
    // and the literal of every number are written as they came.
    EXPECT_EQ(records::loan_document_text(view.doc), records::loan_document_text(*parsed)) << text;
  }
}

TEST(OneViewLoanDocument, AuthorityGrantsReadAsTheLookupsReadThem) {
  const json::Value base = *json::parse(
      R"({"authority_type":"Tier1","can_subgrant":true,"grantee_wallet":"G2","grantor_wallet":"G1",)"
      R"("max_coverage_ratio_bp":5000,"max_investable_bp":100,"revocation_notice_seconds":60,"status":"Active"})");
  // The empty object checks that a grant with no members at all still gives a view, with the same
  // defaults as the lookups.
  std::vector<json::Value> grants = {base, json::Value(json::Object{})};
  for (const char* key : {"authority_type", "can_subgrant", "grantee_wallet", "grantor_wallet", "max_coverage_ratio_bp",
                          "max_investable_bp", "revocation_notice_seconds", "status"}) {
    // Removes the member from a fresh copy; the inner loop likewise copies the full grant for each
    // kind, so one member differs at a time.
    json::Value without = base;
    without.as_object().erase(key);
    grants.push_back(without);
    for (const std::string& kind : kKinds) {
      json::Value other = base;
      other.as_object().set(key, *json::parse(kind));
      grants.push_back(other);
    }
  }
  for (const json::Value& g : grants) {
    // Besides the typed members the view keeps the grant itself, which the last check of the loop
    // compares as text.
    const AuthorityGrantView v = view_authority_grant(g);
    const json::Value* sub = g.find("can_subgrant");
    const json::Value* status = g.find("status");
    const std::string text = records::loan_document_text(g);
    // Compares one combined answer, whether G2 holds an active Tier 1 grant that may be passed on.
    // The right to subgrant must be the boolean true: a 7 or a text in its place gives false on
    // both sides.
    EXPECT_EQ(v.grantee_wallet == "G2" && v.status == "Active" && v.authority_type == "Tier1" && v.can_subgrant,
              member_text(g, "grantee_wallet") == "G2" && member_text(g, "status") == "Active" &&
                  member_text(g, "authority_type") == "Tier1" && sub && sub->is_bool() && sub->as_bool())
        << text;
    EXPECT_EQ(v.grantor_wallet, member_text(g, "grantor_wallet")) << text;
    // Missing and unreadable both become unknown for the status. For the grantee below only a
    // missing member does, and one of the wrong kind keeps what the lookup returns for it.
    EXPECT_EQ(v.status.value_or("unknown"), status && status->is_string() ? status->as_string() : "unknown") << text;
    EXPECT_EQ(v.max_coverage_ratio_bp, member_u64(g, "max_coverage_ratio_bp")) << text;
    EXPECT_EQ(v.max_investable_bp, member_u64(g, "max_investable_bp")) << text;
    EXPECT_EQ(v.revocation_notice_seconds, member_u64(g, "revocation_notice_seconds")) << text;
    EXPECT_EQ(v.grantee_wallet_present ? v.grantee_wallet : "unknown",
              g.find("grantee_wallet") ? member_text(g, "grantee_wallet") : "unknown")
        << text;
    EXPECT_EQ(records::loan_document_text(v.doc), text);
  }
}

TEST(OneViewLoanDocument, TheWriteBackKeepsTheStoredBytes) {
  // Stored bytes the writer would make of the document: a view's document writes them back
  // unchanged, numbers of every form and members no verb reads included.
  const std::string stored =
      R"({"a_unknown":[1.50,1e3,-2,123456789012345678901234567890],"borrower_wallet":"B1","status":"active",)"
      R"("z_unknown":{"k":{"j":null}}})";
  // Parsed from bytes, the form in which a document is stored, and not from a text literal as in
  // the table test.
  const auto doc = records::parse_loan_document(
      std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
  ASSERT_TRUE(doc);
  LoanDocumentView view = view_loan_document(*doc);
  EXPECT_EQ(records::loan_document_text(view.doc), stored);
  // An edit of the document changes that member alone; the members read stay as read.
  records::set_member(view.doc, "status", json::Value("declined"));
  // The status is replaced in its place: the members around it keep their order and the numbers
  // their literals, 1.50 and 1e3 among them.
  EXPECT_EQ(records::loan_document_text(view.doc),
            R"({"a_unknown":[1.50,1e3,-2,123456789012345678901234567890],"borrower_wallet":"B1","status":"declined",)"
            R"("z_unknown":{"k":{"j":null}}})");
  // The typed members are a snapshot taken when the view was made. After an edit of view.doc they
  // still hold the old values, so a verb that needs the new status must not look for it here.
  EXPECT_EQ(view.status_text, "active");
}

TEST(OneViewLoanDocument, TheUnpaidInterestIsRefusedWhereAVerbAsksForIt) {
  // The decode refuses nothing; the bad member is refused with the lookup's own text.
  const auto doc = json::parse(R"({"interest_unpaid_velkins":"007","status":"active"})");
  ASSERT_TRUE(doc);
  // "007" has leading zeros and so is not the one accepted spelling of 7. Making the view succeeds
  // regardless, which lets verbs that do not use the interest work on such a loan.
  const LoanDocumentView view = view_loan_document(*doc);
  const auto r = view.interest_unpaid(kId);
  ASSERT_FALSE(r);
  // Both the sameness of the text and the offending value in quotes are checked, because two equal
  // but empty messages would satisfy the first check alone.
  EXPECT_EQ(r.error().message(), records::read_interest_unpaid(*doc, kId).error().message());
  EXPECT_NE(r.error().message().find("\"007\""), std::string::npos) << r.error().message();
}

TEST(OneViewLoanDocument, EscrowReadsAsTheLookupsReadIt) {
  // Only "5" gives an amount. "0" is well formed but counts as none, the number 5 is not text,
  // "05" has a leading zero, and {} has no member at all.
  for (const char* text : {R"({"amount_velkins":"5","lender_wallet":"L1"})", R"({"amount_velkins":"0"})",
                           R"({"amount_velkins":5,"lender_wallet":7})", R"({"amount_velkins":"05"})", "{}"}) {
    const auto escrow = json::parse(text);
    ASSERT_TRUE(escrow);
    std::optional<u128> amount;
    // The reference reading: the amount must be text, in its one canonical spelling, and not zero.
    // Whatever fails any of these is treated as no amount instead of as an error.
    if (const json::Value* a = escrow->find("amount_velkins"); a && a->is_string())
      if (auto n = records::parse_canonical_u128(a->as_string()); n && *n != 0) amount = n;
    const LoanEscrowView view = view_loan_escrow(*escrow);
    EXPECT_TRUE(view.amount_velkins == amount) << text;
    EXPECT_EQ(view.lender_wallet, member_text(*escrow, "lender_wallet")) << text;
  }
}

}  // namespace loan_document_view_cases
}  // namespace
}  // namespace tesmir::engine::loans
