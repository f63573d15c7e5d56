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
  if (free_ == 0 || waiting_ != 0) return false;
  --free_;
  return true;
}

std::uint64_t SourcePermits::acquire_or_wait(std::string_view source, std::function<void()> granted) {
  std::lock_guard lock(mutex_);
  if (free_ > 0 && waiting_ == 0) {
    --free_;
    return 0;
  }
  const std::uint64_t ticket = next_ticket_++;
  auto it = line_of_.find(source);
  if (it == line_of_.end()) {
    // A source that comes into line goes behind every source already in it, new or not.
    round_.push_back(Line{std::string(source), {}});
    it = line_of_.emplace(round_.back().source, std::prev(round_.end())).first;
  }
  it->second->waiters.push_back({ticket, std::move(granted)});
  ++waiting_;
  return ticket;
}

std::size_t SourcePermits::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool SourcePermits::leave(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  for (auto line = round_.begin(); line != round_.end(); ++line) {
    const auto it = std::find_if(line->waiters.begin(), line->waiters.end(),
                                 [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == line->waiters.end()) continue;
    line->waiters.erase(it);
    --waiting_;
    if (line->waiters.empty()) {
      line_of_.erase(line->source);
      round_.erase(line);
    }
    return false;
  }
  return true;
}

void SourcePermits::release() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (round_.empty()) {
      ++free_;
      return;
    }
    Line& next = round_.front();
    wake = std::move(next.waiters.front().granted);
    next.waiters.pop_front();
    --waiting_;
    if (next.waiters.empty()) {
      line_of_.erase(next.source);
      round_.pop_front();
    } else {
      // Its next caller waits behind every source now in line.
      round_.splice(round_.end(), round_, round_.begin());
    }
  }
  if (wake) wake();
}

RpcResult<void> RpcServer::check_auth_token(std::optional<std::string_view> given) const {
  if (!auth_token) return {};
  if (!given || !constant_time_equal(*given, *auth_token)) return std::unexpected(unauthorized());
  return {};
}

}  // namespace tesmir::rpc
