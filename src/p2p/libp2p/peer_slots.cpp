#include "p2p/libp2p/peer_slots.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

namespace tesmir::libp2p {

namespace {

// Sets aside up to `n` of `open` (a list of indexes into `inbound`) that come first by
// `before`, among those `eligible` for the reason.
template <class Eligible, class Before>
void set_aside(std::vector<std::size_t>& open, std::size_t n, Eligible eligible, Before before) {
  std::vector<std::size_t> ranked;
  for (std::size_t i : open)
    if (eligible(i)) ranked.push_back(i);
  n = std::min(n, ranked.size());
  if (n == 0) return;
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(), before);
  ranked.resize(n);
  std::erase_if(open, [&](std::size_t i) { return std::find(ranked.begin(), ranked.end(), i) != ranked.end(); });
}

// The indexes of `inbound` left once `protection` has set its connections aside.
std::vector<std::size_t> unprotected(std::span<const SlotHolder> inbound, SlotProtection protection) {
  std::vector<std::size_t> open(inbound.size());
  for (std::size_t i = 0; i < open.size(); ++i) open[i] = i;
  // Each ranking ends on the id, so that the same table sets the same connections aside.
  const auto& in = inbound;
  set_aside(open, protection.lowest_ping, [&](std::size_t i) { return in[i].ping.has_value(); },
            [&](std::size_t a, std::size_t b) { return std::tie(*in[a].ping, in[a].id) < std::tie(*in[b].ping, in[b].id); });
  set_aside(open, protection.last_vertex, [&](std::size_t i) { return in[i].last_vertex.has_value(); },
            [&](std::size_t a, std::size_t b) {
              return std::make_tuple(*in[b].last_vertex, in[a].id) < std::make_tuple(*in[a].last_vertex, in[b].id);
            });
  set_aside(open, protection.longest_connected, [](std::size_t) { return true; },
            [&](std::size_t a, std::size_t b) {
              return std::tie(in[a].established, in[a].id) < std::tie(in[b].established, in[b].id);
            });
  return open;
}

}  // namespace

std::vector<std::uint64_t> protected_slots(std::span<const SlotHolder> inbound, SlotProtection protection) {
  std::vector<char> left(inbound.size(), 0);
  for (std::size_t i : unprotected(inbound, protection)) left[i] = 1;
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < inbound.size(); ++i)
    if (!left[i]) out.push_back(inbound[i].id);
  return out;
}

std::optional<std::uint64_t> choose_eviction(std::span<const SlotHolder> inbound,
                                             std::chrono::steady_clock::time_point now,
                                             std::chrono::steady_clock::duration identify_grace,
                                             SlotProtection protection) {
  const SlotHolder* stale = nullptr;
  for (const auto& h : inbound) {
    if (h.identified || now - h.established < identify_grace) continue;
    if (!stale || std::tie(h.established, h.id) < std::tie(stale->established, stale->id)) stale = &h;
  }
  if (stale) return stale->id;
  if (inbound.empty()) return std::nullopt;

  std::vector<std::size_t> open = unprotected(inbound, protection);
  if (open.empty()) {
    for (std::size_t i = 0; i < inbound.size(); ++i) open.push_back(i);
  }

  // A slot set aside was earned and does not count against its group: a newcomer from the
  // range of a long-standing peer is not the first to go for it.
  std::map<std::string_view, std::size_t> per_group;
  for (std::size_t i : open) ++per_group[inbound[i].group];
  const SlotHolder* pick = nullptr;
  std::size_t pick_count = 0;
  for (std::size_t i : open) {
    const SlotHolder& h = inbound[i];
    const std::size_t n = per_group[h.group];
    // More slots in its group first; then idle longest; then the lower id.
    const bool better = !pick || n > pick_count ||
                        (n == pick_count && std::tie(h.idle_since, h.id) < std::tie(pick->idle_since, pick->id));
    if (better) {
      pick = &h;
      pick_count = n;
    }
  }
  return pick->id;
}

}  // namespace tesmir::libp2p
