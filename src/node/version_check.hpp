#pragma once
// The advisory version check: compares the running version with the versions the maker's
// release manifest publishes and prints a banner when an update exists or the node runs
// below the published minimum. It never stops the node and never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesmir::node {

inline constexpr std::uint64_t kVersionCheckTimeoutSeconds = 5;

struct VersionAdvice {
  enum class Kind : std::uint8_t { None, UpdateAvailable, BelowMinimum };
  Kind kind = Kind::None;
  std::string published;  // node_version for an update, node_min_version below the minimum
};

// What a manifest body says about `running`; None for anything that does not read.
VersionAdvice advise(std::string_view manifest_body, std::string_view running);

std::string update_banner(std::string_view running, std::string_view latest);
std::string minimum_banner(std::string_view running, std::string_view minimum);

// One check: asks the outbound gate, fetches the manifest, prints and logs the advice.
// Blocks for at most the client's time-out.
void check_node_version(bool offline, bool no_telemetry);

}  // namespace tesmir::node
