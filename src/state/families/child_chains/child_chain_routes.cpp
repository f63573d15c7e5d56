// A signal record reaches the signal registry's handler once the registry is live, so that
// none of them is ever read as a tenant record; before that it takes the generic path.
#include "state/families/child_chains/child_chain_routes.hpp"

#include "core/actions/child_chains.hpp"
#include "core/error.hpp"
#include "state/families/signals/signals.hpp"

namespace tesmir::engine {

VerbResult route_signal_record(const VerbCtx& c, const ChildChainRecord& a) { return signal::apply_signal_record(c, a); }

}  // namespace tesmir::engine
