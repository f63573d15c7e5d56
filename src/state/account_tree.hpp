#pragma once
// The account domain of the state tree: where an account's leaf sits and what it commits to.
// The tree and its hashing rules are the core's; this file streams the account record into
// the sealed leaf encoding, field by field, never materialising it. Every collection is sorted
// at the point of commitment, so the order a writer built it in never reaches the leaf.
#include <span>

#include "core/state_tree.hpp"
#include "state/records/account.hpp"

namespace tesmir::state_tree {

// BLAKE3(LEAF_DOMAIN ‖ account domain ‖ 0x11 ‖ the account's canonical bytes).
Hash32 account_leaf(const records::Account& account);

// Sets the account's leaf at its key: one leaf hash plus the 256 levels above it.
void upsert(StateTree& tree, const records::Account& account);
// Clears the leaf of an account that is no longer stored.
void remove_account(StateTree& tree, const AccountId& id);

// A fresh tree holding every account (a later entry for the same id wins, as when upserting
// in order); its root depends only on the set of accounts.
StateTree account_state_tree(std::span<const records::Account> accounts);
Hash32 account_state_root(std::span<const records::Account> accounts);

// The state database's live tree, built once from every stored account and then kept with
// `upsert` and `remove_account`.
inline IncrementalAccountTree from_full_accounts(std::span<const records::Account> accounts) {
  return account_state_tree(accounts);
}

}  // namespace tesmir::state_tree
