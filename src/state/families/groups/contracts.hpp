#pragma once
// What the contracts family lends to other verbs: who signed a transaction, the agent grant a
// signer holds, membership of a group by account, the reading of an account id kept in a
// stored record, and whether a contract may be force-closed before its deadline.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/groups/contract.hpp"

namespace tesmir {
struct TaggedSignature;
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

// Some signature speaks for `account` (scheme 1: BLAKE3 of its key; scheme 2: of its
// ML-DSA-44 leg) and verifies over `message`.
bool has_valid_signature_from(const AccountId& account, std::span<const std::uint8_t> message,
                              std::span<const TaggedSignature> signatures);
// The agent key (hex, as carried) of the first verifying signature holding a grant from
// `principal`.
Result<std::optional<std::string>> find_agent_grant_for_signers(const state::StateDb& db, std::string_view principal,
                                                                std::span<const std::uint8_t> message,
                                                                std::span<const TaggedSignature> signatures);
bool group_has_member_account(const records::GroupRecord& group, std::string_view account);
// Storage "account id `{text}` in a stored record is not base58: {detail}" for a bad text.
Result<AccountId> parse_stored_account_id(std::string_view text);
// The contract was opened under a membership set, and one of its parties was expelled from
// that set after it opened (and is not re-admitted).
Result<bool> contract_force_close_accelerated(const state::StateDb& db, const records::ContractRecord& contract);

}  // namespace tesmir::engine
