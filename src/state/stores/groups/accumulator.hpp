#pragma once
// The daily activity accumulator (domain 0x00): every account or group that acts during a
// day is one leaf (0x00 ‖ its 32-byte id); closing the day stores the Merkle root of the
// leaves with their count and the state root under the day number, and empties the current
// set. Both operations journal every key they change, so a rolled-back transaction also
// rolls back the leaves it added and a rotation it triggered.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/groups/accumulator_snapshot.hpp"

namespace tesmir::state {

inline constexpr std::uint8_t kAccumulatorDomain00 = 0x00;
inline constexpr std::size_t kAccumulatorLeafSize = 33;

Result<void> put_accumulator_current(StateDb& db, const Bytes32& id, std::uint64_t day);
// Closes `day`: returns (root, leaf count). A current key that is not 33 bytes fails the
// rotation before anything is written.
Result<std::pair<Bytes32, std::uint64_t>> rotate_accumulator(StateDb& db, std::uint64_t day,
                                                             const Bytes32& state_root);
// The once-per-transaction step before a transaction's actions, with the day it is applied
// on: when "last_rotated_epoch" holds an earlier day, that day is closed (with the stored
// "latest_state_root", or zeros when it is not 32 bytes) and `today` stored; when it is
// absent or not 8 bytes, `today` is stored without a rotation; a later or equal day (a clock
// that went back) changes nothing.
Result<void> rotate_accumulator_for_day(StateDb& db, std::uint64_t today);
inline constexpr std::string_view kLastRotatedEpochKey = "last_rotated_epoch";

Result<std::optional<records::AccumulatorSnapshot>> get_accumulator_snapshot(const StateDb& db, std::uint64_t day);

// The root over leaves given in ascending byte order: SHA-256 of each 33-byte leaf, then
// pairwise SHA-256 of left ‖ right up to one hash, the last of an odd level paired with
// itself; 32 zero bytes for no leaves.
Bytes32 accumulator_root(std::span<const std::array<std::uint8_t, kAccumulatorLeafSize>> leaves);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_accumulator_current);
TESMIR_JOURNALED_WRITE(&tesmir::state::rotate_accumulator);
TESMIR_JOURNALED_WRITE(&tesmir::state::rotate_accumulator_for_day);
