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
#include "state/journaled.hpp"

namespace tesmir::records {
struct Account;
struct TimeLockContract;
}  // namespace tesmir::records
namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {
class Staging;
}

namespace tesmir::engine::lock {

struct EscortPlan {
  enum class Kind : std::uint8_t { NotEscorted, ReturnToPool, PayResidue, Refused };
  Kind kind = Kind::NotEscorted;
  Bytes32 faucet_id{};  // ReturnToPool
  AccountId account{};  // PayResidue
  std::optional<TesmirError> refusal;  // Refused: the terminal event must not happen now
};

// True when GroupFaucetClaim can be applied now (its breaker is off; it is not a verb that
// can never be enabled).
Result<bool> is_group_faucet_claim_live(const state::StateDb& db);

// Where the escorted velkin of `lock` goes; writes nothing.
Result<EscortPlan> settle_escorted_velkin(const state::StateDb& db, const records::TimeLockContract& lock);

// Pays the velkin of a ReturnToPool or PayResidue plan (nothing for the other two). With a
// staging handle (inside an action) the residue account is staged; without one (outside the
// actions) it is written at once.
Result<void> release_escorted_residue(state::StateDb& db, const EscortPlan& plan, Staging* staging);

// The velkins the lock owes back to its pool at a terminal event (0 or 1), already paid.
Result<Balance> settle_escort_at_terminal_event(state::StateDb& db, const records::TimeLockContract& lock,
                                                Staging* staging);

// What the claims ceremony pays out for a lock: its whole amount, less the escort velkin for
// a lock created under the lock transition model once the model is active at `now`.
Result<Balance> lock_payout_at_terminal_event(state::StateDb& db, const records::TimeLockContract& lock,
                                              Timestamp now, Staging* staging);

}  // namespace tesmir::engine::lock

// Each writes through the store's journaled writes only. Inside an action the residue account
// is staged, never written, since the store refuses account writes while actions run: a verb
// asks for the terminal event's writes through its staging handle
// (Staging::settle_escort_at_terminal_event, Staging::lock_payout_at_terminal_event), which
// hands itself as the handle; the sweeps, outside the actions, call these with none. The
// residue of a plan made already (a proven settlement's) is still named journaled.
TESMIR_JOURNALED_WRITE(&tesmir::engine::lock::release_escorted_residue);
