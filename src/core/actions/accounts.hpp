#pragma once
// An account's own settings: the spend lock, the receive policy, the protected send (a
// delayed, cancellable outgoing transfer) and the tithe. The account record stores
// `TitheSplit` in the encoding `SetTithe` carries.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// While set, operations that move value out of the sending account are refused.
struct SetSpendLock {
  bool locked{};
  TESMIR_FIELDS(SetSpendLock, locked)
};

// The two doubly optional settings have three meanings: absent leaves the stored setting,
// present-and-absent clears it, present-with-a-value sets it.
struct SetReceivePolicy {
  std::uint32_t new_policy = 0;
  std::optional<std::uint8_t> matched_disposition;
  std::optional<std::optional<Bytes32>> expected_reference;
  std::optional<std::optional<Bytes32>> match_sender_group;
  TESMIR_FIELDS(SetReceivePolicy, new_policy, matched_disposition, expected_reference, match_sender_group)
};

// The protected send's switch and delay. Strengthening (enabling, lengthening the delay) is
// immediate; weakening waits out the current delay, so a stolen key cannot switch the
// protection off at once.
struct TypeKConfigure {
  bool enabled = false;
  std::uint64_t delay_seconds = 0;
  TESMIR_FIELDS(TypeKConfigure, enabled, delay_seconds)
};

// Only the pending send's own sender may cancel it.
struct TypeKKill {
  Bytes32 record_id{};
  TESMIR_FIELDS(TypeKKill, record_id)
};

// One tithe destination; the account record stores the same record. `basis_points` is a
// weight out of 10,000, bounded by the ledger, not here.
struct TitheSplit {
  AccountId destination{};
  std::uint16_t basis_points = 0;
  TESMIR_FIELDS(TitheSplit, destination, basis_points)
};

// An empty list clears the tithe.
struct SetTithe {
  std::vector<TitheSplit> splits;
  TESMIR_FIELDS(SetTithe, splits)
};

}  // namespace tesmir
