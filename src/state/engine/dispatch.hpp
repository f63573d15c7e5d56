#pragma once
// The one entry from the transaction driver into the verbs: every action of a transaction
// passes the same gates (verb breaker, retired family, extension rule, genesis-core
// allowlist) and then goes to the handler its ordinal selects in the dispatch table.
#include "state/engine/verb.hpp"

namespace tesmir::engine {

// Applies one action; an error aborts the whole transaction.
VerbResult apply_action(const VerbCtx& c);

}  // namespace tesmir::engine
