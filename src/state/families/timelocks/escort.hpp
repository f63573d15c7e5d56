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
namespace tesmir::engine {
struct VerbCtx;
class SweepHandle;
}  // namespace tesmir::engine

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

// The writes of a plan made already: the pool's velkin back (the faucet written now), or the
// residue account credited, staged inside an action and written at once by a sweep. Each reads
// through its handle's view and writes through its handle's named writes only.
Result<void> release_escorted_residue(const VerbCtx& c, const EscortPlan& plan);
Result<void> release_escorted_residue(const SweepHandle& s, const EscortPlan& plan);
// A lock's terminal event inside an action: its escort settled that way, answering the
// velkins held back (0 or 1).
Result<Balance> settle_escort_at_terminal_event(const VerbCtx& c, const records::TimeLockContract& lock);
// The lock's payout at its terminal event: its amount less the escort velkin held back.
Result<Balance> lock_payout_at_terminal_event(const VerbCtx& c, const records::TimeLockContract& lock,
                                              Timestamp now);

}  // namespace tesmir::engine::lock
