#pragma once
// Who may govern the chain and until when: the seated governance authority, the founder's
// sealed term and the genesis governance sunset ("G1"), the hybrid account authority, the
// opening of loan rules v1 and the deed shell, each with its one-way latch, and the signer
// count that leaves the founder's (and after G1 the manifesto's) keys out of an act.
//
// Every reader fails closed: a latch or sealed row that is present but unreadable is a
// Storage error, never an answer that nothing is in force. Writers take the store itself
// and write through its journal, inside the caller's atomic bracket.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions/authority.hpp"
#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {
struct Transaction;
namespace json {
class Value;
}
namespace records {
struct Account;
}
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {

class SweepHandle;

inline constexpr std::string_view kG1Slot = reserved::genesis_governance_sunset.slot;
inline constexpr std::string_view kG1Purpose = reserved::genesis_governance_sunset.purpose;
inline constexpr std::string_view kG1LatchKey = "genesis_governance_sunset_v1:latched_at";
inline constexpr std::string_view kHybridSlot = reserved::hybrid_account_authority.slot;
inline constexpr std::string_view kHybridPurpose = reserved::hybrid_account_authority.purpose;
inline constexpr std::string_view kHybridLatchKey = "hybrid_account_authority_v1:latched_at";
inline constexpr std::string_view kLoanRulesSlot = reserved::loan_rules.slot;
inline constexpr std::string_view kLoanRulesPurpose = reserved::loan_rules.purpose;
inline constexpr std::string_view kLoanRulesLatchKey = "loan_rules_v1_opened_at";
inline constexpr std::string_view kDeedShellSlot = reserved::deed_shell_activation.slot;

// ---- the seat
// "governance_authority", else "governance_wallet"; none when neither holds a text.
Result<std::optional<std::string>> governance_authority(const state::StateDb& db);

// ---- latches and gates (a gate is in effect at `at` when its slot is set to v, at >= 0
// and at >= v)
Result<std::optional<Timestamp>> genesis_governance_sunset_latched_at(const state::StateDb& db);
Result<std::optional<Timestamp>> hybrid_authority_latched_at(const state::StateDb& db);
Result<bool> genesis_governance_sunset_active(const state::StateDb& db, Timestamp at);
// Whether a governance write of `value` to `slot` keeps G1 inside the founder's term (true
// for every other slot).
Result<bool> g1_activation_write_allowed(const state::StateDb& db, std::string_view slot, u128 value);
// Whether a write of `value` to `slot` leaves a hybrid authority already in force where it
// is (true for every other slot).
Result<bool> hybrid_activation_write_allowed(const state::StateDb& db, std::string_view slot, u128 value,
                                             Timestamp at);
Result<void> latch_genesis_governance_sunset(const SweepHandle& sweep, Timestamp at);
Result<void> latch_hybrid_account_authority(const SweepHandle& sweep, Timestamp at);
// Act only for their own slot; every other name does nothing.
Result<void> open_loan_rules_v1(const SweepHandle& sweep, std::string_view slot, Timestamp at);
Result<void> latch_deed_shell_activation(const SweepHandle& sweep, std::string_view slot, Timestamp at);
Result<bool> loan_rules_v1_open(const state::StateDb& db, Timestamp at);

// ---- the sealed keys and the founder's term
// The manifesto's "founder_key" and "governance_key" (one entry when they are equal),
// proved against the sealed root.
Result<std::vector<Bytes>> g1_sealed_authority_keys(const state::StateDb& db);

struct SignerCount {
  std::uint32_t count = 0;
  std::uint32_t threshold = 1;
};
// How many distinct keys of `policy`, none of them in `excluded`, validly signed `tx`, and
// how many are needed. A group counts while it is active, or while the transaction only
// moves the account off it (`leaving_group`).
Result<SignerCount> count_independent_signers(const state::StateDb& db, const Transaction& tx,
                                              const AuthPolicy& policy, std::span<const Bytes> excluded,
                                              bool leaving_group);
// Past the founder's sunset an act stands only when keys other than the founder's (under
// G1 also the manifesto's governance key) reach the sender's threshold. Judged at
// `vertex_ts`, or at `at` once G1 is in force.
Result<void> check_founder_authority_sunset(const state::StateDb& db, const records::Account& account,
                                            const Transaction& tx, Timestamp vertex_ts, Timestamp at);
// The gate of every governance verb: the sender is the seated authority, then the founder
// sunset rule.
Result<void> check_governance_authority(const state::StateDb& db, const records::Account& sender,
                                        const Transaction& tx, Timestamp vertex_ts, Timestamp at);
// True when a founder pair is sealed and the act's signers other than the founder's key do
// not reach the sender's threshold.
Result<bool> act_is_founder_sole(const state::StateDb& db, const records::Account& sender, const Transaction& tx);
// `record` (a JSON object) with "g1_successor_quorum" set while G1 is in force at `at`:
// whether signers other than the G1 keys reach the threshold; as it was otherwise.
Result<json::Value> annotate_g1_schedule(const state::StateDb& db, json::Value record, const records::Account& sender,
                                         const Transaction& tx, Timestamp at);

// ---- the sealed version-1 vow wording
// BLAKE3 of the version-1 wording this node is built for.
extern const Bytes32 VOW_TERMS_V1_SEALED_DIGEST;
Result<Bytes> recover_sealed_vow_terms(const state::StateDb& db);
// After `param` matured: seeds "vow_terms_v1" from the verified manifesto when `param` is
// the vow verb's activation. Logs its outcome and never fails.
void backfill_vow_terms_v1(const SweepHandle& sweep, std::string_view param);

}  // namespace tesmir::engine
