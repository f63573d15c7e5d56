#pragma once
// The version-1 strategy record's command decoder and the deed funding it reads. Included by
// the record's handler and its tests.
#include "native_strategy/host.hpp"
#include "state/families/deeds/verbs.hpp"

namespace tesmir::engine {

// What the strategy takes from its deed: the funding binding and the funding execution.
struct StrategyDeedFunding {
  native_strategy::FundingBinding binding;
  native_qv_cash::Execution execution;
};

// Decoded with no byte left over, and only in the bytes its canonical writer gives.
Result<native_strategy::ObservationCommand> decode_observation_command(Payload payload);
// The committed deed of this chain, bound as a strategy deed; an unfunded one is refused.
Result<StrategyDeedFunding> load_strategy_deed_funding(const state::StateDb& db, const Bytes32& chain,
                                                       const Bytes32& deed_id);

}  // namespace tesmir::engine
