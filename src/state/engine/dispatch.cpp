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
#include "state/engine/engine.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/tx_context.hpp"
#include "state/engine/verb_table.hpp"

namespace tesmir::engine {

Result<void> run_action_frame(const VerbCall& call) {
  const std::uint32_t ordinal = call.action.tag();
  const VerbRow& row = verb_table()[ordinal];
  if (auto gate = check_breaker_gates(call.db, call.action, call.chain_now, &call.ctx.breaker_memo); !gate)
    return gate;
  if (row.has(kRetiredFamily)) {
    auto retired = friendly_loan_verb_retired(call.db, row.name, call.chain_now);
    if (!retired) return fail(retired.error());
    if (*retired) return fail(retired_loan_family(row.name));
  }
  if (row.has(kExtChecked))
    if (auto ext = check_ext_rule(call.action); !ext) return fail(ext.error());
  // The engine's allowlist skip is a test switch the node never sets.
  const bool allowlist_skipped = call.engine && call.engine->skip_core_allowlist;
  if (!row.has(kAllowlisted) && !allowlist_skipped)
    return fail(TesmirError::ActionGatedAtGenesis(ordinal, ErrorText(row.name)));
  if (!row.handler) return fail(verb_not_available(row.name));
  return row.handler(call);
}

VerbCall::VerbCall(StateEngine& engine, const Action& action, records::Account& sender, TxContext& ctx,
                   Timestamp chain_time, Timestamp chain_now, const TxId& tx_id, std::size_t action_index,
                   const Transaction& tx)
    : VerbCall(&engine, engine.db(), action, sender, ctx, chain_time, chain_now, tx_id, action_index, tx) {}

Result<void> apply_action(const ActionCall& call) { return run_action_frame(call); }

}  // namespace tesmir::engine
