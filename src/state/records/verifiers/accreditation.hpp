#pragma once
// The verifier set's stored records: one accreditation (tree `accreditations`, keyed by its
// raw id) and the two receipts that make it count (meta tree, keyed by the id's lower-case
// hex). All three are the fields in declaration order through the one wire codec, so the
// enumerations encode exactly as the accreditation verbs carry them. The digests bind a
// receipt to the record it was written for: each hashes a tag with its closing zero byte,
// then the record's bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/actions/verifiers.hpp"
#include "core/types.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

inline constexpr std::string_view kAdmissionReceiptPrefix = "accreditation_admission:v1:";
inline constexpr std::string_view kWithdrawalReceiptPrefix = "accreditation_withdrawal:v1:";
// The tags include their terminating zero byte: a digest over the characters alone differs.
inline constexpr std::string_view kAdmittedGrantTag{"tesmir:accreditation:admitted-grant:v1\0", 39};
inline constexpr std::string_view kWithdrawalTag{"tesmir:accreditation:withdrawal:v1\0", 35};
inline constexpr std::string_view kBeforeWithdrawalTag{"tesmir:accreditation:before-withdrawal:v1\0", 42};

struct AccreditationWithdrawal {
  AccreditationWithdrawalGround ground;
  AccreditationWithdrawalEffect effect;
  Timestamp effective_at = 0;
  std::optional<Bytes32> evidence_hash;
  TESMIR_FIELDS(AccreditationWithdrawal, ground, effect, effective_at, evidence_hash)
};

struct AccreditationRecord {
  Bytes32 accreditation_id{};
  Bytes32 verifier{};
  AccreditationScope scope{};
  AccreditationAuthority authority;
  std::optional<Balance> bond_velkins;
  std::optional<std::uint32_t> attestation_limit;
  std::optional<std::uint64_t> limit_period_seconds;
  std::optional<Timestamp> expires_at;
  Timestamp accredited_at = 0;
  std::optional<AccreditationWithdrawal> withdrawal;
  TESMIR_FIELDS(AccreditationRecord, accreditation_id, verifier, scope, authority, bond_velkins, attestation_limit,
                limit_period_seconds, expires_at, accredited_at, withdrawal)
};

namespace admission_capability {
struct SelfAttested {
  TESMIR_FIELDS(SelfAttested)
};
// The admitting verifier's own accreditation.
struct Predecessor {
  Bytes32 accreditation_id{};
  TESMIR_FIELDS(Predecessor, accreditation_id)
};
struct Founder {
  TESMIR_FIELDS(Founder)
};
struct Governance {
  TESMIR_FIELDS(Governance)
};
}  // namespace admission_capability

// The standing under which the signer of the admitting transaction admitted an accreditation.
using AdmissionCapability = std::variant<admission_capability::SelfAttested, admission_capability::Predecessor,
                                         admission_capability::Founder, admission_capability::Governance>;

struct AdmissionReceipt {
  std::uint16_t version = 1;
  Bytes32 accreditation_id{};
  Bytes32 grant_digest{};
  Bytes32 signer{};
  Bytes32 transaction_id{};
  Timestamp admitted_at = 0;
  AdmissionCapability capability;
  TESMIR_FIELDS(AdmissionReceipt, version, accreditation_id, grant_digest, signer, transaction_id, admitted_at,
                capability)
};

struct WithdrawalReceipt {
  std::uint16_t version = 1;
  Bytes32 accreditation_id{};
  Bytes32 withdrawal_digest{};
  Bytes32 signer{};
  Bytes32 transaction_id{};
  Timestamp withdrawn_at = 0;
  TESMIR_FIELDS(WithdrawalReceipt, version, accreditation_id, withdrawal_digest, signer, transaction_id, withdrawn_at)
};

Bytes encode_accreditation_record(const AccreditationRecord& r);
void encode_accreditation_scope(Bytes& out, AccreditationScope s);
void encode_accreditation_authority(Bytes& out, const AccreditationAuthority& a);
void encode_withdrawal_ground(Bytes& out, const AccreditationWithdrawalGround& g);
void encode_withdrawal_effect(Bytes& out, const AccreditationWithdrawalEffect& e);
void encode_accreditation_withdrawal(Bytes& out, const AccreditationWithdrawal& w);

// BLAKE3 over `tag` (the caller passes the closing zero byte) and the record's encoding.
Bytes32 accreditation_record_digest(std::string_view tag, const AccreditationRecord& r);
// The record as admitted, whatever withdrawal it carries since.
Bytes32 admitted_grant_digest(const AccreditationRecord& r);
Bytes32 withdrawal_digest(const AccreditationWithdrawal& w);

std::string admission_receipt_key(const Bytes32& accreditation_id);
std::string withdrawal_receipt_key(const Bytes32& accreditation_id);

// In force at `t`: admitted by then, not yet expired and not yet withdrawn.
bool accreditation_live_at(const AccreditationRecord& r, Timestamp t);

}  // namespace tesmir::records

// Compiled once, in accreditation.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::AccreditationRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::AdmissionReceipt)
TESMIR_WIRE_EXTERN(::tesmir::records::WithdrawalReceipt)
