#pragma once
// The target of the engine's log events, and the log calls of the verb families. The store
// and the engine log through the library logger; the node's bridge reads the target from this
// bracketed prefix of the message.
//
// logger::info and its kin take the same checked format strings as the library's own calls,
// format the line only when the default logger would write it, and hand it to that logger
// whole, so a line reads exactly as the library's call would have written it; a verb source
// compiles the formatting core alone instead of the whole logging library.
#include <cstdint>
#include <string_view>

#include <fmt/core.h>

namespace tesmir::engine {

inline constexpr std::string_view kLogTarget = "[tesmir_state::engine] ";

}  // namespace tesmir::engine

namespace tesmir::logger {

enum class Level : std::uint8_t { Debug, Info, Warn, Error };

// Formats and writes one line at `level` through the default logger.
void write(Level level, fmt::string_view format, fmt::format_args args);

template <class... T>
void debug(fmt::format_string<T...> format, T&&... args) {
  write(Level::Debug, format, fmt::make_format_args(args...));
}
template <class... T>
void info(fmt::format_string<T...> format, T&&... args) {
  write(Level::Info, format, fmt::make_format_args(args...));
}
template <class... T>
void warn(fmt::format_string<T...> format, T&&... args) {
  write(Level::Warn, format, fmt::make_format_args(args...));
}
template <class... T>
void error(fmt::format_string<T...> format, T&&... args) {
  write(Level::Error, format, fmt::make_format_args(args...));
}

}  // namespace tesmir::logger
