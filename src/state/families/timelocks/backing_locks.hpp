#pragma once
// The tests a lock must pass to stand behind something other than its own release: a
// publisher's signal deposit and a namespace bond. Both must be the owner's own funds locked
// to itself with no term that gives the lock a lifecycle of its own; a deposit must also be
// out of reach of both its exits for as long as the binding it backs. Nothing here writes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::records {
struct TimeLockContract;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

class Staging;

// The lock under `id` as the transaction sees it: the copy an earlier action staged (a lock it
// listed, handed to its executor or settled no longer reads Pending), else the store; none when
// absent. A null `staging` reads the store alone, for a caller outside a transaction.
Result<std::optional<records::TimeLockContract>> backing_lock(const state::StateDb& db, const Staging* staging,
                                                              const Bytes32& id);

// The slot that governs the deposit, the purpose it must be claimed for, the deposit while it
// is not, and the range a claimed value must lie in.
inline constexpr std::string_view kSignalDepositSlot = reserved::signal_publisher_deposit_velkins.slot;
inline constexpr std::string_view kSignalDepositPurpose = reserved::signal_publisher_deposit_velkins.purpose;
inline constexpr Balance kDefaultSignalDeposit = reserved::signal_publisher_deposit_velkins.default_value;
inline constexpr std::uint64_t kMinSignalDeposit = 1'000'000;
inline constexpr std::uint64_t kMaxSignalDeposit = 100'000'000'000;

// Whether a claimed slot value is one the deposit reader uses (any other refuses every Bind
// and Sample).
constexpr bool signal_deposit_in_range(u128 v) { return v >= kMinSignalDeposit && v <= kMaxSignalDeposit; }

// The governed deposit; a claimed value outside its range is refused, never defaulted.
Result<Balance> signal_publisher_deposit(const state::StateDb& db);

// Every optional term of the lock is absent or the one harmless value it may hold.
bool is_plain_self_lock(const records::TimeLockContract& lock);

enum class LockReleaseState : std::uint8_t { Cancellable, Releasable };
// What the lock allows at `t`, or the refusal naming why it allows neither.
Result<LockReleaseState> lock_release_state(const records::TimeLockContract& lock, Timestamp t);

// The lock under `lookup_id` may back `publisher`'s binding up to `horizon` at `now`.
Result<void> check_publisher_deposit_lock(const records::TimeLockContract& lock, const Bytes32& lookup_id,
                                          const AccountId& publisher, Balance deposit, Timestamp horizon,
                                          Timestamp now);

}  // namespace tesmir::engine
