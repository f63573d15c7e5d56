#pragma once
// The two verbs by which an owner configures how its account receives and whether it can
// spend: SetReceivePolicy and SetSpendLock. Both change only the sender's working copy.
#include <cstdint>

#include "core/result.hpp"
#include "state/db.hpp"
#include "state/records/account.hpp"

namespace tesmir {
struct SetReceivePolicy;
struct SetSpendLock;
}  // namespace tesmir

namespace tesmir::engine {

// Succeeds when `policy`, written in decimal, is a key of the "receive_policies" registry
// that genesis writes to the meta tree.
Result<void> validate_receive_policy(const state::StateDb& db, std::uint32_t policy);

Result<void> apply_set_receive_policy(const state::StateDb& db, const SetReceivePolicy& action,
                                      records::Account& sender);
// A lock stores the one-byte marker 1; an unlock removes the marker whatever it held, even
// one that does not decode.
void apply_set_spend_lock(const SetSpendLock& action, records::Account& sender);

}  // namespace tesmir::engine
