#pragma once
// The native QV cash deed handler of NativeQvDeedFund (229, plain form) and NativeQvDeedRedeem
// (230). Included by the native verbs' frame, the strategy-deed funding that reuses it, and
// their tests.
#include <cstdint>
#include <expected>

#include "state/engine/verb.hpp"

namespace tesmir::native_qv_cash {
enum class Error : std::uint8_t;
struct Identity;
struct GrantTerms;
class NativeDebitPlan;
class CashTransitionPlan;
}  // namespace tesmir::native_qv_cash

namespace tesmir::engine {

// The plain handler; the action must be a 229 or a 230.
VerbResult apply_native_qv_deed(const VerbCtx& c);
// Its twin for the funding of a strategy deed (with a synthesized 229): the same in every
// check, message and write but the funding debit.
VerbResult apply_native_qv_deed_m4(const VerbCtx& c);

// The real funding debit of the sender's working copy through its staging handle: true when
// it was deferred into a Protected Send pending send. The funding passes the account's
// funding policy.
using FundingDebit = std::expected<bool, TesmirError> (*)(Staging& staging, records::Account& sender, u128 amount,
                                                          std::int64_t now);
// The plain funding debit; a debit the policy reroutes is refused. `debit` stands in for the
// funding policy in tests (null: the policy itself).
VerbResult debit_native_qv_funding(Staging& staging, records::Account& sender, u128 amount, std::int64_t now,
                                   FundingDebit debit = nullptr);
// The twin's: no debit at all for a zero amount, and its own refusal for a rerouted one.
VerbResult debit_native_qv_funding_m4(Staging& staging, records::Account& sender, u128 amount, std::int64_t now,
                                      FundingDebit debit = nullptr);

// A planner error as the handler reports it: Other with the bare variant name.
TesmirError cash_error_text(native_qv_cash::Error e);

// Whether a plan asks for exactly the one offset its verb allows and nothing else.
bool is_plain_funding_plan(const native_qv_cash::CashTransitionPlan& plan, const native_qv_cash::Identity& identity,
                           const native_qv_cash::GrantTerms& grant, const native_qv_cash::NativeDebitPlan& debit);
bool is_plain_redemption_plan(const native_qv_cash::CashTransitionPlan& plan, const Id32& beneficiary,
                              u128 committed_reserve);

}  // namespace tesmir::engine
