/*
 * Each pool id is hashed from its label on the first call and kept in a function-local static, so
 * later calls return the same reference.
 */
#include "state/pool_accounts.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "crypto/blake3.hpp"
#include "state/records/account.hpp"

namespace tesmir::state {

const AccountId& node_rewards_pool_account() {
  static const AccountId id{crypto::blake3(std::string_view("tesmir:node_rewards_pool:v1"))};
  return id;
}

const AccountId& storage_pool_account() {
  static const AccountId id{crypto::blake3(std::string_view("tesmir:storage_pool:v1"))};
  return id;
}

bool is_protocol_pool_account(const AccountId& id) {
  return id == node_rewards_pool_account() || id == storage_pool_account();
}

bool is_unreleasable_destination(const records::Account& account) {
  const auto* single = std::get_if<auth_policy::SingleSig>(&account.auth_policy);
  // The empty key must leave here: all_of is true for an empty range, so an unclaimed account
  // would otherwise count as unreleasable.
  if (!single || single->public_key.empty()) return false;
  if (!std::ranges::all_of(single->public_key, [](std::uint8_t b) { return b == 0; })) return false;
  return !is_protocol_pool_account(account.account_id);
}

}  // namespace tesmir::state
