// The work of the native verbs that belongs to families this node does not carry yet. Each
// answers that its verb is not available on this node yet; the family that owns it replaces
// its definition here when it lands.
#include "core/action.hpp"
#include "core/result.hpp"
#include "state/engine/verb_table.hpp"
#include "state/engine/verbs/native_verbs.hpp"

namespace tesmir::engine {

namespace {
TesmirError not_here(const VerbCtx& c) { return verb_not_available(action_verb_name(c.action)); }
}  // namespace

VerbResult apply_native_strategy_record(const VerbCtx& c, Payload) { return fail(not_here(c)); }

}  // namespace tesmir::engine
