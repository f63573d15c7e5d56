#pragma once
// The records of the time-lock reads beside the lock record itself: totals over the pending
// locks, a cascade of locks sharing one claim-secret hash, the transfers of an account, a
// lock's claim state and sign-of-life supervision, the investable promises, and the
// registries of the claims framework (providers, schemas, verifiers). Members are written in
// declaration order. Amount forms differ per member and are kept so: whole QV as text in the
// totals and the promises, six decimals in the transfers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/types.hpp"
#include "rpc/records/timelock.hpp"

namespace tesmir::rpc {

struct RpcLockStats {
  std::uint64_t active_lock_count = 0;
  u128 total_locked_velkins = 0;
  u128 total_locked_qv = 0;
  TESMIR_FIELDS(RpcLockStats, active_lock_count, total_locked_velkins, total_locked_qv)
  TESMIR_JSON_QUOTED(total_locked_velkins, total_locked_qv)
};

struct RpcCascadeDetails {
  std::string claim_secret_hash;  // the caller's text, its letter case kept
  std::uint32_t lock_count = 0;
  u128 total_velkins = 0;
  u128 total_qv = 0;
  std::uint32_t pending_count = 0;
  std::uint32_t claimed_count = 0;
  std::vector<RpcTimeLock> locks;
  TESMIR_FIELDS(RpcCascadeDetails, claim_secret_hash, lock_count, total_velkins, total_qv, pending_count,
                claimed_count, locks)
  TESMIR_JSON_QUOTED(total_velkins, total_qv)
};

// One value movement of an account: a plain transfer (its transaction's id) or a time lock
// (the lock's id). `amount_qv` has six decimals.
struct RpcIncomingTransfer {
  json::Hex32 tx_id;
  AccountId from;
  u128 amount_velkins = 0;
  std::string amount_qv;
  std::int64_t timestamp = 0;
  std::string tx_type;
  std::optional<std::string> memo;
  TESMIR_FIELDS(RpcIncomingTransfer, tx_id, from, amount_velkins, amount_qv, timestamp, tx_type, memo)
  TESMIR_JSON_QUOTED(amount_velkins)
};
struct RpcOutgoingTransfer {
  json::Hex32 tx_id;
  std::string to;  // Base58, or "" for an e-mail lock
  u128 amount_velkins = 0;
  std::string amount_qv;
  std::int64_t timestamp = 0;
  std::string tx_type;
  std::optional<std::string> memo;
  TESMIR_FIELDS(RpcOutgoingTransfer, tx_id, to, amount_velkins, amount_qv, timestamp, tx_type, memo)
  TESMIR_JSON_QUOTED(amount_velkins)
};

struct RpcClaimStateView {
  std::string lock_id;  // the caller's text
  std::uint8_t lane = 0;
  std::uint64_t v_claim_usd_cents = 0;
  std::int64_t opened_at = 0;
  std::optional<AccountId> agent_id;
  std::string status;
  TESMIR_FIELDS(RpcClaimStateView, lock_id, lane, v_claim_usd_cents, opened_at, agent_id, status)
};

// The stored status as the last sweep left it, never recomputed from the clock.
struct RpcSignOfLifeStatus {
  std::string lock_id;
  std::uint64_t interval_days = 0;
  std::uint64_t grace_days = 0;
  std::uint64_t last_attestation = 0;
  std::uint64_t next_due = 0;
  std::string status;
  std::string responsible;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(RpcSignOfLifeStatus, lock_id, interval_days, grace_days, last_attestation, next_due, status,
                responsible, created_at)
};

// `bond_amount_qv` is the stored bond, in velkins despite its name (clients read it so).
struct RpcVerifierEntry {
  std::string verifier_name;
  std::string wallet_address;
  std::uint64_t bond_amount_qv = 0;
  std::string jurisdiction;
  std::string role;
  std::uint64_t approval_date = 0;
  std::string status;
  TESMIR_FIELDS(RpcVerifierEntry, verifier_name, wallet_address, bond_amount_qv, jurisdiction, role, approval_date,
                status)
};

struct RpcInvestablePromise {
  json::Hex32 lock_id;
  AccountId sender;
  u128 amount_velkins = 0;
  u128 amount_qv = 0;
  std::int64_t unlock_at = 0;
  std::optional<std::string> lock_type;
  std::optional<std::string> lock_metadata;
  TESMIR_FIELDS(RpcInvestablePromise, lock_id, sender, amount_velkins, amount_qv, unlock_at, lock_type, lock_metadata)
  TESMIR_JSON_QUOTED(amount_velkins, amount_qv)
};

struct RpcSchema {
  std::uint64_t schema_id = 0;
  std::string name;
  std::uint32_t version = 0;
  bool active = false;
  std::int64_t registered_at = 0;
  TESMIR_FIELDS(RpcSchema, schema_id, name, version, active, registered_at)
};

// `status` is "Active" or "Revoked(" + the revocation time + ")".
struct RpcProvider {
  AccountId provider_id;
  std::string provider_class;
  std::vector<std::string> jurisdictions;
  std::string status;
  std::int64_t registered_at = 0;
  TESMIR_FIELDS(RpcProvider, provider_id, provider_class, jurisdictions, status, registered_at)
};

}  // namespace tesmir::rpc

TESMIR_JSON_EXTERN(::tesmir::rpc::RpcLockStats)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcCascadeDetails)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcIncomingTransfer)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcOutgoingTransfer)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcClaimStateView)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcSignOfLifeStatus)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcVerifierEntry)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcInvestablePromise)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcSchema)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcProvider)
