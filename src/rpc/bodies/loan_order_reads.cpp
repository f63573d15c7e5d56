// The reads of charge-offs, friendly and agent loans, TWAP and hedge orders and hedge
// instruments. The order, charge-off and friendly-loan reads answer a state failure with
// -32000 and its text, the agent and instrument reads with -32603; a walk that fails
// answers nothing of what it had collected. A listing is written as it walks and ends its
// walk with -32008 once the answer would pass the answer limit.
#include "rpc/bodies/body_helpers.hpp"
#include "rpc/bodies/loan_forms.hpp"
#include "rpc/bodies/loan_reads.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/loans/loan_events.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::rpc {

using state::ByteView;

namespace {

using body_helpers::text_of;
using body_helpers::bytes_of;

// Answers lookups and wallet or pool listings from the state store. A lookup turns its id into a
// key, asks the store, and keeps three outcomes apart: a failure becomes an error, an absent row a
// null or an empty optional, and a found row goes through its form in loan_forms. A listing
// filters rows inside the walk's visitor and hands each match to a ListWriter, which is emptied
// with take() only after the walk itself is known to have succeeded.
ReadError refused_state(const TesmirError& e) { return refused_from_display(e); }

constexpr std::string_view kActive = "Active";

ReadResult<WrittenList> friendly_loans_of(const state::StateDb& db, std::string_view wallet, bool active_only,
                                          std::size_t answer_limit) {
  ListWriter out(answer_limit);
  auto walked = state::walk_friendly_loans(db, wallet, [&](records::FriendlyLoanRecord&& l) {
    // True moves on to the next loan and false ends the walk. A loan that is filtered out gives
    // true before any JSON is built; an accepted one gives the result of add, which is how a full
    // answer stops the walk.
    return (active_only && l.status != kActive) || out.add(friendly_loan_to_json(l));
  });
  // The walk's own failure is tested first; passing the answer limit is reported by take() below.
  if (!walked) return std::unexpected(refused_state(walked.error()));
  return std::move(out).take();
}

ReadResult<WrittenList> twap_orders_of(const state::StateDb& db, std::string_view wallet, bool active_only,
                                       std::size_t answer_limit) {
  ListWriter out(answer_limit);
  auto walked = state::walk_twap_orders(db, wallet, [&](records::TwapOrderRecord&& o) {
    // An order with an amount past 64 bits has no object form and is listed as null, so it still
    // takes its place in the list.
    return (active_only && o.status != kActive) || out.add(twap_order_to_json(o).value_or(json::Value(nullptr)));
  });
  if (!walked) return std::unexpected(refused_state(walked.error()));
  return std::move(out).take();
}

}  // namespace

// ---- charge-offs

ReadResult<json::Value> get_charge_off_by_id(const state::StateDb& db, std::string_view loan_id_hex) {
  // A malformed id returns its error here, before the store is touched.
  const Bytes32 id = TESMIR_TRY(parse_loan_id_hex(loan_id_hex));
  auto record = state::get_charge_off(db, id);
  if (!record) return std::unexpected(refused_state(record.error()));
  // The outer result was tested above; `*record` is the optional inside it and `**record` the
  // record itself.
  return *record ? charge_off_to_json(**record) : json::Value(nullptr);
}

ReadResult<WrittenList> get_loan_charge_offs(const state::StateDb& db, std::string_view wallet,
                                             std::size_t answer_limit) {
  ListWriter out(answer_limit);
  // The empty prefix visits every charge-off, so the cost grows with the whole tree and not with
  // the rows of this wallet.
  auto walked = db.scan_prefix(state::Tree::charge_offs, {}, [&](ByteView, ByteView value) {
    auto record = records::ChargeOffRecord::decode(value);
    // The order of the tests matters: the record may be read only once decoding has succeeded. A
    // row that does not decode is passed over like one of another lender.
    return !record || record->lender_wallet != wallet || out.add(charge_off_to_json(*record));
  });
  if (!walked) return std::unexpected(refused_state(walked.error()));
  return std::move(out).take();
}

// ---- friendly loans

ReadResult<json::Value> get_friendly_loan(const state::StateDb& db, std::string_view loan_id) {
  // This parser's errors carry no decoder text, so a bad id reads differently here than in the
  // charge-off and order lookups.
  const Bytes32 id = TESMIR_TRY(parse_hash32_param(loan_id));
  auto loan = state::get_friendly_loan(db, id);
  if (!loan) return std::unexpected(refused_state(loan.error()));
  return *loan ? friendly_loan_to_json(**loan) : json::Value(nullptr);
}

ReadResult<WrittenList> get_friendly_loans_by_wallet(const state::StateDb& db, std::string_view wallet,
                                                     std::size_t answer_limit) {
  return friendly_loans_of(db, wallet, false, answer_limit);
}

ReadResult<WrittenList> get_active_friendly_loans(const state::StateDb& db, std::string_view wallet,
                                                  std::size_t answer_limit) {
  return friendly_loans_of(db, wallet, true, answer_limit);
}

// ---- agent loans and custody

ReadResult<std::optional<RpcAgentLoan>> get_agent_loan_record(const state::StateDb& db, std::string_view lock_id) {
  // The lock id's own bytes are the key, with no hexadecimal decoding and no length test, so text
  // that names no lock is simply an absent row.
  auto raw = db.get(state::Tree::agent_loans, bytes_of(lock_id));
  if (!raw) return std::unexpected(read_internal(raw.error()));
  if (!*raw) return std::optional<RpcAgentLoan>{};
  auto record = records::decode_agent_loan_record(**raw);
  // A row that is present but does not decode is an error here, not an empty answer, which keeps
  // it apart from an unknown lock. The decoder's detail is wrapped in a TesmirError because that
  // is what read_internal is given elsewhere.
  if (!record) return std::unexpected(read_internal(TesmirError::Serialization(ErrorText(record.error().detail))));
  return std::optional<RpcAgentLoan>(agent_loan_to_rpc(*record));
}

ReadResult<std::optional<RpcAgentCustody>> get_agent_custody_record(const state::StateDb& db,
                                                                    std::string_view lock_id) {
  // The store call hands back a decoded record, so no separate decode step is needed as it is for
  // the agent loan.
  auto record = state::get_agent_custody_record(db, bytes_of(lock_id));
  if (!record) return std::unexpected(read_internal(record.error()));
  if (!*record) return std::optional<RpcAgentCustody>{};
  return std::optional<RpcAgentCustody>(agent_custody_to_rpc(**record));
}

// ---- TWAP and hedge orders

ReadResult<json::Value> get_twap_order(const state::StateDb& db, std::string_view order_id_hex) {
  const Bytes32 id = TESMIR_TRY(parse_order_id_hex(order_id_hex));
  auto order = state::get_twap_order(db, id);
  if (!order) return std::unexpected(refused_state(order.error()));
  if (!*order) return json::Value(nullptr);
  // Null is also the answer for a stored order whose total or remaining amount passes 64 bits, in
  // line with the listings.
  return twap_order_to_json(**order).value_or(json::Value(nullptr));
}

ReadResult<WrittenList> get_twap_orders_by_wallet(const state::StateDb& db, std::string_view wallet,
                                                  std::size_t answer_limit) {
  return twap_orders_of(db, wallet, false, answer_limit);
}

ReadResult<WrittenList> get_active_twap_orders(const state::StateDb& db, std::string_view wallet,
                                               std::size_t answer_limit) {
  return twap_orders_of(db, wallet, true, answer_limit);
}

ReadResult<json::Value> get_hedge_twap_order(const state::StateDb& db, std::string_view order_id_hex) {
  const Bytes32 id = TESMIR_TRY(parse_order_id_hex(order_id_hex));
  auto order = state::get_hedge_twap_order(db, id);
  if (!order) return std::unexpected(refused_state(order.error()));
  return *order ? hedge_twap_order_to_json(**order) : json::Value(nullptr);
}

ReadResult<WrittenList> get_hedge_twap_orders_by_wallet(const state::StateDb& db, std::string_view wallet,
                                                        std::size_t answer_limit) {
  ListWriter out(answer_limit);
  auto walked = db.scan_prefix(state::Tree::hedge_twap_orders, {}, [&](ByteView, ByteView value) {
    auto order = records::HedgeTwapOrderRecord::decode(value);
    // As with charge-offs, undecodable rows and other wallets' orders give true and are skipped
    // before any JSON is built. Orders of every status are listed.
    return !order || order->wallet != wallet || out.add(hedge_twap_order_to_json(*order));
  });
  if (!walked) return std::unexpected(refused_state(walked.error()));
  return std::move(out).take();
}

ReadResult<RpcHedgeInstruments> get_hedge_instruments(const state::StateDb& db, std::string_view pool_id,
                                                      std::size_t answer_limit) {
  ListWriter found(answer_limit);
  auto walked = db.scan_prefix(state::Tree::hedge_instruments, {}, [&](ByteView, ByteView value) {
    auto doc = json::parse(text_of(value));
    // Rows that are not JSON objects are passed over before any member is looked up, so one such
    // row does not end the listing.
    if (!doc || !doc->is_object()) return true;
    const json::Value* pool = doc->find("pool_id");
    // The pool is matched as exact text, and an instrument without a text `pool_id` belongs to no
    // pool. A match is written as the stored document, with no record type in between.
    return !pool || !pool->is_string() || pool->as_string() != pool_id || found.add(*doc);
  });
  if (!walked) return std::unexpected(read_internal(walked.error()));
  RpcHedgeInstruments out;
  // Read before take(), which moves out of the writer; the count must not be asked of a moved-from
  // object.
  out.count = found.count();
  out.instruments = TESMIR_TRY(std::move(found).take());
  // The pool id is echoed from the request, not read from a row, so it is filled in even when no
  // instrument matched.
  out.pool_id = std::string(pool_id);
  return out;
}

}  // namespace tesmir::rpc
