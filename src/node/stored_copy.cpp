/*
 * Compares full wire encodings, since a matching id alone does not prove that two transactions are
 * the same.
 */
#include "node/stored_copy.hpp"

#include "dag/vertex.hpp"
#include "state/db.hpp"

namespace tesmir::node {

Result<bool> stored_copy(const state::StateDb& db, const Transaction& tx) {
  auto stored = TESMIR_TRY(db.get_vertex(tx.tx_id));
  return stored && encode_transaction_wire(stored->transaction) == encode_transaction_wire(tx);
}

bool relay_chargeable(const state::StateDb& db, const Transaction& tx) {
  const auto copy = stored_copy(db, tx);
  // `copy` is tested first: on an error there is no value to read.
  return copy && !*copy;
}

}  // namespace tesmir::node
