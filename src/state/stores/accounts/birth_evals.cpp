#include "state/stores/accounts/birth_evals.hpp"

#include <algorithm>

#include "core/reserved_slots.hpp"
#include "state/db.hpp"

namespace tesmir::state {

Result<std::uint64_t> account_birth_evals(const StateDb& db) {
  auto slot = TESMIR_TRY(reserved::account_birth_evals.read(db));
  if (slot.state != ReservedSlotRead::State::Value) return std::uint64_t{0};
  return std::min<std::uint64_t>(slot.value, 64);
}

}  // namespace tesmir::state
