#include "node/parent_asker.hpp"

#include <algorithm>
#include <cmath>

namespace tesmir::node {

namespace {
using Seconds = std::chrono::duration<double>;
constexpr double kRefill = kParentAskCredit;  // answers a second
constexpr double kMiss = static_cast<double>(kVertexMissCost);
}  // namespace

std::chrono::steady_clock::duration ParentAsker::wait_after(unsigned asks) {
  std::chrono::steady_clock::duration wait = kParentAskRetry;
  for (unsigned i = 1; i < asks && wait < kParentAskRetryMax; ++i) wait *= 2;
  return std::min<std::chrono::steady_clock::duration>(wait, kParentAskRetryMax);
}

void ParentAsker::erase(std::unordered_map<Bytes32, Want, Key32Hash>::iterator it) {
  const Want& w = it->second;
  if (!w.paused) schedule_.erase({w.due, it->first});
  if (auto s = sources_.find(w.source); s != sources_.end() && w.own_word && !w.paused) --s->second.own_word;
  if (auto s = sources_.find(w.source); s != sources_.end() && --s->second.count == 0) {
    for (std::size_t level = 0; level < kEvidenceLevels; ++level) leave_line(s->second, level);
    sources_.erase(s);
  }
  wants_.erase(it);
}

void ParentAsker::leave_line(SourceWants& s, std::size_t level) {
  if (!s.place[level]) return;
  (s.served[level] ? lines_ : fresh_)[level].erase(*s.place[level]);
  s.place[level].reset();
}

void ParentAsker::lift(Want& w, Evidence evidence, bool own_word) {
  // A walk's first step is at the top for its first ask alone (take_due), however often named.
  if (evidence == Evidence::Walk && w.asks > 0 && w.step == 0) evidence = Evidence::Named;
  if (evidence <= w.evidence) return;
  SourceWants& s = sources_.find(w.source)->second;
  if (own_word) {
    if (!w.own_word && s.own_word >= kOwnWordWants) return;
    if (!w.own_word && !w.paused) ++s.own_word;
    w.own_word = true;
  } else if (w.own_word) {
    // Another source vouched for it: it no longer takes its own source's room.
    if (!w.paused) --s.own_word;
    w.own_word = false;
  }
  // Its place in the line of the level it leaves is given up when that line next comes to it.
  w.evidence = evidence;
  w.walk = w.walk || evidence == Evidence::Walk;
}

bool ParentAsker::raise(const TxId& id, Evidence evidence, bool own_word) {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return false;
  lift(it->second, evidence, own_word);
  return true;
}

const std::string* ParentAsker::source_of(const TxId& id) const {
  auto it = wants_.find(id.bytes);
  return it == wants_.end() ? nullptr : &it->second.source;
}

std::optional<Evidence> ParentAsker::evidence(const TxId& id) const {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return std::nullopt;
  return it->second.evidence;
}

std::optional<Evidence> ParentAsker::line_level(const TxId& id) const {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return std::nullopt;
  return it->second.walk ? Evidence::Walk : it->second.evidence;
}

unsigned ParentAsker::line_step(const TxId& id) const {
  auto it = wants_.find(id.bytes);
  return it == wants_.end() ? 0 : it->second.step;
}

void ParentAsker::want(const TxId& id, const VertexOrigin& from, bool deep, TimePoint now, Evidence evidence,
                       bool own_word, unsigned step) {
  if (max_wants_ == 0) return;
  if (auto it = wants_.find(id.bytes); it != wants_.end()) {
    it->second.deep = it->second.deep || deep;
    lift(it->second, evidence, own_word && from.source() == it->second.source);
    return;
  }
  while (wants_.size() >= max_wants_) {
    std::size_t most = 0;
    for (const auto& [s, w] : sources_) most = std::max(most, w.count);
    auto oldest = wants_.end();
    for (auto it = wants_.begin(); it != wants_.end(); ++it) {
      if (sources_.find(it->second.source)->second.count != most) continue;
      if (oldest == wants_.end() || it->second.seq < oldest->second.seq) oldest = it;
    }
    if (oldest == wants_.end()) break;
    erase(oldest);
    ++put_out_;
  }
  // A parent of an asked-for parent is on nobody's way here: it is asked for at once.
  const TimePoint due = deep ? now : now + kParentAskDelay;
  const std::string& source = from.source();
  auto s = sources_.find(source);
  if (s == sources_.end()) s = sources_.emplace(source, SourceWants{}).first;
  ++s->second.count;
  Want& w = wants_.emplace(id.bytes, Want{from.peer, source, due, next_seq_++, 0, deep, false, Evidence::Lone}).first->second;
  w.step = step;
  schedule_.emplace(due, id.bytes);
  lift(w, evidence, own_word);
}

bool ParentAsker::settle(const TxId& id) {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return false;
  erase(it);
  return true;
}

bool ParentAsker::pause(const TxId& id) {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return false;
  Want& w = it->second;
  if (!w.paused) {
    schedule_.erase({w.due, id.bytes});
    w.paused = true;
    if (w.own_word) --sources_.find(w.source)->second.own_word;
  }
  return true;
}

bool ParentAsker::resume(const TxId& id, TimePoint now) {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return false;
  Want& w = it->second;
  if (w.paused) {
    w.paused = false;
    if (w.own_word) ++sources_.find(w.source)->second.own_word;
    w.due = now;
    schedule_.emplace(w.due, id.bytes);
  }
  return true;
}

double ParentAsker::credit(TimePoint now) const {
  // The peer refills a credit as each read comes, up to its bound, then takes the read's cost:
  // the same steps over the same asks give the same credit.
  if (!credit_at_) return kParentAskCredit;
  return std::min(kParentAskCredit, credit_ + kRefill * Seconds(now - *credit_at_).count());
}

ParentAsks ParentAsker::take_due(TimePoint now) {
  ParentAsks out;
  while (!recent_.empty() && now - recent_.front() >= kParentAskWindow) recent_.pop_front();
  // The wants whose wait has ended, in the order they fell due: those past their last ask are
  // given up (they take no share of the pace), the others wait for their group's turn in the
  // line of their level. A group not in that line joins its end as its first want there falls due.
  std::array<std::map<std::string, std::deque<Bytes32>, std::less<>>, kEvidenceLevels> due_of;
  for (auto s = schedule_.begin(); s != schedule_.end() && s->first <= now;) {
    const Bytes32 key = s->second;
    ++s;
    auto it = wants_.find(key);
    if (it->second.asks >= kParentAsks) {
      out.given_up.push_back(ParentAsk{TxId{key}, it->second.peer, it->second.asks});
      erase(it);
      ++given_up_;
      continue;
    }
    // The first step of a walk that its ask did not bring is asked again as a named want: a tip
    // shown with a parent nobody has buys one ask at the top, not six. A walk its peer has
    // answered keeps its level for a step whose answer was lost or refused on the way.
    if (it->second.evidence == Evidence::Walk && it->second.asks > 0 && it->second.step == 0)
      it->second.evidence = Evidence::Named;
    const auto level = static_cast<std::size_t>(it->second.evidence);
    SourceWants& source = sources_.find(it->second.source)->second;
    if (!source.place[level]) {
      // A group new to the level goes before the others new to it; one served there before, to
      // the end of the line of those served.
      source.place[level] = source.served[level] ? lines_[level].insert(lines_[level].end(), it->second.source)
                                                 : fresh_[level].insert(fresh_[level].begin(), it->second.source);
    }
    due_of[level][it->second.source].push_back(key);
  }
  // Of a line of a level, the first group with a want due there; those before it with none
  // leave it. Null when none has.
  const auto front_due = [&](std::size_t level, Line& line) -> const std::string* {
    while (!line.empty()) {
      auto d = due_of[level].find(line.front());
      if (d != due_of[level].end() && !d->second.empty()) return &line.front();
      leave_line(sources_.find(line.front())->second, level);
    }
    return nullptr;
  };
  const auto has_due = [&](std::size_t level) {
    const bool fresh = front_due(level, fresh_[level]) != nullptr;
    return front_due(level, lines_[level]) != nullptr || fresh;
  };
  bool deep_asked = false;
  // The peer admits a read while its credit holds one answer (RequestAdmission).
  while (recent_.size() < kParentAsksPerSecond && credit(now) >= 1.0 - 1e-9) {
    std::optional<std::size_t> top;
    for (std::size_t l = kEvidenceLevels; l-- > 0 && !top;)
      if (has_due(l)) top = l;
    if (!top) break;
    std::size_t level = *top;
    std::optional<std::size_t> lesser;
    for (std::size_t l = *top; l-- > 0 && !lesser;)
      if (has_due(l)) lesser = l;
    if (!lesser) {
      passed_over_ = 0;
    } else if (++passed_over_ >= kLesserAskTurn) {
      passed_over_ = 0;
      level = *lesser;
    }
    // Both lines have a group due: they take every other ask.
    const bool fresh_due = front_due(level, fresh_[level]) != nullptr;
    const bool served_due = front_due(level, lines_[level]) != nullptr;
    const bool from_fresh = fresh_due && (!served_due || fresh_next_[level]);
    if (fresh_due && served_due) fresh_next_[level] = !from_fresh;
    Line& line = from_fresh ? fresh_[level] : lines_[level];
    const std::string group = line.front();
    SourceWants& source = sources_.find(group)->second;
    std::deque<Bytes32>& d = due_of[level].find(group)->second;
    const Bytes32 key = d.front();
    d.pop_front();
    // Served: to the end of the line of those served while it has more due there, out of the
    // lines otherwise.
    if (from_fresh) {
      leave_line(source, level);
      source.served[level] = true;
      if (!d.empty()) source.place[level] = lines_[level].insert(lines_[level].end(), group);
    } else if (d.empty()) {
      leave_line(source, level);
    } else {
      line.splice(line.end(), line, line.begin());
    }
    Want& w = wants_.find(key)->second;
    schedule_.erase({w.due, key});
    ++w.asks;
    w.due = now + wait_after(w.asks);
    schedule_.emplace(w.due, key);
    recent_.push_back(now);
    credit_ = credit(now) - kMiss;
    credit_at_ = now;
    ++vertex_asks_;
    if (w.deep && !deep_asked) out.backfill_peer = w.peer;
    deep_asked = deep_asked || w.deep;
    out.vertices.push_back(ParentAsk{TxId{key}, w.peer, w.asks});
  }
  if (deep_asked && (!last_backfill_ || now - *last_backfill_ >= kParentBackfillInterval)) {
    out.backfill = true;
    last_backfill_ = now;
    ++backfill_asks_;
  } else {
    out.backfill_peer.clear();
  }
  return out;
}

std::optional<ParentAsker::TimePoint> ParentAsker::next_due() const {
  if (schedule_.empty()) return std::nullopt;
  TimePoint room = schedule_.begin()->first;
  if (recent_.size() >= kParentAsksPerSecond)
    room = std::max(room, recent_[recent_.size() - kParentAsksPerSecond] + kParentAskWindow);
  // When the credit holds one answer again.
  if (credit_at_ && credit_ < 1.0) {
    const auto refilled =
        *credit_at_ + std::chrono::ceil<std::chrono::steady_clock::duration>(Seconds((1.0 - credit_) / kRefill));
    room = std::max(room, refilled);
  }
  return room;
}

}  // namespace tesmir::node
