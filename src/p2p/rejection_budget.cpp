#include "p2p/rejection_budget.hpp"

#include <limits>

namespace tesmir::p2p {

RejectionBudget::RejectionBudget(std::uint32_t limit) : shared_(std::make_shared<Shared>()), limit_(limit) {}

bool RejectionBudget::record_rejection(std::string_view peer) {
  std::uint32_t now = 0;
  {
    std::lock_guard lk(shared_->mutex);
    auto [it, fresh] = shared_->counts.try_emplace(std::string(peer), 0);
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
