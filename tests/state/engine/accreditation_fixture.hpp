#pragma once
// Live accreditations for tests. Nothing on this node writes admission receipts, so a test
// that needs an accreditation in force stores the record and its receipt here, in the one
// form a receipt writer must use: version 1, the admitted-grant digest of the record as
// stored, the admitting sender and transaction, the admission at the record's own time, and a
// capability that fits its authority. No verb and no RPC method reaches this.
#include <gtest/gtest.h>

#include "state/records/verifiers/accreditation.hpp"
#include "state/records/verifiers/scoped_attestation.hpp"
#include "state/stores/verifiers/accreditation.hpp"
#include "state/stores/verifiers/scoped_attestation.hpp"

namespace tesmir::engine::testing {

inline Bytes32 filled(std::uint8_t b) {
  Bytes32 id{};
  id.fill(b);
  return id;
}

inline records::AccreditationRecord founder_accreditation(const Bytes32& id, const Bytes32& verifier,
                                                          AccreditationScope scope, Timestamp at) {
  records::AccreditationRecord r;
  r.accreditation_id = id;
  r.verifier = verifier;
  r.scope = scope;
  r.authority = accreditation_authority::Founder{};
  r.accredited_at = at;
  return r;
}

// The capability that fits the record's authority; a SelfAttested one is signed by its verifier.
inline records::AdmissionCapability fitting_capability(const records::AccreditationRecord& r) {
  namespace a = accreditation_authority;
  namespace c = records::admission_capability;
  if (std::holds_alternative<a::Governance>(r.authority)) return c::Governance{};
  if (const auto* p = std::get_if<a::Predecessor>(&r.authority)) return c::Predecessor{p->accreditation_id};
  if (std::holds_alternative<a::SelfAttested>(r.authority)) return c::SelfAttested{};
  return c::Founder{};
}

inline records::AdmissionReceipt admission_receipt_for(const records::AccreditationRecord& r, const Bytes32& signer) {
  records::AdmissionReceipt receipt;
  receipt.accreditation_id = r.accreditation_id;
  receipt.grant_digest = records::admitted_grant_digest(r);
  receipt.signer = signer;
  receipt.transaction_id = filled(0xee);
  receipt.admitted_at = r.accredited_at;
  receipt.capability = fitting_capability(r);
  return receipt;
}

// Stores the record and, unless `receipt` is given, the fitting receipt signed by `signer`
// (the verifier itself when absent), in one committed bracket.
inline void store_admitted(state::StateDb& db, const records::AccreditationRecord& r,
                           std::optional<Bytes32> signer = std::nullopt,
                           std::optional<records::AdmissionReceipt> receipt = std::nullopt) {
  ASSERT_TRUE(db.begin_atomic());
  ASSERT_TRUE(state::put_accreditation(db, r));
  const auto rec = receipt ? *receipt : admission_receipt_for(r, signer.value_or(r.verifier));
  ASSERT_TRUE(db.put_meta(records::admission_receipt_key(r.accreditation_id), records::encode_record(rec)));
  ASSERT_TRUE(db.commit_atomic());
}

inline void store_meta(state::StateDb& db, std::string_view key, const Bytes& value) {
  ASSERT_TRUE(db.begin_atomic());
  ASSERT_TRUE(db.put_meta(key, value));
  ASSERT_TRUE(db.commit_atomic());
}

// A scoped attestation row with its commitment, in one committed bracket.
inline void store_scoped_row(state::StateDb& db, const records::ScopedAttestationRecord& r) {
  ASSERT_TRUE(db.begin_atomic());
  ASSERT_TRUE(state::put_scoped_attestation_row(db, r));
  ASSERT_TRUE(db.commit_atomic());
}

inline records::ScopedAttestationRecord scoped_row(const Bytes32& id, const Bytes32& subject,
                                                   const Bytes32& accreditation, AccreditationScope scope,
                                                   Timestamp at) {
  records::ScopedAttestationRecord r;
  r.attestation_id = id;
  r.subject = subject;
  r.accreditation_id = accreditation;
  r.scope = scope;
  r.assurance = AttestationAssurance::Standard;
  r.attested_at = at;
  return r;
}

// `subject` holds a live attestation of `scope` from `at` on, made under a founder-admitted
// accreditation of that scope of its own (ids derived from `tag`).
inline void attest_for_scope(state::StateDb& db, const AccountId& subject, AccreditationScope scope, Timestamp at,
                             std::uint8_t tag) {
  const auto acc = founder_accreditation(filled(tag), filled(static_cast<std::uint8_t>(tag ^ 0xff)), scope, at);
  store_admitted(db, acc);
  store_scoped_row(db, scoped_row(filled(static_cast<std::uint8_t>(tag + 1)), subject.bytes, acc.accreditation_id,
                                  scope, at));
}

}  // namespace tesmir::engine::testing
