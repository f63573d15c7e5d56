#pragma once
// What the wallet-group family lends to other verbs: the member-signature count that
// authorises an administrative act on a group, and the governance-seat guard that runs
// before every such act (and before a transaction's actions).
#include <cstdint>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/groups/agent_group.hpp"

namespace tesmir {
struct Transaction;
namespace state {
class StateDb;
}
}  // namespace tesmir

namespace tesmir::engine {


// Blake3 of "tesmir:group:governance_seat:v1" and the membership sets of the protocol
// namespaces "comms", "forum" and "office": ids only the governance authority may create.
bool is_reserved_group_id(const Bytes32& group_id);

// The group, when it exists, is active and at least `admin_threshold` of its members signed
// `tx` over its signing message under `chain_domain`. A signature counts for one member and a
// member once.
Result<records::GroupRecord> verify_group_authorization(const state::StateDb& db, const Bytes32& group_id,
                                                        const Transaction& tx, const Bytes32& chain_domain);

// While the genesis governance sunset is in force and past the founder's term, an edit of
// the group that the seated governance account delegates to must pass the founder-authority
// sunset check for that account.
Result<void> check_governance_group_edit(const state::StateDb& db, const Bytes32& group_id, const Transaction& tx,
                                         Timestamp chain_time);

}  // namespace tesmir::engine
