#include "p2p/node_name.hpp"

namespace tesmir::p2p {

namespace {

bool kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-' ||
         c == '.';
}

}  // namespace

std::optional<std::string> sanitize_node_name(std::string_view raw) {
  std::string out;
  bool after_space = true;
  for (char c : raw) {
    const bool keep = kept(c);
    if (!keep && c != ' ') continue;  // every other byte, each byte of a non-ASCII character too
    if (c == ' ' && after_space) continue;
    if (out.size() == kMaxNodeNameChars) break;
    out.push_back(c);
    after_space = (c == ' ');
  }
  if (out.empty()) return std::nullopt;
  if (out.back() == ' ') out.pop_back();
  return out;
}

std::optional<std::string> agent_version(std::string_view raw_name) {
  auto name = sanitize_node_name(raw_name);
  if (!name) return std::nullopt;
  return "tesmir/" + std::string(kNodeVersion) + " (" + *name + ")";
}

std::optional<std::string> parse_agent_version(std::string_view agent) {
  constexpr std::string_view prefix = "tesmir/";
  if (agent.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = agent.substr(prefix.size());
  const std::size_t open = rest.find(" (");
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view after = rest.substr(open + 2);
  if (after.empty() || agent.back() != ')') return std::nullopt;
  // After " (" at least one character, and the text ends in ")": the ")" may be that one
  // character, which leaves an empty inner text.
  return sanitize_node_name(after.substr(0, after.size() - 1));
}

}  // namespace tesmir::p2p
