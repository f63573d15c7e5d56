// The governance family's table: the verb rows of its sources, the sweep rows it fills, the
// admission checks and signature rule it owns, and the engine's questions about halts, the
// seated authority and the id-to-name registries, which its records answer.
#include "state/engine/family_table.hpp"
#include "state/families/governance/family.hpp"
#include "state/families/governance/governance.hpp"

namespace tesmir::engine {

namespace {

// The G1 and hybrid latches keep their own rules (sealed.hpp): G1 must fall inside the
// founder's term and prove the manifesto's keys before it latches.
SweepRows governance_latch_sweeps() {
  static const SweepFill rows[] = {
      {"latch_genesis_governance_sunset",
       [](const SweepArgs& a) -> VerbResult { return latch_genesis_governance_sunset(a.sweep, a.chain_now); }},
      {"latch_hybrid_account_authority",
       [](const SweepArgs& a) -> VerbResult { return latch_hybrid_account_authority(a.sweep, a.chain_now); }},
  };
  return rows;
}

constexpr FamilyAnswers kGovernanceAnswers{
    .halt_at = &halt_interval_at,
    .halt_record = &read_halt_intervals,
    .halted = &halt_in_effect,
    .governance_authority = &check_governance_authority,
    .signal_schemes = [](const state::StateDb& db) { return load_id_name_registry(db, kSignalSchemesKey); },
    .contract_kinds = [](const state::StateDb& db) { return load_id_name_registry(db, kContractKindsKey); },
};

}  // namespace

FamilyTable governance_family() {
  static const VerbRows verbs[] = {
      commons_bindings(),
      halts_bindings(),
      governance_bindings(),
      registry_write_bindings(),
  };
  static const SweepRows sweeps[] = {governance_latch_sweeps(), governance_sweeps()};
  static const AdmissionChecks admission[] = {governance_admission_checks()};
  static const SignatureRules signatures[] = {governance_signature_rules()};
  return {.verbs = verbs, .sweeps = sweeps, .admission = admission, .signatures = signatures, .answers = &kGovernanceAnswers};
}

}  // namespace tesmir::engine
