#pragma once
// The supply and xQV totals without walking the whole state for every transaction. The
// totals of the committed state are kept with the store's write generation they were taken
// at; a transaction's totals after its writes are the kept totals moved by the old and new
// values of the account, time-lock and 16-byte reserve-bucket records the bracket wrote. Only
// when every write of the bracket is one the totals can follow that way (accounts, time locks,
// reserve buckets, and the trees and meta keys no supply bucket reads) is the shortcut taken; any other write, or a record that does not decode, falls
// back to the full walk, so the answer is always the walk's.
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

struct SupplyTotals {
  u128 qv = 0;
  u128 xqv = 0;
  friend bool operator==(const SupplyTotals&, const SupplyTotals&) = default;
};

// The full walks.
Result<SupplyTotals> walk_supply_totals(const state::StateDb& db);

// `before` moved by the open bracket's writes, or nothing when a write is one the shortcut
// does not follow.
Result<std::optional<SupplyTotals>> supply_after_bracket(const state::StateDb& db, const SupplyTotals& before);

class SupplyTracker {
 public:
  // The committed state's totals: the kept ones while nothing was written since, else walked.
  Result<SupplyTotals> before(const state::StateDb& db);
  // Records the totals of the state just committed.
  void committed(const state::StateDb& db, const SupplyTotals& totals);
  // A bracket was just opened on the state `before` described. The kept totals still hold
  // for the state it opened on only when nothing was written between the two.
  void opened(const state::StateDb& db);
  // That bracket was rolled back whole: the state is again the one it opened on, and so are
  // its totals when they held at the open.
  void rolled_back(const state::StateDb& db);
  void forget() {
    generation_.reset();
    held_at_open_ = false;
  }

 private:
  std::optional<std::uint64_t> generation_;
  SupplyTotals totals_;
  bool held_at_open_ = false;
};

}  // namespace tesmir::engine
