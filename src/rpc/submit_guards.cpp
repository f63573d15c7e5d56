/*
 * Judges a governance parameter update against the stored state before its transaction is queued,
 * for a few reserved slots whose values are bounded. A rule binds only once its slot is claimed
 * for the purpose the rule knows, by a claim in the store or by one carried in the same
 * transaction; until then the update passes. check_governed_slot_update takes one name and value
 * with the whole action list, which it searches only for such claims. The horizon slot is held
 * above a stored floor, the fee slots below the value in effect. Store errors are handed back as
 * they are, and nothing is written.
 */
#include "rpc/submit_guards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/int128.hpp"
#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/refusals.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/stores/deeds/state_values.hpp"

namespace tesmir::rpc {

namespace {

constexpr std::string_view kHorizonSlot = reserved::deed_max_horizon_secs.slot;
constexpr std::string_view kHorizonPurpose = reserved::deed_max_horizon_secs.purpose;
// Both bounds are inclusive: one day, and 100 years of 365.25 days.
constexpr std::uint64_t kHorizonMinSecs = 86'400;
constexpr std::uint64_t kHorizonMaxSecs = 3'155'760'000;

// The slot's row (its default is what the fee reader uses while the slot holds no value).
struct FeeGuard : reserved::Slot {
  // The highest value an update may set, itself allowed, even where the value in effect is larger.
  std::uint64_t ceiling;
};
constexpr std::array<FeeGuard, 4> kFeeGuards = {{
    {reserved::signal_fee_halving_years, 2},
    {reserved::signal_fee_receipts_base, 1000},
    {reserved::signal_fee_halvings_to_zero, 6},
    {reserved::signal_fee_foreign_velkins, 10000},
}};

TesmirError reference_refusal(std::string text) {
  return TesmirError::Other(engine::refusal_message<engine::Refusal::NativeReferenceV2Refusal>(text));
}

// The last return serves whatever slot the tests above it don't match, so a new row in kFeeGuards
// needs its own branch here.
u128 floor_field(const state::SignalFeeFloor& f, std::string_view slot) {
  if (slot == reserved::signal_fee_halving_years.slot) return f.halving_years;
  if (slot == reserved::signal_fee_receipts_base.slot) return f.receipts_base;
  if (slot == reserved::signal_fee_halvings_to_zero.slot) return f.halvings_to_zero;
  return f.foreign_velkins;
}

// A claim of `slot` for `purpose` among the transaction's own parameter updates, by its exact
// name.
bool claimed_in(std::span<const Action> actions, std::string_view slot, std::string_view purpose) {
  // Only the name counts: the claim may stand before or after the update it governs, and its value
  // is not looked at.
  const std::string claim = fmt::format("{}_claim:{}", slot, purpose);
  return std::any_of(actions.begin(), actions.end(), [&](const Action& a) {
    const auto* u = a.get_if<GovernanceParamUpdate>();
    return u && u->param_name == claim;
  });
}

}  // namespace

Result<bool> slot_claimed_for(const engine::StateEngine& engine, std::span<const Action> actions, std::string_view slot,
                              std::string_view purpose) {
  // A store that cannot read the claim is its error, never a refusal of another kind; a claim
  // that is stored but does not decode keeps the rule in force.
  const auto raw = TESMIR_TRY(engine.db().get_meta(reserved_slots::claim_key(slot)));
  auto claim = state::reserved_slot_claim_of(slot, raw);
  // A stored claim for another purpose does not settle it: the transaction's own claims are still
  // searched.
  if (!claim || (*claim && **claim == purpose)) return true;
  return claimed_in(actions, slot, purpose);
}

Result<bool> signal_deposit_slot_claimed(const engine::StateEngine& engine, std::span<const Action> actions) {
  const auto claim = TESMIR_TRY(engine.read_slot_claim(engine::kSignalDepositSlot));
  if (claim == engine::kSignalDepositPurpose) return true;
  return claimed_in(actions, engine::kSignalDepositSlot, engine::kSignalDepositPurpose);
}

Result<void> check_governed_slot_update(const engine::StateEngine& engine, std::span<const Action> actions,
                                        std::string_view name, u128 value) {
  const state::StateDb& db = engine.db();
  if (name == kHorizonSlot) {
    if (!TESMIR_TRY(slot_claimed_for(engine, actions, kHorizonSlot, kHorizonPurpose))) return {};
    auto floor = state::read_m4_horizon_floor(db);
    if (!floor) return fail(floor.error());
    // With a floor of 172800, 100000 is refused though it lies within the fixed bounds, and 172800
    // passes. Without a floor only the fixed bounds apply.
    if ((value >> 64) != 0 || value < kHorizonMinSecs || value > kHorizonMaxSecs || (*floor && value < **floor))
      return fail(reference_refusal(fmt::format(
          "{} ({}) is bounded {}..={} s and may only rise once strategy deeds exist (floor {}); {} is refused",
          kHorizonPurpose, name, kHorizonMinSecs, kHorizonMaxSecs,
          *floor ? fmt::format("Some({})", **floor) : std::string("None"), to_decimal(value))));
    return {};
  }
  const auto* g = std::find_if(kFeeGuards.begin(), kFeeGuards.end(), [&](const FeeGuard& f) { return f.slot == name; });
  if (g == kFeeGuards.end()) return {};
  // Asked before the fee state is read, so an unclaimed slot passes without depending on those
  // reads.
  if (!TESMIR_TRY(slot_claimed_for(engine, actions, g->slot, g->purpose))) return {};
  auto current = state::read_signal_fee_slot(db, g->slot, g->purpose, g->default_value);
  if (!current) return fail(current.error());
  u128 effective = *current;
  auto schedule = state::read_signal_fee_schedule(db);
  if (!schedule) return fail(schedule.error());
  // The lower of the slot's value and the schedule's floor is in effect: with the slot at 5 and
  // the floor at 4, an update to 5 is refused and one to 4 passes.
  if (schedule->floor) effective = std::min(effective, floor_field(*schedule->floor, g->slot));
  // Zero is refused for these two slots only; the other two may fall to it.
  const bool zero_forbidden =
      g->slot == reserved::signal_fee_halving_years.slot || g->slot == reserved::signal_fee_receipts_base.slot;
  if ((value >> 64) != 0 || (zero_forbidden && value == 0) || value > g->ceiling || value > effective)
    return fail(reference_refusal(fmt::format("{} ({}) may only fall: the current effective value is {}, and {} would raise the "
                                    "effective use fee (Q-4d: fees never rise at consensus)",
                                    g->purpose, name, to_decimal(effective), to_decimal(value))));
  return {};
}

}  // namespace tesmir::rpc
