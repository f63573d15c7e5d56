#pragma once
// The indexes of this family's attestations that other families' readers go through: a store
// written before an index existed builds it once, from the records it follows, at the first
// reader that may write. Such a reader outside this family asks for the build here, so that
// every write of the indexes is this family's.
#include "core/result.hpp"

namespace tesmir::engine {

class Staging;
class SweepHandle;

// The personhood index (the Commons' roll reads only the attestations that may still stand).
Result<void> ensure_personhood_index_built(const SweepHandle& sweep);
// The scoped attestations' indexes by subject and by accreditation (an attested registry rule
// or a custody authority reads one subject's rows).
Result<void> ensure_scoped_attestation_indexes_built(Staging& staging);

}  // namespace tesmir::engine
