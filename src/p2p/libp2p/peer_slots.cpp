#include "p2p/libp2p/peer_slots.hpp"

#include <map>
#include <tuple>

namespace tesmir::libp2p {

std::optional<std::uint64_t> choose_eviction(std::span<const SlotHolder> inbound,
                                             std::chrono::steady_clock::time_point now,
                                             std::chrono::steady_clock::duration identify_grace) {
  const SlotHolder* stale = nullptr;
  for (const auto& h : inbound) {
    if (h.identified || now - h.established < identify_grace) continue;
    if (!stale || std::tie(h.established, h.id) < std::tie(stale->established, stale->id)) stale = &h;
  }
  if (stale) return stale->id;
  std::map<std::string_view, std::size_t> per_ip;
  for (const auto& h : inbound) ++per_ip[h.ip];
  const SlotHolder* pick = nullptr;
  std::size_t pick_count = 0;
  for (const auto& h : inbound) {
    const std::size_t n = per_ip[h.ip];
    // More slots on its address first; then idle longest; then the lower id.
    const bool better = !pick || n > pick_count ||
                        (n == pick_count && std::tie(h.idle_since, h.id) < std::tie(pick->idle_since, pick->id));
    if (better) {
      pick = &h;
      pick_count = n;
    }
  }
  if (!pick) return std::nullopt;
  return pick->id;
}

}  // namespace tesmir::libp2p
