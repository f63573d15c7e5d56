#include "state/engine/log.hpp"

#include <exception>
#include <string>

#include <spdlog/spdlog.h>

namespace tesmir::logger {

namespace {

spdlog::level::level_enum level_of(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: break;
  }
  return spdlog::level::err;
}

}  // namespace

void write(Level level, fmt::string_view format, fmt::format_args args) {
  spdlog::logger* out = spdlog::default_logger_raw();
  const auto at = level_of(level);
  // A line below the logger's level costs no formatting, unless a backtrace keeps it.
  if (!out->should_log(at) && !out->should_backtrace()) return;
  try {
    const std::string line = fmt::vformat(format, args);
    out->log(at, spdlog::string_view_t(line.data(), line.size()));
  } catch (const std::exception&) {
    // The format was checked when the call compiled, so only a failed allocation lands here:
    // the line is dropped and the caller goes on, as it would after any other log line.
  }
}

}  // namespace tesmir::logger
