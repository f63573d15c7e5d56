#pragma once
// The node's structured log: one process-wide sink writing one line per event to standard
// output, a target=level filter from the environment, colour on a terminal unless NO_COLOR is
// set, and a bridge that routes the libraries' own log calls through the same filter and sink.
//
// Call sites give a level, a target (the module path, e.g. "tesmir_node::outbound"), a
// message and named fields. A dropped event costs one atomic load: `enabled` is checked
// before any field is built. A DEBUG or TRACE line keeps a bounded prefix of its message and
// of each field (with the length cut), since such lines quote what outsiders sent.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesmir::node::log {

// From most to least verbose; Off is only a filter level (it lets nothing through).
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

struct Field {
  std::string_view name;
  std::string value;
  bool debug = false;  // written in debug form: a quoted, escaped string

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  Field(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long long v) : name(n), value(std::to_string(v)) {}
  static Field quoted(std::string_view n, std::string v) {
    Field f(n, std::move(v));
    f.debug = true;
    return f;
  }
};

// The filter: directives "level" or "target=level", the longest matching target deciding.
class Filter {
 public:
  // Nothing when any non-empty piece fails to parse; empty pieces are skipped.
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();  // "info"
  bool passes(std::string_view target, Level level) const;
  // The most verbose level any directive enables (Off when none does).
  Level max_level() const;

 private:
  struct Directive {
    std::optional<std::string> target;
    Level level;
  };
  std::vector<Directive> directives_;
};

// The control characters that could drive a terminal or start a new line, written escaped:
// \n and \r, \xNN for the other C0 controls but tab, \x7f, and \u{NN} for the C1 controls.
std::string escape(std::string_view text);

// One complete line (with its newline) for an event at the given instant. At DEBUG and TRACE
// the message keeps its first 1 KiB and each field its first 512 bytes, followed by "…" and
// the length in bytes it had.
struct Instant {
  std::int64_t unix_seconds;
  std::uint32_t micros;
};
std::string format_line(Instant at, Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour);
std::string format_timestamp(Instant at);

// Colour only for a reader at a terminal: never into a file or a pipe, where the escape codes
// would be noise, and never when NO_COLOR holds a non-empty value.
bool colour_wanted(const char* no_color, bool stdout_is_terminal);

// Installs the sink and the library bridge from NO_COLOR, TESMIR_LOG and whether standard
// output is a terminal. Runs once, first thing in the main task.
void setup();
// The same with explicit settings (tests).
void setup(const Filter& filter, bool colour);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= detail::g_max_level.load(std::memory_order_relaxed);
}

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (!enabled(level)) return;
  detail::write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline constexpr std::string_view kNode = "tesmir_node";
inline constexpr std::string_view kOutbound = "tesmir_node::outbound";

}  // namespace tesmir::node::log
