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
//
// A request a session relays (its author is another peer) draws on a share of its own, that of
// the session's group for what it relays, and never on the share of what the session asks
// itself: a peer that forwards others' requests, however many and whatever they ask for, is
// answered for its own as before. The relayed share is one group's share, whatever the authors
// claimed (identities are free), and its miss score is its own. This node relays no request
// it is sent (the network keeps them: gossipsub.hpp), so what it asks of its peers is all it
// spends of its own shares there.
//
// What the node found for a vertex request comes back to the gate (VertexVerdicts), with the
// address group of the connection the request came by and whether it was relayed: the verdict
// is the group's straight away, however many identities its sessions took meanwhile (a session
// forgotten before its verdicts come back does not take them with it). Each
// address group keeps a miss score that every verdict moves a part of the way towards 1 (the id
// was not stored) or 0 (it was): a group whose score stands at half or more mostly asks for ids
// the node would refuse, so its share shrinks to a node-wide rate for all such groups together,
// split among them, with a floor, and room for no more at once than a session has. A stored id
// slipped in among the misses does not give a group its share back; a peer that mostly asks
// for stored vertices and now and then for one the node lacks keeps its whole share. What such a
// group asks past that rate is looked up by key (`stored`) while the group has stored reads to
// its name: each verdict that found the vertex earns it one (up to a session's burst), each
// stored id let through so spends one, and so does a lookup that finds nothing. So a peer a
// little behind (an id the node does not have yet, then a stored one: one miss in two, which
// puts its score past the line) is let through for what the node has at the pace of its own
// answered reads, and never past the ordinary vertex share kept for such reads of the group (of
// the session, of no known group; of the relayed share, relayed), however many other groups miss, while what the node does not have stays at
// the missed rate; a group that never found anything costs no lookup. Only the
// groups that asked for a vertex within `missed_idle` are counted in the split: one gone quiet
// leaves it (and is counted again, score kept, when it asks again). A crowd asking for ids
// nobody has then costs the network what the node can read for it, not what each of its
// sessions may ask; a peer asking for stored vertices keeps its share whatever the crowd does.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "p2p/libp2p/peer_id.hpp"

namespace tesmir::p2p {

// A session's share of one kind of request: so many a second, and at most `burst` at once.
struct RequestShare {
  double per_second = 0;
  double burst = 0;
};

struct RequestGateSettings {
  RequestShare vertex{4, 4};       // RequestVertex
  // RequestVertex from the groups that mostly ask for ids that are not stored: so many a
  // second for all of them together, each at least `missed_floor` a second.
  double missed_per_second = 16;
  double missed_floor = 0.25;
  // How far one verdict moves a group's miss score (score = (1 - w) * score + w * miss), and the
  // score from which the group is let through at the missed rate.
  double miss_weight = 0.25;
  double missed_at = 0.5;
  // A group that asked for no vertex for longer is not counted among the missed ones.
  std::chrono::steady_clock::duration missed_idle = std::chrono::seconds(10);
  // Whether the node stores a vertex, by one point read of its key; none when the store could
  // not say. What a request of a group counted as missed is let through by when the missed rate
  // has no room for it: a stored id still draws on the group's ordinary share (empty: nothing
  // is let through so).
  std::function<std::optional<bool>(const TxId&)> stored;
  RequestShare tips{0.5, 2};       // RequestTips
  RequestShare backfill{0.5, 2};   // BackfillRequest
  std::size_t max_sources = 1024;  // sessions, and groups, remembered at once
};

// What the gate dropped since the last summary.
struct GateSummary {
  std::uint64_t dropped = 0;
  std::size_t groups = 0;  // the groups the dropped requests came from
};

// The key of the share that what `source` relays for others draws on, apart from `source`'s
// own: no address group and no peer id contains a space.
std::string relayed_share_key(std::string_view source);

// What the node found for one vertex request: which session sent it, on a connection of
// which address group ("" when none is known: the session is then its own), whether the id was
// stored, and whether the session relayed it for another author.
struct VertexVerdict {
  std::string session;
  std::string group;
  bool stored = false;
  bool relayed = false;
  friend bool operator==(const VertexVerdict&, const VertexVerdict&) = default;
};

// What the node found for the vertex requests the gate let through, handed from the node's
// inbound task to the gate. Bounded: past `kHeld` verdicts not yet taken the newest are
// dropped (the gate learns them from later ones).
class VertexVerdicts {
 public:
  static constexpr std::size_t kHeld = 4096;
  void found(std::string session, std::string group, bool stored, bool relayed = false);
  std::vector<VertexVerdict> take();

 private:
  std::mutex mu_;
  std::vector<VertexVerdict> held_;
  std::atomic<bool> any_{false};
};

class RequestGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RequestGate(RequestGateSettings settings = {})
      : settings_(settings), verdicts_(std::make_shared<VertexVerdicts>()) {}

  // Whether the message `data` that `session` sent on a connection of `group` ("" when none is
  // known: the session is then its own group) goes on; `relayed` when its author is another.
  bool admit(const libp2p::PeerId& session, std::string_view group, std::span<const std::uint8_t> data, TimePoint now,
             bool relayed = false);
  // Whether `data` is one of the requests the gate shares out.
  static bool is_request(std::span<const std::uint8_t> data);
  // Whether `data` is a BackfillRequest.
  static bool is_backfill_request(std::span<const std::uint8_t> data);

  std::uint64_t dropped_total() const { return dropped_total_; }
  // The drops since the last call, once; nothing when there were none.
  std::optional<GateSummary> take_summary();

  const RequestGateSettings& settings() const { return settings_; }
  // Where the node hands back what its reads found; safe from any thread.
  const std::shared_ptr<VertexVerdicts>& verdicts() const { return verdicts_; }
  // The groups (or sessions of no known group) counted as missed: their miss score stands at
  // `missed_at` or more and they asked for a vertex within `missed_idle`. Brought up to date as
  // a vertex request is read.
  std::size_t missing() const { return missing_; }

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
    double stored_earned = 0;  // stored reads let through past the missed rate: earned by hits
    Bucket stored_reads;       // and their pace: the ordinary vertex share, whatever path they came by
    typename std::list<Key>::iterator at;
    double miss_score = 0;  // moved by each verdict on what it asked for
    bool missed = false;    // miss_score >= missed_at
    bool counted = false;   // one of missing_: missed, and asked within missed_idle
    TimePoint asked{};      // its last vertex request
    std::string group;      // of a session: the group it was last heard on ("" when none)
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
  void apply_verdicts(TimePoint now);
  // Counts `src` among the missed ones, or no longer, as `counted` says.
  template <class Key>
  void count(Source<Key>& src, bool counted);
  // Those counted that asked for no vertex within missed_idle are counted no more.
  template <class Key>
  void uncount_idle(Sources<Key>& s, TimePoint now);
  // A group's vertex share: its whole one, or its part of the missing groups' rate.
  RequestShare vertex_share(bool missed) const;
  // What a relayed request of `kind` finds in the relayed share of `key`.
  bool relayed_room(const std::string& key, std::size_t kind, const RequestShare& share, TimePoint now,
                    std::span<const std::uint8_t> data);
  // Whether the vertex request `data` of a missed source, which the missed rate has no room for,
  // is for a stored id and the source has earned a stored read (`earned`, spent by a lookup
  // that finds nothing).
  bool stored_read_room(double& earned, std::span<const std::uint8_t> data);
  // A stored read of `holder` past the missed rate (stored_read_room), within the ordinary share
  // of such reads it keeps: whether it passes, and if so it is charged there.
  template <class Key>
  bool stored_read_pass(Source<Key>& holder, std::span<const std::uint8_t> data, TimePoint now);
  void note_drop(const libp2p::PeerId& session, std::string_view group);

  RequestGateSettings settings_;
  Sources<libp2p::PeerId> sessions_;
  Sources<std::string> groups_;
  std::shared_ptr<VertexVerdicts> verdicts_;
  std::size_t missing_ = 0;
  TimePoint idle_checked_{};  // when the idle ones were last uncounted
  std::uint64_t dropped_total_ = 0;
  std::uint64_t dropped_ = 0;
  std::set<std::string, std::less<>> dropped_groups_;  // since the last summary, at most max_sources
};

}  // namespace tesmir::p2p
