/*
 * Builds errors from a message and a chain of causes and turns them into text. Start-up and
 * hexadecimal failures are converted here, callers add context on top with `wrap`, and the result
 * is rendered on one line or as an indented report. In the chain, index 0 is the cause nearest the
 * message.
 */
#include "node/error_report.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "genesis/ceremony/boot.hpp"

namespace tesmir::node {

// With no context the cause moves up to be the message, so the report does not open with an empty
// line; an empty cause is dropped instead of being listed.
NodeError NodeError::from(const genesis::StartupError& e) {
  std::string cause;
  if (const auto* err = e.error()) cause = err->message();
  else if (const auto* text = std::get_if<std::string>(&e.cause)) cause = *text;
  if (e.context.empty()) return NodeError{std::move(cause), {}};
  if (cause.empty()) return NodeError{e.context, {}};
  return NodeError{e.context, {std::move(cause)}};
}

// Consumes this error: {"b", {"c"}} wrapped in "a" becomes {"a", {"b", "c"}}. The old message has
// to be pushed before the old causes to keep the order.
NodeError NodeError::wrap(std::string context) && {
  NodeError out{std::move(context), {}};
  out.causes.reserve(causes.size() + 1);
  out.causes.push_back(std::move(message));
  for (auto& c : causes) out.causes.push_back(std::move(c));
  return out;
}

NodeError context_hex_error(const crypto::HexError& e, std::string_view context) {
  return NodeError::caused(std::string(context), e.message());
}

std::string NodeError::joined() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

namespace {

// A cause that spans lines keeps its later lines under its first one.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    // Empty text still writes one newline, and text ending in a newline gets a further line
    // holding just the indent.
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) out.append(indent);
    out.append(line);
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string format_error_report(const NodeError& e) {
  std::string out = "Error: ";
  append_indented(out, e.message, "");
  if (e.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (e.causes.size() == 1) {
    out += "    ";
    append_indented(out, e.causes.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < e.causes.size(); ++i) {
    // Numbers start at 0 and are padded to five columns; with ": " that makes seven, the width of
    // the indent given to later lines.
    out += fmt::format("{:>5}: ", i);
    append_indented(out, e.causes[i], "       ");
  }
  return out;
}

}  // namespace tesmir::node
