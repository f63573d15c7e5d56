#pragma once
// The reads of the loan side of the ledger: loans and their listings, escrows, micro-loans,
// memos, loan rules, defaults and counts; obligations and tranches; charge-offs; friendly
// and agent loans; TWAP and hedge orders and hedge instruments. None takes a read guard:
// each reads the trees record by record beside the apply loop, so a walk that overlaps a
// commit may show some rows before it and some after.
//
// A failed store read is an error (-32603 with the store's text, or -32000 for the order,
// charge-off and friendly-loan reads), never an absent record or a shorter list. What the
// stored data itself may lack is answered as each read says: an absent record is null (or
// "Obligation not found" for the obligation reads), and the listings pass over rows that
// are not what they list. Wallet parameters of the listings are compared byte for byte with
// the stored texts and never decoded.
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "rpc/bodies/bounded_answer.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/method_table.hpp"
#include "rpc/records/loans.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

// ---- loans (tree `loans`: a loan is a row whose key is exactly 32 bytes)
// The stored document written back with sorted members; null when absent or not JSON.
ReadResult<json::Value> get_loan(const state::StateDb& db, std::string_view loan_id_hex);
// Documents naming the wallet as `lender_wallet` or `borrower_wallet`, each once, in key order.
// Each listing is written as it walks and refused (-32008) once it would pass `answer_limit`.
ReadResult<WrittenList> get_loans_by_wallet(const state::StateDb& db, std::string_view wallet,
                                            std::size_t answer_limit = kAnswerLimit);
// The wallet's documents whose `status` string (or "pending" without one) is `status`.
ReadResult<WrittenList> get_loans_by_status(const state::StateDb& db, std::string_view wallet,
                                            std::string_view status, std::size_t answer_limit = kAnswerLimit);
// The borrower's documents whose `status` is the string "pending".
ReadResult<WrittenList> get_loan_offers(const state::StateDb& db, std::string_view borrower,
                                        std::size_t answer_limit = kAnswerLimit);
ReadResult<std::vector<RpcLoanPaymentStage>> get_loan_payment_history(const state::StateDb& db,
                                                                      std::string_view loan_id_hex);
ReadResult<std::optional<RpcLoanDefault>> get_loan_default_record(const state::StateDb& db,
                                                                  std::string_view loan_id_hex);
// Each loan is read as the binary record, else the typed JSON record, else by the `status`
// member of the document the loan verbs keep; a loan none of them reads is not counted.
ReadResult<RpcActiveLoanCounts> get_active_loan_count(const state::StateDb& db);
// The escrows whose `lender_wallet` is the wallet, with their total.
struct RpcLoanEscrowBalance {
  std::uint64_t loan_count = 0;
  WrittenList loans;
  json::Value total_locked_qv;
  std::string total_locked_velkins;
  std::string wallet;
  TESMIR_FIELDS(RpcLoanEscrowBalance, loan_count, loans, total_locked_qv, total_locked_velkins, wallet)
};
ReadResult<RpcLoanEscrowBalance> get_loan_escrow_balance(const state::StateDb& db, std::string_view wallet,
                                                         std::size_t answer_limit = kAnswerLimit);
// The terms object, the retirement notice for a friendly loan, or null.
ReadResult<json::Value> get_loan_rules(const state::StateDb& db, std::string_view loan_id_hex);

// ---- escrows, micro-loans and memos
// The stored JSON under the decoded id (any length); null for text that is not hexadecimal,
// an absent key or bytes that are not JSON.
ReadResult<json::Value> get_escrow(const state::StateDb& db, std::string_view escrow_id_hex);
ReadResult<json::Value> get_micro_loan(const state::StateDb& db, std::string_view loan_id_hex);
// Every JSON value filed under the text followed by ":", in key order (the text is not
// decoded: another letter case finds nothing). The escrow history passes over the loans'
// escrow and collateral rows that share its tree.
ReadResult<WrittenList> get_lender_memos(const state::StateDb& db, std::string_view loan_id_hex,
                                         std::size_t answer_limit = kAnswerLimit);
ReadResult<WrittenList> get_escrow_history(const state::StateDb& db, std::string_view escrow_id_hex,
                                           std::size_t answer_limit = kAnswerLimit);

// ---- obligations and tranches (the loan document; absent: -32603 "Obligation not found")
inline constexpr std::string_view kObligationNotFound = "Obligation not found";
inline constexpr std::string_view kObligationNotJson = "Deserialization error";
ReadResult<json::Value> get_obligation_owner(const state::StateDb& db, std::string_view obligation_id);
ReadResult<json::Value> get_obligation_status(const state::StateDb& db, std::string_view obligation_id);
// Every row whose document names the wallet as its owner; rows that are not JSON are passed
// over. An empty wallet lists the documents that name no owner at all.
struct RpcObligationsOfOwner {
  std::uint64_t count = 0;
  WrittenList obligation_ids;  // hexadecimal of each row's key, in key order
  std::string wallet;
  TESMIR_FIELDS(RpcObligationsOfOwner, count, obligation_ids, wallet)
};
ReadResult<RpcObligationsOfOwner> get_obligations_by_owner(const state::StateDb& db, std::string_view wallet,
                                                         std::size_t answer_limit = kAnswerLimit);
ReadResult<json::Value> get_tranches(const state::StateDb& db, std::string_view parent_obligation_id);
ReadResult<json::Value> get_transfer_history(const state::StateDb& db, std::string_view obligation_id);
ReadResult<json::Value> get_yield_inputs(const state::StateDb& db, std::string_view obligation_id);

// ---- charge-offs, friendly and agent loans
ReadResult<json::Value> get_charge_off_by_id(const state::StateDb& db, std::string_view loan_id_hex);
// The lender's charge-offs in loan id order; a record that does not decode is left out.
ReadResult<WrittenList> get_loan_charge_offs(const state::StateDb& db, std::string_view wallet,
                                             std::size_t answer_limit = kAnswerLimit);
ReadResult<json::Value> get_friendly_loan(const state::StateDb& db, std::string_view loan_id);
// One friendly loan that does not read fails both listings.
ReadResult<WrittenList> get_friendly_loans_by_wallet(const state::StateDb& db, std::string_view wallet,
                                                     std::size_t answer_limit = kAnswerLimit);
ReadResult<WrittenList> get_active_friendly_loans(const state::StateDb& db, std::string_view wallet,
                                                  std::size_t answer_limit = kAnswerLimit);
// Keyed by the bytes of the caller's text, unchanged.
ReadResult<std::optional<RpcAgentLoan>> get_agent_loan_record(const state::StateDb& db, std::string_view lock_id);
ReadResult<std::optional<RpcAgentCustody>> get_agent_custody_record(const state::StateDb& db,
                                                                    std::string_view lock_id);

// ---- TWAP and hedge orders, hedge instruments
ReadResult<json::Value> get_twap_order(const state::StateDb& db, std::string_view order_id_hex);
// An order whose amounts have no JSON number is null in its place.
ReadResult<WrittenList> get_twap_orders_by_wallet(const state::StateDb& db, std::string_view wallet,
                                                  std::size_t answer_limit = kAnswerLimit);
ReadResult<WrittenList> get_active_twap_orders(const state::StateDb& db, std::string_view wallet,
                                               std::size_t answer_limit = kAnswerLimit);
ReadResult<json::Value> get_hedge_twap_order(const state::StateDb& db, std::string_view order_id_hex);
ReadResult<WrittenList> get_hedge_twap_orders_by_wallet(const state::StateDb& db, std::string_view wallet,
                                                        std::size_t answer_limit = kAnswerLimit);
// {"count","instruments","pool_id"}: the pool's instruments, in key order.
struct RpcHedgeInstruments {
  std::uint64_t count = 0;
  WrittenList instruments;
  std::string pool_id;
  TESMIR_FIELDS(RpcHedgeInstruments, count, instruments, pool_id)
};
ReadResult<RpcHedgeInstruments> get_hedge_instruments(const state::StateDb& db, std::string_view pool_id,
                                                      std::size_t answer_limit = kAnswerLimit);

// The 32 methods above.
void register_loan_reads(MethodRegistry& reg);

}  // namespace tesmir::rpc
