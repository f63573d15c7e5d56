#include "state/engine/faucet_dispense.hpp"

#include <string_view>
#include <utility>

#include "core/reserved_slots.hpp"
#include "state/db.hpp"

namespace tesmir::engine {

Result<FaucetDispenseParams> faucet_dispense_params(const state::StateDb& db, bool typed_readers_active) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSlots = {{
      {reserved::faucet_dispense_zone_threshold_0.slot, reserved::faucet_dispense_zone_threshold_0.purpose},
      {reserved::faucet_dispense_zone_threshold_1.slot, reserved::faucet_dispense_zone_threshold_1.purpose},
      {reserved::faucet_dispense_zone_threshold_2.slot, reserved::faucet_dispense_zone_threshold_2.purpose},
      {reserved::faucet_dispense_evals_base.slot, reserved::faucet_dispense_evals_base.purpose},
      {reserved::faucet_dispense_evals_ceiling.slot, reserved::faucet_dispense_evals_ceiling.purpose},
  }};
  FaucetDispenseParams out;
  std::array<std::uint64_t*, 5> fields = {&out.zone_thresholds_bps[0], &out.zone_thresholds_bps[1],
                                          &out.zone_thresholds_bps[2], &out.evals_base, &out.evals_ceiling};
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    const auto& [slot, purpose] = kSlots[i];
    if (typed_readers_active) {
      auto r = TESMIR_TRY(db.read_reserved_slot(slot, purpose));
      if (r.state == state::ReservedSlotRead::State::Value) *fields[i] = r.value;
      continue;
    }
    // The slot as any claim resolves it; whatever does not resolve (a malformed claim or value
    // included) keeps the default, but a store that cannot read the claim or the slot is its
    // error, never the default.
    const state::ReservedSlotBytes read = TESMIR_TRY(db.read_reserved_slot_bytes(slot));
    auto claim = state::reserved_slot_claim_of(slot, read.claim);
    if (!claim || !*claim) continue;
    auto r = state::reserved_slot_of(slot, **claim, *claim, read.value);
    if (r && r->state == state::ReservedSlotRead::State::Value) *fields[i] = r->value;
  }
  return out;
}

}  // namespace tesmir::engine
