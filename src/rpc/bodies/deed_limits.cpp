// The limits a native reference deed composed now will be held to. Every number comes from
// one committed state (the frame reads it on a snapshot taken under the committed-read
// guard), and each is read by the reader the deed engine itself applies, so a wallet that
// composes within these limits is not refused by a limit it was not shown.
#include <limits>

#include "rpc/bodies/deed_reads.hpp"
#include "core/reserved_slots.hpp"
#include "state/db.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/stores/deeds/state_values.hpp"

namespace tesmir::rpc {

namespace {

constexpr std::string_view kHorizonSlot = reserved::deed_max_horizon_secs.slot;
constexpr std::string_view kHorizonPurpose = reserved::deed_max_horizon_secs.purpose;

}  // namespace

ReadResult<RpcDeedLimits> get_deed_limits(const state::StateDb& db) {
  auto read = [&]() -> Result<RpcDeedLimits> {
    RpcDeedLimits l;
    l.deed_max_horizon_secs = TESMIR_TRY(state::deed_max_horizon_secs(db));
    // The source is the typed read of the same slot: a claim for another purpose, or a
    // dormant slot, is the default.
    const auto governed = TESMIR_TRY(db.read_reserved_slot_value(kHorizonSlot, kHorizonPurpose));
    l.deed_max_horizon_source = governed ? "governed" : "default";
    const state::SignalFeeSlots schedule = TESMIR_TRY(state::signal_fee_schedule(db));
    const std::uint64_t clock = TESMIR_TRY(read_chain_time_high_water(db));
    // A clock past the signed range is a time no deed reaches; the gates read it as such.
    const Timestamp now = clock > static_cast<std::uint64_t>(std::numeric_limits<Timestamp>::max())
                              ? std::numeric_limits<Timestamp>::max()
                              : static_cast<Timestamp>(clock);
    l.chain_time = now;
    l.deed_max_horizon_floor_secs = TESMIR_TRY(state::read_m4_horizon_floor(db));
    l.deed_shell_gate_open = TESMIR_TRY(state::deed_shell_active(db, now));
    l.deed_shell_ever_activated = TESMIR_TRY(state::deed_shell_active_latched(db, now));
    l.signal_publisher_deposit_velkins = TESMIR_TRY(engine::signal_publisher_deposit(db));
    l.fill_fee_base_velkins = schedule.foreign_velkins;
    l.fee_halving_years = schedule.halving_years;
    l.fee_receipts_base = schedule.receipts_base;
    l.fee_halvings_to_zero = schedule.halvings_to_zero;
    l.max_catchup_slots = state::kDeedMaxCatchupSlots;
    l.grace_secs = state::kDeedGraceSecs;
    l.max_close_window_secs = state::kDeedMaxCloseWindowSecs;
    l.max_attestors = state::kDeedMaxAttestors;
    return l;
  };
  auto r = read();
  if (!r) return std::unexpected(read_internal(r.error()));
  return std::move(*r);
}

}  // namespace tesmir::rpc
