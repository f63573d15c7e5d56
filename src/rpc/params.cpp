#include "rpc/params.hpp"

#include <spdlog/spdlog.h>

namespace tesmir::rpc {

std::string camel_alias(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

namespace detail {

namespace {
bool json_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
std::string_view trim_front(std::string_view s) {
  while (!s.empty() && json_blank(s.front())) s.remove_prefix(1);
  return s;
}
// What the debug line keeps of a text that may quote the refused parameter (which can be
// megabytes long): its start (never cut inside a UTF-8 sequence) and its length.
constexpr std::size_t kLoggedPrefix = 256;
std::string prefix(std::string_view text) {
  if (text.size() <= kLoggedPrefix) return std::string(text);
  std::size_t at = kLoggedPrefix;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return fmt::format("{}…({} bytes)", text.substr(0, at), text.size());
}
std::string debug_form(const RpcError& e) {
  return fmt::format("ErrorObject {{ code: InvalidParams, message: \"{}\", data: {} }}", prefix(e.message),
                     e.data ? prefix(*e.data) : std::string("None"));
}
}  // namespace

ReadOutcome Positional::open(std::string_view& value_text, std::string& error) {
  if (rest.empty()) return ReadOutcome::Absent;
  const char c = rest.front();
  if (c == ']') {
    rest = {};
    return ReadOutcome::Absent;
  }
  if (c != '[' && c != ',') {
    error = "Invalid params. Expected one of '[', ']' or ',' but found " + json::debug_quote(rest);
    rest = {};
    return ReadOutcome::Failed;
  }
  value_text = rest.substr(1);
  if (trim_front(value_text).empty()) {
    rest = {};
    return ReadOutcome::Absent;
  }
  return ReadOutcome::Value;
}

bool Positional::close(json::Reader& r, std::string_view value_text, int first_byte, std::string& error) {
  if (first_byte != '"' && first_byte != '[' && first_byte != '{') {
    const int next = r.peek();
    const bool ends = next == json::Reader::kEof || json_blank(static_cast<char>(next)) || next == '"' || next == ',' ||
                      next == ':' || next == '[' || next == ']' || next == '{' || next == '}';
    if (!ends) {
      r.peek_error(json::Code::TrailingCharacters);
      error = r.take_error().to_string();
      rest = {};
      return false;
    }
  }
  rest = trim_front(value_text.substr(r.index()));
  return true;
}

std::size_t find_param(const std::vector<ParamSpec>& specs, std::string_view key) {
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (specs[i].name == key || specs[i].alias == key) return i;
  return specs.size();
}

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

void log_object_failure(const RpcError& e) {
  if (!spdlog::should_log(spdlog::level::debug)) return;
  spdlog::debug("[tesmir_rpc::server] Failed to parse JSON-RPC params as object: {}", debug_form(e));
}

void log_positional_failure(const ParamSpec& spec, const RpcError& e) {
  if (!spdlog::should_log(spdlog::level::debug)) return;
  spdlog::debug("[tesmir_rpc::server] Error parsing {}\"{}\" as \"{}\": {}", spec.optional ? "optional " : "",
                spec.name, spec.type_text, debug_form(e));
}

}  // namespace detail

}  // namespace tesmir::rpc
