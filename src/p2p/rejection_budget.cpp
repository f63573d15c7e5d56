#include "p2p/rejection_budget.hpp"

#include <limits>

namespace tesmir::p2p {

RejectionBudget::RejectionBudget(std::uint32_t limit, std::size_t max_peers)
    : shared_(std::make_shared<Shared>()), limit_(limit), max_peers_(max_peers == 0 ? 1 : max_peers) {}

std::size_t RejectionBudget::tracked() const {
  std::lock_guard lk(shared_->mutex);
  return shared_->counts.size();
}

bool RejectionBudget::record_rejection(std::string_view peer) {
  std::uint32_t now = 0;
  {
    std::lock_guard lk(shared_->mutex);
    Shared& s = *shared_;
    auto it = s.counts.find(std::string(peer));
    if (it == s.counts.end()) {
      if (s.counts.size() >= max_peers_) {
        std::list<std::string>& victims = s.below.empty() ? s.exhausted : s.below;
        s.counts.erase(victims.front());
        victims.pop_front();
      }
      s.below.emplace_back(peer);
      it = s.counts.emplace(std::string(peer), Count{0, false, std::prev(s.below.end())}).first;
    }
    Count& c = it->second;
    if (c.n != std::numeric_limits<std::uint32_t>::max()) ++c.n;
    now = c.n;
    // The charge makes this the most recently charged peer of its standing.
    std::list<std::string>& from = c.exhausted ? s.exhausted : s.below;
    c.exhausted = c.n >= limit_;
    std::list<std::string>& to = c.exhausted ? s.exhausted : s.below;
    to.splice(to.end(), from, c.at);
  }
  return now >= limit_;
}

std::uint32_t RejectionBudget::rejections(std::string_view peer) const {
  std::lock_guard lk(shared_->mutex);
  auto it = shared_->counts.find(std::string(peer));
  return it == shared_->counts.end() ? 0 : it->second.n;
}

void RejectionBudget::reset(std::string_view peer) {
  std::lock_guard lk(shared_->mutex);
  Shared& s = *shared_;
  auto it = s.counts.find(std::string(peer));
  if (it == s.counts.end()) return;
  (it->second.exhausted ? s.exhausted : s.below).erase(it->second.at);
  s.counts.erase(it);
}

}  // namespace tesmir::p2p
