#pragma once
// Values the native reference hosts keep in the meta tree: the M4 deed horizon floor and the
// shell activation latch, the signal-fee counters, and the floor that makes the signal-fee
// parameters down-only. Readers refuse a present but unreadable value; defaults apply only
// to absent keys.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/types.hpp"

namespace tesmir::state {

inline constexpr std::string_view kM4HorizonFloorKey = "native_reference_m4:horizon_floor";
inline constexpr std::string_view kM4ShellLatchKey = "native_reference_m4:shell_activated";
inline constexpr std::string_view kSignalFeeFloorKey = "signal_fee_floor";

struct SignalFeeFloor {
  std::uint64_t halving_years = 0;
  std::uint64_t receipts_base = 0;
  std::uint32_t halvings_to_zero = 0;
  u128 foreign_velkins = 0;
  TESMIR_FIELDS(SignalFeeFloor, halving_years, receipts_base, halvings_to_zero, foreign_velkins)
};
using SignalFeeSlots = SignalFeeFloor;

struct SignalFeeState {
  std::optional<std::uint64_t> activation_day;
  std::uint64_t paid_receipts = 0;
  std::uint32_t effective_k = 0;
  std::optional<SignalFeeFloor> floor;
  friend bool operator==(const SignalFeeState&, const SignalFeeState&) = default;
};

// A meta write the caller performs with put_meta.
struct MetaWrite {
  std::string key;
  Bytes value;
  friend bool operator==(const MetaWrite&, const MetaWrite&) = default;
};

// The 11-byte M4 small record: version 4, kind 4 (horizon floor), the value little-endian.
Bytes encode_tagged_u64(std::uint64_t v);
// The 38-byte version-1 floor record.
Bytes encode_signal_fee_floor(const SignalFeeFloor& floor);
// Whether `value` lies in the slot's down-only range; false for a name outside the table.
bool signal_fee_slot_in_range(std::string_view slot, std::uint64_t value);
// Whether a proposed value is at most the floor's field of its slot.
bool signal_fee_within_floor(u128 value, std::string_view slot, const SignalFeeFloor& floor);

}  // namespace tesmir::state
