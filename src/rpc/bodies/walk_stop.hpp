#pragma once
// The node's stop as a whole-state read looks at it. Such a read walks every account or every
// vertex on the blocking pool's low-priority lane, and the node's stop waits for that lane's
// running job before it lets the store go: so the walk looks at the stop at every row it reads
// and, once the stop is raised, ends there. The read then fails like a read the store broke
// off (-32603), and nothing of its walk is kept. Only the bodies of whole-state reads include
// this.
#include <atomic>

#include "core/error.hpp"
#include "state/store_texts.hpp"

namespace tesmir::rpc {

// Raised once by the node as it begins to stop, never lowered; none for a caller that is never
// stopped (in-process callers, tests).
using WalkStop = const std::atomic<bool>*;

inline bool walk_stop_raised(WalkStop stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// What a read the stop ended fails with.
inline TesmirError walk_stopped_error() {
  return TesmirError::Storage(ErrorText(state::store_message<state::StoreText::ReadCutByStop>()));
}

}  // namespace tesmir::rpc
