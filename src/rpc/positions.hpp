#pragma once
// The account-positions read: everything one account has committed outside its balance
// (pending Type-K sends, funded conditionals, non-terminal time locks it sent, native
// reference deeds it benefits from), read through the position index as one self-checking
// picture of a committed state, or refused as BUSY when anything moved meanwhile.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "rpc/context.hpp"
#include "rpc/errors.hpp"
#include "state/db.hpp"
#include "state/records/type_k.hpp"

namespace tesmir::rpc {

// The answer's records, written by the JSON module in their declared member order; amounts
// are decimal texts.
struct PendingTypeKSend {
  std::string record_id;  // hex
  AccountId sender{};
  AccountId recipient{};
  u128 amount_velkins = 0;
  u128 amount_qv = 0;  // whole QV, the remainder dropped
  std::uint64_t created_at = 0;
  std::uint64_t settle_at = 0;
  std::string status = "Pending";
  TESMIR_FIELDS(PendingTypeKSend, record_id, sender, recipient, amount_velkins, amount_qv, created_at, settle_at, status)
  TESMIR_JSON_QUOTED(amount_velkins, amount_qv)
};

struct FundedConditional {
  std::string conditional_id;  // hex
  u128 amount_velkins = 0;
  std::string status;  // "Pending" or "PartiallyReleased"
  std::uint32_t attestations_received = 0;
  std::uint32_t min_attestors = 0;
  std::uint64_t valid_until = 0;
  std::uint64_t created_at = 0;
  TESMIR_FIELDS(FundedConditional, conditional_id, amount_velkins, status, attestations_received, min_attestors,
                valid_until, created_at)
  TESMIR_JSON_QUOTED(amount_velkins)
};

struct TimeLockHolding {
  std::string lock_id;  // hex
  AccountId recipient_account_id{};
  u128 amount_velkins = 0;
  std::int64_t unlock_at = 0;
  std::int64_t created_at = 0;
  std::string status;  // the status variant's name
  TESMIR_FIELDS(TimeLockHolding, lock_id, recipient_account_id, amount_velkins, unlock_at, created_at, status)
  TESMIR_JSON_QUOTED(amount_velkins)
};

struct AccountPositions {
  std::uint32_t schema_version = 1;
  AccountId account_id{};
  std::string chain_domain;  // hex
  std::optional<std::string> stored_state_root;
  std::vector<PendingTypeKSend> pending_type_k_sends;
  std::vector<FundedConditional> funded_conditionals;
  std::vector<TimeLockHolding> timelock_holdings;
  std::vector<std::string> savings_deed_ids;
  TESMIR_FIELDS(AccountPositions, schema_version, account_id, chain_domain, stored_state_root, pending_type_k_sends,
                funded_conditionals, timelock_holdings, savings_deed_ids)
};

// The answer's JSON text.
std::string to_json_text(const AccountPositions& p);

struct TypeKSelection {
  u128 total_velkins = 0;
  std::vector<PendingTypeKSend> sends;
};
// The records sent by `account`, in input order, each labelled pending; the callers pass
// pending records only. The sum overflowing refuses.
Result<TypeKSelection> filter_records_by_account(const std::vector<records::TypeKRecord>& records,
                                                 const AccountId& account);

// Meta "latest_state_root" as hex; nothing when absent; refused unless 32 bytes.
Result<std::optional<std::string>> read_latest_state_root_hex(const state::StateDb& db);

Result<std::vector<FundedConditional>> read_funded_conditionals(const state::StateDb& db, const AccountId& account,
                                                                state::PositionReadBudget& budget);
Result<std::vector<TimeLockHolding>> read_timelock_holdings(const state::StateDb& db, const AccountId& account,
                                                            state::PositionReadBudget& budget);
Result<std::vector<std::string>> read_savings_deed_ids(const state::StateDb& db, const AccountId& account,
                                                       state::PositionReadBudget& budget);

// The whole read; nothing when the account does not exist. Runs to completion without
// yielding and only reads.
Result<std::optional<AccountPositions>> read_account_positions(const state::StateDb& db, const AccountId& account);

inline constexpr std::size_t kPositionReadPermits = 4;

// The method body after parameter parsing: -32602 for an undecodable account id, -32603
// for an empty permit pool (refused at once, never queued) and for every failure of the
// read, with the error's display text and no data. Nothing is written for an unknown
// account: its answer is null.
RpcResult<std::optional<AccountPositions>> get_account_positions(const state::StateDb& db, std::string_view account_b58,
                                                                 PermitPool& permits);

}  // namespace tesmir::rpc
