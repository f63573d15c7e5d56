#pragma once
// The operator's public node name, which travels only in the identify agent version:
// "tesmir/9.5.0 (Name)".
#include <optional>
#include <string>
#include <string_view>

namespace tesmir::p2p {

inline constexpr std::size_t kMaxNodeNameChars = 48;
inline constexpr std::string_view kNodeVersion = "9.5.0";

// ASCII letters, digits, ' - . and single inner spaces, at most 48 characters; nothing when
// no character survives.
std::optional<std::string> sanitize_node_name(std::string_view raw);
std::optional<std::string> agent_version(std::string_view raw_name);
// The name inside a peer's agent version, sanitised by the same rules.
std::optional<std::string> parse_agent_version(std::string_view agent);

}  // namespace tesmir::p2p
