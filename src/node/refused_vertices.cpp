#include "node/refused_vertices.hpp"

namespace tesmir::node {

void RefusedVertexIds::record(const TxId& id) {
  const std::lock_guard lock(mu_);
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  while (order_.size() > bound_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

bool RefusedVertexIds::refused(const TxId& id) const {
  const std::lock_guard lock(mu_);
  return ids_.contains(id);
}

std::size_t RefusedVertexIds::size() const {
  const std::lock_guard lock(mu_);
  return ids_.size();
}

bool refused_for_good(const Transaction& tx, const TesmirError& error) {
  if (!error.is(ErrorKind::InvalidNonce)) return false;
  const FieldValue* expected = error.field("expected");
  const auto next = expected ? expected->as_uint() : std::nullopt;
  return next && static_cast<u128>(tx.nonce) < *next;
}

}  // namespace tesmir::node
