#pragma once
// The account record of the account reads and the nested account members of the authority
// and position answers: one description per record, written by the JSON module's record
// writer in declaration order. Amounts are decimal text, whole-QV companions beside them
// (rpc/records/amounts.hpp), ids hexadecimal, accounts Base58; the reading body fills every
// value.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/actions/authority.hpp"
#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/types.hpp"

namespace tesmir::rpc {

// One pending protected (Type-K) send; also the entry of the positions answer's list. The
// ids come as the texts the selection of an account's sends gives them.
struct TypeKPendingSendView {
  std::string record_id;  // hexadecimal
  std::string sender;     // Base58
  std::string recipient;  // Base58
  u128 amount_velkins = 0;
  u128 amount_qv = 0;
  std::uint64_t created_at = 0;
  std::uint64_t settle_at = 0;
  std::string status = "Pending";
  TESMIR_FIELDS(TypeKPendingSendView, record_id, sender, recipient, amount_velkins, amount_qv, created_at, settle_at,
                status)
  TESMIR_JSON_QUOTED(amount_velkins, amount_qv)
};

struct RpcAccount {
  AccountId account_id;
  u128 balance_velkins = 0;
  u128 balance_qv = 0;
  u128 spendable_velkins = 0;
  u128 spendable_qv = 0;
  u128 locked_velkins = 0;
  u128 locked_qv = 0;
  u128 savings_principal_velkins = 0;
  u128 savings_realized_yield_velkins = 0;
  u128 savings_velkins = 0;
  bool savings_lock_present = false;
  std::uint64_t nonce = 0;
  std::uint64_t tip_height = 0;
  std::uint16_t account_version = 0;
  std::optional<std::int64_t> created_at;
  std::uint32_t incoming_locks_count = 0;
  std::uint32_t outgoing_locks_count = 0;
  u128 incoming_locked_velkins = 0;
  u128 outgoing_locked_velkins = 0;
  bool spend_locked = false;
  bool type_k_enabled = false;
  std::uint64_t type_k_delay_secs = 0;
  u128 type_k_pending_out_velkins = 0;
  u128 type_k_pending_out_qv = 0;
  std::vector<TypeKPendingSendView> type_k_pending_sends;
  std::optional<json::HexBytes> public_key;
  TESMIR_FIELDS(RpcAccount, account_id, balance_velkins, balance_qv, spendable_velkins, spendable_qv, locked_velkins,
                locked_qv, savings_principal_velkins, savings_realized_yield_velkins, savings_velkins,
                savings_lock_present, nonce, tip_height, account_version, created_at, incoming_locks_count,
                outgoing_locks_count, incoming_locked_velkins, outgoing_locked_velkins, spend_locked, type_k_enabled,
                type_k_delay_secs, type_k_pending_out_velkins, type_k_pending_out_qv, type_k_pending_sends,
                public_key)
  TESMIR_JSON_QUOTED(balance_velkins, balance_qv, spendable_velkins, spendable_qv, locked_velkins, locked_qv,
                     savings_principal_velkins, savings_realized_yield_velkins, savings_velkins,
                     incoming_locked_velkins, outgoing_locked_velkins, type_k_pending_out_velkins,
                     type_k_pending_out_qv)
};

// ---- authority members

struct SingleSigPolicyView {
  std::string kind = "single_sig";
  json::HexBytes public_key_hex;
  TESMIR_FIELDS(SingleSigPolicyView, kind, public_key_hex)
};
struct MultiSigPolicyView {
  std::string kind = "multi_sig";
  std::vector<json::HexBytes> public_keys_hex;
  std::uint32_t spend_threshold = 0;
  std::uint32_t admin_threshold = 0;
  TESMIR_FIELDS(MultiSigPolicyView, kind, public_keys_hex, spend_threshold, admin_threshold)
};
struct GroupPolicyView {
  std::string kind = "group";
  json::Hex32 group_id;
  TESMIR_FIELDS(GroupPolicyView, kind, group_id)
};
struct HybridSigPolicyView {
  std::string kind = "hybrid_sig";
  json::HexBytes public_key_hex;
  json::HexBytes classical_public_key_hex;
  TESMIR_FIELDS(HybridSigPolicyView, kind, public_key_hex, classical_public_key_hex)
};

// `auth_policy`: the kind's object alone, `kind` first (no variant wrapper around it).
struct AuthPolicyView {
  std::variant<SingleSigPolicyView, MultiSigPolicyView, GroupPolicyView, HybridSigPolicyView> policy;
  static AuthPolicyView from(const AuthPolicy& policy);
};

struct TitheSplitView {
  AccountId destination;
  std::uint16_t basis_points = 0;
  TESMIR_FIELDS(TitheSplitView, destination, basis_points)
};

// `post_recovery_restriction`: every member decimal text.
struct PostRecoveryRestrictionView {
  std::int64_t expires_at_unix = 0;
  u128 daily_limit_velkins = 0;
  u128 transferred_today_velkins = 0;
  std::int32_t last_transfer_day = 0;
  TESMIR_FIELDS(PostRecoveryRestrictionView, expires_at_unix, daily_limit_velkins, transferred_today_velkins,
                last_transfer_day)
  TESMIR_JSON_QUOTED(expires_at_unix, daily_limit_velkins, transferred_today_velkins, last_transfer_day)
};

// ---- position members

struct FundedConditionalView {
  json::Hex32 conditional_id;
  u128 amount_velkins = 0;
  std::string status;
  std::uint32_t attestations_received = 0;
  std::uint32_t min_attestors = 0;
  std::uint64_t valid_until = 0;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(FundedConditionalView, conditional_id, amount_velkins, status, attestations_received, min_attestors,
                valid_until, created_at)
  TESMIR_JSON_QUOTED(amount_velkins)
  // What a conditional still holds: the full amount while pending, the amount less what was
  // released (never below zero) once partly released.
  static u128 held_amount(u128 amount, u128 released, bool partially_released) {
    return partially_released ? saturating_sub(amount, released) : amount;
  }
};

struct TimelockHoldingView {
  json::Hex32 lock_id;
  AccountId recipient_account_id;
  u128 amount_velkins = 0;
  std::int64_t unlock_at = 0;
  std::int64_t created_at = 0;
  std::string status;
  TESMIR_FIELDS(TimelockHoldingView, lock_id, recipient_account_id, amount_velkins, unlock_at, created_at, status)
  TESMIR_JSON_QUOTED(amount_velkins)
};

struct RpcAccountPositions {
  std::uint64_t schema_version = 1;
  AccountId account_id;
  json::Hex32 chain_domain;
  std::optional<json::Hex32> stored_state_root;
  std::vector<TypeKPendingSendView> pending_type_k_sends;
  std::vector<FundedConditionalView> funded_conditionals;
  std::vector<TimelockHoldingView> timelock_holdings;
  std::vector<json::Hex32> savings_deed_ids;
  TESMIR_FIELDS(RpcAccountPositions, schema_version, account_id, chain_domain, stored_state_root, pending_type_k_sends,
                funded_conditionals, timelock_holdings, savings_deed_ids)
};

}  // namespace tesmir::rpc

namespace tesmir::json {
template <>
struct Codec<rpc::AuthPolicyView> {
  static void write(Writer& w, const rpc::AuthPolicyView& v) {
    std::visit([&](const auto& p) { Codec<std::remove_cvref_t<decltype(p)>>::write(w, p); }, v.policy);
  }
};
}  // namespace tesmir::json

TESMIR_JSON_EXTERN(::tesmir::rpc::TypeKPendingSendView)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcAccount)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcAccountPositions)
