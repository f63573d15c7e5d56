#include "node/backfill.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/transaction_record.hpp"
#include "dag/vertex.hpp"
#include "state/db.hpp"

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

std::optional<BackfillAnswer> plan_backfill(const state::StateDb& db, std::span<const TxId> known_tips,
                                            const std::atomic<bool>* stop) {
  // Every vertex the walk reads is a store read, and a requester that knows nothing has it
  // read the whole history: the stop is looked at before each, so that a stop waits for one.
  const auto stop_raised = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  const auto stopped = [] {
    BackfillAnswer cut;
    cut.stopped = true;
    return std::optional<BackfillAnswer>(std::move(cut));
  };
  // Every stored vertex is a tip or an ancestor of one, and a vertex is deeper than each of
  // its parents. So a walk from both sets of tips that always takes the deepest vertex of its
  // frontier next settles each vertex after every descendant that could mark it known: when
  // it is taken it is known (an ancestor of a known tip) or it is missing on the other side.
  // Once the frontier holds only known vertices, so would everything below it: the walk ends.
  struct Entry {
    std::uint64_t depth = 0;
    std::vector<TxId> parents;
    bool known = false;
  };
  std::unordered_map<TxId, Entry, TxIdHash> frontier;
  using Key = std::pair<std::uint64_t, TxId>;
  std::priority_queue<Key> deepest;
  std::size_t missing_in_frontier = 0;
  // A vertex that cannot be read for a store fault (not one that is merely undecodable) on the
  // requester's missing side would cut its ancestors out of the answer and understate what
  // remains: the answer is given up instead, as when the store cannot be walked at all.
  bool store_fault = false;
  // A parent no shallower than its child breaks the order the walk relies on (and could
  // make it circle): the walk does not follow it.
  auto reach = [&](const TxId& id, bool known, std::uint64_t below_depth) {
    if (auto it = frontier.find(id); it != frontier.end()) {
      if (known && !it->second.known) {
        it->second.known = true;
        --missing_in_frontier;
      }
      return;
    }
    auto v = db.get_vertex(id);
    if (!v) {
      if (!known && !v.error().is(ErrorKind::Serialization)) store_fault = true;
      return;
    }
    if (!*v || (*v)->depth >= below_depth) return;
    frontier.emplace(id, Entry{(*v)->depth, std::move((*v)->transaction.parents), known});
    deepest.emplace((*v)->depth, id);
    if (!known) ++missing_in_frontier;
  };
  constexpr auto kNoBound = std::numeric_limits<std::uint64_t>::max();
  auto ours = db.get_dag_tips();
  if (!ours) return std::nullopt;
  for (const TxId& t : known_tips) reach(t, true, kNoBound);
  for (const TxId& t : *ours) reach(t, false, kNoBound);
  if (store_fault) return std::nullopt;

  BackfillAnswer answer;
  // The shallowest kBackfillWindow missing vertices seen so far; the deepest of them on top.
  std::priority_queue<Key> window;
  while (missing_in_frontier > 0 && !deepest.empty()) {
    if (stop_raised()) return stopped();
    const auto [depth, id] = deepest.top();
    deepest.pop();
    auto node = frontier.extract(id);
    Entry& e = node.mapped();
    if (!e.known) {
      --missing_in_frontier;
      ++answer.total;
      window.emplace(depth, id);
      if (window.size() > kBackfillWindow) window.pop();
    }
    for (const TxId& p : e.parents) {
      if (p != id) reach(p, e.known, depth);
    }
    if (store_fault) return std::nullopt;
  }

  // The window in the order of a full answer: parents first, shallowest first, then by id.
  std::vector<dag::Vertex> chosen;
  std::vector<BackfillItem> items;
  chosen.reserve(window.size());
  items.reserve(window.size());
  for (; !window.empty(); window.pop()) {
    if (stop_raised()) return stopped();
    auto v = db.get_vertex(window.top().second);
    if (!v) {
      if (!v.error().is(ErrorKind::Serialization)) return std::nullopt;
      continue;
    }
    if (!*v) continue;
    items.push_back(BackfillItem{(*v)->id(), (*v)->transaction.parents, (*v)->depth});
    chosen.push_back(std::move(**v));
  }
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
  if (!plan) return {};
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
