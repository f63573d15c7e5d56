#pragma once
// The vertices this node refused for good: for their transaction (a nonce this node's account
// already spent, by another transaction) or because a parent was refused so. Peers that hold
// them keep offering them, in announcements, in back-fill answers and as parents of what they
// send next; asked for again, each would be refused again, and the back-fill round its
// announcement started would time out and start the next. So the back-fill and the parent asks
// look here first: an id named here is not asked for, an announcement that names only such
// ids (and stored ones) starts no round, and a vertex whose parent is named here is refused
// without being held for it.
//
// The loops see the register through `RefusedVertices` alone, so that a register kept
// elsewhere can stand in for the small one here. `RefusedVertexIds` keeps the ids in memory, a
// bounded number, the oldest let go first (one let go is asked for and refused once more, then
// named again); the ids one source (the delivering peer's address group, or the peer) had
// recorded take at most an eighth of the bound, its own oldest let go first, so that a flood
// of children of a refused vertex cannot push that vertex out. Safe from any thread: the apply
// loop writes it and the inbound loop reads it. Beside the register of refusals
// (refused_transactions.hpp), which answers what became of each and keeps the same shares.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/transaction.hpp"
#include "core/types.hpp"
#include "core/int128.hpp"

namespace tesmir {

class RefusedVertices {
 public:
  virtual ~RefusedVertices() = default;
  // `id`, delivered by `source` (empty: a wallet's, or nobody's), was refused here for good.
  virtual void record(const TxId& id, std::string_view source = {}) = 0;
  virtual bool refused(const TxId& id) const = 0;
};

class RefusedVertexIds final : public RefusedVertices {
 public:
  static constexpr std::size_t kDefaultBound = 4'096;
  static constexpr std::size_t kSourceShareDivisor = 8;
  explicit RefusedVertexIds(std::size_t bound = kDefaultBound) : bound_(bound == 0 ? 1 : bound) {}
  void record(const TxId& id, std::string_view source = {}) override;
  bool refused(const TxId& id) const override;
  std::size_t size() const;

 private:
  struct Recorded {
    TxId id;
    std::string source;
  };
  void let_go(std::deque<Recorded>::iterator it);
  mutable std::mutex mu_;
  std::set<TxId> ids_;
  std::deque<Recorded> order_;  // oldest first
  std::map<std::string, std::size_t, std::less<>> per_source_;
  std::size_t bound_;
};

// Whether `error`, the refusal of `tx` here, holds whatever arrives later: its nonce is one the
// account has already used. A nonce ahead of the account's is not: the ones before it may
// still come.
bool refused_for_good(const Transaction& tx, const TesmirError& error);

}  // namespace tesmir
