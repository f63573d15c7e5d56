/*
 * Answers whether a governed parameter may take a value, and moves the recorded limits once it
 * has. A name is looked up first among the reserved slots and then among the tunable parameters
 * for its plain range. The deed horizon and signal fee slots face further rules, which apply only
 * while the slot is claimed for its listed purpose. m4_param_guard compares a value with the
 * recorded floor before the change, and apply_m4_side_effects updates that floor after the change
 * is written, so the next guard sees it.
 */
#include "state/families/governance/bounds.hpp"

#include <algorithm>
#include <array>

#include "core/reserved_slots.hpp"
#include "state/db.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/stores/deeds/state_values.hpp"

namespace tesmir::engine {

namespace {

// The purpose is kept beside the slot because a slot may be claimed for something else; only a
// claim with exactly this text brings the one-way rules into force.
struct M4Slot {
  std::string_view slot;
  std::string_view purpose;
};
constexpr std::string_view kHorizonSlot = reserved::deed_max_horizon_secs.slot;
constexpr std::array<M4Slot, 5> kM4Slots = {{
    {reserved::deed_max_horizon_secs.slot, reserved::deed_max_horizon_secs.purpose},
    {reserved::signal_fee_halving_years.slot, reserved::signal_fee_halving_years.purpose},
    {reserved::signal_fee_receipts_base.slot, reserved::signal_fee_receipts_base.purpose},
    {reserved::signal_fee_halvings_to_zero.slot, reserved::signal_fee_halvings_to_zero.purpose},
    {reserved::signal_fee_foreign_velkins.slot, reserved::signal_fee_foreign_velkins.purpose},
}};
// The slot counts seconds, so the lower bound is one day and the upper one 36,525 days of 86,400
// seconds.
constexpr std::uint64_t kHorizonMin = 86'400;
constexpr std::uint64_t kHorizonMax = 3'155'760'000;

const M4Slot* m4_slot(std::string_view name) {
  auto it = std::find_if(kM4Slots.begin(), kM4Slots.end(), [&](const M4Slot& s) { return s.slot == name; });
  return it == kM4Slots.end() ? nullptr : &*it;
}

// Whether the slot is claimed for its deed-machinery purpose.
Result<bool> claimed_for_m4(const state::StateDb& db, const M4Slot& s) {
  auto claim = TESMIR_TRY(db.get_reserved_slot_claim(s.slot));
  return claim && *claim == s.purpose;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> governance_param_bounds(std::string_view name) {
  if (auto kind = reserved_slots::classify(name)) {
    const auto& range = reserved_slots::kind_spec(*kind);
    return std::pair{range.min, range.max};
  }
  if (auto row = governance_params::governance_param_bounds(name)) return std::pair{row->min, row->max};
  return std::nullopt;
}

// The comparison is made in 128 bits, so a value of 2^64 + 5 is refused as too large instead of
// wrapping to 5. A name without bounds is refused for any value.
bool within_governance_bounds(std::string_view name, u128 value) {
  auto b = governance_param_bounds(name);
  return b && value >= b->first && value <= b->second;
}

bool signal_fee_range_ok(std::string_view name, std::uint64_t value) {
  return name != kHorizonSlot && m4_slot(name) && state::signal_fee_slot_in_range(name, value);
}

// Keeping the present value is allowed, raising it is not. The 64-bit fields need the separate
// width test: 2^64 + 3 has a low half of 3 and would otherwise pass a floor of 10.
bool signal_fee_not_raised(std::string_view name, u128 value, const state::SignalFeeFloor& floor) {
  const auto low = static_cast<std::uint64_t>(value);
  const bool fits = (value >> 64) == 0;
  if (name == reserved::signal_fee_halving_years.slot) return fits && low <= floor.halving_years;
  if (name == reserved::signal_fee_receipts_base.slot) return fits && low <= floor.receipts_base;
  if (name == reserved::signal_fee_halvings_to_zero.slot) return fits && low <= floor.halvings_to_zero;
  if (name == reserved::signal_fee_foreign_velkins.slot) return value <= floor.foreign_velkins;
  return false;
}

// A claim, floor or schedule present but unreadable refuses the value; one the store cannot
// read is its error, never a refusal this node alone would make.
Result<bool> m4_param_guard(const state::StateDb& db, std::string_view name, u128 value) {
  const M4Slot* s = m4_slot(name);
  if (!s) return true;
  // Taken before the reads, so that a failed one can be told apart: if the mark has moved, the
  // store itself failed.
  const state::StoreFaultMark mark;
  auto claimed = claimed_for_m4(db, *s);
  if (!claimed && mark.moved()) return fail(std::move(claimed.error()));
  if (!claimed) return false;
  if (!*claimed) return true;
  const auto low = static_cast<std::uint64_t>(value);
  if (name == kHorizonSlot) {
    if (low < kHorizonMin || low > kHorizonMax) return false;
    auto floor = state::read_m4_horizon_floor(db);
    if (!floor && mark.moved()) return fail(std::move(floor.error()));
    if (!floor) return false;
    // Without a recorded floor the fixed bounds decide alone. With a floor of 200,000 the value
    // 200,000 passes and 199,999 does not.
    return !*floor || low >= **floor;
  }
  if (!signal_fee_range_ok(name, low)) return false;
  auto schedule = state::read_signal_fee_schedule(db);
  if (!schedule && mark.moved()) return fail(std::move(schedule.error()));
  if (!schedule) return false;
  return !schedule->floor || signal_fee_not_raised(name, value, *schedule->floor);
}

Result<void> apply_m4_side_effects(const SweepHandle& sweep, std::string_view name, u128 value) {
  const M4Slot* s = m4_slot(name);
  if (!s) return {};
  const state::StateDb& db = sweep.view();
  if (!TESMIR_TRY(claimed_for_m4(db, *s))) return {};
  if (name == kHorizonSlot) {
    auto floor = TESMIR_TRY(state::read_m4_horizon_floor(db));
    // An existing floor is moved but a missing one is not created. The new value is stored without
    // comparing it to the old floor, so m4_param_guard must have accepted it first.
    if (!floor || (value >> 64) != 0) return {};
    return sweep.put_meta_now(state::kM4HorizonFloorKey, state::encode_tagged_u64(static_cast<std::uint64_t>(value)));
  }
  auto schedule = TESMIR_TRY(state::read_signal_fee_schedule(db));
  // This reads the slots as they stand, which is why the changed value has to be written before
  // this call.
  state::SignalFeeFloor next = TESMIR_TRY(state::read_signal_fee_slots(db));
  if (schedule.floor) {
    const state::SignalFeeFloor& f = *schedule.floor;
    // Taking the smaller of each pair keeps the limit from rising: a floor of 10 becomes 8 when
    // the slot now says 8, and stays 10 when it says 12. With no earlier floor, the current slots
    // become the first one.
    next.halving_years = std::min(next.halving_years, f.halving_years);
    next.receipts_base = std::min(next.receipts_base, f.receipts_base);
    next.halvings_to_zero = std::min(next.halvings_to_zero, f.halvings_to_zero);
    next.foreign_velkins = std::min(next.foreign_velkins, f.foreign_velkins);
  }
  return sweep.put_meta_now(state::kSignalFeeFloorKey, state::encode_signal_fee_floor(next));
}

}  // namespace tesmir::engine
