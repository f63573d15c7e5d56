#pragma once
// Stores of the loan and hedging verbs: charge-offs, TWAP orders, escrow deposits and loan
// collateral rows, loan defaults, friendly loans, and the decoders of agent custody records.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/records/loans/loan_events.hpp"

namespace tesmir::state {

Result<void> put_charge_off(StateDb& db, const records::ChargeOffRecord& record);
Result<std::optional<records::ChargeOffRecord>> get_charge_off(const StateDb& db, const Bytes32& loan_id);

Result<void> put_twap_order(StateDb& db, const records::TwapOrderRecord& order);
Result<std::optional<records::TwapOrderRecord>> get_twap_order(const StateDb& db, const Bytes32& order_id);
// The orders whose `wallet` is exactly `wallet`, in key order. Undecodable rows are
// skipped; a row the store fails to deliver ends the walk with its error.
Result<std::vector<records::TwapOrderRecord>> iter_twap_orders(const StateDb& db, std::string_view wallet);
// The same orders handed to `visit` one at a time as the walk reads them; `visit` returns
// false to end the walk there.
Result<void> walk_twap_orders(const StateDb& db, std::string_view wallet,
                              const std::function<bool(records::TwapOrderRecord&&)>& visit);

Result<void> put_hedge_twap_order(StateDb& db, const records::HedgeTwapOrderRecord& order);
Result<std::optional<records::HedgeTwapOrderRecord>> get_hedge_twap_order(const StateDb& db,
                                                                          const Bytes32& order_id);

// Escrow deposits by 32-byte escrow id, and a loan's collateral under "loan_collateral/v1/"
// and the loan id; both are the compact JSON {"amount_velkins","expires_at","lender_wallet"}.
inline constexpr std::string_view kLoanCollateralPrefix = "loan_collateral/v1/";
Result<std::optional<json::Value>> get_escrow_deposit(const StateDb& db, const Bytes32& escrow_id);
Result<void> put_escrow_deposit(StateDb& db, const Bytes32& escrow_id, std::string_view lender_wallet,
                                Balance amount_velkins, Timestamp expires_at);
Result<void> remove_escrow_deposit(StateDb& db, const Bytes32& escrow_id);
Result<void> put_loan_collateral_escrow(StateDb& db, const Bytes32& loan_id, std::string_view lender_wallet,
                                        Balance amount_velkins);
Result<void> remove_loan_collateral(StateDb& db, const Bytes32& loan_id);
Bytes loan_collateral_key(const Bytes32& loan_id);
// Every row with its JSON value, in key order; rows that are not JSON are passed over, and a
// store failure fails the walk.
Result<std::vector<std::pair<Bytes, json::Value>>> iter_escrow_deposits(const StateDb& db);

Result<void> put_loan_default(StateDb& db, const Bytes32& loan_id, const records::LoanDefaultRecord& record);
Result<std::optional<records::LoanDefaultRecord>> get_loan_default(const StateDb& db, const Bytes32& loan_id);

Result<void> put_friendly_loan(StateDb& db, const records::FriendlyLoanRecord& loan);
Result<std::optional<records::FriendlyLoanRecord>> get_friendly_loan(const StateDb& db, const Bytes32& loan_id);
// Strict walk: the loans whose lender is `wallet` or whose borrower wallet is `wallet`, in key
// order; one unparseable row fails the walk for every wallet.
Result<std::vector<records::FriendlyLoanRecord>> iter_friendly_loans(const StateDb& db, std::string_view wallet);
// The same loans handed to `visit` one at a time as the walk reads them; `visit` returns false
// to end the walk there (a row past that point is not read, so it fails nothing).
Result<void> walk_friendly_loans(const StateDb& db, std::string_view wallet,
                                 const std::function<bool(records::FriendlyLoanRecord&&)>& visit);

// ---- the loan document and its side records
// The document's bytes under the loan id in `loans` (journaled), with its entry in the index
// of loans in their rescission window (due at `rescission_expires_at`) kept beside it.
Result<void> put_loan_bytes(StateDb& db, const Bytes32& loan_id, ByteView bytes);
// The index time of a document in its rescission window, nothing for any other document.
std::optional<std::uint64_t> rescission_due_at(ByteView bytes);
// The loans whose rescission window has closed at `now`, in loan id order (the index is built
// from the `loans` tree once, on a database that predates it).
Result<std::vector<Bytes32>> loans_rescission_due(StateDb& db, Timestamp now);
// Takes a document written outside put_loan_bytes (an atomic transition) out of the index.
Result<void> unfile_rescission(StateDb& db, const Bytes32& loan_id, ByteView prior);
// The store's atomic transition of one loan document with its account deltas
// (StateDb::atomic_transition), the document taken out of the rescission index as it moves.
Result<bool> transition_loan(StateDb& db, const Bytes32& loan_id, const AtomicTransform& transform,
                             std::span<const AtomicDelta> deltas);

// The rescission escrow of an accepted loan: `escrow_deposits` under the bare loan id.
Result<void> put_rescission_escrow(StateDb& db, const Bytes32& loan_id, std::string_view lender_wallet,
                                   Balance amount_velkins, Timestamp expires_at);

// A wallet's loan actions of the last day: meta "rl:loan:" + the wallet's Base58, a JSON
// array of integers. Absent reads as empty; a value that is not such an array is a Storage
// error (reading it as empty would admit past the ceiling).
Result<std::vector<std::int64_t>> read_loan_rate_window(const StateDb& db, std::string_view wallet);
Result<void> put_loan_rate_window(StateDb& db, std::string_view wallet, const std::vector<std::int64_t>& window);

// The time of a loan's last accepted default record: meta "rl:default:" + hex id, one JSON
// integer. A value that is not one is a Storage error.
Result<std::optional<std::int64_t>> read_loan_default_stamp(const StateDb& db, const Bytes32& loan_id);
Result<void> put_loan_default_stamp(StateDb& db, const Bytes32& loan_id, std::int64_t at);

// The rules record of a v1 loan: meta "loan_rules:v1:" + hex id. Nothing for a loan admitted
// under the earlier rules; a present value that does not decode is a Storage error.
std::string loan_rules_v1_key(const Bytes32& loan_id);
Result<std::optional<records::LoanRulesV1>> load_loan_rules_v1(const StateDb& db, const Bytes32& loan_id);
Result<void> put_loan_rules_v1(StateDb& db, const Bytes32& loan_id, const records::LoanRulesV1& rules);

// The collateral of a secured v1 loan, its shape checked.
struct LoanCollateralRecord {
  std::string owner;  // the borrower, Base58
  u128 amount_velkins = 0;
};
Result<std::optional<LoanCollateralRecord>> read_loan_collateral(const StateDb& db, const Bytes32& loan_id);

// Lender memos in `loan_memos` under "<hex loan id>:<hex default record id>".
std::string lender_memo_key(const Bytes32& loan_id, const Bytes32& default_record_id);
Result<bool> lender_memo_exists(const StateDb& db, std::string_view key);
Result<void> put_lender_memo(StateDb& db, const Bytes32& loan_id, const Bytes32& default_record_id,
                             std::string_view memo);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_charge_off);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_twap_order);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_hedge_twap_order);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_escrow_deposit);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_escrow_deposit);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_loan_collateral_escrow);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_loan_collateral);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_loan_default);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_friendly_loan);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_loan_bytes);
TESMIR_JOURNALED_WRITE(&tesmir::state::unfile_rescission);
TESMIR_JOURNALED_WRITE(&tesmir::state::transition_loan);
// The due read builds its index on first use, through the journal.
TESMIR_JOURNALED_WRITE(&tesmir::state::loans_rescission_due);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_rescission_escrow);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_loan_rate_window);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_loan_default_stamp);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_loan_rules_v1);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_lender_memo);
