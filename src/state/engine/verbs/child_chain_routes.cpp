// The signal records, whose registry this node does not carry yet, refuse as not available
// once the registry is live, so that none of them is ever read as a tenant record.
#include "state/engine/verbs/child_chain_routes.hpp"

#include <string_view>

#include "core/actions/savings_credit.hpp"
#include "core/error.hpp"

namespace tesmir::engine {

namespace {
VerbResult not_available(std::string_view kind) {
  return fail(TesmirError::FeatureNotActive(ErrorText(std::string(kind) + " records are not available on this node yet")));
}
}  // namespace

VerbResult route_signal_record(const VerbCtx&, const ChildChainRecord&) { return not_available("signal"); }

}  // namespace tesmir::engine
