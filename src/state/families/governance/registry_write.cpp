// GovernanceRegistryWrite: one registry operation by the governance authority (or, for an
// Upsert, by whoever its registry's write rule admits), prepared by the registry host and
// committed at once. Every write stays inside the registry key space; the proposal reference
// the action carries is signed but read by no rule.
#include "core/action.hpp"
#include "core/actions/governance.hpp"
#include "state/db.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/registry_host.hpp"
#include "state/engine/verb_table.hpp"
#include "state/families/governance/family.hpp"
#include "state/families/verifiers/verifiers.hpp"

namespace tesmir::engine {

namespace {

Result<void> apply_registry_write(const VerbCtx& c, const GovernanceRegistryWrite& a) {
  // The attested rules read the scoped attestations through their indexes.
  TESMIR_TRY(ensure_scoped_attestation_indexes_built(c.staging));
  RegistryPreparation prep = c.view.reader<RegistryPreparation>();
  TESMIR_TRY(registry_host_write(prep, a.op, c.sender, c.tx, c.site.chain_time, c.site.chain_now));
  return c.staging.write_now<&commit_registry_writes>(prep.take());
}

}  // namespace

VerbRows registry_write_bindings() {
  static const VerbBinding rows[] = {bind<GovernanceRegistryWrite, apply_registry_write>()};
  return rows;
}

}  // namespace tesmir::engine
