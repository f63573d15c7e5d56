/*
 * Keeps the records behind operator rewards and storage commitments, one tree per record kind,
 * with the codec of each tree fixed by the aliases below. Most functions pass straight to a typed
 * store; enrollment adds presence checks, and pending rewards use a key joined from two ids. The
 * per-epoch markers and the sealed storage rate live in the meta tree instead. Enrollment and
 * marker writes go through the journal, so a rolled-back change restores the earlier state.
 */
#include "state/stores/node_rewards/storage_rewards.hpp"

#include <fmt/format.h>

#include "core/result.hpp"
#include "state/db_trees.hpp"
#include "state/store_texts.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {
using stores::IdStore;
using stores::JournaledStore;
using stores::LaidCodec;
using stores::RawCodec;
using stores::TreeSpec;
using stores::be64_bytes;
using stores::bytes_of;
using Enrollments = IdStore<TreeSpec<Tree::node_rewards_enrollments, RawCodec>>;
using Drains = IdStore<TreeSpec<Tree::storage_drain_state, LaidCodec<records::DrainState>>>;
using Lifecycles = IdStore<TreeSpec<Tree::storage_lifecycle, LaidCodec<records::CommitmentLifecycleState>>>;

// Stores a payee as its bare account bytes, with no version or length in front, so the length is
// the only thing decode can check.
struct PayeeCodec {
  using Record = AccountId;
  static Result<Bytes> encode(const AccountId& a) { return Bytes(a.bytes.begin(), a.bytes.end()); }
  static Result<AccountId> decode(ByteView b) {
    // Tested before the copy, so a damaged record becomes an error and never a partly filled
    // account.
    if (b.size() != 32) return fail(TesmirError::Other(state::store_message<state::StoreText::OperatorPayeeCorrupt>()));
    AccountId a;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
  }
};
using Payees = IdStore<TreeSpec<Tree::operator_payees, PayeeCodec>>;
using Commitments = IdStore<TreeSpec<Tree::storage_commitments, LaidCodec<records::StorageCommitmentRecord>>>;
using Rewards = JournaledStore<TreeSpec<Tree::pending_rewards, LaidCodec<records::PendingReward>>>;

// Joins two 32-byte ids into a 64-byte key. With `first` in front, all rewards that share it lie
// next to each other, and iter_pending_rewards can ask for them by `first` alone. The order must
// match what PendingReward::key() builds, or get and remove would miss what put stored.
Bytes reward_key(const Bytes32& first, const Bytes32& second) {
  Bytes k(first.begin(), first.end());
  k.insert(k.end(), second.begin(), second.end());
  return k;
}

Result<void> mark(StateDb& db, const std::string& key) {
  // Journaled here and again inside put_meta: both entries restore the same prior state.
  if (auto j = db.record_write(Tree::meta, bytes_of(key)); !j) return j;
  static constexpr std::uint8_t kOne[1] = {0x01};
  return db.put_meta(key, kOne);
}
}  // namespace

Result<void> enroll_node_rewards(StateDb& db, const AccountId& operator_id, std::uint64_t enrolled_at) {
  // A second enrollment is refused, so the enrollment time first stored is not overwritten by a
  // later one.
  const bool present = TESMIR_TRY(Enrollments::contains(db, operator_id.bytes));
  if (present) return fail(TesmirError::OperatorAlreadyEnrolled());
  const auto value = be64_bytes(enrolled_at);
  return db.journaled_put(Enrollments::tree, operator_id.bytes, value);
}

Result<void> remove_node_rewards_enrollment(StateDb& db, const AccountId& operator_id) {
  // Removing an operator who is not enrolled is an error, not a silent success.
  const bool present = TESMIR_TRY(Enrollments::contains(db, operator_id.bytes));
  if (!present) return fail(TesmirError::OperatorNotEnrolled());
  return db.journaled_remove(Enrollments::tree, operator_id.bytes);
}

Result<bool> is_node_rewards_enrolled(const StateDb& db, const AccountId& operator_id) {
  return Enrollments::contains(db, operator_id.bytes);
}

Result<bool> node_rewards_enrollments_nonempty(const StateDb& db) {
  // One entry is enough to answer, so the tree is not walked.
  auto first = TESMIR_TRY(db.first(Tree::node_rewards_enrollments));
  return first.has_value();
}

Result<std::optional<records::DrainState>> get_storage_drain_state(const StateDb& db, const Bytes32& commitment_id) {
  return Drains::get(db, commitment_id);
}

Result<std::optional<records::CommitmentLifecycleState>> get_storage_lifecycle(const StateDb& db,
                                                                               const Bytes32& commitment_id) {
  return Lifecycles::get(db, commitment_id);
}
Result<void> put_storage_lifecycle(StateDb& db, const Bytes32& commitment_id,
                                   const records::CommitmentLifecycleState& state) {
  return Lifecycles::put(db, commitment_id, state);
}

Result<std::optional<AccountId>> get_operator_payee(const StateDb& db, const AccountId& operator_id) {
  return Payees::get(db, operator_id.bytes);
}
Result<void> put_operator_payee(StateDb& db, const AccountId& operator_id, const AccountId& payee) {
  return Payees::put(db, operator_id.bytes, payee);
}


Result<std::optional<records::StorageCommitmentRecord>> get_storage_commitment(const StateDb& db,
                                                                               const Bytes32& commitment_id) {
  return Commitments::get(db, commitment_id);
}
Result<void> put_storage_commitment(StateDb& db, const Bytes32& commitment_id,
                                    const records::StorageCommitmentRecord& record) {
  return Commitments::put(db, commitment_id, record);
}

Result<std::optional<records::PendingReward>> get_pending_reward(const StateDb& db, const Bytes32& first,
                                                                 const Bytes32& second) {
  return Rewards::get(db, reward_key(first, second));
}
Result<void> put_pending_reward(StateDb& db, const records::PendingReward& reward) {
  return Rewards::put(db, reward.key(), reward);
}
Result<std::vector<records::PendingReward>> iter_pending_rewards(const StateDb& db, const Bytes32& first) {
  // The filter accepts every record, so the selection rests on `first` alone.
  return Rewards::collect(db, first, [](ByteView, const records::PendingReward&) { return true; });
}
Result<void> remove_pending_reward(StateDb& db, const Bytes32& first, const Bytes32& second) {
  return Rewards::remove(db, reward_key(first, second));
}

// The epoch is written in plain decimal, so epoch 12 gives node_rewards_distributed_epoch_12.
// Changing this text would make epochs already marked look undistributed.
std::string node_rewards_distributed_key(std::uint64_t epoch) {
  return fmt::format("node_rewards_distributed_epoch_{}", epoch);
}
std::string storage_yield_distributed_key(std::uint64_t epoch) {
  return fmt::format("storage_yield_distributed_epoch_{}", epoch);
}

Result<bool> node_rewards_distributed(const StateDb& db, std::uint64_t epoch) {
  auto raw = TESMIR_TRY(db.get_meta(node_rewards_distributed_key(epoch)));
  // Presence alone is the answer; the stored byte is not looked at.
  return raw.has_value();
}
// Marking an epoch again writes the same byte and reports no error, so a caller that must
// distribute once has to ask node_rewards_distributed first.
Result<void> mark_node_rewards_distributed(StateDb& db, std::uint64_t epoch) {
  return mark(db, node_rewards_distributed_key(epoch));
}
Result<void> mark_storage_yield_distributed(StateDb& db, std::uint64_t epoch) {
  return mark(db, storage_yield_distributed_key(epoch));
}

namespace {
constexpr std::string_view kStorageRateKey = "storage_rate_v1_velkins_per_mb_year";
}  // namespace

// Returns the rate only when the key is present, holds exactly 8 bytes and is not 0. Each other
// case is an error with its own text, so no caller ever bills with a guessed or zero rate.
Result<std::uint64_t> read_storage_rate(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta(kStorageRateKey));
  if (!raw)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "storage rate unsealed: meta key `{}` is absent. The biller reads the sealed rate_versions[1] and has no "
        "compiled default to fall back to; this database was never seeded by commit_genesis_manifesto_for_epoch.",
        kStorageRateKey))));
  if (raw->size() != 8)
    return fail(TesmirError::Other(ErrorText(
        fmt::format("storage rate malformed: meta key `{}` holds {} bytes, expected 8. A malformed seal is not a seal.",
                    kStorageRateKey, raw->size()))));
  std::uint64_t rate = 0;
  // The value is little-endian, unlike the be64_bytes values elsewhere in this store, so the loop
  // runs from the last byte to the first. For bytes 2C 01 followed by six zeros, the zeros leave
  // 0, 01 gives 1, and 2C gives 1 * 256 + 44 = 300.
  for (std::size_t i = raw->size(); i-- > 0;) rate = (rate << 8) | (*raw)[i];
  if (rate == 0)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "storage rate malformed: meta key `{}` holds 0 velkins per MB-year. Free storage is not a sealed policy.",
        kStorageRateKey))));
  return rate;
}

}  // namespace tesmir::state
