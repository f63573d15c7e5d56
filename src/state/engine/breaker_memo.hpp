#pragma once
// The verb-breaker answers of one transaction, kept in its context so that several actions
// of one verb read the breaker's keys once. Only the breaker-exempt governance lanes write
// breaker keys, so the dispatch frame forgets every answer after an exempt action has run;
// a failed read is never remembered.
#include <array>
#include <cstdint>
#include <optional>

namespace tesmir::engine {

class BreakerMemo {
 public:
  static constexpr std::size_t kOrdinals = 235;  // ACTION_COUNT, checked where both are seen

  std::optional<bool> get(std::uint32_t ordinal) const {
    const std::uint8_t s = state_[ordinal];
    if (s == 0) return std::nullopt;
    return s == 2;
  }
  void put(std::uint32_t ordinal, bool disabled) { state_[ordinal] = disabled ? 2 : 1; }
  void clear() { state_.fill(0); }

 private:
  std::array<std::uint8_t, kOrdinals> state_{};
};

}  // namespace tesmir::engine
