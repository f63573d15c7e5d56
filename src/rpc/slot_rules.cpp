#include "rpc/slot_rules.hpp"

#include <tuple>

#include "core/address_group.hpp"

namespace tesmir::rpc {

std::string slot_source(std::string_view ip) { return address_group(ip); }

std::optional<std::uint64_t> choose_slot_to_free(std::span<const SlotView> open,
                                                 std::chrono::steady_clock::time_point now, std::string_view newcomer) {
  std::map<std::string_view, std::size_t> counted;
  for (const auto& v : open) ++counted[v.ip];
  std::vector<std::size_t> held;
  held.reserve(open.size());
  for (const auto& v : open) held.push_back(counted[v.ip]);
  const auto it = counted.find(newcomer);
  return choose_slot_to_free(open, held, it == counted.end() ? 0 : it->second, now, newcomer);
}

std::optional<std::uint64_t> choose_slot_to_free(std::span<const SlotView> open, std::span<const std::size_t> held,
                                                 std::size_t mine, std::chrono::steady_clock::time_point now,
                                                 std::string_view newcomer) {
  const SlotView* idle = nullptr;     // waiting for a request, longest
  const SlotView* between = nullptr;  // of the newcomer's own, between two requests for a moment, longest
  const SlotView* stalled = nullptr;  // stalled mid-request past the give-way, longest
  const SlotView* queued = nullptr;   // waiting on a budget, youngest
  const SlotView* unused = nullptr;   // not used yet, in its first second, for a source holding none: of the
                                      // source holding the most, longest
  std::size_t unused_held = 0;        // the slots its source holds
  std::size_t most = 0;               // the slots the source holding the most holds
  const auto longer = [](const SlotView& v, const SlotView* pick) {
    return !pick || std::tie(v.waiting_since, v.id) < std::tie(pick->waiting_since, pick->id);
  };
  for (std::size_t i = 0; i < open.size(); ++i) {
    const SlotView& v = open[i];
    most = std::max(most, held[i]);
    if (v.queued) {
      // Of the newcomer's own source, or of one holding more: a request of a source holding
      // fewer, waiting behind the bodies of the source holding the most, keeps its place.
      const bool takes = v.ip == newcomer || held[i] > mine;
      if (takes && (!queued || v.id > queued->id)) queued = &v;
    } else if (!v.waiting) {
      continue;  // at work
    } else if (!v.mid_request) {
      if (!v.fresh && v.ip == newcomer && now - v.waiting_since < kOwnIdleGiveWay) {
        if (longer(v, between)) between = &v;
        continue;
      }
      const bool grace = v.fresh && now - v.waiting_since < kFirstRequestGrace;
      if (!grace || (!v.unseen && v.ip == newcomer)) {
        if (longer(v, idle)) idle = &v;
      } else if (!v.unseen && mine == 0 && (held[i] > unused_held || (held[i] == unused_held && longer(v, unused)))) {
        unused = &v;
        unused_held = held[i];
      }
    } else if (now - v.waiting_since >= kStalledGiveWay && longer(v, stalled)) {
      stalled = &v;
    }
  }
  // The one idle longest is the newcomer's own between two requests: its source keeps what it
  // holds, and no connection idle a shorter while is cut in its place.
  if (idle && between && longer(*between, idle)) idle = nullptr;
  if (unused && between && longer(*between, unused)) unused = nullptr;
  // Never the slot of a source holding fewer than another.
  if (unused && unused_held < most) unused = nullptr;
  for (const SlotView* pick : {idle, stalled})
    if (pick) return pick->id;
  // Every connection is in use: the slots each source holds decide.
  if (most >= mine + 2) {
    // Of the connections of the sources holding the most: the slowest-moving, then the youngest
    // waiting for a budget, then the youngest at work.
    const auto rank = [](const SlotView& v) {
      const int kind = v.queued ? 1 : v.waiting ? 0 : 2;
      const auto age = kind == 0 ? v.waiting_since.time_since_epoch().count()
                                 : -static_cast<std::chrono::steady_clock::rep>(v.id);
      return std::tuple(kind, age, v.id);
    };
    const SlotView* pick = nullptr;
    for (std::size_t i = 0; i < open.size(); ++i)
      if (held[i] == most && (!pick || rank(open[i]) < rank(*pick))) pick = &open[i];
    return pick->id;
  }
  for (const SlotView* pick : {unused, queued})
    if (pick) return pick->id;
  return std::nullopt;
}

void SourceRates::refill(Buckets& b, time_point now, const ServerLimits& limits) {
  const double secs = std::chrono::duration<double>(now - b.at).count();
  b.opens = std::min(static_cast<double>(limits.source_open_burst), b.opens + secs * limits.source_opens_per_second);
  b.claims = std::min(static_cast<double>(limits.source_claim_burst), b.claims + secs * limits.source_claims_per_second);
  b.at = now;
}

std::vector<std::uint64_t> slots_waiting_past(std::span<const SlotView> open, std::chrono::steady_clock::time_point now,
                                              std::chrono::steady_clock::duration limit) {
  std::vector<std::uint64_t> out;
  for (const auto& v : open)
    if (v.waiting && now - v.waiting_since >= limit) out.push_back(v.id);
  return out;
}

}  // namespace tesmir::rpc
