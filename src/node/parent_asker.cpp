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
  if (auto s = sources_.find(w.source); s != sources_.end() && --s->second.count == 0) sources_.erase(s);
  wants_.erase(it);
}

void ParentAsker::want(const TxId& id, const VertexOrigin& from, bool deep, TimePoint now) {
  if (max_wants_ == 0) return;
  if (auto it = wants_.find(id.bytes); it != wants_.end()) {
    it->second.deep = it->second.deep || deep;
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
  wants_.emplace(id.bytes, Want{from.peer, source, due, next_seq_++, 0, deep, false});
  schedule_.emplace(due, id.bytes);
  auto s = sources_.find(source);
  if (s == sources_.end()) s = sources_.emplace(source, SourceWants{}).first;
  ++s->second.count;
}

void ParentAsker::answered(const Bytes32& id) {
  for (auto& a : unsettled_)
    if (a.id == id) a.answered = true;
}

bool ParentAsker::settle(const TxId& id) {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return false;
  answered(id.bytes);
  erase(it);
  return true;
}

bool ParentAsker::pause(const TxId& id) {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return false;
  // Whoever sent the copy had it: the ask, if it brought it, was answered.
  answered(id.bytes);
  Want& w = it->second;
  if (!w.paused) {
    schedule_.erase({w.due, id.bytes});
    w.paused = true;
  }
  return true;
}

bool ParentAsker::resume(const TxId& id, TimePoint now) {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return false;
  Want& w = it->second;
  if (w.paused) {
    w.paused = false;
    w.due = now;
    schedule_.emplace(w.due, id.bytes);
  }
  return true;
}

void ParentAsker::fold(TimePoint now) {
  while (!unsettled_.empty() && now - unsettled_.front().at >= kParentAnswerWait) {
    const Sent& a = unsettled_.front();
    credit_ = credit_at_ ? std::min(kParentAskCredit, credit_ + kRefill * Seconds(a.at - *credit_at_).count())
                         : kParentAskCredit;
    credit_ -= a.answered ? 1.0 : kMiss;
    credit_at_ = a.at;
    unsettled_.pop_front();
  }
}

std::pair<double, std::optional<ParentAsker::TimePoint>> ParentAsker::credit_after_last() const {
  // The peer refills a credit as each read comes, up to its bound, then takes the read's cost:
  // the same steps over the same asks give the same credit.
  double c = credit_;
  std::optional<TimePoint> at = credit_at_;
  for (const Sent& a : unsettled_) {
    c = at ? std::min(kParentAskCredit, c + kRefill * Seconds(a.at - *at).count()) : kParentAskCredit;
    c -= a.answered ? 1.0 : kMiss;
    at = a.at;
  }
  return {c, at};
}

double ParentAsker::credit(TimePoint now) const {
  const auto [c, at] = credit_after_last();
  if (!at) return kParentAskCredit;
  return std::min(kParentAskCredit, c + kRefill * Seconds(now - *at).count());
}

ParentAsks ParentAsker::take_due(TimePoint now) {
  ParentAsks out;
  while (!recent_.empty() && now - recent_.front() >= kParentAskWindow) recent_.pop_front();
  fold(now);
  // The wants whose wait has ended: those past their last ask are given up (they take no
  // share of the pace), the others wait for their turn.
  std::vector<Bytes32> due;
  for (auto s = schedule_.begin(); s != schedule_.end() && s->first <= now;) {
    const Bytes32 key = s->second;
    ++s;
    auto it = wants_.find(key);
    if (it->second.asks >= kParentAsks) {
      out.given_up.push_back(ParentAsk{TxId{key}, it->second.peer, it->second.asks});
      erase(it);
      ++given_up_;
    } else {
      due.push_back(key);
    }
  }
  bool deep_asked = false;
  // The peer admits a read while its credit holds one answer (RequestAdmission).
  while (!due.empty() && recent_.size() < kParentAsksPerSecond && credit(now) >= 1.0 - 1e-9) {
    // The group served longest ago (or never) first; among its wants, the one due first.
    const auto before = [&](const Want& a, const Want& b) {
      const auto& sa = sources_.find(a.source)->second.served;
      const auto& sb = sources_.find(b.source)->second.served;
      if (sa != sb) return !sa || (sb && *sa < *sb);
      return a.due < b.due;
    };
    std::size_t pick = 0;
    for (std::size_t i = 1; i < due.size(); ++i)
      if (before(wants_.find(due[i])->second, wants_.find(due[pick])->second)) pick = i;
    const Bytes32 key = due[pick];
    due[pick] = due.back();
    due.pop_back();
    Want& w = wants_.find(key)->second;
    schedule_.erase({w.due, key});
    ++w.asks;
    w.due = now + wait_after(w.asks);
    schedule_.emplace(w.due, key);
    sources_.find(w.source)->second.served = now;
    recent_.push_back(now);
    unsettled_.push_back(Sent{now, key, false});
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
  // When the credit holds one answer again (an answer that comes before can only bring it nearer).
  const auto [c, at] = credit_after_last();
  if (at && c < 1.0) {
    const auto refilled = *at + std::chrono::ceil<std::chrono::steady_clock::duration>(Seconds((1.0 - c) / kRefill));
    room = std::max(room, refilled);
  }
  return room;
}

}  // namespace tesmir::node
