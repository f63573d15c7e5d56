#pragma once
// Stores of the loan and hedging verbs: charge-offs, TWAP orders, escrow deposits and loan
// collateral rows, loan defaults, friendly loans, and the decoders of agent custody records.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "state/db.hpp"
#include "state/records/friendly_loan.hpp"
#include "state/records/loan_events.hpp"

namespace tesmir::state {

Result<void> put_charge_off(StateDb& db, const records::ChargeOffRecord& record);
Result<std::optional<records::ChargeOffRecord>> get_charge_off(const StateDb& db, const Bytes32& loan_id);

Result<void> put_twap_order(StateDb& db, const records::TwapOrderRecord& order);
Result<std::optional<records::TwapOrderRecord>> get_twap_order(const StateDb& db, const Bytes32& order_id);
// The orders whose `wallet` is exactly `wallet`, in key order. Undecodable rows are
// skipped; a row the store fails to deliver ends the walk with its error.
Result<std::vector<records::TwapOrderRecord>> iter_twap_orders(const StateDb& db, std::string_view wallet);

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

}  // namespace tesmir::state
