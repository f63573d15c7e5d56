#pragma once
// Certificate schemas by their big-endian schema id, and the allocation of the next id.
#include <optional>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/verifiers/certificates.hpp"

namespace tesmir::state {

Result<void> put_schema(StateDb& db, const records::CertificateSchema& schema);
Result<std::optional<records::CertificateSchema>> get_schema(const StateDb& db, SchemaId schema_id);
// The id the next schema receives: meta "next_schema_id" (8 bytes big-endian, 1 when absent),
// the following id written back at once through the journal. A value of any other width is a
// Storage error, never read as absent.
Result<SchemaId> allocate_schema_id(StateDb& db);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_schema);
TESMIR_JOURNALED_WRITE(&tesmir::state::allocate_schema_id);
TESMIR_STAGED_KIND_READ(&tesmir::state::get_schema);
