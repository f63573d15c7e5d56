#include "node/stored_copy.hpp"

#include "dag/vertex.hpp"
#include "state/db.hpp"

namespace tesmir::node {

bool stored_copy(const state::StateDb& db, const Transaction& tx) {
  auto stored = db.get_vertex(tx.tx_id);
  if (!stored) return true;
  return *stored && encode_transaction_wire((*stored)->transaction) == encode_transaction_wire(tx);
}

}  // namespace tesmir::node
