#pragma once
// Which established connection gives up its slot when every slot is taken and a new peer has
// finished its handshake. Hostile peers cost little: a host can hold connections that never
// identify (each cut at the identify deadline and dialled again), or identify and then stay
// silent, and it can spread them over as many addresses as it rents. So a full table never
// simply refuses: the newcomer takes the place of
//   1. a connection that has gone unanswered past the identify grace (the oldest of them): an
//      honest peer answers identify within moments, so such a slot is reclaimable at once;
//   2. otherwise one of the connections left once a few are set aside for what a stranger
//      cannot cheaply fake: the lowest measured ping (it must sit close to the node), the last
//      to deliver a new vertex the ledger applied (it must do the work and pay), and the
//      longest connected (it must have come early and stayed: time cannot be bought back).
//      Of those left, a connection of the source group holding the most of them, the one of
//      them that has carried no useful message for longest.
// Ties fall to the earlier idle instant, then to the lower connection id, so the choice is
// the same for the same table. Groups are address ranges (address_group.hpp, the wide form):
// a peer alone in its range (most honest peers) stays behind every range that holds several,
// and the share each range may hold at most is enforced before this (see SwarmConfig). When
// every candidate is set aside, the protection is waived rather than the newcomer refused.
// Only inbound connections are offered here: the node's own dials are its defence against a
// table filled by strangers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tesmir::libp2p {

struct SlotHolder {
  std::uint64_t id = 0;
  std::string group;  // the source address's group
  bool identified = false;
  std::chrono::steady_clock::time_point established{};
  // The last useful message, or the moment it was established when none came yet.
  std::chrono::steady_clock::time_point idle_since{};
  // The last new vertex of this peer that the ledger applied (none when unset).
  std::optional<std::chrono::steady_clock::time_point> last_vertex{};
  std::optional<std::chrono::nanoseconds> ping{};  // the last round trip measured
};

// How many inbound connections each reason sets aside from eviction.
struct SlotProtection {
  std::size_t lowest_ping = 4;
  std::size_t last_vertex = 4;
  std::size_t longest_connected = 8;
};

// The connections of `inbound` that `protection` sets aside (the same ones whatever the order
// of the table). The idle cut spares them too.
std::vector<std::uint64_t> protected_slots(std::span<const SlotHolder> inbound, SlotProtection protection = {});

// The connection to close for a newcomer at `now`; none when `inbound` is empty.
std::optional<std::uint64_t> choose_eviction(std::span<const SlotHolder> inbound,
                                             std::chrono::steady_clock::time_point now,
                                             std::chrono::steady_clock::duration identify_grace,
                                             SlotProtection protection = {});

}  // namespace tesmir::libp2p
