#pragma once
// A scoped attestation: an accredited verifier's claim about an account for one scope other
// than personhood. The row lives in tree `scoped_attestations` under its raw id (the fields in
// declaration order through the wire codec), and beside it in the meta tree its commitment,
// which is what makes the row count: a row without one is listed but never satisfies a lookup.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/actions/verifiers.hpp"
#include "core/types.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

inline constexpr std::string_view kScopedAttestationMetaPrefix = "scoped_attestation/";
inline constexpr std::string_view kScopedRowCommitmentPrefix = "scoped_attestation/v1/row/";
// The tag includes its terminating zero byte.
inline constexpr std::string_view kScopedRowTag{"tesmir:scoped-attestation:row:v1\0", 33};
inline constexpr std::size_t kScopedRowCommitmentSize = 34;

struct ScopedAttestationRecord {
  Bytes32 attestation_id{};
  Bytes32 subject{};
  Bytes32 accreditation_id{};
  AccreditationScope scope{};
  AttestationAssurance assurance{};
  std::optional<Timestamp> expires_at;
  Timestamp attested_at = 0;
  std::optional<Bytes32> supersedes;
  std::optional<Bytes32> superseded_by;
  TESMIR_FIELDS(ScopedAttestationRecord, attestation_id, subject, accreditation_id, scope, assurance, expires_at,
                attested_at, supersedes, superseded_by)
};

Bytes scoped_row_bytes(const ScopedAttestationRecord& r);
// Version 1 (16-bit little-endian), then BLAKE3 over the tag and the row's bytes.
Bytes scoped_row_commitment(const ScopedAttestationRecord& r);
std::string scoped_row_commitment_key(const Bytes32& attestation_id);

// Not superseded, attested by `at` and not yet expired at it.
bool scoped_attestation_live_at(const ScopedAttestationRecord& r, Timestamp at);

}  // namespace tesmir::records

// Compiled once, in scoped_attestation.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::ScopedAttestationRecord)
