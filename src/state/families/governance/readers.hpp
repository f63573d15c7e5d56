#pragma once
// Governed readers of the meta tree that the rest of the node shares: the two id-to-name
// registries (signal schemes and contract kinds) with their one parser, the hybrid (composite)
// signature gate of admission and the text of the account-birth witness refusal.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/actions/authority.hpp"
#include "core/json/reader.hpp"
#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "core/signatures.hpp"
#include "core/types.hpp"

namespace tesmir {
struct Transaction;
struct SignatureVerdicts;
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

inline constexpr std::string_view kSignalSchemesKey = "signal_schemes";
inline constexpr std::string_view kContractKindsKey = "contract_kinds";

// One JSON object whose values are all strings: key text to name (a repeated key keeps its
// last value).
json::Result<std::map<std::string, std::string>> parse_id_name_registry(std::span<const std::uint8_t> bytes);
// The registry under `key` as its readers see it: entries whose key is a u32 decimal (a
// leading '+' allowed), not 0, and whose name is a valid label; absent or undecodable is
// empty, and a store that cannot read it is its error.
Result<std::map<std::uint32_t, std::string>> load_id_name_registry(const state::StateDb& db, std::string_view key);
// The name the contract-kind registry gives `kind`, read as load_id_name_registry reads it
// (absent or undecodable is an empty registry), or nothing; a store that cannot be read is its
// error, never an unknown kind.
Result<std::optional<std::string>> contract_kind_name(const state::StateDb& db, std::uint32_t kind);
// The registry's raw entries for a writer: absent is empty, a present value that does not
// parse is a Storage error naming the key.
Result<std::map<std::string, std::string>> load_id_name_registry_strict(const state::StateDb& db,
                                                                        std::string_view key);

// The sender's signatures: validate_signatures, except that a HybridSig account signing as
// SingleSig once the hybrid authority is active must present one composite signature whose
// key is the policy's classical and post-quantum pair.
Result<void> check_hybrid_account_authority(const state::StateDb& db, const Transaction& tx, const AuthPolicy& policy,
                                            const Bytes32& chain_domain, const SignatureVerdicts* verdicts = nullptr);

// The refusal of a new account's transaction whose birth witness falls short.
TesmirError birth_witness_refusal(std::uint64_t required, std::uint16_t scheme, bool scheme2_shape,
                                  std::uint64_t evaluations);

}  // namespace tesmir::engine
