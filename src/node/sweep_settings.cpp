#include "node/sweep_settings.hpp"

#include "core/json/value.hpp"
#include "node/log.hpp"
#include "node/text.hpp"

namespace tesmir::node {

const std::array<SweepIntervalKey, 6> kSweepIntervalKeys{{
    {"sweep_email_lock_interval_seconds", "email", &SweepIntervals::email, 300},
    {"sweep_matured_timelock_interval_seconds", "timelock", &SweepIntervals::timelock, 60},
    {"sweep_executor_interval_seconds", "executor", &SweepIntervals::executor, 60},
    {"sweep_humanity_stake_interval_seconds", "humanity", &SweepIntervals::humanity, 86'400},
    {"sweep_guardian_transition_interval_seconds", "guardian", &SweepIntervals::guardian, 3'600},
    {"sweep_promise_chain_interval_seconds", "promise", &SweepIntervals::promise, 86'400},
}};

SweepIntervals parse_sweep_intervals(std::string_view document) {
  SweepIntervals out;
  auto doc = json::parse(document);
  if (!doc || !doc->is_object()) return out;
  for (const SweepIntervalKey& k : kSweepIntervalKeys) {
    const json::Value* v = doc->find(k.key);
    // Only a non-negative integer the reader held exactly; 300.0, -1, "600" and null do not count.
    if (v != nullptr && v->is_u64()) out.*k.slot = v->as_u64();
  }
  return out;
}

SweepIntervals read_sweep_intervals(const std::optional<std::filesystem::path>& node_operational,
                                    const std::optional<std::filesystem::path>& genesis_params) {
  const std::optional<std::filesystem::path>& source = node_operational ? node_operational : genesis_params;
  if (!source) return {};
  auto text = read_whole_file(*source);
  if (!text || !is_valid_utf8(*text)) return parse_sweep_intervals({});
  return parse_sweep_intervals(*text);
}

void log_sweep_intervals(const SweepIntervals& s) {
  using log::Field;
  log::event(log::Level::Info, log::kNode, "sweep intervals loaded from genesis-params",
             {Field("email", s.email), Field("timelock", s.timelock), Field("executor", s.executor),
              Field("humanity", s.humanity), Field("guardian", s.guardian), Field("promise", s.promise)});
}

std::uint64_t usable_period(std::string_view key, std::uint64_t seconds, std::uint64_t fallback) {
  if (seconds != 0 && seconds <= kLongestPeriodSeconds) return seconds;
  using log::Field;
  log::event(log::Level::Warn, log::kNode, "sweep interval cannot drive a timer — using its default",
             {Field("key", key), Field("value", seconds), Field("default", fallback)});
  return fallback;
}

}  // namespace tesmir::node
