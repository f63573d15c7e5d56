#pragma once
// Folding the staged copies of one transaction into one record per account. Configuration
// fields follow the later copy; value-bearing fields are merged three ways against the
// stored record, so two branches that each spent from the same base both count, and a merge
// that would need more than the base held is refused instead of floored to zero.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/account.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

// The record a merge compares against when the account is not stored.
records::Account fresh_account(const AccountId& id);

Result<u128> merge_u128_field(std::string_view name, u128 base, u128 existing, u128 staged);
Result<std::uint32_t> merge_u32_field(std::string_view name, std::uint32_t base, std::uint32_t existing,
                                      std::uint32_t staged);
Result<std::optional<records::SavingsLock>> merge_savings_lock(const std::optional<records::SavingsLock>& base,
                                                               const std::optional<records::SavingsLock>& existing,
                                                               const std::optional<records::SavingsLock>& staged);
// One record per account (ordered by id, so every node writes them in the same order).
Result<std::map<AccountId, records::Account>> merge_staged_accounts(const state::StateDb& db,
                                                                    std::span<const records::Account> staged);

}  // namespace tesmir::engine
