#pragma once
// The account-positions read: everything one account has committed outside its balance
// (pending Type-K sends, funded conditionals, non-terminal time locks it sent, native
// reference deeds it benefits from), read through the position index as one self-checking
// picture of a committed state, or refused as BUSY when anything moved meanwhile.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/records/type_k.hpp"

namespace tesmir::rpc {

struct PendingTypeKSend {
  std::string record_id;  // hex
  std::string sender;     // Base58
  std::string recipient;  // Base58
  u128 amount_velkins = 0;
  std::uint64_t created_at = 0;
  std::uint64_t settle_at = 0;
  friend bool operator==(const PendingTypeKSend&, const PendingTypeKSend&) = default;
};

struct FundedConditional {
  std::string conditional_id;  // hex
  u128 amount_velkins = 0;
  std::string status;  // "Pending" or "PartiallyReleased"
  std::uint32_t attestations_received = 0;
  std::uint32_t min_attestors = 0;
  std::uint64_t valid_until = 0;
  std::uint64_t created_at = 0;
  friend bool operator==(const FundedConditional&, const FundedConditional&) = default;
};

struct TimeLockHolding {
  std::string lock_id;               // hex
  std::string recipient_account_id;  // Base58
  u128 amount_velkins = 0;
  std::int64_t unlock_at = 0;
  std::int64_t created_at = 0;
  std::string status;  // the status variant's name
  friend bool operator==(const TimeLockHolding&, const TimeLockHolding&) = default;
};

struct AccountPositions {
  std::string account_id;
  std::string chain_domain;
  std::optional<std::string> stored_state_root;
  std::vector<PendingTypeKSend> pending_type_k_sends;
  std::vector<FundedConditional> funded_conditionals;
  std::vector<TimeLockHolding> timelock_holdings;
  std::vector<std::string> savings_deed_ids;
};

// The answer object, members in their fixed order, schema_version 1 first.
json::Value to_json(const AccountPositions& p);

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

// The process-wide pool of read permits: taken without waiting, given back on every path.
class PositionReadPermits {
 public:
  explicit PositionReadPermits(std::size_t n = kPositionReadPermits) : free_(n) {}
  bool try_take();
  void give_back();

 private:
  std::atomic<std::size_t> free_;
};
PositionReadPermits& position_read_permits();

// The method body after parameter parsing: -32602 for an undecodable account id, -32603
// for the permit refusal and every failure of the read (the error's display text, no data).
struct PositionsFailure {
  int code = 0;
  std::string message;
};
std::expected<json::Value, PositionsFailure> get_account_positions(const state::StateDb& db,
                                                                   std::string_view account_b58,
                                                                   PositionReadPermits& permits =
                                                                       position_read_permits());

}  // namespace tesmir::rpc
