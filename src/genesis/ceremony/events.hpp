#pragma once
// The genesis library's log events. Every event the ceremony and the genesis state
// application emit is one row of a table fixed at build time: its source line (the event's
// identity; it is not printed), its level, its exact message and its field names in order.
// A line is written as "[target] message key=value ...", through the process's logger,
// and only when the level passes the active filter. Logging never fails the ceremony.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/int128.hpp"

namespace tesmir::genesis {

enum class LogLevel : std::uint8_t { Info, Warn };

inline constexpr std::string_view kGenesisTarget = "tesmir_genesis";
inline constexpr std::string_view kBootTarget = "tesmir_node::genesis_boot";

// One field value, already in its text form.
struct LogValue {
  std::string text;
  LogValue(std::string s) : text(std::move(s)) {}
  LogValue(std::string_view s) : text(s) {}
  LogValue(const char* s) : text(s) {}
  LogValue(bool b) : text(b ? "true" : "false") {}
  LogValue(std::int64_t v) : text(std::to_string(v)) {}
  LogValue(std::uint64_t v) : text(std::to_string(v)) {}
  LogValue(std::uint32_t v) : text(std::to_string(v)) {}
  LogValue(std::uint8_t v) : text(std::to_string(v)) {}
  LogValue(int v) : text(std::to_string(v)) {}
  LogValue(u128 v) : text(to_decimal(v)) {}
};

struct EventSpec {
  std::uint32_t line;
  LogLevel level;
  std::string_view message;  // one "{}" at most, filled with the first value
  std::string_view fields[4];
  std::size_t field_count() const {
    std::size_t n = 0;
    while (n < 4 && !fields[n].empty()) ++n;
    return n;
  }
};

// The ceremony's events (84) followed by those of the genesis state application.
std::span<const EventSpec> genesis_events();
const EventSpec* find_genesis_event(std::uint32_t line);

// Emits the event of `line` under the genesis target. The values are the message's
// placeholder (when it has one) and then the fields, in order.
void emit(std::uint32_t line, std::initializer_list<LogValue> values = {});

// A line with its own message and named fields.
void log_line(std::string_view target, LogLevel level, std::string_view message,
              std::initializer_list<std::pair<std::string_view, LogValue>> fields = {});

}  // namespace tesmir::genesis
