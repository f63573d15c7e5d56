#include "node/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "node/text.hpp"

namespace tesmir::node::log {

namespace {

constexpr std::string_view kDefaultFilter = "info";

// What a DEBUG or TRACE line keeps of its message and of each field. Those lines often quote
// what a peer or a client sent (a refused parameter, an undecodable message); a prefix says
// what it was, and the log cannot be made to grow with the size of someone else's input.
constexpr std::size_t kDebugMessageBound = 1024;
constexpr std::size_t kDebugFieldBound = 512;

// `text` cut to at most `bound` bytes (never inside a UTF-8 sequence) with the length it had,
// or nothing when it fits.
std::optional<std::string> cut(std::string_view text, std::size_t bound) {
  if (text.size() <= bound) return std::nullopt;
  std::size_t at = bound;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return fmt::format("{}…({} bytes)", text.substr(0, at), text.size());
}

std::optional<Level> parse_level(std::string_view s) {
  if (s == "trace") return Level::Trace;
  if (s == "debug") return Level::Debug;
  if (s == "info") return Level::Info;
  if (s == "warn") return Level::Warn;
  if (s == "error") return Level::Error;
  if (s == "off") return Level::Off;
  return std::nullopt;
}

constexpr std::string_view level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

constexpr std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append_escaped(std::string& out, std::string_view s, bool quote_form) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // U+0080..U+009F (C1 controls) are the two-byte sequences C2 80 .. C2 9F.
      auto cp = static_cast<unsigned char>(s[i + 1]);
      out += "\\u{";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
      out += '}';
      ++i;
    } else if (quote_form && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The installed sink: filter, colour, per-target verdicts and the stdout lock.
struct Sink {
  Filter filter = *Filter::parse("");
  bool colour = true;
  std::mutex cache_mutex;
  std::unordered_map<std::string, Level> verdicts;  // target -> least severe level that passes
  std::mutex out_mutex;

  bool passes(std::string_view target, Level level) {
    std::lock_guard lk(cache_mutex);
    auto it = verdicts.find(std::string(target));
    if (it == verdicts.end()) {
      Level least = Level::Off;
      for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
        if (filter.passes(target, l)) {
          least = l;
          break;
        }
      it = verdicts.emplace(std::string(target), least).first;
    }
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(it->second);
  }
};

Sink& sink() {
  static Sink s;
  return s;
}

Instant now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec / 1000)};
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

// The libraries log through spdlog with their target in brackets at the front of the
// message ("[tesmir_state::db] ..."); their lines join ours through the same filter.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (payload.size() > 2 && payload.front() == '[') {
      auto close = payload.find("] ");
      if (close != std::string_view::npos && close > 1) {
        target = payload.substr(1, close - 1);
        payload.remove_prefix(close + 2);
      }
    }
    detail::write(from_spdlog(msg.level), target, payload, {});
  }
  void flush_() override {}
};

void install(const Filter& filter, bool colour) {
  Sink& s = sink();
  {
    std::lock_guard lk(s.cache_mutex);
    s.filter = filter;
    s.colour = colour;
    s.verdicts.clear();
  }
  detail::g_max_level.store(static_cast<std::uint8_t>(filter.max_level()), std::memory_order_relaxed);
  auto logger = std::make_shared<spdlog::logger>("tesmir", std::make_shared<BridgeSink>());
  logger->set_level(to_spdlog(filter.max_level()));
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Sink& s = sink();
  if (!s.passes(target, level)) return;
  std::string line = format_line(now(), level, target, message, fields, s.colour);
  std::lock_guard lk(s.out_mutex);
  std::size_t n = std::fwrite(line.data(), 1, line.size(), stdout);
  if (n != line.size() || std::fflush(stdout) != 0) {
    int err = errno;
    std::clearerr(stdout);
    std::fprintf(stderr, "log: a line could not be written to standard output: %s\n", std::strerror(err));
  }
}
}  // namespace detail

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto l = parse_level(piece);
        if (!l) return std::nullopt;
        f.directives_.push_back({std::nullopt, *l});
      } else {
        std::string_view target = piece.substr(0, eq);
        auto l = parse_level(piece.substr(eq + 1));
        if (!l || target.empty()) return std::nullopt;
        f.directives_.push_back({std::string(target), *l});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

Filter Filter::default_filter() { return *parse(kDefaultFilter); }

bool Filter::passes(std::string_view target, Level level) const {
  const Directive* decider = nullptr;
  const Directive* bare = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      bare = &d;
      continue;
    }
    if (target.starts_with(*d.target) && (decider == nullptr || d.target->size() >= decider->target->size()))
      decider = &d;
  }
  if (decider == nullptr) decider = bare;
  if (decider == nullptr || decider->level == Level::Off) return false;
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(decider->level);
}

Level Filter::max_level() const {
  Level m = Level::Off;
  for (const auto& d : directives_)
    if (static_cast<std::uint8_t>(d.level) < static_cast<std::uint8_t>(m)) m = d.level;
  return m;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string format_timestamp(Instant at) {
  std::time_t t = static_cast<std::time_t>(at.unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "<unknown time>";
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  std::string y;
  if (year > 9999) y = fmt::format("+{}", year);
  else if (year < 0) y = fmt::format("-{:04}", -year);
  else y = fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, at.micros);
}

namespace {

std::string plain_line(Instant at, Level level, std::string_view target, std::string_view message,
                       std::span<const Field> fields, bool colour) {
  std::string out;
  out.reserve(64 + message.size());
  auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) out.append(style);
    out.append(text);
    if (colour) out.append(kReset);
  };
  styled(kDim, format_timestamp(at));
  out += ' ';
  styled(level_colour(level), level_text(level));
  out += ' ';
  styled(kDim, std::string(target) + ":");
  out += ' ';
  append_escaped(out, message, false);
  for (const auto& f : fields) {
    out += ' ';
    styled(kItalic, f.name);
    styled(kDim, "=");
    if (f.debug) {
      out += '"';
      append_escaped(out, f.value, true);
      out += '"';
    } else {
      append_escaped(out, f.value, false);
    }
  }
  out += '\n';
  return out;
}

}  // namespace

std::string format_line(Instant at, Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool colour) {
  const bool bounded = static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(Level::Debug);
  const bool long_field =
      std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.value.size() > kDebugFieldBound; });
  if (!bounded || (message.size() <= kDebugMessageBound && !long_field))
    return plain_line(at, level, target, message, fields, colour);
  const auto short_message = cut(message, kDebugMessageBound);
  std::vector<Field> short_fields(fields.begin(), fields.end());
  for (auto& f : short_fields)
    if (auto c = cut(f.value, kDebugFieldBound)) f.value = std::move(*c);
  return plain_line(at, level, target, short_message ? std::string_view(*short_message) : message, short_fields, colour);
}

void setup(const Filter& filter, bool colour) { install(filter, colour); }

bool colour_wanted(const char* no_color, bool stdout_is_terminal) {
  if (no_color != nullptr && *no_color != '\0' && is_valid_utf8(no_color)) return false;
  return stdout_is_terminal;
}

void setup() {
  const bool colour = colour_wanted(env_or_null("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
  Filter filter = Filter::default_filter();
  if (const char* f = env_or_null("TESMIR_LOG"); f != nullptr && is_valid_utf8(f)) {
    if (auto parsed = Filter::parse(f)) filter = std::move(*parsed);
  }
  install(filter, colour);
}

}  // namespace tesmir::node::log
