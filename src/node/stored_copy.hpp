#pragma once
// Whether a vertex a peer relayed is one this node already holds.
#include "core/result.hpp"
#include "core/transaction_record.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

// True when the store holds a vertex under the transaction's id whose wire encoding is the
// transaction's, byte for byte; a store that cannot tell is its error (a stored vertex that
// does not decode too). Such a copy says nothing against the peer that relayed it, whichever
// check refused it: the genesis vertex, which nodes re-announce while it is their only tip,
// carries no proof of work and no parents. A forgery that only carries a stored id is not a
// copy.
Result<bool> stored_copy(const state::StateDb& db, const Transaction& tx);

// Whether a refused relay of `tx` is held against the peer: never a stored copy, and never
// when the store cannot tell (its fault, not the peer's).
bool relay_chargeable(const state::StateDb& db, const Transaction& tx);

}  // namespace tesmir::node
