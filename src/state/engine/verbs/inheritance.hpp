#pragma once
// Inheritance directives and the reclaim of a declined residue. An account records, while it
// is active, how its balance is to be shared if it falls silent for a year: fixed bequests and
// one residuary beneficiary. The directive's hash covers its owner and terms only, so the
// same terms always have the same hash; each replacement keeps the hash it replaced.
//
// The stored record keeps the residuary beneficiary in its optional member (always present
// once a verb here has written it) and the hash of the directive a write replaced in
// `content_hash`, all zero when none existed.
#include <span>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/engine/tx_context.hpp"
#include "state/records/account.hpp"
#include "state/records/estate.hpp"

namespace tesmir {
struct SetInheritanceDirective;
struct AmendInheritanceDirective;
struct RevokeInheritanceDirective;
struct InheritanceLapseReclaim;
}  // namespace tesmir

namespace tesmir::engine {

// BLAKE3(owner ‖ "inheritance_directive_v1" ‖ (beneficiary ‖ amount u64 LE)... ‖ residuary ‖
// pro-rata byte).
Bytes32 inheritance_directive_hash(const AccountId& owner, std::span<const std::pair<AccountId, std::uint64_t>> bequests,
                                   const AccountId& residuary, bool abatement_pro_rata);

Result<void> apply_set_inheritance_directive(state::StateDb& db, const SetInheritanceDirective& action,
                                             const records::Account& sender, Timestamp chain_time);
Result<void> apply_amend_inheritance_directive(state::StateDb& db, const AmendInheritanceDirective& action,
                                               const records::Account& sender, Timestamp chain_time);
Result<void> apply_revoke_inheritance_directive(state::StateDb& db, const RevokeInheritanceDirective& action,
                                                const records::Account& sender);
Result<void> apply_inheritance_lapse_reclaim(state::StateDb& db, const InheritanceLapseReclaim& action,
                                             records::Account& sender);

}  // namespace tesmir::engine
