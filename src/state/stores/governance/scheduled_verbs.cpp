#include "state/stores/governance/scheduled_verbs.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/json/value.hpp"
#include "state/stores/store_helpers.hpp"

namespace tesmir::state {

Result<void> check_scheduled_verb_record(std::string_view verb, ScheduledVerbDirection direction, ByteView bytes) {
  const std::string_view dir = direction == ScheduledVerbDirection::Disable ? "DISABLE" : "ENABLE";
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!v)
    return fail(stores::storage(fmt::format(
        "scheduled verb {} for {} is present but does not decode ({}); refusing to admit a verb whose governance "
        "state cannot be read",
        dir, verb, v.error().to_string())));
  const json::Value* at = v->find("activation_time");
  const bool integer = at && ((at->is_u64() && at->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) || at->is_i64());
  if (!integer)
    return fail(stores::storage(fmt::format(
        "scheduled verb {} for {} decodes but names no `activation_time`; a record that does not say when is not a "
        "schedule",
        dir, verb)));
  return {};
}

}  // namespace tesmir::state
