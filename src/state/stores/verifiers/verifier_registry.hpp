#pragma once
// Bonded verifiers, keyed by the bytes of their wallet address text, and the vault address
// resolved from them.
#include <optional>
#include <string>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/loans/agent_loan.hpp"

namespace tesmir::state {

// Verifiers are keyed by the bytes of their wallet address text, given by the caller.
Result<std::optional<records::VerifierRecord>> get_verifier(const StateDb& db, ByteView wallet);
Result<void> put_verifier(StateDb& db, ByteView wallet, const records::VerifierRecord& verifier);

// "quorbel_vault_address" when set to non-empty text. Otherwise the wallet of the Active
// "QuorbelVault" row of the verifier registry when there is exactly one; with two or more
// the registry names no single vault and the answer is a refusal, never whichever row
// happens to sort first, since value is sent to this address.
Result<std::optional<std::string>> quorbel_vault_address(const StateDb& db);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::put_verifier);
