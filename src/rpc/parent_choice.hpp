#pragma once
// The parents of a transaction the node builds itself, and the advice given to wallets:
// every stored DAG tip while there are at most eight, otherwise the seven oldest and the
// newest, so that old branches are merged without losing touch with the present.
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

inline constexpr std::size_t kMaxChosenParents = 8;

// At most eight tip ids in ascending byte order (the tree's order when no choice is needed).
Result<std::vector<TxId>> choose_parents(const state::StateDb& db);

}  // namespace tesmir::rpc
