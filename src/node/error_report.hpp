#pragma once
// The error a start-up step or the main task returns: its own message and the chain of
// causes under it, outermost first. Wrapping adds context on top and pushes the previous
// message one place down the chain.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tesmir::genesis {
struct StartupError;
}
namespace tesmir::crypto {
struct HexError;
}

namespace tesmir::node {

struct NodeError {
  std::string message;
  std::vector<std::string> causes;

  static NodeError plain(std::string message) { return NodeError{std::move(message), {}}; }
  static NodeError caused(std::string context, std::string cause) {
    return NodeError{std::move(context), {std::move(cause)}};
  }
  static NodeError from(const TesmirError& e) { return NodeError{e.message(), {}}; }
  static NodeError from(const genesis::StartupError& e);
  // This error becomes the first cause of a new one with the given message.
  NodeError wrap(std::string context) &&;
  // The message and every cause joined by ": ", for a one-line rendering.
  std::string joined() const;
};

// A hexadecimal decoding error under a fixed context: the context is the error's text, the
// decoder's text its cause.
NodeError context_hex_error(const crypto::HexError& e, std::string_view context);

// The report the process writes to standard error before exiting with status 1: "Error: "
// and the message, then "Caused by:" and the causes, numbered when there are several.
std::string format_error_report(const NodeError& e);

}  // namespace tesmir::node
