#pragma once
// Stores of storage commitments and node rewards: enrolments for node rewards, a
// commitment's drain and lifecycle state, operator payees, storer enrolments, the
// commitments themselves, pending rewards and the per-epoch distribution markers.
#include <cstdint>
#include <optional>
#include <vector>

#include "state/db.hpp"
#include "state/journaled.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/records/node_rewards/storage_commitment.hpp"
#include "state/records/node_rewards/storage_lifecycle.hpp"

namespace tesmir::state {

// The enrolment time is stored as 8 big-endian bytes; a second enrolment is refused with
// OperatorAlreadyEnrolled, a removal of what is not there with OperatorNotEnrolled.
Result<void> enroll_node_rewards(StateDb& db, const AccountId& operator_id, std::uint64_t enrolled_at);
Result<void> remove_node_rewards_enrollment(StateDb& db, const AccountId& operator_id);
Result<bool> is_node_rewards_enrolled(const StateDb& db, const AccountId& operator_id);
Result<bool> node_rewards_enrollments_nonempty(const StateDb& db);

Result<std::optional<records::DrainState>> get_storage_drain_state(const StateDb& db, const Bytes32& commitment_id);

Result<std::optional<records::CommitmentLifecycleState>> get_storage_lifecycle(const StateDb& db,
                                                                               const Bytes32& commitment_id);
Result<void> put_storage_lifecycle(StateDb& db, const Bytes32& commitment_id,
                                   const records::CommitmentLifecycleState& state);

// The payee must be stored as exactly 32 bytes.
Result<std::optional<AccountId>> get_operator_payee(const StateDb& db, const AccountId& operator_id);
Result<void> put_operator_payee(StateDb& db, const AccountId& operator_id, const AccountId& payee);


Result<std::optional<records::StorageCommitmentRecord>> get_storage_commitment(const StateDb& db,
                                                                               const Bytes32& commitment_id);
Result<void> put_storage_commitment(StateDb& db, const Bytes32& commitment_id,
                                    const records::StorageCommitmentRecord& record);

// Rewards by first id ‖ second id.
Result<std::optional<records::PendingReward>> get_pending_reward(const StateDb& db, const Bytes32& first,
                                                                 const Bytes32& second);
Result<void> put_pending_reward(StateDb& db, const records::PendingReward& reward);
// Every reward under the first id, in key order; the first undecodable one fails the walk.
Result<std::vector<records::PendingReward>> iter_pending_rewards(const StateDb& db, const Bytes32& first);
Result<void> remove_pending_reward(StateDb& db, const Bytes32& first, const Bytes32& second);

// "node_rewards_distributed_epoch_{epoch}" and "storage_yield_distributed_epoch_{epoch}":
// presence is the whole meaning.
Result<bool> node_rewards_distributed(const StateDb& db, std::uint64_t epoch);
Result<void> mark_node_rewards_distributed(StateDb& db, std::uint64_t epoch);
Result<void> mark_storage_yield_distributed(StateDb& db, std::uint64_t epoch);
std::string node_rewards_distributed_key(std::uint64_t epoch);
std::string storage_yield_distributed_key(std::uint64_t epoch);

// The sealed storage rate in velkins per MB-year, never 0: an absent, malformed or zero seal
// is refused, since the biller has no compiled default to fall back to.
Result<std::uint64_t> read_storage_rate(const StateDb& db);

}  // namespace tesmir::state

// The writes of this store a verb may name through its staging handle.
TESMIR_JOURNALED_WRITE(&tesmir::state::enroll_node_rewards);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_node_rewards_enrollment);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_storage_lifecycle);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_operator_payee);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_storage_commitment);
TESMIR_JOURNALED_WRITE(&tesmir::state::put_pending_reward);
TESMIR_JOURNALED_WRITE(&tesmir::state::remove_pending_reward);
TESMIR_JOURNALED_WRITE(&tesmir::state::mark_node_rewards_distributed);
TESMIR_JOURNALED_WRITE(&tesmir::state::mark_storage_yield_distributed);
