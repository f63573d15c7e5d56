#pragma once
// The answers of the faucet, birth, savings and bound-anchor reads, each written member by
// member in its declared order. A bound anchor's seven exit members are left out of the
// object when they hold nothing (always, in the first version of the wallet listing); every
// other absent member is written as null. Velkins of a bound anchor are decimal text beside
// whole QV as text; a faucet's amounts are plain numbers.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/types.hpp"

namespace tesmir::rpc {

struct RpcBoundAnchor {
  std::string promise_id;  // the anchor id exactly as the account index spells it
  std::optional<std::uint32_t> chain_id;
  std::optional<std::uint8_t> network;
  std::optional<std::string> asset;
  u128 amount_velkins = 0;
  u128 amount_qv = 0;  // whole QV
  std::optional<std::int64_t> maturity_ts;
  std::string status;
  std::string lock_status;
  std::string role;  // "creator", "beneficiary" or "funder"
  std::string release_kind;
  std::string anchor_kind;
  std::string release_currency;
  std::string creator;
  std::string beneficiary;
  std::optional<std::string> funder;
  std::uint64_t created_at = 0;
  std::string lock_id;  // "" when the anchor has no readable lock
  std::optional<std::string> exit_rules;
  std::optional<std::uint64_t> refund_at;
  std::optional<std::uint64_t> refund_grace_secs;
  std::optional<std::string> refund_to;  // Base58 text
  std::optional<u128> refund_velkins;
  std::optional<u128> refund_escort_velkins;
  std::optional<std::int64_t> refunded_at;
  TESMIR_FIELDS(RpcBoundAnchor, promise_id, chain_id, network, asset, amount_velkins, amount_qv, maturity_ts, status,
                lock_status, role, release_kind, anchor_kind, release_currency, creator, beneficiary, funder,
                created_at, lock_id, exit_rules, refund_at, refund_grace_secs, refund_to, refund_velkins,
                refund_escort_velkins, refunded_at)
  TESMIR_JSON_QUOTED(amount_velkins, amount_qv, refund_velkins, refund_escort_velkins)
  TESMIR_JSON_OMIT_ABSENT(exit_rules, refund_at, refund_grace_secs, refund_to, refund_velkins, refund_escort_velkins,
                          refunded_at)

  // The listing that predates the exit rules shows none of their members.
  void clear_exit_members() {
    exit_rules.reset();
    refund_at.reset();
    refund_grace_secs.reset();
    refund_to.reset();
    refund_velkins.reset();
    refund_escort_velkins.reset();
    refunded_at.reset();
  }
};

struct RpcAnchorExitRules {
  std::optional<std::string> exit_rules;  // "refund_v1" while the exit rules are in force
  std::optional<std::uint64_t> activation_ts;
  std::uint64_t refund_grace_secs = 0;
  bool grace_is_governed = false;
  std::uint64_t horizon_secs = 0;
  std::int64_t chain_time = 0;
  TESMIR_FIELDS(RpcAnchorExitRules, exit_rules, activation_ts, refund_grace_secs, grace_is_governed, horizon_secs,
                chain_time)
};

struct RpcBirthRequirement {
  std::uint64_t evals_required = 0;
  std::uint64_t evals_max = 0;
  std::uint8_t l1_difficulty = 0;
  std::uint16_t scheme = 0;
  std::string account_creation_min_velkins;  // decimal text
  TESMIR_FIELDS(RpcBirthRequirement, evals_required, evals_max, l1_difficulty, scheme, account_creation_min_velkins)
};

struct RpcFaucetDispenseRequirement {
  std::string faucet_id;  // the request's text byte for byte
  std::uint64_t pool_balance_velkins = 0;
  std::uint64_t high_water_mark_velkins = 0;
  std::uint64_t zone = 0;
  std::uint64_t evals_required = 0;
  std::uint8_t l1_difficulty = 0;
  std::uint16_t scheme = 0;
  TESMIR_FIELDS(RpcFaucetDispenseRequirement, faucet_id, pool_balance_velkins, high_water_mark_velkins, zone,
                evals_required, l1_difficulty, scheme)
};

struct RpcPublicFaucet {
  json::Hex32 faucet_id;
  std::uint64_t pool_balance_velkins = 0;
  std::uint64_t per_member_ration_velkins = 0;
  std::uint64_t ration_epoch_seconds = 0;
  TESMIR_FIELDS(RpcPublicFaucet, faucet_id, pool_balance_velkins, per_member_ration_velkins, ration_epoch_seconds)
};

}  // namespace tesmir::rpc

TESMIR_JSON_EXTERN(::tesmir::rpc::RpcBoundAnchor)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcAnchorExitRules)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcBirthRequirement)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcFaucetDispenseRequirement)
TESMIR_JSON_EXTERN(::tesmir::rpc::RpcPublicFaucet)
