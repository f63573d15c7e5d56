#pragma once
// The governance schedule of a verb: a stored record that disables or enables it from its
// `activation_time`. A record that cannot be read is refused, so a verb whose governance state
// is unknown is never admitted.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace tesmir::state {

// Whether a scheduled verb record read by the caller says when it takes effect.
enum class ScheduledVerbDirection : std::uint8_t { Disable, Enable };
Result<void> check_scheduled_verb_record(std::string_view verb, ScheduledVerbDirection direction,
                                         std::span<const std::uint8_t> bytes);

}  // namespace tesmir::state
