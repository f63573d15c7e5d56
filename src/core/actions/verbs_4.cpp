// The per-verb code of verbs 189 to 226: their field walks, which every file that encodes,
// decodes or measures them links to (core/action.hpp declares them extern), and the value
// operations behind Action's tables. The verbs are spread over six files so that the library
// builds them in parallel.
#include "core/action.hpp"
#include "core/actions/bound_anchors.hpp"
#include "core/actions/child_chains.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/payload_ops.hpp"
#include "core/actions/refusals.hpp"
#include "core/actions/relics.hpp"
#include "core/actions/verifiers.hpp"

namespace tesmir::wire {
#define TESMIR_INSTANTIATE_PAYLOAD_CODEC(T, Name) template struct RecordCodec<::tesmir::T>;
TESMIR_ACTION_PAYLOADS_4(TESMIR_INSTANTIATE_PAYLOAD_CODEC)
#undef TESMIR_INSTANTIATE_PAYLOAD_CODEC
}  // namespace tesmir::wire

#define TESMIR_INSTANTIATE_PAYLOAD_OPS(T, Name) template struct ::tesmir::detail::PayloadOps<::tesmir::T>;
TESMIR_ACTION_PAYLOADS_4(TESMIR_INSTANTIATE_PAYLOAD_OPS)
#undef TESMIR_INSTANTIATE_PAYLOAD_OPS
