#pragma once
// A pending change of an account's Type-K settings (delayed sends on or off, and their
// delay), taking effect at `settle_at`: always 81 bytes.
#include <cstdint>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::records {

struct TypeKSettingChange {
  static constexpr std::size_t kSize = 81;
  Bytes32 change_id{};  // also the key
  AccountId owner{};
  bool new_enabled = false;
  std::uint64_t new_delay_secs = 0;
  std::uint64_t settle_at = 0;
  TESMIR_FIELDS(TypeKSettingChange, change_id, owner, new_enabled, new_delay_secs, settle_at)
};

}  // namespace tesmir::records

// Compiled once, in type_k.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::TypeKSettingChange)
