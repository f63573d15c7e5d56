/*
 * Encodes a scoped attestation row, derives the commitment that vouches for it, and tells whether
 * the row is live at a given time.
 */
#include "state/records/verifiers/scoped_attestation.hpp"

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"

namespace tesmir::records {

Bytes scoped_row_bytes(const ScopedAttestationRecord& r) { return encode_record(r); }

Bytes scoped_row_commitment(const ScopedAttestationRecord& r) {
  crypto::Blake3Hasher h;
  h.update(kScopedRowTag);
  h.update(scoped_row_bytes(r));
  const auto d = h.finalize();
  // Two version bytes plus the 32-byte digest make the 34 bytes of kScopedRowCommitmentSize.
  Bytes out{0x01, 0x00};
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

std::string scoped_row_commitment_key(const Bytes32& attestation_id) {
  return std::string(kScopedRowCommitmentPrefix) + crypto::hex_encode(attestation_id);
}

bool scoped_attestation_live_at(const ScopedAttestationRecord& r, Timestamp at) {
  // Supersession carries no time, so a superseded row is not live even for an earlier `at`. Expiry
  // at 50 leaves 49 live and 50 not.
  return r.attested_at <= at && !r.superseded_by && !(r.expires_at && at >= *r.expires_at);
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::ScopedAttestationRecord)
