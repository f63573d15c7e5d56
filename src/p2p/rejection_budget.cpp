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
    auto& counts = shared_->counts;
    if (counts.size() >= max_peers_ && !counts.contains(std::string(peer))) {
      std::erase_if(counts, [&](const auto& kv) { return kv.second < limit_; });
      if (counts.size() >= max_peers_) counts.clear();
    }
    auto [it, fresh] = counts.try_emplace(std::string(peer), 0);
    (void)fresh;
    if (it->second != std::numeric_limits<std::uint32_t>::max()) ++it->second;
    now = it->second;
  }
  return now >= limit_;
}

std::uint32_t RejectionBudget::rejections(std::string_view peer) const {
  std::lock_guard lk(shared_->mutex);
  auto it = shared_->counts.find(std::string(peer));
  return it == shared_->counts.end() ? 0 : it->second;
}

void RejectionBudget::reset(std::string_view peer) {
  std::lock_guard lk(shared_->mutex);
  shared_->counts.erase(std::string(peer));
}

}  // namespace tesmir::p2p
