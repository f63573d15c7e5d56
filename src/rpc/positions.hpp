#pragma once
// The account-positions read: everything one account has committed outside its balance
// (pending Type-K sends, funded conditionals, non-terminal time locks it sent, native
// reference deeds it benefits from), read through the position index as one self-checking
// picture of a committed state, or refused as BUSY when anything moved meanwhile. The
// answer's records are those of the account record's position members.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "rpc/context.hpp"
#include "rpc/errors.hpp"
#include "rpc/records/account.hpp"
#include "state/db.hpp"
#include "state/records/accounts/type_k.hpp"

namespace tesmir::rpc {

// The answer's JSON text.
std::string to_json_text(const RpcAccountPositions& p);

struct TypeKSelection {
  u128 total_velkins = 0;
  std::vector<TypeKPendingSendView> sends;
};
// The records sent by `account`, in input order, each labelled pending; the callers pass
// pending records only. The sum overflowing refuses.
Result<TypeKSelection> filter_records_by_account(const std::vector<records::TypeKRecord>& records,
                                                 const AccountId& account);

// Meta "latest_state_root"; nothing when absent; refused unless 32 bytes.
Result<std::optional<json::Hex32>> read_latest_state_root(const state::StateDb& db);

Result<std::vector<FundedConditionalView>> read_funded_conditionals(const state::StateDb& db, const AccountId& account,
                                                                    state::PositionReadBudget& budget);
Result<std::vector<TimelockHoldingView>> read_timelock_holdings(const state::StateDb& db, const AccountId& account,
                                                                state::PositionReadBudget& budget);
Result<std::vector<json::Hex32>> read_savings_deed_ids(const state::StateDb& db, const AccountId& account,
                                                       state::PositionReadBudget& budget);

// The whole read; nothing when the account does not exist. Runs to completion without
// yielding and only reads.
Result<std::optional<RpcAccountPositions>> read_account_positions(const state::StateDb& db, const AccountId& account);

inline constexpr std::size_t kPositionReadPermits = 4;

// The method body after parameter parsing: -32602 for an undecodable account id, -32603
// for an empty permit pool (refused at once, never queued) and for every failure of the
// read, with the error's display text and no data. Nothing is written for an unknown
// account: its answer is null.
RpcResult<std::optional<RpcAccountPositions>> get_account_positions(const state::StateDb& db, std::string_view account_b58,
                                                                 PermitPool& permits);

}  // namespace tesmir::rpc
