#pragma once
// The answer forms of the loan side of the ledger, written once for every read that shows
// them: the friendly-loan, TWAP, hedge-order and charge-off objects, the loan rules, the
// payment stage, the default, agent-loan and custody records and the three obligation
// objects. The generic objects are json::Values, which the answer writes with the members
// of every object in ascending byte order of their names; a 32-byte id inside them is an
// array of 32 numbers, never hexadecimal text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/int128.hpp"
#include "core/json/value.hpp"
#include "core/types.hpp"
#include "rpc/bodies/outcome.hpp"
#include "rpc/records/loans.hpp"

namespace tesmir::records {
struct FriendlyLoanRecord;
struct TwapOrderRecord;
struct HedgeTwapOrderRecord;
struct ChargeOffRecord;
struct LoanDefaultRecord;
struct LoanRulesV1;
struct AgentLoanRecord;
struct AgentCustodyRecord;
}  // namespace tesmir::records

namespace tesmir::rpc {

// ---- ids in parameters (upper- and lower-case digits alike)
// -32602 "Invalid hex" (odd length or a bad digit) or "Expected 32 bytes".
ReadResult<Bytes32> parse_hash32_param(std::string_view text);
// -32602 "invalid hex: " + the decoder's text, or "loan_id must be 32 bytes (64 hex chars)".
ReadResult<Bytes32> parse_loan_id_hex(std::string_view text);
// -32602 "invalid hex: " + the decoder's text, or "order_id must be 32 bytes".
ReadResult<Bytes32> parse_order_id_hex(std::string_view text);

// Bytes as an array of numbers 0 to 255, in order.
json::Value byte_array(std::span<const std::uint8_t> bytes);

// ---- friendly loans, orders, charge-offs
// The 27 members of the record, options as null.
json::Value friendly_loan_to_json(const records::FriendlyLoanRecord& loan);
// The 11 members from `created_at` to `wallet`; nothing when an amount has no JSON number
// (more than 64 bits).
std::optional<json::Value> twap_order_to_json(const records::TwapOrderRecord& order);
// The 11 members from `created_at` to `wallet`, `max_rate_bps` null without a cap.
json::Value hedge_twap_order_to_json(const records::HedgeTwapOrderRecord& order);
// The 8 members; `reason` is the variant's name, or {"Other": text}.
json::Value charge_off_to_json(const records::ChargeOffRecord& record);

// ---- loan rules
inline constexpr std::string_view kRetiredLoanFamily =
    "FriendlyLoan (81-85), the cents-pegged loan: retired, never enabled";
// The terms object. `collateral_qv` and `collateral_held_velkins` (`held` in decimal: the
// collateral held, 0 without a collateral record) appear only when the rules carry
// collateral, `liquidation_threshold_pct` only when set; the other absent options are null.
json::Value loan_rules_to_json(const records::LoanRulesV1& rules, u128 held);
// {"family": kRetiredLoanFamily, "retired": true}: the rules answer for a friendly loan.
json::Value retired_loan_rules_notice();

// ---- typed records
// One element of a stored `stages` array; a member of another kind, a negative or a
// fractional number takes the default.
RpcLoanPaymentStage loan_stage_entry(const json::Value& element);
RpcLoanDefault loan_default_to_rpc(const records::LoanDefaultRecord& record);
RpcAgentLoan agent_loan_to_rpc(const records::AgentLoanRecord& record);
RpcAgentCustody agent_custody_to_rpc(const records::AgentCustodyRecord& record);

// ---- obligations (a loan document read as a claim its holder can transfer)
// `current_owner` when present, else `lender_wallet`; the member found gives its text when
// it is a string and "" otherwise (a present `current_owner` never falls back).
std::string obligation_owner(const json::Value& record);
// {current_owner, obligation_id}; the id is the caller's text unchanged.
json::Value obligation_owner_object(std::string_view id_text, const json::Value& record);
// {active_tranches, current_owner, obligation_id, retired_fraction, status, tranche_count,
// transferable}, every member defaulted when the record is not an object.
json::Value obligation_status_object(std::string_view id_text, const json::Value& record);

}  // namespace tesmir::rpc
