#pragma once
// Answering a peer that has fallen behind: the stored vertices it lacks, parents before
// children, shallowest first, in batches of 8. One answer is at most 512 vertices, whatever the
// request names; the requester asks again from what the last batch says remains.
//
// An answer costs what it sends and what it must read of the requester's position, not the
// history: it walks down from this node's tips and the requester's, deepest first, through what
// the requester lacks, and at the same time up the requester's own history, which the count of
// stored vertices and the index of them by depth (state/stores/vertex_depths.hpp) turn into the
// same answer; whichever finishes first gives it. It holds the walks' frontiers and the window,
// and looks at the node's stop at every vertex it reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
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
  // The node's stop ended the walk before its end: nothing is sent.
  bool stopped = false;
  // Given by the requester's history and the index by depth, not by the walk down.
  bool from_index = false;
};

// The answer to `known_tips` from the store's vertices: the vertices that are this node's tips
// or their ancestors and neither a known tip nor its ancestor. Vertices of the requester's
// history that cannot be read end the walk through them. The store's error when the tips
// cannot be read, or a vertex of the missing side cannot be read for a store fault. Once
// `stop` is raised the walk ends at the next vertex, with an answer that says so and holds no
// batch. Without the index by depth (not built, or unreadable: said in a warning) the answer is
// the walk down's alone, and counted.
Result<BackfillAnswer> plan_backfill(const state::StateDb& db, std::span<const TxId> known_tips,
                                     const std::atomic<bool>* stop = nullptr);
// Answers on this store that walked down without the index by depth.
std::uint64_t backfill_whole_walks(const state::StateDb& db);

// The serving side of the inbound loop: off when the node is metered. An answer is a walk of
// the store, so the node gives one per kBackfillCooldown on average, at most kBackfillBurst at
// once, and shares them among the sources asking (the address groups of the asking peers), not
// first come: each source holds a credit of at most one answer, refilled at the node's rate
// divided by the sources that asked in the last kBackfillAskingWindow. So a source alone is
// answered once per cooldown, two sources each every other cooldown, and a source asking
// without pause takes only its own share. A request that lacks nothing (it names every tip of
// the node) is told so by one read of the tips, without a walk and without spending anyone's
// share: a peer that keeps asking while it is level with the node costs nobody an answer.
inline constexpr std::size_t kBackfillBurst = 2;
inline constexpr std::chrono::seconds kBackfillAskingWindow{2 * kBackfillCooldown};
// Sources remembered apart; past them a new source takes the place of one that has not asked
// within the window, or else shares one record with the others that found no place.
inline constexpr std::size_t kBackfillSources = 256;

class BackfillServer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit BackfillServer(bool enabled) : enabled_(enabled) {}
  // Whether `request`, which came at `now` from `source` (none: one source of its own), is
  // answered: not when the node is metered, not when it lacks nothing, not past its source's
  // share or the node's. Logs a refusal when `may_log` agrees.
  bool admit(const state::StateDb& db, const p2p::BackfillRequest& request, TimePoint now,
             std::optional<std::string_view> source = std::nullopt, const std::function<bool()>& may_log = {});
  // The batches of an admitted request, in order (empty when nothing is missing, or when
  // `stop` ended the walk); logs the answer. A walk of the store: callers on a task run it on
  // the blocking pool.
  std::vector<p2p::BackfillBatch> plan(const state::StateDb& db, const p2p::BackfillRequest& request,
                                       const std::atomic<bool>* stop = nullptr);
  // How many walks the stop has ended, for the stop's own account.
  std::uint64_t walks_stopped() const { return walks_stopped_; }
  // Both of the above at once.
  std::vector<p2p::BackfillBatch> answer(const state::StateDb& db, const p2p::BackfillRequest& request, TimePoint now,
                                         std::optional<std::string_view> source = std::nullopt);

 private:
  struct Share {
    double credit = 1;  // in answers
    TimePoint refilled{};
    TimePoint last_asked{};
    std::list<std::string>::iterator at;  // its place in `order_` (none for `overflow_`)
  };
  Share& share_of(std::string_view source, TimePoint now);
  bool spend(Share& s, TimePoint now);

  bool enabled_;
  std::uint64_t walks_stopped_ = 0;
  std::map<std::string, Share, std::less<>> shares_;
  std::list<std::string> order_;  // the sources by their last request, oldest first
  Share overflow_;
  bool overflow_used_ = false;
  double node_credit_ = kBackfillBurst;
  std::optional<TimePoint> node_refilled_;
};

// The other two requests a peer may make, RequestTips and RequestVertex, are answered on the
// gossip topic, to every peer at once: one answer serves everyone who asked, and the same
// answer again within gossip's duplicate window is refused as bytes already seen. So the tips
// are answered at most once per cooldown for all peers together, one vertex at most once per
// duplicate window, and vertices at most kVertexAnswersPerSecond in each second in all (an id
// that is not stored counts too: the read is the cost). Answered even when metered.
//
// Who gets those reads is fair, not first come: each source (the address group of the asking
// peer) holds a credit of at most kVertexAnswersPerSource answers, and reads at most that many
// in one second. A credit refills at the node's rate divided by the sources of its kind that
// asked in the last second, so a source alone refills at its whole share and five share the
// node's rate. The kinds are the sources whose last read found the vertex, and the others (new
// ones and those whose last read missed): a crowd asking for ids nobody has does not thin the
// share of a peer asking for stored vertices. A read costs one answer when the vertex is stored
// and kVertexMissCost when it is not, so a source that only misses reads at a quarter of its
// share, and the sources whose last read missed read together at most a quarter of the node's
// rate: a part of it of their own, which each of their reads draws on besides its credit. The
// credits alone do not bound them, since a credit refills over the whole time since its
// source last asked while the sources it is shared among are those of the last second: three
// hundred groups each asking every few seconds (as the gossip gate lets them) refilled many
// times the node's rate and took every read of the second before a peer asking for a stored
// vertex came to it. With that part spent, such a source is answered for a stored id alone,
// looked up by key first. That part holds one miss at a time, so such sources read at most
// five times in any second; new sources' first reads miss at most kVertexMissesPerSecond times
// more (below), and the sources the node answers find at least seven of every second's reads
// left to them however many groups miss.
//
// A source whose reads are answered keeps that share for its stored reads whatever its misses:
// once its credit is spent, the id it asks for is looked up by key, and a stored one is read on
// a credit of the source's own for stored reads, which each of its reads that found the vertex
// earns back (up to kVertexAnswersPerSource) and which only a lookup that finds nothing spends
// besides the reads. A peer a little behind (an id the node does not have yet, then a stored one)
// would otherwise find its credit, spent by its miss, refilling at the node's rate split among
// every group of a crowd asking for random ids: shut out for what the node has, because others
// miss. A source that never found anything has earned nothing: it costs no lookup.
//
// A source the node has no record of reads unchecked only while fewer than
// kVertexMissesPerSecond first reads have missed in the second and a record is free for it.
// Otherwise the node looks first whether the id is stored (one point read of its key, no
// walk, no decode) and answers a stored one alone: a miss found so is refused and takes no
// record, a hit costs one answer like any other. New addresses, however many and however fast
// they rotate, cannot take the reads of the peers the node already answers, nor keep out a new
// peer asking for stored vertices; what a crowd of them buys is one key lookup a request.
inline constexpr std::chrono::seconds kTipsCooldown{2};
inline constexpr std::chrono::seconds kVertexRepeatWindow{5};
inline constexpr std::size_t kVertexAnswersPerSecond = 16;
inline constexpr std::size_t kVertexAnswersPerSource = 4;
inline constexpr std::size_t kVertexMissCost = 4;
inline constexpr std::size_t kVertexMissesPerSecond = kVertexAnswersPerSecond / kVertexMissCost;
// Sources remembered apart; past them a new source takes the place of one that has not asked
// for a second. A source whose id is known to be stored may also take the place of the one that
// missed and asked longest ago (a crowd that only misses keeps every record busy by asking), or
// else shares one record with the others that found no place.
inline constexpr std::size_t kVertexAnswerSources = 256;

class RequestAdmission {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  bool admit_tips(TimePoint now);
  // Whether `id` is stored, looked up by key alone; none when the store could not answer.
  using StoredCheck = std::function<std::optional<bool>()>;
  // Whether the request may read the store for `id`; an admitted request pays for a hit.
  // `source`: whose credit the read draws from (none: the node's budget only). `stored` is
  // called at most once, for a request of no record that would otherwise be refused unseen;
  // without it such a request is refused.
  bool admit_vertex(const TxId& id, TimePoint now, std::optional<std::string_view> source = std::nullopt,
                    const StoredCheck& stored = {});
  // What the admitted read of `source`'s request found: a miss pays the rest of its cost, on the
  // record that admitted the read. A read that failed is not settled (the asker is not to blame
  // for the store).
  void settle_vertex(std::optional<std::string_view> source, bool stored);

 private:
  enum class Record : std::uint8_t { None, Answered, Missed };  // of the source's last read
  struct Share {
    double credit = kVertexAnswersPerSource;  // in answers
    TimePoint refilled{};
    TimePoint last_asked{};
    std::uint64_t window = 0;   // the second `reads` counts in
    std::size_t reads = 0;
    std::uint64_t counted = 0;  // the second it was last counted among the asking sources
    Record record = Record::None;
    std::list<std::string>::iterator at;  // its place in `order_` (none for `overflow_`)
    double stored_credit = 0;  // for its stored reads past its credit: earned by its hits
  };
  // An admitted read of a source, until it is settled.
  struct Pending {
    std::string source;
    bool shared = false;  // drawn from `overflow_`
    bool first = false;   // the source had no settled read before it
    bool kind = false;    // drawn from the missing sources' part of the node's rate too
  };
  void roll(TimePoint now);
  Share* place_for(std::string_view source, TimePoint now, bool stored);
  void count_asking(Share& s);
  void set_record(Share& s, Record r);
  double refill_rate(const Share& s) const;
  // Whether `s`, short of credit after a miss, may read on its credit for stored reads: it holds
  // one, and the id is stored (looked up by key; a lookup that finds nothing spends one).
  static bool stored_read_room(Share& s, const StoredCheck& stored);
  // Refills the missing sources' part of the node's rate; whether it holds a read.
  bool missing_kind_has_room(TimePoint now);

  std::optional<TimePoint> last_tips_;
  std::deque<std::pair<TimePoint, TxId>> answered_;  // within the duplicate window, oldest first
  TimePoint second_start_{};
  std::uint64_t window_ = 0;
  std::size_t in_second_ = 0;
  std::size_t first_misses_ = 0;  // of this second: first reads of sources that missed
  std::map<std::string, Share, std::less<>> shares_;
  std::list<std::string> order_;  // the sources by their last request, oldest first
  Share overflow_;
  // Newest last; at most kVertexAnswersPerSecond (a read that failed is never settled).
  std::deque<Pending> pending_;
  std::size_t asking_answered_ = 0;  // sources counted this second whose last read was a hit
  std::size_t asking_others_ = 0;
  // The part of the node's rate that the sources whose last read missed read on together, in
  // answers (a miss costs kVertexMissCost): one miss's worth at most, and so it starts.
  double missing_kind_credit_ = kVertexMissCost;
  std::optional<TimePoint> missing_kind_refilled_;
};

}  // namespace tesmir::node
