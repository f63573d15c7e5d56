// The staging and sweep handles name no family: the time-lock operations they once declared are
// this family's own functions, over what each handle already names (its view and its named
// writes), so that the engine's central header names no lock plan, status swap or lock record.
#include <gtest/gtest.h>

#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/escort.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::engine::testing {
namespace typed_door_staging_cases {
namespace {

// The time-lock operations the staging and sweep handles once declared for the timelocks family.
template <class H>
constexpr bool settles_time_locks =
    requires(H& h, const lock::EscortPlan& p) { h.release_escorted_residue(p); } ||
    requires(H& h, const records::TimeLockContract& l) { h.settle_escort_at_terminal_event(l); } ||
    requires(H& h, const records::TimeLockContract& l) { h.lock_payout_at_terminal_event(l, Timestamp{}); } ||
    requires(H& h, const Bytes32& id) { h.swap_lock_status(id, lock::StatusSwap::Claim, Timestamp{}, Timestamp{}); };

TEST(TypedDoorStaging, TheHandlesNameNoFamilysOperation) {
  static_assert(!settles_time_locks<Staging>);
  static_assert(!settles_time_locks<const SweepHandle>);
  // They are the family's, over what each handle already names.
  static_assert(requires(const VerbCtx& c, const lock::EscortPlan& p) { lock::release_escorted_residue(c, p); });
  static_assert(requires(const SweepHandle& s, const lock::EscortPlan& p) { lock::release_escorted_residue(s, p); });
  static_assert(requires(const VerbCtx& c, const records::TimeLockContract& l) {
    lock::settle_escort_at_terminal_event(c, l);
    lock::lock_payout_at_terminal_event(c, l, Timestamp{});
  });
  static_assert(requires(Staging& s, const Bytes32& id) { lock::swap_lock_status(s, id, lock::StatusSwap::Claim, 0); });
  SUCCEED();
}

}  // namespace
}  // namespace typed_door_staging_cases
}  // namespace tesmir::engine::testing
