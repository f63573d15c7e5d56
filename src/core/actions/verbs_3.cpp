// The per-verb code of verbs 114 to 188: their field walks, which every file that encodes,
// decodes or measures them links to (core/action.hpp declares them extern), and the value
// operations behind Action's tables. The verbs are spread over six files so that the library
// builds them in parallel.
#include "core/action.hpp"
#include "core/actions/payload_ops.hpp"
#include "core/actions/bonds_halt_agents.hpp"
#include "core/actions/governance_relic_lifecycle.hpp"
#include "core/actions/guardian_registry.hpp"
#include "core/actions/offers_promises.hpp"
#include "core/actions/succession_authority.hpp"

namespace tesmir::wire {
#define TESMIR_INSTANTIATE_PAYLOAD_CODEC(T, Name) template struct RecordCodec<::tesmir::T>;
TESMIR_ACTION_PAYLOADS_3(TESMIR_INSTANTIATE_PAYLOAD_CODEC)
#undef TESMIR_INSTANTIATE_PAYLOAD_CODEC
}  // namespace tesmir::wire

#define TESMIR_INSTANTIATE_PAYLOAD_OPS(T, Name) template struct ::tesmir::detail::PayloadOps<::tesmir::T>;
TESMIR_ACTION_PAYLOADS_3(TESMIR_INSTANTIATE_PAYLOAD_OPS)
#undef TESMIR_INSTANTIATE_PAYLOAD_OPS
