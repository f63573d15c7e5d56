#pragma once
// Which established connection gives up its slot when every slot is taken and a new peer has
// finished its handshake. Hostile peers cost little: a host can hold connections that never
// identify (each cut at the identify deadline and dialled again), or identify and then stay
// silent. So a full table never simply refuses: the newcomer takes the place of
//   1. a connection that has gone unanswered past the identify grace (the oldest of them): an
//      honest peer answers identify within moments, so such a slot is reclaimable at once;
//   2. otherwise a connection of the source address holding the most slots, the one of them
//      that has carried no useful message for longest.
// Ties fall to the earlier idle instant, then to the lower connection id, so the choice is
// the same for the same table. The second step keeps a peer that is alone on its address
// (most honest peers) behind every host that holds several, and the share each address may
// hold at most is enforced before this (see SwarmConfig). Only inbound connections are
// offered here: the node's own dials are its defence against a table filled by strangers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tesmir::libp2p {

struct SlotHolder {
  std::uint64_t id = 0;
  std::string ip;  // the source address
  bool identified = false;
  std::chrono::steady_clock::time_point established{};
  // The last useful message, or the moment it was established when none came yet.
  std::chrono::steady_clock::time_point idle_since{};
};

// The connection to close for a newcomer at `now`; none when `inbound` is empty.
std::optional<std::uint64_t> choose_eviction(std::span<const SlotHolder> inbound,
                                             std::chrono::steady_clock::time_point now,
                                             std::chrono::steady_clock::duration identify_grace);

}  // namespace tesmir::libp2p
