/*
 * Forwards each index build to the attestation stores through the caller's own write handle, a
 * sweep for personhood and the staging for scoped attestations, and returns any failure unchanged.
 */
#include "state/families/verifiers/attestation_indexes.hpp"

#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/stores/verifiers/personhood_index.hpp"
#include "state/stores/verifiers/scoped_attestation_index.hpp"

namespace tesmir::engine {

Result<void> ensure_personhood_index_built(const SweepHandle& sweep) {
  return sweep.write_now<&state::ensure_personhood_index>();
}

Result<void> ensure_scoped_attestation_indexes_built(Staging& staging) {
  return staging.write_now<&state::ensure_scoped_attestation_indexes>();
}

}  // namespace tesmir::engine
