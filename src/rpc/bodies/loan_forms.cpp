// The loan answer forms. A generic object is built member by member and left to the answer
// writer to sort; a typed record keeps its declared order.
#include "rpc/bodies/loan_forms.hpp"

#include <limits>
#include <variant>

#include "crypto/encoding.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/records/loans/loan_events.hpp"

namespace tesmir::rpc {

namespace {

// Turns stored loan, order and obligation records into the shapes the RPC reads answer with, and
// parses the hexadecimal ids those reads take. The generic forms fill a json::Object member by
// member, with helpers for absent options, ids and 128-bit amounts, while the typed forms copy
// field by field into an Rpc struct. The public id parsers share the decoder below and differ only
// in their error texts. The stage and obligation forms read loosely typed JSON and put a default
// in place of a missing member. Nothing here reads the store or keeps state between calls.
ReadResult<Bytes32> bytes32_from_hex(std::string_view text, std::string_view bad_hex_prefix, bool with_decoder_text,
                                     std::string_view length_message) {
  auto bytes = crypto::hex_decode(text);
  // A decode failure is answered before the length is looked at, so text with a bad digit gets the
  // hex message even when its length is wrong too.
  if (!bytes) {
    std::string m(bad_hex_prefix);
    if (with_decoder_text) m += bytes.error().message();
    return std::unexpected(read_invalid_params(std::move(m)));
  }
  // The size counts decoded bytes, not characters: 64 digits give 32 bytes and pass, 62 give 31
  // and get the length message. The test also guarantees that the copy below fits the fixed array.
  if (bytes->size() != 32) return std::unexpected(read_invalid_params(std::string(length_message)));
  Bytes32 id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// Null stands only for an absent option. An option that holds 0 or an empty string is written as
// that value, so a reader can tell the two apart.
template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// `fits` is cleared on overflow and never set back to true, so one flag can gather several calls;
// the caller has to start it at true. 2^64 - 1 still becomes a number, while 2^64 gives null and
// clears the flag.
json::Value u128_number(u128 v, bool& fits) {
  if (v > std::numeric_limits<std::uint64_t>::max()) {
    fits = false;
    return json::Value(nullptr);
  }
  return json::Value(static_cast<std::uint64_t>(v));
}

}  // namespace

// Leaves the decoder's text out, unlike the two parsers below, so every decode failure reads the
// same to the caller.
ReadResult<Bytes32> parse_hash32_param(std::string_view text) {
  return bytes32_from_hex(text, "Invalid hex", false, "Expected 32 bytes");
}
ReadResult<Bytes32> parse_loan_id_hex(std::string_view text) {
  return bytes32_from_hex(text, "invalid hex: ", true, "loan_id must be 32 bytes (64 hex chars)");
}
ReadResult<Bytes32> parse_order_id_hex(std::string_view text) {
  return bytes32_from_hex(text, "invalid hex: ", true, "order_id must be 32 bytes");
}

// Each byte is widened to 64 bits so that it is stored as an unsigned number: the bytes 0x00 0x0A
// 0xFF give [0,10,255]. An empty span gives an empty array.
json::Value byte_array(std::span<const std::uint8_t> bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.emplace_back(std::uint64_t{b});
  return json::Value(std::move(out));
}

// Each option goes through or_null, which keeps the set of member names the same for every loan. A
// new optional field needs the same treatment to keep that rule.
json::Value friendly_loan_to_json(const records::FriendlyLoanRecord& l) {
  json::Object o;
  o.set("base_address_expires_at", json::Value(l.base_address_expires_at));
  o.set("base_address_provided_at", or_null(l.base_address_provided_at));
  o.set("base_tx_hash", or_null(l.base_tx_hash));
  o.set("borrower_email_hash", json::Value(l.borrower_email_hash));
  o.set("borrower_wallet", or_null(l.borrower_wallet));
  o.set("claim_token", json::Value(l.claim_token));
  o.set("created_at", json::Value(l.created_at));
  o.set("due_at", json::Value(l.due_at));
  o.set("escrow_velkins", json::Value(l.escrow_velkins));
  o.set("friend_address", or_null(l.friend_address));
  o.set("grace_days", json::Value(l.grace_days));
  o.set("lender", json::Value(l.lender));
  o.set("loan_currency", json::Value(l.loan_currency));
  o.set("loan_id", byte_array(l.loan_id));
  o.set("locked_qv_anchor_rate_cents", json::Value(l.locked_qv_anchor_rate_cents));
  o.set("memo", or_null(l.memo));
  o.set("principal_anchor_cents", json::Value(l.principal_anchor_cents));
  o.set("repayment_anchor_cents", or_null(l.repayment_anchor_cents));
  o.set("repayment_base_address", json::Value(l.repayment_base_address));
  o.set("servicer", or_null(l.servicer));
  o.set("status", json::Value(l.status));
  o.set("suspended", json::Value(l.suspended));
  o.set("suspension_reason", or_null(l.suspension_reason));
  o.set("suspension_until", or_null(l.suspension_until));
  o.set("term_days", json::Value(l.term_days));
  o.set("write_off_at", json::Value(l.write_off_at));
  o.set("write_off_tx_id", or_null(l.write_off_tx_id));
  return json::Value(std::move(o));
}

std::optional<json::Value> twap_order_to_json(const records::TwapOrderRecord& t) {
  bool fits = true;
  json::Object o;
  o.set("created_at", json::Value(t.created_at));
  o.set("interval_hours", json::Value(t.interval_hours));
  o.set("last_executed_at", json::Value(t.last_executed_at));
  o.set("max_daily_bp", json::Value(t.max_daily_bp));
  o.set("order_id", byte_array(t.order_id));
  o.set("proceeds_address", json::Value(t.proceeds_address));
  o.set("qv_remaining", u128_number(t.qv_remaining, fits));
  o.set("qv_total", u128_number(t.qv_total, fits));
  o.set("source_tx_id", byte_array(t.source_tx_id));
  o.set("status", json::Value(t.status));
  o.set("wallet", json::Value(t.wallet));
  // Tested once both amounts are converted, because either one can clear the flag. With qv_total
  // at 2^64 and qv_remaining at 5 the whole object is dropped, so an order is never shown with a
  // null amount.
  if (!fits) return std::nullopt;
  return json::Value(std::move(o));
}

// Has no failure case, unlike the TWAP form: the amounts go straight into json::Value without a
// range test, so the result is a plain value.
json::Value hedge_twap_order_to_json(const records::HedgeTwapOrderRecord& h) {
  json::Object o;
  o.set("created_at", json::Value(h.created_at));
  o.set("filled_usd_cents", json::Value(h.filled_usd_cents));
  o.set("interval_hours", json::Value(h.interval_hours));
  o.set("last_filled_at", json::Value(h.last_filled_at));
  o.set("max_daily_pool_bp", json::Value(h.max_daily_pool_bp));
  o.set("max_rate_bps", or_null(h.max_rate_bps));
  o.set("order_id", byte_array(h.order_id));
  o.set("partial_fill_ok", json::Value(h.partial_fill_ok));
  o.set("status", json::Value(h.status));
  o.set("total_usd_cents", json::Value(h.total_usd_cents));
  o.set("wallet", json::Value(h.wallet));
  return json::Value(std::move(o));
}

json::Value charge_off_to_json(const records::ChargeOffRecord& r) {
  json::Value reason;
  // get_if gives a null pointer unless the variant holds Other, the one alternative that carries
  // text. Wrapping that text in an object keeps it apart from the bare names, even when the text
  // happens to equal one of them.
  if (const auto* other = std::get_if<charge_off_reason::Other>(&r.reason)) {
    json::Object o;
    o.set("Other", json::Value(other->text));
    reason = json::Value(std::move(o));
  } else {
    // The five reasons without text are their own names.
    reason = json::Value(reason_text(r.reason));
  }
  json::Object o;
  o.set("charged_off_amount_qv_velkins", json::Value(r.charged_off_amount_qv_velkins));
  o.set("charged_off_at", json::Value(r.charged_off_at));
  o.set("lender_wallet", json::Value(r.lender_wallet));
  o.set("loan_id", byte_array(r.loan_id));
  o.set("memo", or_null(r.memo));
  o.set("reason", std::move(reason));
  o.set("supporting_evidence", or_null(r.supporting_evidence));
  o.set("tx_id", json::Value(r.tx_id));
  return json::Value(std::move(o));
}

// `held` is read only when the rules carry collateral, so its value does not matter for rules
// without it.
json::Value loan_rules_to_json(const records::LoanRulesV1& rules, u128 held) {
  json::Object o;
  if (rules.collateral_qv) {
    // The held amount is a u128 and is written as decimal text, which has no 64-bit limit: 2^64
    // comes out as "18446744073709551616".
    o.set("collateral_held_velkins", json::Value(to_decimal(held)));
    o.set("collateral_qv", json::Value(*rules.collateral_qv));
  }
  o.set("default_after_days", or_null(rules.default_after_days));
  o.set("expires_at", or_null(rules.expires_at));
  if (rules.liquidation_threshold_pct)
    o.set("liquidation_threshold_pct", json::Value(std::uint64_t{*rules.liquidation_threshold_pct}));
  o.set("offered_at", json::Value(rules.offered_at));
  // Payments keep their stored order, since sorting applies to member names and not to array
  // elements. Rules without payments give an empty array, not a missing member.
  json::Array payments;
  payments.reserve(rules.payments.size());
  for (const auto& p : rules.payments) {
    json::Object e;
    e.set("amount_qv", json::Value(p.amount_qv));
    e.set("due_at", json::Value(p.due_at));
    payments.emplace_back(std::move(e));
  }
  o.set("payments", json::Value(std::move(payments)));
  o.set("version", json::Value(std::uint64_t{rules.version}));
  return json::Value(std::move(o));
}

json::Value retired_loan_rules_notice() {
  json::Object o;
  o.set("family", json::Value(kRetiredLoanFamily));
  o.set("retired", json::Value(true));
  return json::Value(std::move(o));
}

RpcLoanPaymentStage loan_stage_entry(const json::Value& element) {
  RpcLoanPaymentStage out;
  // Both lambdas look the member up and test its kind before reading it. This one turns a missing
  // or unsuitable member into 0, while `text` leaves the field of `out` as it was constructed.
  auto u64 = [&](std::string_view key) -> std::uint64_t {
    const json::Value* v = element.find(key);
    return v && v->is_u64() ? v->as_u64() : 0;
  };
  auto text = [&](std::string_view key, std::string& into) {
    if (const json::Value* v = element.find(key); v && v->is_string()) into = v->as_string();
  };
  // A stored 4294967297 (2^32 + 1) therefore becomes stage 1.
  out.stage_index = static_cast<std::uint32_t>(u64("stage_index"));  // its low 32 bits
  out.due_at = u64("due_at");
  out.amount_qv = u64("amount_qv");
  text("pay_as", out.pay_as);
  text("payment_type", out.payment_type);
  return out;
}

RpcLoanDefault loan_default_to_rpc(const records::LoanDefaultRecord& r) {
  RpcLoanDefault out;
  // The id is wrapped as Hex32 here, whereas the generic objects write theirs through byte_array.
  out.loan_id = json::Hex32{r.loan_id};
  out.missed_stage_index = r.missed_stage_index;
  out.missed_amount_qv = r.missed_amount_qv;
  out.days_overdue = r.days_overdue;
  out.outstanding_balance_qv = r.outstanding_balance_qv;
  out.stages_remaining = r.stages_remaining;
  out.defaulted_at = r.defaulted_at;
  out.memo = r.memo;
  return out;
}

// A plain field-by-field copy: a field added to the record does not reach the answer until it is
// also assigned here.
RpcAgentLoan agent_loan_to_rpc(const records::AgentLoanRecord& r) {
  RpcAgentLoan out;
  out.lock_id = r.lock_id;
  out.agent_wallet = r.agent_wallet;
  out.agent_name = r.agent_name;
  out.loan_amount_velkins = r.loan_amount_velkins;
  out.original_promise_value = r.original_promise_value;
  out.investable_fraction = r.investable_fraction;
  out.return_wallet = r.return_wallet;
  out.return_date = r.return_date;
  out.risk_level = r.risk_level;
  out.investment_exclusions = r.investment_exclusions;
  out.grantor_intent = r.grantor_intent;
  out.loan_package_encrypted = r.loan_package_encrypted;
  out.disbursed_at = r.disbursed_at;
  out.returned_at = r.returned_at;
  out.returned_velkins = r.returned_velkins;
  out.status = r.status;
  return out;
}

RpcAgentCustody agent_custody_to_rpc(const records::AgentCustodyRecord& r) {
  // The values are matched by position, so they must follow the order RpcAgentCustody expects.
  // Swapping two neighbours of the same type would still compile and would answer with the wrong
  // values.
  return RpcAgentCustody{r.lock_id,           r.agent_name,       r.agent_wallet,  r.agent_code_hash,
                         r.operator_wallet,   r.axiom_version_hash, r.grantor_consent_at, r.agent_consent_at,
                         r.released_at,       r.amount_velkins,   r.statement};
}

std::string obligation_owner(const json::Value& record) {
  // The fallback depends on presence, not on kind: {"current_owner": 5, "lender_wallet": "w"}
  // gives "", while the same record without `current_owner` gives "w".
  const json::Value* v = record.find("current_owner");
  if (!v) v = record.find("lender_wallet");
  return v && v->is_string() ? v->as_string() : std::string();
}

json::Value obligation_owner_object(std::string_view id_text, const json::Value& record) {
  json::Object o;
  o.set("current_owner", json::Value(obligation_owner(record)));
  o.set("obligation_id", json::Value(id_text));
  return json::Value(std::move(o));
}

json::Value obligation_status_object(std::string_view id_text, const json::Value& record) {
  std::string status = "Active";
  // Any stored string is passed on unchecked, an empty one included; only a missing or non-text
  // member leaves "Active".
  if (const json::Value* v = record.find("retirement_status"); v && v->is_string()) status = v->as_string();
  double retired = 0.0;
  // The number may be held in any of three kinds, so the kind is tested before the matching
  // accessor is called. A stored integer 1 becomes 1.0.
  if (const json::Value* v = record.find("retired_fraction"); v && v->is_number())
    retired = v->is_u64() ? static_cast<double>(v->as_u64())
              : v->is_i64() ? static_cast<double>(v->as_i64())
                            : v->as_f64();
  // This one count fills both `active_tranches` and `tranche_count`, so the two are equal in every
  // answer. It stays 0 when the stored member is not an unsigned integer.
  std::uint32_t tranches = 0;
  if (const json::Value* v = record.find("tranche_count"); v && v->is_u64())
    tranches = static_cast<std::uint32_t>(v->as_u64());  // its low 32 bits
  json::Value transferable("Free");
  // Copied whatever its kind, unlike the members above, so a stored false or null goes out as it
  // is; only an absent member gives "Free".
  if (const json::Value* v = record.find("transferable")) transferable = *v;

  json::Object o;
  o.set("active_tranches", json::Value(tranches));
  o.set("current_owner", json::Value(obligation_owner(record)));
  o.set("obligation_id", json::Value(id_text));
  o.set("retired_fraction", json::Value(retired));
  o.set("status", json::Value(std::move(status)));
  o.set("tranche_count", json::Value(tranches));
  o.set("transferable", std::move(transferable));
  return json::Value(std::move(o));
}

}  // namespace tesmir::rpc
