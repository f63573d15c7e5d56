/*
 * Turns accreditation records and their parts into bytes, hashes those bytes into the digests that
 * receipts hold, builds the receipts' keys, and decides whether a record is in force at a given
 * time. Digests rest on the encodings: a record or withdrawal is encoded first, then hashed behind
 * a tag. A change to field order or encoding therefore changes each digest computed here.
 */
#include "state/records/verifiers/accreditation.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"

namespace tesmir::records {

namespace {
template <class T>
void append(Bytes& out, const T& v) {
  const Bytes b = wire::encode(v);
  out.insert(out.end(), b.begin(), b.end());
}
// The tag goes in first, so equal bodies under different tags give different digests. It is hashed
// at its full view length, which is how a closing zero byte counts.
Bytes32 tagged(std::string_view tag, const Bytes& body) {
  crypto::Blake3Hasher h;
  h.update(tag);
  h.update(body);
  const auto d = h.finalize();
  Bytes32 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}
}  // namespace

Bytes encode_accreditation_record(const AccreditationRecord& r) { return encode_record(r); }
void encode_accreditation_scope(Bytes& out, AccreditationScope s) { append(out, s); }
void encode_accreditation_authority(Bytes& out, const AccreditationAuthority& a) { append(out, a); }
void encode_withdrawal_ground(Bytes& out, const AccreditationWithdrawalGround& g) { append(out, g); }
void encode_withdrawal_effect(Bytes& out, const AccreditationWithdrawalEffect& e) { append(out, e); }
void encode_accreditation_withdrawal(Bytes& out, const AccreditationWithdrawal& w) { append(out, w); }

Bytes32 accreditation_record_digest(std::string_view tag, const AccreditationRecord& r) {
  return tagged(tag, encode_accreditation_record(r));
}

Bytes32 admitted_grant_digest(const AccreditationRecord& r) {
  AccreditationRecord as_admitted = r;
  // Cleared on a copy, so the digest stays equal to the one taken at admission after a withdrawal
  // is added; the caller's record is untouched.
  as_admitted.withdrawal.reset();
  return accreditation_record_digest(kAdmittedGrantTag, as_admitted);
}

Bytes32 withdrawal_digest(const AccreditationWithdrawal& w) {
  Bytes body;
  encode_accreditation_withdrawal(body, w);
  return tagged(kWithdrawalTag, body);
}

std::string admission_receipt_key(const Bytes32& id) {
  return std::string(kAdmissionReceiptPrefix) + crypto::hex_encode(id);
}
std::string withdrawal_receipt_key(const Bytes32& id) {
  return std::string(kWithdrawalReceiptPrefix) + crypto::hex_encode(id);
}

// Start is inclusive, both ends exclusive: accredited at 100 and expiring at 200, a record is live
// from 100 to 199. A withdrawal effective at 150 ends that at 149.
bool accreditation_live_at(const AccreditationRecord& r, Timestamp t) {
  if (r.accredited_at > t) return false;
  if (r.expires_at && *r.expires_at <= t) return false;
  if (r.withdrawal && r.withdrawal->effective_at <= t) return false;
  return true;
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::AccreditationRecord)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::AdmissionReceipt)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::WithdrawalReceipt)
