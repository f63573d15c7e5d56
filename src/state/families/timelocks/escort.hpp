#pragma once
// The velkin a faucet lends to an escorted lock (a 33-byte marker starting 0xE5 that names
// the faucet) is never the beneficiary's: at the lock's terminal event it goes back to its
// pool, or to the residue destination when the pool can no longer dispense. Every credit to
// an account other than the sender is a staged copy read fresh from the store, so that two
// credits of one transaction to the same account add up in the driver's merge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::records {
struct Account;
struct TimeLockContract;
}  // namespace tesmir::records
namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine::lock {

struct EscortPlan {
  enum class Kind : std::uint8_t { NotEscorted, ReturnToPool, PayResidue, Refused };
  Kind kind = Kind::NotEscorted;
  Bytes32 faucet_id{};  // ReturnToPool
  AccountId account{};  // PayResidue
  std::optional<TesmirError> refusal;  // Refused: the terminal event must not happen now
};

// Where the escorted velkin of `lock` goes; writes nothing.
Result<EscortPlan> settle_escorted_velkin(const state::StateDb& db, const records::TimeLockContract& lock);

// The writes of a plan (the pool's velkin back, or the residue account credited) are the
// staging handle's inside an action (Staging::release_escorted_residue, the account staged) and
// the sweep handle's outside the actions (SweepHandle::release_escorted_residue, the account
// written at once); the terminal event's own, settling the escort and answering what it held
// back, are the staging handle's (Staging::settle_escort_at_terminal_event,
// Staging::lock_payout_at_terminal_event). Each writes through the store's journaled writes only.

}  // namespace tesmir::engine::lock
