#pragma once
// The answers of the storage reads and of the operator's own surface. Every one of them is
// a general JSON object in the text that specifies it, so every record here declares its
// members in ascending byte order of their names: the record's writer and a sorted generic
// object then give the same bytes. Amounts in velkins are decimal text; the QV companions
// are JSON numbers (the velkin amount as a double divided by 1,000,000) except in a Type-K
// send, which shows whole QV as text. One decoded pending reward has three writers, each in
// the item shape of the answer it belongs to.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/types.hpp"

namespace tesmir::rpc {

// ---- storage commitments

struct RetainedVersionView {
  std::uint64_t bytes = 0;
  json::Hex32 version_root;
  TESMIR_FIELDS(RetainedVersionView, bytes, version_root)
};

struct RpcStorageStatus {
  json::Hex32 content_root;
  u128 drain_per_chain_day = 0;
  u128 escrow_balance = 0;
  std::string funding;
  std::string mode;
  std::vector<RetainedVersionView> retained_set;
  std::uint32_t retention_depth = 0;
  std::uint64_t size_ceiling_bytes = 0;
  std::string state;
  std::string subject_id;  // as the caller wrote it
  std::string years_remaining;
  TESMIR_FIELDS(RpcStorageStatus, content_root, drain_per_chain_day, escrow_balance, funding, mode, retained_set,
                retention_depth, size_ceiling_bytes, state, subject_id, years_remaining)
  TESMIR_JSON_QUOTED(drain_per_chain_day, escrow_balance)
};

struct RpcStorageHonestyFacts {
  std::uint64_t distinct_operator_count = 0;
  std::uint64_t pledged_capacity_bytes = 0;
  std::uint64_t proven_bytes_last_epoch = 0;
  std::uint64_t storer_count = 0;
  TESMIR_FIELDS(RpcStorageHonestyFacts, distinct_operator_count, pledged_capacity_bytes, proven_bytes_last_epoch,
                storer_count)
};

// ---- the three item shapes of one pending reward

// tesmir_getOperatorStatus: the account the reward is attributed to.
struct OperatorStatusReward {
  u128 amount_velkins = 0;
  std::int64_t attributed_at = 0;
  AccountId attributed_to;
  json::Hex32 reward_id;
  std::string source;
  TESMIR_FIELDS(OperatorStatusReward, amount_velkins, attributed_at, attributed_to, reward_id, source)
  TESMIR_JSON_QUOTED(amount_velkins)
};

// tesmir_getOperatorEnrollment.
struct PendingRewardView {
  u128 amount_velkins = 0;
  std::int64_t attributed_at = 0;
  AccountId attributed_by;
  json::Hex32 reward_id;
  std::string source;
  TESMIR_FIELDS(PendingRewardView, amount_velkins, attributed_at, attributed_by, reward_id, source)
  TESMIR_JSON_QUOTED(amount_velkins)
};

// tesmir_getPendingRewards.
struct PendingRewardItem {
  double amount_qv = 0;
  u128 amount_velkins = 0;
  std::int64_t attributed_at = 0;
  AccountId attributed_by;
  json::Hex32 reward_id;
  std::string source;
  TESMIR_FIELDS(PendingRewardItem, amount_qv, amount_velkins, attributed_at, attributed_by, reward_id, source)
  TESMIR_JSON_QUOTED(amount_velkins)
};

struct RpcPendingRewards {
  std::uint64_t count = 0;
  std::string payee;  // as the caller wrote it
  double pending_rewards_qv = 0;
  u128 pending_rewards_velkins = 0;
  std::vector<PendingRewardItem> rewards;
  TESMIR_FIELDS(RpcPendingRewards, count, payee, pending_rewards_qv, pending_rewards_velkins, rewards)
  TESMIR_JSON_QUOTED(pending_rewards_velkins)
};

// ---- operator status and overview

// One outgoing Type-K send of the operator answers: whole QV as text.
struct OperatorTypeKSend {
  u128 amount_qv = 0;
  u128 amount_velkins = 0;
  std::uint64_t created_at = 0;
  std::string record_id;
  std::string recipient;
  std::string sender;
  std::uint64_t settle_at = 0;
  std::string status = "Pending";
  TESMIR_FIELDS(OperatorTypeKSend, amount_qv, amount_velkins, created_at, record_id, recipient, sender, settle_at,
                status)
  TESMIR_JSON_QUOTED(amount_qv, amount_velkins)
};

// One storage payout the operator wallet earned.
struct OperatorEarning {
  u128 amount_velkins = 0;
  std::int64_t epoch_or_day = 0;
  std::string source = "Storage";
  TESMIR_FIELDS(OperatorEarning, amount_velkins, epoch_or_day, source)
  TESMIR_JSON_QUOTED(amount_velkins)
};

// tesmir_getOperatorEnrollment: all 21 members, always.
struct OperatorOverview {
  double balance_qv = 0;
  u128 balance_velkins = 0;
  bool enrolled_node_rewards = false;
  std::uint64_t enrollment_bond_qv = 1000;
  bool is_operator = false;
  std::optional<AccountId> payee;
  bool payee_entered = false;
  std::vector<PendingRewardView> pending_rewards;
  double pending_rewards_qv = 0;
  u128 pending_rewards_velkins = 0;
  std::uint64_t provider_bond_qv = 10000;
  std::uint64_t storage_bond_qv = 0;
  bool storage_provider_enrolled = false;
  std::uint64_t type_k_delay_secs = 0;
  bool type_k_enabled = false;
  double type_k_pending_out_qv = 0;
  u128 type_k_pending_out_velkins = 0;
  std::vector<OperatorTypeKSend> type_k_pending_sends;
  bool verifier_enrolled = false;
  std::uint64_t verifier_stake_qv = 1000;
  std::string wallet;
  TESMIR_FIELDS(OperatorOverview, balance_qv, balance_velkins, enrolled_node_rewards, enrollment_bond_qv, is_operator,
                payee, payee_entered, pending_rewards, pending_rewards_qv, pending_rewards_velkins, provider_bond_qv,
                storage_bond_qv, storage_provider_enrolled, type_k_delay_secs, type_k_enabled, type_k_pending_out_qv,
                type_k_pending_out_velkins, type_k_pending_sends, verifier_enrolled, verifier_stake_qv, wallet)
  TESMIR_JSON_QUOTED(balance_velkins, pending_rewards_velkins, type_k_pending_out_velkins)
};

// tesmir_getOperatorStatus of a node without an operator wallet: exactly these five.
struct OperatorStatusUnconfigured {
  bool enrolled_node_rewards = false;
  bool is_operator = false;
  bool storage_provider_enrolled = false;
  bool verifier_enrolled = false;
  bool wallet_configured = false;
  TESMIR_FIELDS(OperatorStatusUnconfigured, enrolled_node_rewards, is_operator, storage_provider_enrolled,
                verifier_enrolled, wallet_configured)
};

// tesmir_getOperatorStatus of the configured wallet.
struct OperatorStatusConfigured {
  double balance_qv = 0;
  u128 balance_velkins = 0;
  std::optional<std::vector<OperatorEarning>> earnings;  // left out unless the wallet is 32 bytes
  bool enrolled_node_rewards = false;
  std::uint64_t enrollment_bond_qv = 1000;
  bool is_operator = false;
  std::optional<AccountId> payee;
  bool payee_entered = false;
  std::vector<OperatorStatusReward> pending_rewards;
  double pending_rewards_qv = 0;
  u128 pending_rewards_velkins = 0;
  std::uint64_t provider_bond_qv = 10000;
  std::uint64_t storage_bond_qv = 0;
  bool storage_provider_enrolled = false;
  bool telemetry_enabled = false;
  std::uint64_t type_k_delay_secs = 0;
  bool type_k_enabled = false;
  double type_k_pending_out_qv = 0;
  u128 type_k_pending_out_velkins = 0;
  std::vector<OperatorTypeKSend> type_k_pending_sends;
  std::uint64_t uptime_s = 0;
  bool verifier_enrolled = false;
  std::uint64_t verifier_stake_qv = 1000;
  std::string wallet;
  bool wallet_configured = true;
  TESMIR_FIELDS(OperatorStatusConfigured, balance_qv, balance_velkins, earnings, enrolled_node_rewards,
                enrollment_bond_qv, is_operator, payee, payee_entered, pending_rewards, pending_rewards_qv,
                pending_rewards_velkins, provider_bond_qv, storage_bond_qv, storage_provider_enrolled,
                telemetry_enabled, type_k_delay_secs, type_k_enabled, type_k_pending_out_qv,
                type_k_pending_out_velkins, type_k_pending_sends, uptime_s, verifier_enrolled, verifier_stake_qv,
                wallet, wallet_configured)
  TESMIR_JSON_QUOTED(balance_velkins, pending_rewards_velkins, type_k_pending_out_velkins)
  TESMIR_JSON_OMIT_ABSENT(earnings)
};

// Either form, written as the one object it holds.
struct RpcOperatorStatus {
  std::variant<OperatorStatusUnconfigured, OperatorStatusConfigured> status;
};

// ---- the comms builders' receipts

struct RpcOperatorCommsSent {
  std::string from;
  bool ok = true;
  std::string record_id;
  std::string to;
  json::Hex32 tx_id;
  TESMIR_FIELDS(RpcOperatorCommsSent, from, ok, record_id, to, tx_id)
};

struct RpcCommsRecordSubmitted {
  std::string namespace_ = "comms";
  json::Hex32 payload_hash;
  std::string record_id;
  json::Hex32 tx_id;
  TESMIR_FIELDS(RpcCommsRecordSubmitted, namespace_, payload_hash, record_id, tx_id)
  TESMIR_JSON_RENAMES("namespace_=namespace")
};

}  // namespace tesmir::rpc

namespace tesmir::json {
template <>
struct Codec<rpc::RpcOperatorStatus> {
  static void write(Writer& w, const rpc::RpcOperatorStatus& v) {
    std::visit([&](const auto& s) { Codec<std::remove_cvref_t<decltype(s)>>::write(w, s); }, v.status);
  }
};
}  // namespace tesmir::json

TESMIR_JSON_EXTERN(::tesmir::rpc::RpcStorageStatus)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcStorageHonestyFacts)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcPendingRewards)
TESMIR_JSON_EXTERN(::tesmir::rpc::OperatorOverview)
TESMIR_JSON_EXTERN(::tesmir::rpc::OperatorStatusUnconfigured)
TESMIR_JSON_EXTERN(::tesmir::rpc::OperatorStatusConfigured)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcOperatorCommsSent)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcCommsRecordSubmitted)
