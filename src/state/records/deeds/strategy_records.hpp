#pragma once
// The native reference strategy's stored records under the names the stored-record list uses:
// the strategy sidecar, the snapshot it carries, the stored event and the command a version-1
// strategy record carries.
#include "state/stores/deeds/strategies.hpp"

namespace tesmir::records {
using NativeStrategySidecar = state::StrategySidecar;
using NativeStrategySnapshot = native_strategy::StrategySnapshot;
using NativeStrategyEvent = native_strategy::StoredEvent;
using NativeObservationCommand = native_strategy::ObservationCommand;
}  // namespace tesmir::records
