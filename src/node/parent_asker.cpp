#include "node/parent_asker.hpp"

#include <algorithm>

namespace tesmir::node {

std::chrono::steady_clock::duration ParentAsker::wait_after(unsigned asks) {
  std::chrono::steady_clock::duration wait = kParentAskRetry;
  for (unsigned i = 1; i < asks && wait < kParentAskRetryMax; ++i) wait *= 2;
  return std::min<std::chrono::steady_clock::duration>(wait, kParentAskRetryMax);
}

void ParentAsker::erase(std::unordered_map<Bytes32, Want, Key32Hash>::iterator it) {
  const Want& w = it->second;
  schedule_.erase({w.due, it->first});
  if (auto p = peers_.find(w.peer); p != peers_.end() && --p->second.count == 0) peers_.erase(p);
  wants_.erase(it);
}

void ParentAsker::want(const TxId& id, std::string_view peer, bool deep, TimePoint now) {
  if (max_wants_ == 0) return;
  if (auto it = wants_.find(id.bytes); it != wants_.end()) {
    it->second.deep = it->second.deep || deep;
    return;
  }
  while (wants_.size() >= max_wants_) {
    std::size_t most = 0;
    for (const auto& [p, w] : peers_) most = std::max(most, w.count);
    auto oldest = wants_.end();
    for (auto it = wants_.begin(); it != wants_.end(); ++it) {
      if (peers_.find(it->second.peer)->second.count != most) continue;
      if (oldest == wants_.end() || it->second.seq < oldest->second.seq) oldest = it;
    }
    if (oldest == wants_.end()) break;
    erase(oldest);
    ++put_out_;
  }
  // A parent of an asked-for parent is on nobody's way here: it is asked for at once.
  const TimePoint due = deep ? now : now + kParentAskDelay;
  wants_.emplace(id.bytes, Want{std::string(peer), due, next_seq_++, 0, deep});
  schedule_.emplace(due, id.bytes);
  auto p = peers_.find(peer);
  if (p == peers_.end()) p = peers_.emplace(std::string(peer), PeerWants{}).first;
  ++p->second.count;
}

bool ParentAsker::settle(const TxId& id) {
  auto it = wants_.find(id.bytes);
  if (it == wants_.end()) return false;
  erase(it);
  return true;
}

ParentAsks ParentAsker::take_due(TimePoint now) {
  ParentAsks out;
  while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
  // The wants whose wait has ended: those past their last ask are given up (they take no
  // share of the pace), the others wait for their turn.
  std::vector<Bytes32> due;
  for (auto s = schedule_.begin(); s != schedule_.end() && s->first <= now;) {
    const Bytes32 key = s->second;
    ++s;
    auto it = wants_.find(key);
    if (it->second.asks >= kParentAsks) {
      erase(it);
      ++given_up_;
    } else {
      due.push_back(key);
    }
  }
  bool deep_asked = false;
  while (!due.empty() && recent_.size() < kParentAsksPerSecond) {
    // The peer served longest ago (or never) first; among its wants, the one due first.
    const auto before = [&](const Want& a, const Want& b) {
      const auto& sa = peers_.find(a.peer)->second.served;
      const auto& sb = peers_.find(b.peer)->second.served;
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
    peers_.find(w.peer)->second.served = now;
    recent_.push_back(now);
    ++vertex_asks_;
    deep_asked = deep_asked || w.deep;
    out.vertices.push_back(ParentAsk{TxId{key}, w.peer, w.asks});
  }
  if (deep_asked && (!last_backfill_ || now - *last_backfill_ >= kParentBackfillInterval)) {
    out.backfill = true;
    last_backfill_ = now;
    ++backfill_asks_;
  }
  return out;
}

std::optional<ParentAsker::TimePoint> ParentAsker::next_due() const {
  if (schedule_.empty()) return std::nullopt;
  const TimePoint first = schedule_.begin()->first;
  if (recent_.size() < kParentAsksPerSecond) return first;
  return std::max(first, recent_[recent_.size() - kParentAsksPerSecond] + std::chrono::seconds(1));
}

}  // namespace tesmir::node
