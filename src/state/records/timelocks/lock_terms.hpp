#pragma once
// The terms under which a lock was admitted, in meta under "lock_terms:v1:" + the lock id
// in lower-case hex: exactly 13 bytes, little-endian, no padding. Written once by lock
// creation under the lock transition model; read by the lock-transition gate, which lets a
// lock verb past the verb breaker when its route bit is in `admitted_routes`.
#include <cstdint>
#include <string>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::records {

struct AdmittedLockTerms {
  static constexpr std::size_t kSize = 13;
  std::uint16_t version = 1;         // always 1
  std::uint8_t kind = 2;             // 1 or 2; this system writes 2
  std::uint16_t admitted_routes = 0;  // exit-route bits enabled when the lock was admitted
  std::uint64_t admitted_at = 0;     // chain time of the creating transaction
  TESMIR_FIELDS(AdmittedLockTerms, version, kind, admitted_routes, admitted_at)
};

inline constexpr std::string_view kLockTermsPrefix = "lock_terms:v1:";
std::string lock_terms_key(const Bytes32& lock_id);

}  // namespace tesmir::records
