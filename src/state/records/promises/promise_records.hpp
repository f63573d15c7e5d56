#pragma once
// Two records that hang off a lock's promise: the trigger that routed the lock's package
// once its promise fired, under the lock's 32 raw id bytes in `promise_triggers`, and one
// party's consent to the lock's axioms, under "{lock_id}:{party_type}" in `axiom_consents`.
// Both are the plain field sequence; bytes after the last field are ignored.
#include <cstdint>
#include <string>

#include "core/wire.hpp"

namespace tesmir::records {

struct PromiseTriggerRecord {
  std::string lock_id;
  std::uint64_t trigger_fired_at = 0;  // Unix seconds
  std::string package_routed_to;
  std::uint64_t activation_deposit_velkins = 0;
  std::uint64_t remaining_velkins = 0;
  std::uint64_t expiry_at = 0;  // Unix seconds
  TESMIR_FIELDS(PromiseTriggerRecord, lock_id, trigger_fired_at, package_routed_to, activation_deposit_velkins,
                remaining_velkins, expiry_at)
};

// The key joins the two texts with one ':' and nothing marks where the first ends, so a
// lock id or party type holding ':' can name the same key as another pair.
struct AxiomConsentRecord {
  std::string lock_id;
  std::string party_type;
  std::string party_wallet;
  std::string axiom_hash;
  std::uint64_t consented_at = 0;  // Unix seconds
  TESMIR_FIELDS(AxiomConsentRecord, lock_id, party_type, party_wallet, axiom_hash, consented_at)
};

}  // namespace tesmir::records

// Compiled once, in scheduled_promise.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::PromiseTriggerRecord)
TESMIR_WIRE_EXTERN(::tesmir::records::AxiomConsentRecord)
