#pragma once
// What a verb handler reads of the call the frame hands it: the store and the action's
// place in its transaction. Defined with the frame, so that the verb families depend on the
// call's shape and not on the engine's.
#include "state/db.hpp"
#include "state/engine/dispatch.hpp"
#include "state/engine/verbs/transfer.hpp"

namespace tesmir::engine {

state::StateDb& call_db(const ActionCall& call);
VerbSite site_of(const ActionCall& call);

}  // namespace tesmir::engine
