#pragma once
// The target of the engine's log events. The store and the engine log through the library
// logger; the node's bridge reads the target from this bracketed prefix of the message.
#include <string_view>

namespace tesmir::engine {

inline constexpr std::string_view kLogTarget = "[tesmir_state::engine] ";

}  // namespace tesmir::engine
