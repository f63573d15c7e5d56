#pragma once
// The faucet dispense requirement: the depletion zones and the evaluation counts a scheme-2
// faucet witness is held to, read from their governed slots. Admission asks for it before any
// scheme-2 claim and the RPC faucet reads report it.
#include <array>
#include <cstdint>

#include "core/reserved_slots.hpp"
#include "core/result.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

struct FaucetDispenseParams {
  std::array<std::uint64_t, 3> zone_thresholds_bps{reserved::faucet_dispense_zone_threshold_0.default_value,
                                                   reserved::faucet_dispense_zone_threshold_1.default_value,
                                                   reserved::faucet_dispense_zone_threshold_2.default_value};
  std::uint64_t evals_base = reserved::faucet_dispense_evals_base.default_value;
  std::uint64_t evals_ceiling = reserved::faucet_dispense_evals_ceiling.default_value;
  friend bool operator==(const FaucetDispenseParams&, const FaucetDispenseParams&) = default;
};

// Each slot under its purpose once the typed readers are active; before, as any claim resolves
// it. A slot that gives no value keeps its default.
Result<FaucetDispenseParams> faucet_dispense_params(const state::StateDb& db, bool typed_readers_active);

}  // namespace tesmir::engine
