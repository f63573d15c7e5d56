#pragma once
// Two registry records that share one shape, a flat run of texts and integers with a
// free-text `status`:
//  - AgentLoanRecord (`agent_loans`, keyed by the bytes of the lock id text): part of an
//    agent-managed lock's value lent to a registered agent until a return date;
//  - VerifierRecord (`verifier_registry`, keyed by the bytes of the wallet address text): a
//    bonded verifier of the verified delivery protocol.
// The codecs check no content: any fraction bit pattern (a NaN included), risk level, role
// or status decodes unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

struct AgentLoanRecord {
  std::string lock_id;
  std::string agent_wallet;
  std::string agent_name;
  std::uint64_t loan_amount_velkins = 0;
  std::uint64_t original_promise_value = 0;
  double investable_fraction = 0;  // stored as its binary64 bit pattern
  std::string return_wallet;
  std::uint64_t return_date = 0;
  std::uint32_t risk_level = 0;  // the grantor's, 1 to 100
  std::string investment_exclusions;  // comma-separated
  std::string grantor_intent;
  bool loan_package_encrypted = false;
  // Carried byte for byte; no reader of this system shows or interprets them.
  std::string opaque_text_1;
  std::string opaque_text_2;
  std::string opaque_text_3;
  std::uint64_t disbursed_at = 0;
  std::uint64_t returned_at = 0;
  std::uint64_t returned_velkins = 0;
  std::string status;
  TESMIR_FIELDS(AgentLoanRecord, lock_id, agent_wallet, agent_name, loan_amount_velkins, original_promise_value,
                investable_fraction, return_wallet, return_date, risk_level, investment_exclusions, grantor_intent,
                loan_package_encrypted, opaque_text_1, opaque_text_2, opaque_text_3, disbursed_at, returned_at,
                returned_velkins, status)
};

Bytes encode_agent_loan_record(const AgentLoanRecord& a);
// Bytes after `status` are ignored.
CodecResult<AgentLoanRecord> decode_agent_loan_record(std::span<const std::uint8_t> value);

struct VerifierRecord {
  std::string verifier_name;
  std::string wallet_address;  // its bytes are the tree key
  std::uint64_t bond_amount_qv = 0;  // counted in velkins despite the name
  std::string dilithium2_public_key_hex;
  std::string jurisdiction;
  std::string role;  // "QuorbelVault" or "BondedFinder"
  std::uint64_t approval_date = 0;
  std::string status;
  std::optional<std::uint64_t> exit_requested_epoch;
  std::optional<std::uint64_t> slashed_epoch;
  std::optional<std::string> slash_reason;
  TESMIR_FIELDS(VerifierRecord, verifier_name, wallet_address, bond_amount_qv, dilithium2_public_key_hex,
                jurisdiction, role, approval_date, status, exit_requested_epoch, slashed_epoch, slash_reason)
};

// Only the exact text marks an active verifier ("active" does not).
inline constexpr std::string_view kActiveVerifierStatus = "Active";
inline bool is_active(const VerifierRecord& v) { return v.status == kActiveVerifierStatus; }

Bytes encode_verifier_record(const VerifierRecord& v);
// Bytes after `slash_reason` are ignored.
CodecResult<VerifierRecord> decode_verifier_record(std::span<const std::uint8_t> value);

}  // namespace tesmir::records

// Compiled once, in agent_loan.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::AgentLoanRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::VerifierRecord)
