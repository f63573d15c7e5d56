#pragma once
// The typed answers of the loan reads: each written member by member in its declared order
// (never sorted), every member always present. Amounts here are the plain numbers the
// stored records hold; the loan reads that answer generic JSON values build them in
// rpc/bodies/loan_forms.
#include <cstdint>
#include <string>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"

namespace tesmir::rpc {

// One stage of a loan's payment schedule as the stored document states it.
struct RpcLoanPaymentStage {
  std::uint32_t stage_index = 0;
  std::uint64_t due_at = 0;
  std::uint64_t amount_qv = 0;
  std::string pay_as = "QV";
  std::string payment_type = "principal_and_interest";
  TESMIR_FIELDS(RpcLoanPaymentStage, stage_index, due_at, amount_qv, pay_as, payment_type)
};

// A loan's default record, its id in lower-case hexadecimal.
struct RpcLoanDefault {
  json::Hex32 loan_id;
  std::uint32_t missed_stage_index = 0;
  std::uint64_t missed_amount_qv = 0;
  std::uint32_t days_overdue = 0;
  std::uint64_t outstanding_balance_qv = 0;
  std::uint32_t stages_remaining = 0;
  std::uint64_t defaulted_at = 0;
  std::string memo;
  TESMIR_FIELDS(RpcLoanDefault, loan_id, missed_stage_index, missed_amount_qv, days_overdue, outstanding_balance_qv,
                stages_remaining, defaulted_at, memo)
};

// The stored loans by status; every loan read falls in exactly one count.
struct RpcActiveLoanCounts {
  std::uint64_t active = 0;  // Active and AcceptedPendingRescission
  std::uint64_t defaulted = 0;
  std::uint64_t completed = 0;
  std::uint64_t written_off = 0;
  std::uint64_t early_payoff = 0;
  std::uint64_t reinstated = 0;
  std::uint64_t closed = 0;
  std::uint64_t charged_off = 0;
  TESMIR_FIELDS(RpcActiveLoanCounts, active, defaulted, completed, written_off, early_payoff, reinstated, closed,
                charged_off)
};

// An agent loan without the three texts no reader shows; the investable share is the
// stored number as a double, unscaled.
struct RpcAgentLoan {
  std::string lock_id;
  std::string agent_wallet;
  std::string agent_name;
  std::uint64_t loan_amount_velkins = 0;
  std::uint64_t original_promise_value = 0;
  double investable_fraction = 0;
  std::string return_wallet;
  std::uint64_t return_date = 0;
  std::uint32_t risk_level = 0;
  std::string investment_exclusions;
  std::string grantor_intent;
  bool loan_package_encrypted = false;
  std::uint64_t disbursed_at = 0;
  std::uint64_t returned_at = 0;
  std::uint64_t returned_velkins = 0;
  std::string status;
  TESMIR_FIELDS(RpcAgentLoan, lock_id, agent_wallet, agent_name, loan_amount_velkins, original_promise_value,
                investable_fraction, return_wallet, return_date, risk_level, investment_exclusions, grantor_intent,
                loan_package_encrypted, disbursed_at, returned_at, returned_velkins, status)
};

// An agent's custody of a lock, every member copied from the stored record.
struct RpcAgentCustody {
  std::string lock_id;
  std::string agent_name;
  std::string agent_wallet;
  std::string agent_code_hash;
  std::string operator_wallet;
  std::string axiom_version_hash;
  std::uint64_t grantor_consent_at = 0;
  std::uint64_t agent_consent_at = 0;
  std::uint64_t released_at = 0;
  std::uint64_t amount_velkins = 0;
  std::string statement;
  TESMIR_FIELDS(RpcAgentCustody, lock_id, agent_name, agent_wallet, agent_code_hash, operator_wallet,
                axiom_version_hash, grantor_consent_at, agent_consent_at, released_at, amount_velkins, statement)
};

}  // namespace tesmir::rpc
