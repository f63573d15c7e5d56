#pragma once
// A lock's liveness requirement: its grantor attests every `interval_days`; after a missed
// attestation a grace period runs, and then a guardian may take over. The stored `status` is
// a view kept by a node-local sweep; consensus derives the phase from `next_due`,
// `grace_days` and chain time instead.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

TESMIR_ENUM(SignOfLifeStatus, Active, GracePeriod, Transitioned)

// 73 bytes plus `lock_id`, `grantor_pubkey`, `responsible` and the present options.
struct SignOfLifeRecord {
  std::string lock_id;
  DilithiumPublicKey grantor_pubkey;
  std::optional<DilithiumPublicKey> guardian_pubkey;
  std::optional<DilithiumPublicKey> alt_guardian_pubkey;
  std::uint64_t interval_days = 0;
  std::uint64_t grace_days = 0;
  std::optional<std::uint64_t> guardian_until;  // end of the guardians' authority
  std::uint64_t last_attestation = 0;
  std::uint64_t next_due = 0;
  std::optional<std::uint64_t> grace_ends_at;  // next_due + grace_days x 86400, set by the sweep
  SignOfLifeStatus status = SignOfLifeStatus::Active;
  std::string responsible;  // "Guardian" once Transitioned
  std::optional<Bytes32> beneficiary_description_hash;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(SignOfLifeRecord, lock_id, grantor_pubkey, guardian_pubkey, alt_guardian_pubkey, interval_days,
                grace_days, guardian_until, last_attestation, next_due, grace_ends_at, status, responsible,
                beneficiary_description_hash, created_at)

  static CodecResult<SignOfLifeRecord> decode(std::span<const std::uint8_t> value) {
    return decode_record<SignOfLifeRecord>(value);
  }
};

}  // namespace tesmir::records

// Compiled once, in timelock.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::SignOfLifeRecord)
