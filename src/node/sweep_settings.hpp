#pragma once
// The node-operational sweep intervals: six whole-second periods read once at start-up from
// the node-operational settings file (or, without one, from the supplied genesis manifest),
// every value falling back to its default on its own.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tesmir::node {

struct SweepIntervals {
  std::uint64_t email = 300;
  std::uint64_t timelock = 60;
  std::uint64_t executor = 60;
  std::uint64_t humanity = 86'400;
  std::uint64_t guardian = 3'600;
  std::uint64_t promise = 86'400;
  friend bool operator==(const SweepIntervals&, const SweepIntervals&) = default;
};

struct SweepIntervalKey {
  std::string_view key;        // member name in the settings document
  std::string_view log_field;  // field name on the start-up line
  std::uint64_t SweepIntervals::*slot;
  std::uint64_t fallback;
};
extern const std::array<SweepIntervalKey, 6> kSweepIntervalKeys;

// The values of one settings document: a top-level member counts when it is a JSON integer
// from 0 to 2^64 - 1; anything else (and a document that is not an object) gives defaults.
SweepIntervals parse_sweep_intervals(std::string_view document);

// The source is chosen on the options alone: `--node-operational`, else `--genesis-params`,
// else none. An unreadable or non-UTF-8 file reads as an empty document.
SweepIntervals read_sweep_intervals(const std::optional<std::filesystem::path>& node_operational,
                                    const std::optional<std::filesystem::path>& genesis_params);

// "sweep intervals loaded from genesis-params" with the six values.
void log_sweep_intervals(const SweepIntervals& s);

// A period a timer can run on: a zero period or one too long for the clock's range gives
// the key's default, with a warning naming the key.
std::uint64_t usable_period(std::string_view key, std::uint64_t seconds, std::uint64_t fallback);
inline constexpr std::uint64_t kLongestPeriodSeconds = 0xFFFF'FFFFull;

}  // namespace tesmir::node
