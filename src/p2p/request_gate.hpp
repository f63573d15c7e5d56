#pragma once
// What peers may ask of the node before the asking itself is the cost. The node answers a
// source only so many requests (a few vertex reads a second, one tips answer and one back-fill
// answer per cooldown), but every message that reaches it costs the network loop a signature
// check, a relay to the mesh, a place in its queues and the inbound task's time, whether it is
// answered or not: a few hundred address groups asking for random ids kept the loop so far
// behind that it dropped what honest peers sent. So a request past what its source could be
// answered is dropped as it is read, before any of that.
//
// A request must find room in two shares: its session's (the peer that sent it) and its
// address group's, which is twice a session's so that one session of a group asking without
// pause leaves room for another of the same group. Messages that are not requests pass. The
// sessions and groups remembered are bounded; past the bound the one heard from least recently
// is forgotten (and comes back with a full share). Used on the network's strand alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "p2p/libp2p/peer_id.hpp"

namespace tesmir::p2p {

// A session's share of one kind of request: so many a second, and at most `burst` at once.
struct RequestShare {
  double per_second = 0;
  double burst = 0;
};

struct RequestGateSettings {
  RequestShare vertex{4, 4};       // RequestVertex
  RequestShare tips{0.5, 2};       // RequestTips
  RequestShare backfill{0.5, 2};   // BackfillRequest
  std::size_t max_sources = 1024;  // sessions, and groups, remembered at once
};

// What the gate dropped since the last summary.
struct GateSummary {
  std::uint64_t dropped = 0;
  std::size_t groups = 0;  // the groups the dropped requests came from
};

class RequestGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RequestGate(RequestGateSettings settings = {}) : settings_(settings) {}

  // Whether the message `data` that `session` sent on a connection of `group` ("" when none is
  // known: the session is then its own group) goes on.
  bool admit(const libp2p::PeerId& session, std::string_view group, std::span<const std::uint8_t> data, TimePoint now);

  std::uint64_t dropped_total() const { return dropped_total_; }
  // The drops since the last call, once; nothing when there were none.
  std::optional<GateSummary> take_summary();

  const RequestGateSettings& settings() const { return settings_; }

 private:
  static constexpr std::size_t kKinds = 3;
  struct Bucket {
    double tokens = 0;
    TimePoint refilled{};
    bool started = false;
  };
  template <class Key>
  struct Source {
    Bucket buckets[kKinds];
    typename std::list<Key>::iterator at;
  };
  template <class Key>
  struct Sources {
    std::map<Key, Source<Key>, std::less<>> map;
    std::list<Key> order;  // least recently heard first
  };
  template <class Key, class K>
  Source<Key>& source(Sources<Key>& s, const K& key);
  // Whether `b` holds a whole request of `share` at `now`, refilled since its last use.
  static bool has_room(Bucket& b, const RequestShare& share, double scale, TimePoint now);

  RequestGateSettings settings_;
  Sources<libp2p::PeerId> sessions_;
  Sources<std::string> groups_;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t dropped_ = 0;
  std::set<std::string, std::less<>> dropped_groups_;  // since the last summary, at most max_sources
};

}  // namespace tesmir::p2p
