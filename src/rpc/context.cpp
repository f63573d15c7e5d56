#include "rpc/context.hpp"

#include <algorithm>

#include "crypto/secret.hpp"

namespace tesmir::rpc {

KeyMaterial::~KeyMaterial() { crypto::secure_zero(secret_key); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the outcome; the compiler may not stop early on a
  // volatile accumulator.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

bool SourcePermits::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0 || !waiters_.empty()) return false;
  --free_;
  return true;
}

std::uint64_t SourcePermits::acquire_or_wait(std::string_view source, std::function<void()> granted) {
  std::lock_guard lock(mutex_);
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    note_turn_locked(source);
    return 0;
  }
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back({ticket, std::string(source), std::move(granted)});
  return ticket;
}

std::size_t SourcePermits::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool SourcePermits::leave(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
  if (it == waiters_.end()) return true;
  waiters_.erase(it);
  return false;
}

void SourcePermits::release() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    auto next = waiters_.begin();
    std::uint64_t oldest = last_turn_locked(next->source);
    for (auto it = std::next(waiters_.begin()); it != waiters_.end(); ++it)
      if (const std::uint64_t t = last_turn_locked(it->source); t < oldest) {
        oldest = t;
        next = it;
      }
    wake = std::move(next->granted);
    note_turn_locked(next->source);
    waiters_.erase(next);
  }
  if (wake) wake();
}

std::uint64_t SourcePermits::last_turn_locked(std::string_view source) const {
  const auto it = turns_of_.find(source);
  return it == turns_of_.end() ? 0 : it->second;
}

void SourcePermits::note_turn_locked(std::string_view source) {
  const auto it = turns_of_.find(source);
  if (it != turns_of_.end()) {
    it->second = ++turns_;
    return;
  }
  if (turns_of_.size() >= kRemembered)
    turns_of_.erase(std::min_element(turns_of_.begin(), turns_of_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
  turns_of_.emplace(std::string(source), ++turns_);
}

RpcResult<void> RpcServer::check_auth_token(std::optional<std::string_view> given) const {
  if (!auth_token) return {};
  if (!given || !constant_time_equal(*given, *auth_token)) return std::unexpected(unauthorized());
  return {};
}

}  // namespace tesmir::rpc
