/*
 * Remembers a bounded number of refused ids in arrival order, and tells whether a refusal came
 * from a nonce below the expected one. The id set, the order queue and the per-source counts
 * change together under one lock, so they agree whenever it is free.
 */
#include "core/refusals/refused_vertices.hpp"

#include <algorithm>

namespace tesmir {

void RefusedVertexIds::let_go(std::deque<Recorded>::iterator it) {
  if (!it->source.empty())
    if (auto n = per_source_.find(it->source); n != per_source_.end() && --n->second == 0) per_source_.erase(n);
  // The id is read through the iterator, so the queue entry is erased last.
  ids_.erase(it->id);
  order_.erase(it);
}

void RefusedVertexIds::record(const TxId& id, std::string_view source) {
  const std::lock_guard lock(mu_);
  // A repeated id keeps its first place and source.
  if (!ids_.insert(id).second) return;
  if (!source.empty()) {
    auto n = per_source_.find(source);
    if (n == per_source_.end()) n = per_source_.emplace(std::string(source), 0).first;
    // At its share, a source's own oldest goes, never another's.
    if (n->second >= std::max<std::size_t>(1, bound_ / kSourceShareDivisor)) {
      auto own = std::find_if(order_.begin(), order_.end(), [&](const Recorded& r) { return r.source == source; });
      if (own != order_.end()) let_go(own);
      // let_go() erases a count that reaches zero, which would leave n dangling.
      n = per_source_.find(source);
      if (n == per_source_.end()) n = per_source_.emplace(std::string(source), 0).first;
    }
    ++n->second;
  }
  order_.push_back(Recorded{id, std::string(source)});
  while (order_.size() > bound_) let_go(order_.begin());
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
  // With 7 expected, nonce 4 gives true, 7 and 9 give false; without a readable expected value the
  // answer is false.
  return next && static_cast<u128>(tx.nonce) < *next;
}

}  // namespace tesmir
