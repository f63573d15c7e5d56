#pragma once
// The slot rules: which open connection gives up its slot to a newcomer when every slot is taken,
// which are cut under pressure, the address group a connection counts as, and each source's rates
// of opens and claims. Plain functions over the connections' views, applied by the slot table
// (slot_table.hpp) under its lock as each newcomer comes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/server_limits.hpp"

namespace tesmir::rpc {

// One open connection as the slot rules see it, for as long as the table that made it is held.
struct SlotView {
  std::uint64_t id = 0;  // in order of admission: a higher id is a younger connection
  std::string_view ip;   // the client's source: its address group (slot_source)
  // Waiting on its client: for its next request (the first one too, and a body that has not
  // moved on by the least progress yet), for the rest of the one it began, to take its answer
  // or to go after a refusal. Not while the server works on an answer, nor while it waits for a
  // budget other connections hold.
  bool waiting = false;
  // Since when: the start of the wait for a request, or the request's (or its answer's) last
  // least progress.
  std::chrono::steady_clock::time_point waiting_since{};
  // Waiting for a budget other connections hold (request bytes, answer bytes, a whole-state
  // read's turn): the server's wait, not the client's silence, so no idle cut counts it; a
  // newcomer takes its place only when no client's connection is left idle or stalled.
  bool queued = false;
  // Waiting on its client in the middle of a request: for the rest of a body that has moved on
  // by the least progress, or to take its answer. In use, however slow its client, until it has
  // stalled for `kStalledGiveWay`.
  bool mid_request = false;
  // Not used yet: no request of its client has been read since it was admitted.
  bool fresh = false;
  // Not seen yet: its session has not yet looked at what its client sent with the connection, or
  // what it found there holds a whole head, which it is reading. A client that sent its request
  // as it connected has it in the server's socket, and a cut now would throw it away unread.
  bool unseen = false;
};

// The source a connection from `ip` counts as for the slot rules and the rates of opens and
// claims: its address group, as the peers' side groups its inbound peers (loopback and private
// addresses whole, public IPv4 by its /24, IPv6 by its /48). A host that holds a whole block
// of addresses is one source however many of them it dials from.
std::string slot_source(std::string_view ip);

// The connection whose slot a newcomer of source `newcomer` takes when every slot is taken.
// First the connection idle longest, whatever its source or the newcomer's: waiting for a request
// (its next, or the rest of a head whose body has not moved on by the least progress) or
// lingering after a refusal, however briefly (ties to the lower id). A client that holds a
// connection without using it holds it for nothing, and any bound on how briefly would let a
// client that sends a cheap request a little more often than that on each connection keep every
// slot; this way it must keep every connection busy at once. Only one of the newcomer's own source
// between two requests must have waited `kOwnIdleGiveWay`, and until then no connection idle a
// shorter while goes in its place: the source would only trade one of its slots for another, and
// a pool's keep-alive connection waits for its client's next request only a moment between two
// answers, so a newcomer of the pool's own is refused rather than cut one of its requests short
// (and the connection it cut, dialling again, cut the next). A connection not used yet counts from
// its admission, but in its first `kFirstRequestGrace` only a newcomer of its own source takes it
// here, and none while it is not seen yet (SlotView::unseen): a fresh client's request may come a
// moment after its connection, and the client whose slot it took, dialling again at once, must
// not take its place before the server has read it; a crowd dialling again at once would
// otherwise take each other's places, and a fresh client's with them, before any of their
// requests was read, each a connection cut with nothing said.
// Else one its client left stalled in the middle of a request (no least progress of its body
// came, or of its answer was taken) at least `kStalledGiveWay`, stalled longest: cut, its
// client loses that request, so it waits longer, but a client that stops halfway is as idle as
// one between requests. Its clock starts again at each least progress, so a body that keeps
// arriving, or an answer that keeps being taken, at a steady rate keeps its place.
// Else, when the source holding the most slots holds at least two more than the newcomer's, one
// of that source's: its slowest-moving (the body or answer whose last least progress is oldest),
// else its youngest waiting for a budget, else its youngest at work. No address group holds more
// than its share while another waits for one; the gap of two keeps two sources of nearly equal
// shares from trading a slot back and forth, so 256 sources holding one slot each keep them.
// Else, for a newcomer whose source holds none, one not used yet in its first second and seen, of
// the source holding the most slots (here every source holds one: one holding two would have given
// up a slot above), the one admitted longest ago, and never one of a source holding fewer than
// another: taken only when nothing above is, so that a newcomer takes a fresh client's place only
// where the table holds nothing else to give it, and a crowd of sources each holding one silent
// connection renewed within the second still keeps nobody out.
// Else one waiting for a budget other connections hold, the youngest (the one that would be
// served last) of the newcomer's own source or of one holding more slots than it: a client could
// otherwise hold every slot with heads queued behind its own, and a source that holds the most
// would otherwise take, with a newcomer of its own, the slot of a request of a source holding
// fewer that waits behind its bodies.
// Else (every connection at work or moving, no source over its share) the newcomer is refused.
inline constexpr std::chrono::milliseconds kStalledGiveWay{2000};
inline constexpr std::chrono::milliseconds kFirstRequestGrace{1000};
inline constexpr std::chrono::milliseconds kOwnIdleGiveWay{250};
std::optional<std::uint64_t> choose_slot_to_free(std::span<const SlotView> open,
                                                 std::chrono::steady_clock::time_point now, std::string_view newcomer);
// The same with the slots counted: `held[i]` those of `open[i]`'s source, `mine` the newcomer's.
std::optional<std::uint64_t> choose_slot_to_free(std::span<const SlotView> open, std::span<const std::size_t> held,
                                                 std::size_t mine, std::chrono::steady_clock::time_point now,
                                                 std::string_view newcomer);
// Under pressure, the connections that have waited on their client `limit` or longer.
std::vector<std::uint64_t> slots_waiting_past(std::span<const SlotView> open, std::chrono::steady_clock::time_point now,
                                              std::chrono::steady_clock::duration limit);

// How often each source address may open connections and take others' slots: a bucket of
// each by source, refilled at the limits' rates. The table is bounded: past `max_sources`,
// sources with full buckets (which say nothing a fresh one would not) are forgotten, then,
// while more than half the bound remain, those that hold no slot, the longest untouched
// first. A source forgotten starts again with full buckets, which is all a fresh address
// would get; the sources that hold slots (the ones whose buckets matter) are always kept.
class SourceRates {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  struct Buckets {
    double opens = 0;
    double claims = 0;
    time_point at{};
  };
  explicit SourceRates(std::size_t max_sources = 4096) : max_sources_(max_sources), next_sweep_(max_sources) {}
  // The buckets of `ip`, refilled to `now`; `holds(source)` says whether a source holds a slot.
  template <class Holds>
  Buckets& at(const std::string& ip, time_point now, const ServerLimits& limits, const Holds& holds) {
    if (sources_.size() >= next_sweep_ && !sources_.contains(ip)) sweep(now, limits, holds);
    auto [it, fresh] = sources_.try_emplace(ip, Buckets{static_cast<double>(limits.source_open_burst),
                                                        static_cast<double>(limits.source_claim_burst), now});
    if (!fresh) refill(it->second, now, limits);
    return it->second;
  }
  std::size_t size() const { return sources_.size(); }

 private:
  static void refill(Buckets& b, time_point now, const ServerLimits& limits);
  template <class Holds>
  void sweep(time_point now, const ServerLimits& limits, const Holds& holds) {
    std::vector<std::pair<time_point, const std::string*>> idle;
    for (auto it = sources_.begin(); it != sources_.end();) {
      const time_point touched = it->second.at;
      refill(it->second, now, limits);
      if (it->second.opens >= static_cast<double>(limits.source_open_burst) &&
          it->second.claims >= static_cast<double>(limits.source_claim_burst)) {
        it = sources_.erase(it);
        continue;
      }
      if (!holds(it->first)) idle.emplace_back(touched, &it->first);
      ++it;
    }
    const std::size_t keep = max_sources_ / 2;
    if (sources_.size() > keep) {
      std::size_t drop = std::min(idle.size(), sources_.size() - keep);
      std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop), idle.end());
      std::vector<std::string> gone;
      gone.reserve(drop);
      for (std::size_t i = 0; i < drop; ++i) gone.push_back(*idle[i].second);
      for (const auto& g : gone) sources_.erase(g);
    }
    // The next sweep waits until the table has grown by as much again, so that its cost is
    // spread over the sources that grew it.
    next_sweep_ = std::max(max_sources_, sources_.size() * 2);
  }

  std::size_t max_sources_;
  std::size_t next_sweep_;
  std::map<std::string, Buckets> sources_;
};

}  // namespace tesmir::rpc
