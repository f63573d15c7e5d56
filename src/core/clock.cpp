#include "core/clock.hpp"

#include <chrono>

namespace tesmir {

namespace {

class SystemClock final : public Clock {
 public:
  std::expected<std::int64_t, std::string> unix_seconds() const override {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since < system_clock::duration::zero())
      return std::unexpected(clock_before_epoch_text(static_cast<std::uint64_t>(-duration_cast<seconds>(since).count())));
    return duration_cast<seconds>(since).count();
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::expected<std::int64_t, std::string> FixedClock::unix_seconds() const {
  const std::int64_t s = seconds_.load(std::memory_order_relaxed);
  if (s < 0) return std::unexpected(clock_before_epoch_text(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(s)));
  return s;
}

std::string clock_before_epoch_text(std::uint64_t seconds_before) {
  return "the system clock reads " + std::to_string(seconds_before) + " seconds before the Unix epoch";
}

}  // namespace tesmir
