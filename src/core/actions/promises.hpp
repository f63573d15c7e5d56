#pragma once
// The scheduled promise: a total funded at creation and paid out window by window.
#include <cstdint>
#include <optional>
#include <string>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// A total funded at creation and paid over windows `period_secs` apart.
// `schedule_kind`: 0 a fixed amount per period, 1 a fraction of what remains.
// `recipient_mode`: 0 the single `recipient`, 1 the accounts enrolled under `set_tag`.
// Both are plain bytes to the codec. `residual` comes after `extension` and is never optional:
// it receives a window that pays nobody, so an encoding that stops after `extension` is cut
// short, not a promise without a residual.
struct ScheduledPromise {
  Bytes32 promise_id{};
  std::uint64_t total_amount_velkins = 0;
  std::uint8_t schedule_kind = 0;
  std::optional<std::uint32_t> num_distributions;
  std::uint64_t period_secs = 0;
  std::uint64_t first_distribution_epoch = 0;
  std::uint8_t recipient_mode = 0;
  std::optional<AccountId> recipient;
  std::optional<std::string> set_tag;
  std::optional<Bytes> extension;
  AccountId residual{};
  TESMIR_FIELDS(ScheduledPromise, promise_id, total_amount_velkins, schedule_kind, num_distributions, period_secs,
                first_distribution_epoch, recipient_mode, recipient, set_tag, extension, residual)
};

}  // namespace tesmir
