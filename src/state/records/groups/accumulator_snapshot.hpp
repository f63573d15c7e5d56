#pragma once
// One closed day of the daily activity accumulator: 80 bytes, integers little-endian.
#include <cstdint>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::records {

struct AccumulatorSnapshot {
  static constexpr std::size_t kSize = 80;
  std::uint64_t epoch = 0;  // the closed day number, as in the key
  Bytes32 root{};
  std::uint64_t leaf_count = 0;
  Bytes32 state_root{};  // all zero when the caller had none
  TESMIR_FIELDS(AccumulatorSnapshot, epoch, root, leaf_count, state_root)
};

}  // namespace tesmir::records

// Compiled once, in accumulator_snapshot.cpp.
TESMIR_WIRE_EXTERN(::tesmir::records::AccumulatorSnapshot)
