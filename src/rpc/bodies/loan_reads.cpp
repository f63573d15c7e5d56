// The loan reads over `loans`, `loan_defaults`, `escrow_deposits`, `escrow_accounts`,
// `micro_loans`, `loan_memos` and the loan rules. A walk holds only the rows it answers
// with, as the text of its answer: every other row is parsed, looked at and dropped before
// the next is read, and a listing ends its walk with -32008 once its answer would pass the
// answer limit.
#include <array>
#include <limits>

#include "core/int128.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/loan_forms.hpp"
#include "rpc/bodies/loan_reads.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/loans/loan.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/records/loans/loan_events.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::rpc {

using state::ByteView;

namespace {

using body_helpers::text_of;
using body_helpers::bytes_of;

// A loan is filed under its 32-byte id; the family's other rows in `loans` have longer
// text keys. A test for ':' in the key would also pass over every loan whose id holds the
// byte 0x3A.
constexpr std::size_t kLoanKeyBytes = 32;

// Every loan document in key order: rows that are not loans, or not JSON, are passed over;
// `visit` returns false to stop. A store failure ends the walk with its error.
template <class Visit>
ReadResult<void> walk_loan_documents(const state::StateDb& db, Visit&& visit) {
  auto walked = db.scan_prefix(state::Tree::loans, {}, [&](ByteView key, ByteView value) {
    if (key.size() != kLoanKeyBytes) return true;
    auto doc = json::parse(text_of(value));
    if (!doc) return true;
    return visit(key, std::move(*doc));
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  return {};
}

bool text_member_is(const json::Value& doc, std::string_view key, std::string_view text) {
  const json::Value* v = doc.find(key);
  return v && v->is_string() && v->as_string() == text;
}
bool names_party(const json::Value& doc, std::string_view wallet) {
  return text_member_is(doc, "lender_wallet", wallet) || text_member_is(doc, "borrower_wallet", wallet);
}

// The loan documents `listed` accepts, written into the answer as the walk finds them; the
// walk ends once the answer would pass `answer_limit`.
template <class Listed>
ReadResult<WrittenList> listed_documents(const state::StateDb& db, std::size_t answer_limit, Listed&& listed) {
  ListWriter out(answer_limit);
  TESMIR_TRY(walk_loan_documents(db, [&](ByteView, json::Value&& doc) { return !listed(doc) || out.add(doc); }));
  return std::move(out).take();
}

// The stored JSON under `key`, or null when absent or not JSON.
ReadResult<json::Value> stored_json_or_null(const state::StateDb& db, state::Tree tree, ByteView key) {
  auto raw = db.get(tree, key);
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw) return json::Value(nullptr);
  auto v = json::parse(text_of(**raw));
  return v ? std::move(*v) : json::Value(nullptr);
}

// The JSON values filed under `prefix` followed by ':', in key order, other than the rows
// `foreign` claims for another purpose of the same tree, written into the answer as they are
// read.
template <class Foreign>
ReadResult<WrittenList> prefixed_values(const state::StateDb& db, state::Tree tree, std::string_view prefix,
                                        std::size_t answer_limit, Foreign&& foreign) {
  std::string head(prefix);
  head.push_back(':');
  ListWriter out(answer_limit);
  auto walked = db.scan_prefix(tree, bytes_of(head), [&](ByteView key, ByteView value) {
    if (foreign(key)) return true;
    auto v = json::parse(text_of(value));
    return !v || out.add(*v);
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  return std::move(out).take();
}

// The position of a status among the nine stored forms, read from the name the loan verbs
// write ("active", {"Defaulted":{...}}, "accepted_pending_rescission"), letter case and
// underscores aside.
std::optional<std::size_t> document_status_index(const json::Value& doc) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "active",      "defaulted",   "reinstated", "writtenoff", "completed", "earlypayoff",
      "acceptedpendingrescission", "closed", "chargedoff"};
  auto name = records::loan_status_name(doc);
  if (!name) return std::nullopt;
  std::string plain;
  for (char c : *name)
    if (c != '_') plain.push_back(c);
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (plain == kNames[i]) return i;
  return std::nullopt;
}

std::optional<std::size_t> loan_status_index(ByteView value) {
  if (auto binary = records::decode_loan_record(value)) return binary->status.index();
  if (auto typed = records::decode_loan_record_json(value)) return typed->status.index();
  if (auto doc = json::parse(text_of(value))) return document_status_index(*doc);
  return std::nullopt;
}

// A decimal amount as the escrow rows hold it: digits with at most one leading '+'.
u128 escrow_amount(const json::Value& row) {
  const json::Value* v = row.find("amount_velkins");
  if (!v || !v->is_string()) return 0;
  std::string_view text = v->as_string();
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_u128(text).value_or(0);
}
std::int64_t escrow_expiry(const json::Value& row) {
  const json::Value* v = row.find("expires_at");
  if (!v) return 0;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_u64());
  return 0;
}
// Whole QV as a number; a quotient past 64 bits has no JSON number and is null.
json::Value whole_qv_number(u128 velkins) {
  const u128 q = velkins / 1'000'000;
  if (q > std::numeric_limits<std::uint64_t>::max()) return json::Value(nullptr);
  return json::Value(static_cast<std::uint64_t>(q));
}

}  // namespace

// ---- loans

ReadResult<json::Value> get_loan(const state::StateDb& db, std::string_view loan_id_hex) {
  const Bytes32 id = TESMIR_TRY(parse_loan_id_hex(loan_id_hex));
  return stored_json_or_null(db, state::Tree::loans, id);
}

ReadResult<WrittenList> get_loans_by_wallet(const state::StateDb& db, std::string_view wallet,
                                            std::size_t answer_limit) {
  return listed_documents(db, answer_limit, [&](const json::Value& doc) { return names_party(doc, wallet); });
}

ReadResult<WrittenList> get_loans_by_status(const state::StateDb& db, std::string_view wallet,
                                            std::string_view status, std::size_t answer_limit) {
  return listed_documents(db, answer_limit, [&](const json::Value& doc) {
    if (!names_party(doc, wallet)) return false;
    const json::Value* s = doc.find("status");
    const std::string_view stored = s && s->is_string() ? std::string_view(s->as_string()) : "pending";
    return stored == status;
  });
}

ReadResult<WrittenList> get_loan_offers(const state::StateDb& db, std::string_view borrower,
                                        std::size_t answer_limit) {
  return listed_documents(db, answer_limit, [&](const json::Value& doc) {
    return text_member_is(doc, "borrower_wallet", borrower) && text_member_is(doc, "status", "pending");
  });
}

ReadResult<std::vector<RpcLoanPaymentStage>> get_loan_payment_history(const state::StateDb& db,
                                                                      std::string_view loan_id_hex) {
  const Bytes32 id = TESMIR_TRY(parse_loan_id_hex(loan_id_hex));
  auto raw = state::get_loan_bytes(db, id);
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw) return std::unexpected(read_invalid_params("loan not found: " + std::string(loan_id_hex)));
  auto doc = json::parse(text_of(**raw));
  if (!doc) return std::unexpected(internal_error("failed to parse loan data"));
  std::vector<RpcLoanPaymentStage> out;
  if (const json::Value* stages = doc->find("stages"); stages && stages->is_array()) {
    out.reserve(stages->as_array().size());
    for (const json::Value& s : stages->as_array()) out.push_back(loan_stage_entry(s));
  }
  return out;
}

ReadResult<std::optional<RpcLoanDefault>> get_loan_default_record(const state::StateDb& db,
                                                                  std::string_view loan_id_hex) {
  const Bytes32 id = TESMIR_TRY(parse_loan_id_hex(loan_id_hex));
  auto record = state::get_loan_default(db, id);
  if (!record) return std::unexpected(read_internal(record.error()));
  if (!*record) return std::optional<RpcLoanDefault>{};
  return std::optional<RpcLoanDefault>(loan_default_to_rpc(**record));
}

ReadResult<RpcActiveLoanCounts> get_active_loan_count(const state::StateDb& db) {
  RpcActiveLoanCounts c;
  // By status position: Active, Defaulted, Reinstated, WrittenOff, Completed, EarlyPayoff,
  // AcceptedPendingRescission (counted as active), Closed, ChargedOff.
  std::uint64_t* const counters[9] = {&c.active,       &c.defaulted, &c.reinstated, &c.written_off, &c.completed,
                                      &c.early_payoff, &c.active,    &c.closed,     &c.charged_off};
  auto walked = db.scan_prefix(state::Tree::loans, {}, [&](ByteView key, ByteView value) {
    if (key.size() != kLoanKeyBytes) return true;
    if (auto at = loan_status_index(value)) ++*counters[*at];
    return true;
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  return c;
}

ReadResult<RpcLoanEscrowBalance> get_loan_escrow_balance(const state::StateDb& db, std::string_view wallet,
                                                         std::size_t answer_limit) {
  ListWriter loans(answer_limit);
  u128 total = 0;
  auto walked = db.scan_prefix(state::Tree::escrow_deposits, {}, [&](ByteView key, ByteView value) {
    // The loan collateral rows have longer keys and are never an escrow.
    if (key.size() != kLoanKeyBytes) return true;
    auto row = json::parse(text_of(value));
    if (!row || !row->is_object() || !text_member_is(*row, "lender_wallet", wallet)) return true;
    const u128 amount = escrow_amount(*row);
    total += amount;  // below the supply cap, which is far inside 128 bits
    json::Object e;
    e.set("amount_qv", whole_qv_number(amount));
    e.set("amount_velkins", json::Value(to_decimal(amount)));
    e.set("expires_at", json::Value(escrow_expiry(*row)));
    e.set("loan_id", json::Value(crypto::hex_encode(key)));
    return loans.add(json::Value(std::move(e)));
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  RpcLoanEscrowBalance o;
  o.loan_count = loans.count();
  o.loans = TESMIR_TRY(std::move(loans).take());
  o.total_locked_qv = whole_qv_number(total);
  o.total_locked_velkins = to_decimal(total);
  o.wallet = std::string(wallet);
  return o;
}

ReadResult<json::Value> get_loan_rules(const state::StateDb& db, std::string_view loan_id_hex) {
  const Bytes32 id = TESMIR_TRY(parse_loan_id_hex(loan_id_hex));
  auto rules = state::load_loan_rules_v1(db, id);
  if (!rules) return std::unexpected(read_internal(rules.error()));
  if (*rules) {
    u128 held = 0;
    if ((*rules)->collateral_qv) {
      auto collateral = state::read_loan_collateral(db, id);
      if (!collateral) return std::unexpected(read_internal(collateral.error()));
      if (*collateral) held = (*collateral)->amount_velkins;
    }
    return loan_rules_to_json(**rules, held);
  }
  auto friendly = state::get_friendly_loan(db, id);
  if (!friendly) return std::unexpected(read_internal(friendly.error()));
  return *friendly ? retired_loan_rules_notice() : json::Value(nullptr);
}

// ---- escrows, micro-loans and memos

ReadResult<json::Value> get_escrow(const state::StateDb& db, std::string_view escrow_id_hex) {
  auto key = crypto::hex_decode(escrow_id_hex);
  if (!key) return json::Value(nullptr);  // no key is looked up for text that names none
  return stored_json_or_null(db, state::Tree::escrow_accounts, *key);
}

ReadResult<json::Value> get_micro_loan(const state::StateDb& db, std::string_view loan_id_hex) {
  auto key = crypto::hex_decode(loan_id_hex);
  if (!key) return json::Value(nullptr);
  return stored_json_or_null(db, state::Tree::micro_loans, *key);
}

ReadResult<WrittenList> get_lender_memos(const state::StateDb& db, std::string_view loan_id_hex,
                                         std::size_t answer_limit) {
  return prefixed_values(db, state::Tree::loan_memos, loan_id_hex, answer_limit, [](ByteView) { return false; });
}

ReadResult<WrittenList> get_escrow_history(const state::StateDb& db, std::string_view escrow_id_hex,
                                           std::size_t answer_limit) {
  // The loans' escrows (raw 32-byte ids, which may begin with any text and a 0x3A byte) and
  // their collateral rows share the tree with the history and are never an entry of it.
  return prefixed_values(db, state::Tree::escrow_deposits, escrow_id_hex, answer_limit, [](ByteView key) {
    return key.size() == kLoanKeyBytes || text_of(key).starts_with(state::kLoanCollateralPrefix);
  });
}

}  // namespace tesmir::rpc
