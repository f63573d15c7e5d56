#pragma once
// The records that hang off one time lock outside its own row: the two-party extension
// protocol (the proposal's frozen view of the lock, the marker holding open proposals, the
// record of a proposal invalidated by a change of the lock), the per-lock extension offer
// and request, and an executor's withdrawal from the lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

// The lock as it stood when a proposal was made: 222 bytes, 226 with `max_extensions`.
struct LockView {
  Bytes32 terms_digest{};  // digest of the proposed terms, from the extension handler
  Bytes32 lock_id{};
  AccountId grantor{};
  AccountId beneficiary{};
  Timestamp unlock_at = 0;
  std::uint32_t extensions_used = 0;
  std::optional<std::uint32_t> max_extensions;
  bool extension_right = false;  // true only when the lock grants it explicitly
  Bytes32 lock_digest{};         // BLAKE3 of the lock row when the view was taken
  Bytes32 proposal_id{};
  Timestamp proposed_at = 0;
  Timestamp accept_until = 0;  // never later than unlock_at
  TESMIR_FIELDS(LockView, terms_digest, lock_id, grantor, beneficiary, unlock_at, extensions_used, max_extensions,
                extension_right, lock_digest, proposal_id, proposed_at, accept_until)

  Bytes encode() const { return wire::encode(*this); }
  std::size_t encoded_size() const { return wire::encoded_size(*this); }
  static void decode(wire::Reader& r, LockView& out) { wire::decode_from(r, out); }
};

// Both proposal records are bounded by this many bytes.
inline constexpr std::size_t kExtensionRecordBudget = 4096;
inline constexpr std::uint16_t kExtensionRecordVersion = 1;

// The open proposals of one lock: the value under its marker key. 36 bytes with both slots
// empty, at most 488 with both holding views.
struct Continuations {
  std::uint16_t version = kExtensionRecordVersion;
  Bytes32 lock_id{};
  std::optional<LockView> grantor_offer;        // awaiting the beneficiary
  std::optional<LockView> beneficiary_request;  // awaiting the grantor
  TESMIR_FIELDS(Continuations, version, lock_id, grantor_offer, beneficiary_request)

  Bytes encode() const { return wire::encode(*this); }
  // The marker's own reading: every field, then nothing after the last one.
  static CodecResult<Continuations> decode(std::span<const std::uint8_t> value) {
    return decode_record_exact<Continuations>(value);
  }
};

// One proposal invalidated because the lock row changed under it: 257 to 293 bytes.
struct ExtensionInvalidation {
  std::uint16_t version = kExtensionRecordVersion;
  LockView view;
  std::optional<Bytes32> prior_digest;  // BLAKE3 of the row before; absent when there was none
  Bytes32 new_digest{};                 // BLAKE3 of the row written
  TESMIR_FIELDS(ExtensionInvalidation, version, view, prior_digest, new_digest)

  Bytes encode() const { return wire::encode(*this); }
};

// "timelock_extension:v1:{lock id hex}", the marker of a lock's open proposals.
std::string timelock_extension_key(const Bytes32& lock_id);
// "timelock_extension:v1:invalidated:{lock}:{proposal}:{terms}", each in lower-case hex.
std::string extension_invalidation_key(const Bytes32& lock_id, const Bytes32& proposal_id,
                                       const Bytes32& terms_digest);

// The grantor's offer to extend a lock, one per lock: 80 bytes plus the three texts.
struct LockExtensionOfferRecord {
  Bytes32 lock_id{};
  std::uint64_t extension_seconds = 0;
  std::string offered_by;
  std::uint64_t offered_at = 0;
  std::uint64_t expires_at = 0;
  std::string status;
  std::string tx_id;
  TESMIR_FIELDS(LockExtensionOfferRecord, lock_id, extension_seconds, offered_by, offered_at, expires_at, status,
                tx_id)
};

// The beneficiary's request for an extension, one per lock: 72 bytes plus the three texts.
struct LockExtensionRequestRecord {
  Bytes32 lock_id{};
  std::uint64_t extension_seconds = 0;
  std::string requested_by;
  std::uint64_t requested_at = 0;
  std::string status;
  std::string tx_id;
  TESMIR_FIELDS(LockExtensionRequestRecord, lock_id, extension_seconds, requested_by, requested_at, status, tx_id)
};

// A registered executor's withdrawal from a lock: 48 bytes plus the three texts.
struct ExecutorWithdrawalRecord {
  std::string lock_id;      // 64 lower-case hex characters, the same text as the key
  std::string destination;  // Base58 of the receiving account
  std::uint64_t amount_velkins = 0;
  Timestamp submitted_at = 0;
  Timestamp finalize_at = 0;  // from when the finalizing sweep may complete it
  std::string status;         // "PendingExecutor", "Cancelled" or "Finalized"
  TESMIR_FIELDS(ExecutorWithdrawalRecord, lock_id, destination, amount_velkins, submitted_at, finalize_at, status)
};

}  // namespace tesmir::records

// Compiled once, in lock_extension.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::Continuations)
TESMIR_WIRE_EXTERN(::tesmir::records::ExtensionInvalidation)
TESMIR_WIRE_EXTERN(::tesmir::records::LockExtensionOfferRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::LockExtensionRequestRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::ExecutorWithdrawalRecord)
