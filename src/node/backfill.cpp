#include "node/backfill.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/transaction_record.hpp"
#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/store_texts.hpp"
#include "state/stores/vertex_depths.hpp"

namespace tesmir::node {

namespace {

struct TxIdHash {
  std::size_t operator()(const TxId& t) const noexcept {
    std::size_t h;
    std::memcpy(&h, t.bytes.data(), sizeof h);
    return h;
  }
};

}  // namespace

std::vector<std::size_t> backfill_collect_batch(std::span<const BackfillItem> items, std::size_t limit) {
  std::unordered_map<TxId, std::size_t, TxIdHash> position;
  position.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) position[items[i].id] = i;

  std::vector<std::size_t> indegree(items.size(), 0);
  std::vector<std::vector<std::size_t>> children(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<std::size_t> counted;
    for (const TxId& p : items[i].parents) {
      auto it = position.find(p);
      if (it == position.end() || it->second == i) continue;
      const std::size_t j = it->second;
      if (std::find(counted.begin(), counted.end(), j) != counted.end()) continue;
      counted.push_back(j);
      ++indegree[i];
      children[j].push_back(i);
    }
  }

  using Key = std::tuple<std::uint64_t, const Bytes32*, std::size_t>;
  auto greater = [](const Key& a, const Key& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (int c = std::memcmp(std::get<1>(a)->data(), std::get<1>(b)->data(), 32); c != 0) return c > 0;
    return std::get<2>(a) > std::get<2>(b);
  };
  std::priority_queue<Key, std::vector<Key>, decltype(greater)> ready(greater);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (indegree[i] == 0) ready.emplace(items[i].depth, &items[i].id.bytes, i);
  }
  std::vector<std::size_t> out;
  while (!ready.empty() && out.size() < limit) {
    const std::size_t i = std::get<2>(ready.top());
    ready.pop();
    out.push_back(i);
    for (std::size_t c : children[i]) {
      if (--indegree[c] == 0) ready.emplace(items[c].depth, &items[c].id.bytes, c);
    }
  }
  return out;
}

namespace {

constexpr auto kNoBound = std::numeric_limits<std::uint64_t>::max();
using DepthKey = std::pair<std::uint64_t, TxId>;
constexpr std::string_view kWholeWalks = "back-fill answers walked without the index by depth";
constexpr std::string_view kIndexFaultTopic = "back-fill: the index by depth could not be read";

// The walk down from this node's tips and the requester's at once. Every stored vertex is a tip
// or an ancestor of one, and a vertex is deeper than each of its parents. So a walk that always
// takes the deepest vertex of its frontier next settles each vertex after every descendant that
// could mark it known: when it is taken it is known (an ancestor of a known tip) or it is
// missing on the other side. Once the frontier holds only known vertices, so would everything
// below it: the walk ends. It reads the vertices the requester lacks and the known ones above
// the deepest of them, and holds its frontier and the window.
class DescentWalk {
 public:
  DescentWalk(const state::StateDb& db, std::span<const TxId> ours, std::span<const TxId> known) : db_(db) {
    for (const TxId& t : known) reach(t, true, kNoBound);
    for (const TxId& t : ours) reach(t, false, kNoBound);
  }
  bool done() const { return fault_ || missing_in_frontier_ == 0 || deepest_.empty(); }
  // A vertex of the missing side that the store failed to read (not one that is merely
  // undecodable) would cut its ancestors out of the answer and understate what remains: the
  // answer is given up, as when the store cannot be walked at all.
  const std::optional<TesmirError>& fault() const { return fault_; }
  // Takes the deepest vertex of the frontier.
  void step() {
    const auto [depth, id] = deepest_.top();
    deepest_.pop();
    auto node = frontier_.extract(id);
    Entry& e = node.mapped();
    if (!e.known) {
      --missing_in_frontier_;
      ++total_;
      window_.emplace(depth, id);
      if (window_.size() > kBackfillWindow) window_.pop();
    }
    for (const TxId& p : e.parents) {
      if (p != id) reach(p, e.known, depth);
    }
  }
  std::uint64_t total() const { return total_; }
  // The shallowest kBackfillWindow missing vertices met, the deepest of them on top.
  std::priority_queue<DepthKey>& window() { return window_; }

 private:
  struct Entry {
    std::uint64_t depth = 0;
    std::vector<TxId> parents;
    bool known = false;
  };
  // A parent no shallower than its child breaks the order the walk relies on (and could make
  // it circle): the walk does not follow it.
  void reach(const TxId& id, bool known, std::uint64_t below_depth) {
    if (auto it = frontier_.find(id); it != frontier_.end()) {
      if (known && !it->second.known) {
        it->second.known = true;
        --missing_in_frontier_;
      }
      return;
    }
    auto v = db_.get_vertex(id);
    if (!v) {
      if (!known && !v.error().is(ErrorKind::Serialization) && !fault_) fault_ = v.error();
      return;
    }
    if (!*v || (*v)->depth >= below_depth) return;
    frontier_.emplace(id, Entry{(*v)->depth, std::move((*v)->transaction.parents), known});
    deepest_.emplace((*v)->depth, id);
    if (!known) ++missing_in_frontier_;
  }

  const state::StateDb& db_;
  std::unordered_map<TxId, Entry, TxIdHash> frontier_;
  std::priority_queue<DepthKey> deepest_;
  std::size_t missing_in_frontier_ = 0;
  std::optional<TesmirError> fault_;
  std::uint64_t total_ = 0;
  std::priority_queue<DepthKey> window_;
};

// The requester's history the other way round: its tips and every stored ancestor of them,
// walked up from the tips. It reads that history once. With the number of stored vertices it
// gives how many the requester lacks, and with the index by depth which are the shallowest.
// A vertex it cannot read, for any reason, ends it: the answer is then the descent's.
class KnownAncestry {
 public:
  KnownAncestry(const state::StateDb& db, std::span<const TxId> known) : db_(db) {
    for (const TxId& t : known)
      if (seen_.insert(t).second) queue_.push_back(t);
  }
  bool done() const { return failed_ || queue_.empty(); }
  bool failed() const { return failed_; }
  void step() {
    const TxId id = queue_.front();
    queue_.pop_front();
    auto v = db_.get_vertex(id);
    if (!v) {
      failed_ = true;
      return;
    }
    if (!*v) return;
    ++stored_;
    for (const TxId& p : (*v)->transaction.parents)
      if (seen_.insert(p).second) queue_.push_back(p);
  }
  // Stored vertices of the requester's history.
  std::uint64_t stored() const { return stored_; }
  bool knows(const TxId& id) const { return seen_.contains(id); }

 private:
  const state::StateDb& db_;
  std::unordered_set<TxId, TxIdHash> seen_;
  std::deque<TxId> queue_;
  std::uint64_t stored_ = 0;
  bool failed_ = false;
};

// The shallowest kBackfillWindow stored vertices outside the requester's history, in (depth,
// id) order, from the index by depth: the entries it passes over are that history's, so it reads
// at most that history's entries and the window's vertices. An entry whose vertex the store does
// not hold at that depth, or a read that fails, is the index's fault: `fault` says so.
struct IndexedWindow {
  std::vector<dag::Vertex> vertices;
  std::optional<TesmirError> fault;
  bool stopped = false;
};
IndexedWindow shallowest_unknown(const state::StateDb& db, const KnownAncestry& history,
                                 const std::function<bool()>& stop_raised) {
  IndexedWindow out;
  auto scanned = state::scan_vertex_depths(db, [&](const state::VertexDepth& e) {
    if (stop_raised()) {
      out.stopped = true;
      return false;
    }
    if (history.knows(e.id)) return true;
    auto v = state::indexed_vertex(db, e);
    if (!v) {
      out.fault = std::move(v.error());
      return false;
    }
    out.vertices.push_back(std::move(*v));
    return out.vertices.size() < kBackfillWindow;
  });
  if (!scanned && !out.fault) out.fault = scanned.error();
  return out;
}

// The answer from its candidates' total and its window (the shallowest candidates), in the
// order of a full answer: parents first, shallowest first, then by id.
BackfillAnswer batches_of(std::uint64_t total, const std::vector<dag::Vertex>& chosen, bool from_index) {
  BackfillAnswer answer;
  answer.total = total;
  answer.from_index = from_index;
  std::vector<BackfillItem> items;
  items.reserve(chosen.size());
  for (const dag::Vertex& v : chosen) items.push_back(BackfillItem{v.id(), v.transaction.parents, v.depth});
  const std::vector<std::size_t> order = backfill_collect_batch(items, kBackfillWindow);
  answer.window = order.size();
  for (std::size_t start = 0, k = 1; start < order.size(); start += kBackfillBatchSize, ++k) {
    p2p::BackfillBatch batch;
    const std::size_t end = std::min(order.size(), start + kBackfillBatchSize);
    for (std::size_t i = start; i < end; ++i) batch.vertices.push_back(encode_transaction_wire(chosen[order[i]].transaction));
    const std::uint64_t sent = std::min<std::uint64_t>(kBackfillBatchSize * k, answer.window);
    batch.remaining = answer.total > sent ? answer.total - sent : 0;
    answer.batches.push_back(std::move(batch));
  }
  return answer;
}

// The index by depth could not be read: the answer is the descent's, counted and said.
void index_unread(const state::StateDb& db, const TesmirError& why) {
  db.reader_notes().count_pass(kWholeWalks);
  if (db.reader_notes().report_due(kIndexFaultTopic, std::chrono::minutes(1)))
    spdlog::warn("[tesmir_node] backfill: the index of vertices by depth could not be read; answering by the walk "
                 "error={}",
                 why.message());
}

}  // namespace

Result<BackfillAnswer> plan_backfill(const state::StateDb& db, std::span<const TxId> known_tips,
                                     const std::atomic<bool>* stop) {
  // Every vertex an answer reads is a store read: the stop is looked at before each, so that a
  // stop waits for one.
  const std::function<bool()> stop_raised = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  const auto stopped = [] {
    BackfillAnswer cut;
    cut.stopped = true;
    return cut;
  };
  auto ours = db.get_dag_tips();
  if (!ours) return fail(ours.error());
  DescentWalk descent(db, *ours, known_tips);
  if (descent.fault()) return fail(*descent.fault());

  // Two ways to the same answer. The descent reads what the requester lacks (down to the
  // deepest of it), which is small for a peer a little behind and the whole history for one
  // that knows nothing. The requester's history read upwards, with the index by depth, costs
  // that history and the window, which is small for a peer far behind and the whole history for
  // one a little behind. They take turns, one vertex each, and the first to finish answers: an
  // answer reads at most about twice the cheaper way, and a history the requester holds whole
  // and lacks the top of is the one shape that costs it (the lesser of the two) in full.
  std::optional<std::uint64_t> stored;
  if (auto count = state::vertex_depths_count(db); !count) {
    index_unread(db, count.error());
  } else if (!*count) {
    db.reader_notes().count_pass(kWholeWalks);  // not built yet: start-up builds it
  } else {
    stored = **count;
  }
  std::optional<KnownAncestry> history;
  if (stored) history.emplace(db, known_tips);
  while (!descent.done()) {
    if (history && history->failed()) {
      history.reset();
      db.reader_notes().count_pass(kWholeWalks);
    }
    if (history && history->done()) break;
    if (stop_raised()) return stopped();
    descent.step();
    if (history) history->step();
  }
  if (history && history->done() && !history->failed() && !descent.done()) {
    IndexedWindow w;
    if (history->stored() <= *stored) {
      w = shallowest_unknown(db, *history, stop_raised);
    } else {
      w.fault = TesmirError::Storage(state::store_message<state::StoreText::VertexDepthCountShort>(
          std::to_string(*stored), std::to_string(history->stored())));
    }
    if (w.stopped) return stopped();
    if (!w.fault) return batches_of(*stored - history->stored(), w.vertices, true);
    index_unread(db, *w.fault);
    while (!descent.done()) {
      if (stop_raised()) return stopped();
      descent.step();
    }
  }
  if (descent.fault()) return fail(*descent.fault());

  // The window as the descent left it, deepest on top.
  std::vector<dag::Vertex> chosen;
  auto& window = descent.window();
  chosen.reserve(window.size());
  for (; !window.empty(); window.pop()) {
    if (stop_raised()) return stopped();
    auto v = db.get_vertex(window.top().second);
    if (!v) {
      if (!v.error().is(ErrorKind::Serialization)) return fail(v.error());
      continue;
    }
    if (!*v) continue;
    chosen.push_back(std::move(**v));
  }
  return batches_of(descent.total(), chosen, false);
}

std::uint64_t backfill_whole_walks(const state::StateDb& db) { return db.reader_notes().passes(kWholeWalks); }

BackfillServer::Share& BackfillServer::share_of(std::string_view source, TimePoint now) {
  if (auto it = shares_.find(source); it != shares_.end()) {
    order_.splice(order_.end(), order_, it->second.at);
    return it->second;
  }
  if (shares_.size() >= kBackfillSources) {
    auto oldest = shares_.find(order_.front());
    if (now - oldest->second.last_asked <= kBackfillAskingWindow) {
      if (!overflow_used_) {
        overflow_used_ = true;
        overflow_.refilled = now;
      }
      return overflow_;
    }
    shares_.erase(oldest);
    order_.pop_front();
  }
  auto it = shares_.emplace(std::string(source), Share{}).first;
  it->second.refilled = now;
  it->second.at = order_.insert(order_.end(), it->first);
  return it->second;
}

bool BackfillServer::spend(Share& s, TimePoint now) {
  const auto seconds = [](auto d) { return std::max(0.0, std::chrono::duration<double>(d).count()); };
  const double rate = 1.0 / seconds(kBackfillCooldown);  // the node's answers a second
  s.last_asked = now;
  std::size_t asking = 0;
  for (const auto& entry : shares_) asking += now - entry.second.last_asked <= kBackfillAskingWindow;
  if (overflow_used_) asking += now - overflow_.last_asked <= kBackfillAskingWindow;
  const double share = rate / static_cast<double>(std::max<std::size_t>(asking, 1));
  s.credit = std::min(1.0, s.credit + share * seconds(now - s.refilled));
  s.refilled = now;
  if (node_refilled_) {
    node_credit_ = std::min(static_cast<double>(kBackfillBurst), node_credit_ + rate * seconds(now - *node_refilled_));
  }
  node_refilled_ = now;
  constexpr double kWhole = 1.0 - 1e-9;
  if (s.credit < kWhole || node_credit_ < kWhole) return false;
  s.credit -= 1.0;
  node_credit_ -= 1.0;
  return true;
}

bool BackfillServer::admit(const state::StateDb& db, const p2p::BackfillRequest& request, TimePoint now,
                           std::optional<std::string_view> source, const std::function<bool()>& may_log) {
  const auto log = [&] { return !may_log || may_log(); };
  if (!enabled_) {
    if (log()) spdlog::warn("[tesmir_node] backfill: ignoring BackfillRequest (metered/disabled)");
    return false;
  }
  // The requester names every tip of ours, so it holds all we have: nothing to walk for. Tips
  // that cannot be read leave no answer to give either.
  auto tips = db.get_dag_tips();
  if (!tips) return false;
  const std::set<TxId> known(request.known_tips.begin(), request.known_tips.end());
  if (std::all_of(tips->begin(), tips->end(), [&](const TxId& t) { return known.contains(t); })) return false;
  if (!spend(share_of(source.value_or(std::string_view()), now), now)) {
    if (log()) spdlog::warn("[tesmir_node] backfill: rate-limiting BackfillRequest (cooldown {}s)", kBackfillCooldown.count());
    return false;
  }
  return true;
}

std::vector<p2p::BackfillBatch> BackfillServer::plan(const state::StateDb& db, const p2p::BackfillRequest& request,
                                                     const std::atomic<bool>* stop) {
  auto plan = plan_backfill(db, request.known_tips, stop);
  if (!plan) {
    if (db.reader_notes().report_due("back-fill: an answer could not read the store", std::chrono::minutes(1)))
      spdlog::warn("[tesmir_node] backfill: BackfillRequest not answered: the store could not be read error={}",
                   plan.error().message());
    return {};
  }
  if (plan->stopped) {
    ++walks_stopped_;
    return {};
  }
  spdlog::info("[tesmir_node] backfill: responding to BackfillRequest total={} window={} batch_size={}", plan->total,
               plan->window, kBackfillBatchSize);
  return std::move(plan->batches);
}

bool RequestAdmission::admit_tips(TimePoint now) {
  if (last_tips_ && now - *last_tips_ < kTipsCooldown) return false;
  last_tips_ = now;
  return true;
}

void RequestAdmission::roll(TimePoint now) {
  if (now - second_start_ < std::chrono::seconds(1)) return;
  second_start_ = now;
  ++window_;
  in_second_ = 0;
  first_misses_ = 0;
  asking_answered_ = 0;
  asking_others_ = 0;
  // The node's rate is divided among the sources that asked in the second before.
  const auto recount = [&](Share& s) {
    if (s.counted != 0 && now - s.last_asked <= std::chrono::seconds(1)) count_asking(s);
  };
  for (auto& entry : shares_) recount(entry.second);
  recount(overflow_);
}

void RequestAdmission::count_asking(Share& s) {
  if (s.counted == window_) return;
  s.counted = window_;
  ++(s.record == Record::Answered ? asking_answered_ : asking_others_);
}

void RequestAdmission::set_record(Share& s, Record r) {
  const bool was = s.record == Record::Answered, is = r == Record::Answered;
  s.record = r;
  if (s.counted != window_ || was == is) return;
  --(was ? asking_answered_ : asking_others_);
  ++(is ? asking_answered_ : asking_others_);
}

bool RequestAdmission::missing_kind_has_room(TimePoint now) {
  if (missing_kind_refilled_) {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - *missing_kind_refilled_).count());
    missing_kind_credit_ = std::min(static_cast<double>(kVertexMissCost),
                                    missing_kind_credit_ + static_cast<double>(kVertexAnswersPerSecond) * elapsed);
  }
  missing_kind_refilled_ = now;
  return missing_kind_credit_ >= 1.0 - 1e-9;
}

double RequestAdmission::refill_rate(const Share& s) const {
  const std::size_t asking = std::max<std::size_t>(1, s.record == Record::Answered ? asking_answered_ : asking_others_);
  return std::min(static_cast<double>(kVertexAnswersPerSource), static_cast<double>(kVertexAnswersPerSecond) / asking);
}

bool RequestAdmission::stored_read_room(Share& s, const StoredCheck& stored) {
  if (s.stored_credit < 1.0 - 1e-9) return false;
  const std::optional<bool> found = stored ? stored() : std::nullopt;
  if (found && !*found) s.stored_credit -= 1.0;
  return found && *found;
}

RequestAdmission::Share* RequestAdmission::place_for(std::string_view source, TimePoint now, bool stored) {
  if (shares_.size() >= kVertexAnswerSources) {
    // The place of a source that has not asked for a second; of one without answers first,
    // so that a crowd of new addresses does not make the node forget the peers it serves.
    auto place = order_.end();
    for (auto o = order_.begin(); o != order_.end(); ++o) {
      const Share& s = shares_.find(*o)->second;
      if (now - s.last_asked <= std::chrono::seconds(1)) break;  // the rest asked later still
      if (s.record != Record::Answered) {
        place = o;
        break;
      }
      if (place == order_.end()) place = o;
    }
    // A crowd that only misses keeps every record busy by asking, refused or not: a source
    // whose id is stored takes the place of the one that missed and asked longest ago. The
    // source put out comes back as one of no record, checked like any other.
    if (place == order_.end() && stored) {
      place = std::find_if(order_.begin(), order_.end(),
                           [&](const std::string& o) { return shares_.find(o)->second.record == Record::Missed; });
    }
    if (place == order_.end()) return stored ? &overflow_ : nullptr;
    auto gone = shares_.find(*place);
    if (gone->second.counted == window_) --(gone->second.record == Record::Answered ? asking_answered_ : asking_others_);
    shares_.erase(gone);
    order_.erase(place);
  }
  auto it = shares_.emplace(std::string(source), Share{}).first;
  it->second.at = order_.insert(order_.end(), it->first);
  return &it->second;
}

bool RequestAdmission::admit_vertex(const TxId& id, TimePoint now, std::optional<std::string_view> source,
                                    const StoredCheck& stored) {
  while (!answered_.empty() && now - answered_.front().first >= kVertexRepeatWindow) answered_.pop_front();
  roll(now);
  if (in_second_ >= kVertexAnswersPerSecond) return false;
  for (const auto& [at, seen] : answered_)
    if (seen == id) return false;
  Share* s = nullptr;
  bool first = true;
  if (source) {
    if (auto it = shares_.find(*source); it != shares_.end()) {
      order_.splice(order_.end(), order_, it->second.at);
      s = &it->second;
      first = s->record == Record::None;
    }
  }
  // A source whose last read missed reads on the missing sources' part of the node's rate as
  // well as on its own credit; once that part is spent it is answered for a stored id alone,
  // looked up by key first. A new source's first read is bounded apart, below.
  bool kind_pays = s && s->record == Record::Missed;
  if (!s) {
    // A request of no record reads unchecked only while new sources' first reads have not
    // missed their share and a record is free for it: otherwise fresh addresses, one read
    // each, would take the reads of known askers, or a crowd of them keep every record busy.
    // Refused past that without a look, it would leave a new peer asking for a stored vertex
    // as shut out as the crowd; the look is one key lookup, and only a stored id goes on.
    if (first_misses_ < kVertexMissesPerSecond) {
      if (source) s = place_for(*source, now, false);
    }
    if (first_misses_ >= kVertexMissesPerSecond || (source && !s)) {
      const std::optional<bool> found = stored ? stored() : std::nullopt;
      if (!found) return false;
      if (!*found) {
        ++first_misses_;
        return false;
      }
      if (source) s = place_for(*source, now, true);
    }
  }
  if (s) {
    s->last_asked = now;
    count_asking(*s);
    if (s->window != window_) {
      s->window = window_;
      s->reads = 0;
    }
    // The reads a source causes are bounded whatever its credit: a miss is only known after
    // its read.
    if (s->reads >= kVertexAnswersPerSource) return false;
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - s->refilled).count());
    s->credit = std::min(static_cast<double>(kVertexAnswersPerSource), s->credit + refill_rate(*s) * elapsed);
    s->refilled = now;
    const bool on_stored = s->credit < 1.0 - 1e-9;
    if (on_stored) {
      if (s->record != Record::Missed || !stored_read_room(*s, stored)) return false;
      kind_pays = false;
    }
    if (kind_pays && !missing_kind_has_room(now)) {
      const std::optional<bool> found = stored ? stored() : std::nullopt;
      if (!found || !*found) return false;
      kind_pays = false;
    }
    (on_stored ? s->stored_credit : s->credit) -= 1.0;
    ++s->reads;
  }
  if (kind_pays) missing_kind_credit_ -= 1.0;
  ++in_second_;
  answered_.emplace_back(now, id);
  if (source) {
    if (pending_.size() >= kVertexAnswersPerSecond) pending_.pop_front();
    pending_.push_back(Pending{std::string(*source), s == &overflow_, first, kind_pays});
  }
  return true;
}

void RequestAdmission::settle_vertex(std::optional<std::string_view> source, bool stored) {
  if (!source) {
    if (!stored) ++first_misses_;
    return;
  }
  // The record that admitted the read pays for it: not the shared one, should the source's own
  // have been given to another since.
  auto p = std::find_if(pending_.rbegin(), pending_.rend(), [&](const Pending& e) { return e.source == *source; });
  if (p == pending_.rend()) return;
  const Pending read = std::move(*p);
  pending_.erase(std::next(p).base());
  if (!stored && read.first) ++first_misses_;
  // The kind the source read on pays for a miss whatever became of the source's record since.
  if (!stored && read.kind) missing_kind_credit_ -= static_cast<double>(kVertexMissCost - 1);
  Share* s = &overflow_;
  if (!read.shared) {
    auto it = shares_.find(*source);
    if (it == shares_.end()) return;  // forgotten: no other source's credit answers for it
    s = &it->second;
  }
  if (!stored) s->credit -= static_cast<double>(kVertexMissCost - 1);
  else s->stored_credit = std::min(static_cast<double>(kVertexAnswersPerSource), s->stored_credit + 1.0);
  set_record(*s, stored ? Record::Answered : Record::Missed);
}

std::vector<p2p::BackfillBatch> BackfillServer::answer(const state::StateDb& db, const p2p::BackfillRequest& request,
                                                       TimePoint now, std::optional<std::string_view> source) {
  if (!admit(db, request, now, source)) return {};
  return plan(db, request);
}

}  // namespace tesmir::node
