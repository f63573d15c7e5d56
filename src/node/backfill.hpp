#pragma once
// Answering a peer that has fallen behind: the stored vertices it lacks, parents before
// children, shallowest first, in batches of 8. One answer is at most 512 vertices, whatever the
// request names; the requester asks again from what the last batch says remains.
//
// The answer walks the DAG back from this node's tips and the requester's, deepest first, and
// holds only the walk's frontier and the window: its memory does not grow with the history.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"
#include "p2p/messages.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

inline constexpr std::size_t kBackfillWindow = 512;
inline constexpr std::size_t kBackfillBatchSize = 8;
inline constexpr std::chrono::seconds kBackfillCooldown{2};

struct BackfillItem {
  TxId id;
  std::vector<TxId> parents;
  std::uint64_t depth = 0;
};

// Positions into `items`, at most `limit`, in a topological order that takes the shallowest
// available vertex first and breaks ties by id, then position. Parents outside the list, a
// repeated parent and a vertex naming itself impose nothing; vertices on a parent cycle never
// come out.
std::vector<std::size_t> backfill_collect_batch(std::span<const BackfillItem> items, std::size_t limit);

struct BackfillAnswer {
  std::uint64_t total = 0;   // candidates: stored vertices outside the requester's ancestry
  std::uint64_t window = 0;  // vertices sent in this answer
  std::vector<p2p::BackfillBatch> batches;
};

// The answer to `known_tips` from the store's vertices: the vertices that are this node's tips
// or their ancestors and neither a known tip nor its ancestor. Vertices that cannot be read
// end the walk through them. Nothing when the tips cannot be read, or a vertex of the missing
// side cannot be read for a store fault.
std::optional<BackfillAnswer> plan_backfill(const state::StateDb& db, std::span<const TxId> known_tips);

// The serving side of the inbound loop: off when the node is metered, one answer per two
// seconds for all peers together.
class BackfillServer {
 public:
  explicit BackfillServer(bool enabled) : enabled_(enabled) {}
  // Whether a request that came at `now` is answered; logs a refusal when `may_log` agrees.
  bool admit(std::chrono::steady_clock::time_point now, const std::function<bool()>& may_log = {});
  // The batches of an admitted request, in order (empty when nothing is missing); logs the
  // answer. A walk of the store: callers on a task run it on the blocking pool.
  static std::vector<p2p::BackfillBatch> plan(const state::StateDb& db, const p2p::BackfillRequest& request);
  // Both of the above at once.
  std::vector<p2p::BackfillBatch> answer(const state::StateDb& db, const p2p::BackfillRequest& request,
                                         std::chrono::steady_clock::time_point now);

 private:
  bool enabled_;
  std::optional<std::chrono::steady_clock::time_point> last_served_;
};

// The other two requests a peer may make, RequestTips and RequestVertex, are answered on the
// gossip topic, to every peer at once: one answer serves everyone who asked, and the same
// answer again within gossip's duplicate window is refused as bytes already seen. So the tips
// are answered at most once per cooldown for all peers together, one vertex at most once per
// duplicate window, and vertices at most kVertexAnswersPerSecond in each second in all (an id
// that is not stored counts too: the read is the cost). Before that shared budget, each
// source (the address group of the asking peer) has a share of its own, so that one peer
// asking for sixteen ids a second does not leave everyone else unanswered. Answered even when
// metered.
inline constexpr std::chrono::seconds kTipsCooldown{2};
inline constexpr std::chrono::seconds kVertexRepeatWindow{5};
inline constexpr std::size_t kVertexAnswersPerSecond = 16;
inline constexpr std::size_t kVertexAnswersPerSource = 4;
// Sources counted apart in one second; the rest share one count.
inline constexpr std::size_t kVertexAnswerSources = 256;

class RequestAdmission {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  bool admit_tips(TimePoint now);
  // `source`: whose share the answer draws from (none: the shared budget only).
  bool admit_vertex(const TxId& id, TimePoint now, std::optional<std::string_view> source = std::nullopt);

 private:
  std::optional<TimePoint> last_tips_;
  std::deque<std::pair<TimePoint, TxId>> answered_;  // within the duplicate window, oldest first
  TimePoint second_start_{};
  std::size_t in_second_ = 0;
  std::map<std::string, std::size_t, std::less<>> of_source_;  // answers of this second, by source
};

}  // namespace tesmir::node
