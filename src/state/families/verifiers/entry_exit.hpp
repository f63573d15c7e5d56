#pragma once
// Value that enters through a verb must be able to leave through its exits. Governance checks
// that when it enables the entrance; this guard checks it again at the moment value would
// enter, because an exit can be disabled after its entrance was enabled.
#include <string_view>

#include "core/result.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

// Nothing for a verb that is no entrance. Otherwise each exit in turn must have a handler
// (not one of the stub-handler verbs) and be enabled by its breaker; the first that is not
// refuses with VerifierBondEntranceExitUnreachable naming it. A breaker read error is
// returned as it is.
Result<void> check_entry_exit_requirements(const state::StateDb& db, std::string_view entrance);

}  // namespace tesmir::engine
