#pragma once
// The wall clock, behind one small interface so that code which must read the time (the
// genesis mint, admission against chain time, sweeps) can be given a fixed or stepping
// clock in tests. Nothing in the ledger reads std::chrono's system clock directly.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace tesmir {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch, UTC, rounded down; a reading before the epoch is
  // an error whose text says by how much.
  virtual std::expected<std::int64_t, std::string> unix_seconds() const = 0;
};

// The host's real-time clock.
const Clock& system_clock();

// A clock that always reads the same instant (negative instants read as "before the
// epoch"); `set` moves it.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t seconds) : seconds_(seconds) {}
  void set(std::int64_t seconds) { seconds_.store(seconds, std::memory_order_relaxed); }
  std::expected<std::int64_t, std::string> unix_seconds() const override;

 private:
  std::atomic<std::int64_t> seconds_;
};

// The text of a reading `seconds_before` seconds before the epoch.
std::string clock_before_epoch_text(std::uint64_t seconds_before);

}  // namespace tesmir
