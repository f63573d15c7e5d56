#pragma once
// Handing memory back to the system. The allocator keeps what the stack frees for its own
// reuse, so after a burst (a flood of gossip expiring from the caches, a peer's buffers let
// go) the process would stay at its peak size for good. Whoever lets go of a large amount
// says so here; once enough has gone (at most once a second), and every few seconds for a
// while after anything has gone, the free memory of every arena is returned. Callable from
// any thread.
#include <cstddef>

namespace tesmir::libp2p {

// Counts `bytes` as let go, and returns free memory to the system when it is due.
void memory_released(std::size_t bytes);
// Returns free memory to the system when it is due; for callers that free memory after saying
// they would, and for a periodic task that catches small releases.
void hand_back_memory();

}  // namespace tesmir::libp2p
