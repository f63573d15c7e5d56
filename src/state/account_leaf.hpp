#pragma once
// The account domain of the state tree: the leaf that commits to one stored account. The
// leaf's canonical bytes are sealed (a changed byte splits the chain) and differ from the
// stored record: collections are sorted at the point of commitment, large values enter as
// their digests, and the policy carries tags of its own.
#include <span>

#include "core/state_tree.hpp"
#include "state/records/account.hpp"

namespace tesmir::state {

// BLAKE3 over the leaf domain, the account tag, the leaf version and the account's canonical
// bytes, streamed into the hasher without being laid out.
state_tree::Hash32 account_leaf(const records::Account& account);

// Writes the account's leaf at its key and rehashes the path above it.
void upsert_account(state_tree::StateTree& tree, const records::Account& account);

// Clears the leaf of an account that is no longer stored.
void remove_account(state_tree::StateTree& tree, const AccountId& id);

// A fresh tree holding every account; the same tree whatever the order.
state_tree::StateTree account_state_tree(std::span<const records::Account> accounts);
// Its root: 32 zero bytes for no accounts.
state_tree::Hash32 account_state_root(std::span<const records::Account> accounts);

}  // namespace tesmir::state
