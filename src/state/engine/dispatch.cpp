// The frame every action passes, in this order: the breaker-exempt names, the
// lock-transition exemption, the verb breaker, the retired friendly-loan family, the
// extension rule, the genesis-core allowlist, then the handler its ordinal selects. Every
// gate only reads, so a refused action leaves the state as it was.
//
// Everything the frame decides per verb was computed once into the verb table; applying an
// action is one index by its ordinal. The ordinal is the action's tag: the wire encoding
// begins with it as a u32 and cannot fail, so the allowlist reads the tag rather than
// encoding the action.
#include "state/engine/dispatch.hpp"

#include "core/action.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/verb_table.hpp"

namespace tesmir::engine {

Result<void> run_action_frame(const VerbCtx& c) {
  const std::uint32_t ordinal = c.action.tag();
  const VerbRow& row = verb_table()[ordinal];
  TESMIR_TRY(c.staging.check_breaker_gates(c.action, c.site.chain_now));
  if (row.has(kRetiredFamily)) {
    if (TESMIR_TRY(c.view.read<&friendly_loan_verb_retired>(row.name, c.site.chain_now)))
      return fail(retired_loan_family(row.name));
  }
  if (row.has(kExtChecked)) TESMIR_TRY(check_ext_rule(c.action));
  // The allowlist skip is a test switch the node never sets.
  const bool allowlist_skipped = c.figures && c.figures->skip_core_allowlist;
  if (!row.has(kAllowlisted) && !allowlist_skipped)
    return fail(TesmirError::ActionGatedAtGenesis(ordinal, ErrorText(row.name)));
  if (!row.handler) return fail(verb_not_available(row.name));
  return row.handler(c);
}

Result<void> apply_action(const VerbCtx& c) { return run_action_frame(c); }

}  // namespace tesmir::engine
