/*
 * Decides whether a log line may be written by charging it to a per-group count and a node-wide
 * count that share one time window. Charging a line and taking the summary both roll the window
 * first, under the lock, so a closed window's held-back counts move to the pending summary before
 * new ones are added. Peer ids are turned into groups through a bounded binding table that
 * outlives the windows.
 */
#include "core/log_budget.hpp"

#include <fmt/format.h>

namespace tesmir {

void LogBudget::roll(TimePoint now) {
  if (!started_) {
    started_ = true;
    window_start_ = now;
    return;
  }
  if (now - window_start_ < settings_.window) return;
  // Windows stay on the grid of the first, so a steady flood meets one boundary a window.
  const auto elapsed = now - window_start_;
  // Whole windows are skipped at once: with a 10 s window started at 0 and now at 37 s, 37 / 10
  // gives 3 and the start becomes 30, not 37.
  window_start_ += settings_.window * (elapsed / settings_.window);
  if (suppressed_ > 0) {
    // A summary nobody has taken yet is added to, not replaced.
    LogBudgetSummary s = pending_.value_or(LogBudgetSummary{});
    s.suppressed += suppressed_;
    for (const auto& [group, share] : shares_) {
      if (share.suppressed == 0) continue;
      ++s.sources;
      if (share.suppressed > s.top_suppressed) {
        s.top_suppressed = share.suppressed;
        s.top_source = group;
      }
    }
    pending_ = std::move(s);
  }
  written_ = 0;
  suppressed_ = 0;
  shares_.clear();
}

LogBudget::Share& LogBudget::share_of(std::string_view group) {
  if (auto it = shares_.find(std::string(group)); it != shares_.end()) return it->second;
  // The shared entry comes on top of the limit, so the map holds at most max_sources + 1 entries.
  if (shares_.size() >= settings_.max_sources) return shares_[std::string(kOtherLogSources)];
  return shares_[std::string(group)];
}

bool LogBudget::allow(std::string_view group, TimePoint now) {
  std::lock_guard lock(mu_);
  roll(now);
  Share& share = share_of(group);
  if (share.written < settings_.lines_per_source && written_ < settings_.lines_per_window) {
    ++share.written;
    ++written_;
    return true;
  }
  ++share.suppressed;
  ++suppressed_;
  return false;
}

void LogBudget::count_suppressed(std::string_view group, TimePoint now) {
  std::lock_guard lock(mu_);
  roll(now);
  ++share_of(group).suppressed;
  ++suppressed_;
}

std::string LogBudget::group_locked(std::string_view peer) const {
  auto it = peers_.find(std::string(peer));
  return it == peers_.end() ? std::string(kUnknownLogSource) : it->second.group;
}

bool LogBudget::allow_peer(std::string_view peer, TimePoint now) {
  std::string group;
  {
    // Released before allow(), which locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    group = group_locked(peer);
  }
  return allow(group, now);
}

void LogBudget::bind_peer(std::string_view peer, std::string_view group) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(std::string(peer)); it != peers_.end()) {
    it->second.group = std::string(group);
    // Splicing moves the node without invalidating the stored iterator.
    peer_order_.splice(peer_order_.end(), peer_order_, it->second.at);
    return;
  }
  if (!peers_.empty() && peers_.size() >= settings_.max_bound_peers) {
    // The map entry goes first, since its key is read from the string at the list's front.
    peers_.erase(peer_order_.front());
    peer_order_.pop_front();
  }
  peer_order_.emplace_back(peer);
  peers_.emplace(std::string(peer), Binding{std::string(group), std::prev(peer_order_.end())});
}

std::string LogBudget::group_of_peer(std::string_view peer) const {
  std::lock_guard lock(mu_);
  return group_locked(peer);
}

std::optional<LogBudgetSummary> LogBudget::take_summary(TimePoint now) {
  std::lock_guard lock(mu_);
  roll(now);
  return std::exchange(pending_, std::nullopt);
}

std::string log_budget_summary_text(const LogBudgetSummary& s, const LogBudgetSettings& settings) {
  return fmt::format("suppressed={} sources={} top_source={} top_suppressed={} window_secs={}", s.suppressed, s.sources,
                     s.top_source, s.top_suppressed,
                     std::chrono::duration_cast<std::chrono::seconds>(settings.window).count());
}

}  // namespace tesmir
