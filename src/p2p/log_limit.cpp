#include "p2p/log_limit.hpp"

namespace tesmir::p2p {

bool PeerLogLimit::allow(std::string_view peer, TimePoint now) {
  auto it = peers_.find(std::string(peer));
  if (it == peers_.end()) {
    if (!peers_.empty() && peers_.size() >= settings_.max_peers) {
      auto victim = peers_.find(order_.front());
      if (victim->second.suppressed > 0) closed_.push_back({victim->first, victim->second.suppressed});
      peers_.erase(victim);
      order_.pop_front();
    }
    order_.emplace_back(peer);
    it = peers_.emplace(std::string(peer), Window{now, 0, 0, std::prev(order_.end())}).first;
  } else {
    order_.splice(order_.end(), order_, it->second.at);
  }
  Window& w = it->second;
  if (now - w.start >= settings_.window) {
    if (w.suppressed > 0) closed_.push_back({it->first, w.suppressed});
    w.start = now;
    w.written = 0;
    w.suppressed = 0;
  }
  if (w.written < settings_.lines_per_window) {
    ++w.written;
    return true;
  }
  ++w.suppressed;
  return false;
}

std::vector<SuppressedLines> PeerLogLimit::take_summaries(TimePoint now) {
  // The walk over every peer runs at most once a second, however often this is asked.
  if (now >= next_sweep_) {
    next_sweep_ = now + std::chrono::seconds(1);
    sweep(now);
  }
  std::vector<SuppressedLines> out;
  out.swap(closed_);
  return out;
}

void PeerLogLimit::sweep(TimePoint now) {
  for (auto& [peer, w] : peers_) {
    if (w.suppressed == 0 || now - w.start < settings_.window) continue;
    closed_.push_back({peer, w.suppressed});
    // The window is over: the next line opens a fresh one.
    w.start = now - settings_.window;
    w.written = 0;
    w.suppressed = 0;
  }
}

}  // namespace tesmir::p2p
