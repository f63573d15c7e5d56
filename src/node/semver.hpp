#pragma once
// Semantic Versioning 2.0.0 versions and the order the version check compares them by:
// the standard precedence, with build metadata breaking what is otherwise a tie.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmir::node {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// Nothing for text that is not a version.
std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering version_cmp(const SemVer& a, const SemVer& b);

}  // namespace tesmir::node
