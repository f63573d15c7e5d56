#pragma once
// Strict walks of the claims framework's registries, in key order: every certificate
// provider, every certificate schema, and the verifiers whose status is exactly "Active".
// A row the store fails to deliver fails the walk with "storage error: "; a row that does
// not decode fails it with "serialization error: " and the decoder's text.
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/verifiers/certificates.hpp"

namespace tesmir::state {

Result<std::vector<records::ProviderRecord>> all_providers(const StateDb& db);
Result<std::vector<records::CertificateSchema>> all_schemas(const StateDb& db);
Result<std::vector<records::VerifierRecord>> all_active_verifiers(const StateDb& db);

}  // namespace tesmir::state

// Providers and schemas are staged for after the last action: a verb's view does not walk them.
TESMIR_STAGED_KIND_READ(&tesmir::state::all_providers);
TESMIR_STAGED_KIND_READ(&tesmir::state::all_schemas);
