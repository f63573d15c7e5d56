#pragma once
// What the suites ask of the store that the node never does: the reads of its handles made
// outside a use, and a lock left poisoned. Reached only from tests/ (the library's sources cannot
// include it), so that StateDb's own face holds only what the node uses.
#include <cstdint>

#include "state/db.hpp"

namespace tesmir::state {

class StoreTestHooks {
 public:
  using Lock = StateDb::Lock;
  static std::uint64_t unguarded_handle_reads(const StateDb& db) { return db.unguarded_handle_reads(); }
  static void poison_lock(StateDb& db, Lock lock) { db.poison_lock(lock); }
};

}  // namespace tesmir::state
