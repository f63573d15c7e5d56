// Admission's part of the signal registry: once the registry is live, a transaction carries no
// signal record that the record's handler would not decode, so a malformed envelope is refused
// before anything is applied, by the same rule on every node.
#include <algorithm>

#include "core/action.hpp"
#include "core/actions/child_chains.hpp"
#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/admission_rows.hpp"
#include "state/families/signals/family.hpp"
#include "state/families/signals/signals.hpp"

namespace tesmir::engine {

namespace {

Result<void> signal_envelopes_admitted(const AdmissionArgs& a) {
  TESMIR_TRY(check_signal_registry_activation(a.tx.actions, a.db, a.tx.timestamp));
  return {};
}

}  // namespace

Result<bool> check_signal_registry_activation(std::span<const Action> actions, const state::StateDb& db,
                                              Timestamp chain_time) {
  const bool any = std::any_of(actions.begin(), actions.end(), [](const Action& a) {
    const auto* r = a.get_if<ChildChainRecord>();
    return r && r->namespace_ == "signal";
  });
  if (!any) return false;
  auto slot = reserved::signal_registry_activation.read_value(db);
  if (!slot) return fail(slot.error());
  if (!*slot || chain_time < 0 || static_cast<std::uint64_t>(chain_time) < **slot) return false;
  // Once the registry is live no signal record is admitted that its handler would not decode.
  for (const Action& a : actions) {
    const auto* r = a.get_if<ChildChainRecord>();
    if (!r || r->namespace_ != "signal") continue;
    TESMIR_TRY(signal::check_signal_envelope(r->record_id, r->payload, r->payload_hash, r->previous_record_id));
  }
  return true;
}

AdmissionChecks signal_admission_checks() {
  static const AdmissionCheck rows[] = {{AdmissionStage::Actions, &signal_envelopes_admitted}};
  return rows;
}

}  // namespace tesmir::engine
