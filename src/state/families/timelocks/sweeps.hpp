#pragma once
// The time-driven lock exits the sweep table runs before a transaction's actions (each
// returns how many locks or withdrawals it settled). Before the lock transition model:
// the acceptance-window credit, the wallet-lock delivery and roll (leaving alone the locks the
// transaction itself claims), the e-mail lock credit, the end of rolling locks' cancellation
// notices and the executor withdrawals; under the model, one page of the lock sweep (leaving
// alone the locks in `skip`, ascending).
#include <cstdint>
#include <span>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/verb.hpp"

namespace tesmir::engine {

class SweepHandle;

Result<std::uint32_t> sweep_matured_lock_windows(const SweepHandle& e, Timestamp now);
Result<std::uint32_t> sweep_matured_wallet_locks(const SweepHandle& e, Timestamp now, std::span<const Id32> claimed);
Result<std::uint32_t> sweep_email_lock_credits(const SweepHandle& e, Timestamp now);
Result<std::uint32_t> sweep_rolling_cancel_notices(const SweepHandle& e, Timestamp now);
Result<std::uint32_t> sweep_executor_withdrawals(const SweepHandle& e, Timestamp now);
Result<std::uint32_t> sweep_locks(const SweepHandle& e, Timestamp now, std::span<const Id32> skip);

}  // namespace tesmir::engine
