// The families' log calls: a line written through tesmir::logger reads exactly as the logging
// library's own call with the same arguments writes it (text and level), a line below the
// logger's level is neither written nor formatted, and a backtrace keeps it as the library does.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "state/engine/log.hpp"

namespace tesmir::engine_log_cases {

// Counts how often a line's arguments are turned into text.
struct Formatted {
  // A fmt formatter's format is const and its argument is passed by value, so the count is static;
  // the test that reads it sets it back to zero first.
  static inline int count = 0;
};

}  // namespace tesmir::engine_log_cases

// Inherits the string_view formatter for its parsing and writing, and adds only the count, so a
// plain "{}" accepts a Formatted like any string.
template <>
struct fmt::formatter<tesmir::engine_log_cases::Formatted> : fmt::formatter<fmt::string_view> {
  auto format(tesmir::engine_log_cases::Formatted, fmt::format_context& ctx) const {
    // The library reaches this call only when it really builds the text, so the count tells a line
    // that was formatted and dropped from one that was skipped early.
    ++tesmir::engine_log_cases::Formatted::count;
    return fmt::formatter<fmt::string_view>::format("formatted", ctx);
  }
};

namespace tesmir::engine_log_cases {
namespace {

// The default logger, while it lives, writes "<level> <message>" lines to a ring.
class CapturedDefault {
 public:
  // The previous default is taken before the new one is installed, because the destructor needs it
  // to put the process back as it was.
  explicit CapturedDefault(spdlog::level::level_enum level)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), previous_(spdlog::default_logger()) {
    logger_ = std::make_shared<spdlog::logger>("engine-log-test", sink_);
    // Level and message only: a time or a thread id would make two otherwise equal lines differ.
    // The library spells the warn level "warning" here.
    logger_->set_pattern("%l %v");
    logger_->set_level(level);
    spdlog::set_default_logger(logger_);
  }
  // Restoring in the destructor also covers a test that leaves early on a failed ASSERT.
  ~CapturedDefault() { spdlog::set_default_logger(previous_); }
  // A copy would restore the previous logger a second time, perhaps while another capture is in
  // place.
  CapturedDefault(const CapturedDefault&) = delete;
  CapturedDefault& operator=(const CapturedDefault&) = delete;

  // Each line without its end of line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->last_formatted();
    for (std::string& l : out)
      if (!l.empty() && l.back() == '\n') l.pop_back();
    return out;
  }
  spdlog::logger& logger() { return *logger_; }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST(EngineLog, EachLevelWritesTheLineTheLibraryCallWrites) {
  // The format string has to be a literal at the call, so each level brings its own pair of
  // lambdas; they capture nothing and therefore fit plain function pointers.
  struct Case {
    const char* name;
    void (*ours)(std::string_view, int, const std::string&);
    void (*library)(std::string_view, int, const std::string&);
    std::string expected;
  };
  const std::string text = "a\"b {}";  // braces in an argument are text, never a format
  const std::vector<Case> cases = {
      {"debug", [](std::string_view t, int n, const std::string& s) { logger::debug("{}n={} s={}", t, n, s); },
       [](std::string_view t, int n, const std::string& s) { spdlog::debug("{}n={} s={}", t, n, s); },
       "debug [tesmir_state::engine] n=-7 s=a\"b {}"},
      {"info", [](std::string_view t, int n, const std::string& s) { logger::info("{}n={} s={}", t, n, s); },
       [](std::string_view t, int n, const std::string& s) { spdlog::info("{}n={} s={}", t, n, s); },
       "info [tesmir_state::engine] n=-7 s=a\"b {}"},
      {"warn", [](std::string_view t, int n, const std::string& s) { logger::warn("{}n={} s={}", t, n, s); },
       [](std::string_view t, int n, const std::string& s) { spdlog::warn("{}n={} s={}", t, n, s); },
       "warning [tesmir_state::engine] n=-7 s=a\"b {}"},
      {"error", [](std::string_view t, int n, const std::string& s) { logger::error("{}n={} s={}", t, n, s); },
       [](std::string_view t, int n, const std::string& s) { spdlog::error("{}n={} s={}", t, n, s); },
       "error [tesmir_state::engine] n=-7 s=a\"b {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case starts with an empty ring, and the trace level lets even the
    // debug line through.
    CapturedDefault out(spdlog::level::trace);
    // The order matters below: lines[0] is ours and lines[1] the library's.
    c.ours(engine::kLogTarget, -7, text);
    c.library(engine::kLogTarget, -7, text);
    const std::vector<std::string> lines = out.lines();
    // Fatal, since the next lines index both entries.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.expected);
    EXPECT_EQ(lines[0], lines[1]);
  }
}

TEST(EngineLog, ALineBelowTheLevelIsNeitherWrittenNorFormatted) {
  CapturedDefault out(spdlog::level::warn);
  Formatted::count = 0;
  logger::debug("{}{}", engine::kLogTarget, Formatted{});
  logger::info("{}{}", engine::kLogTarget, Formatted{});
  EXPECT_TRUE(out.lines().empty());
  EXPECT_EQ(Formatted::count, 0);

  // The same argument at the logger's own level is formatted exactly once, which shows that the
  // zero above was not a counter that never moves.
  logger::warn("{}{}", engine::kLogTarget, Formatted{});
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"warning [tesmir_state::engine] formatted"}));
  EXPECT_EQ(Formatted::count, 1);
}

TEST(EngineLog, ABacktraceKeepsALineBelowTheLevelAsTheLibraryCallDoes) {
  // Index 0 holds the dump of our call, index 1 that of the library's.
  std::vector<std::string> dumped[2];
  for (int library = 0; library < 2; ++library) {
    CapturedDefault out(spdlog::level::warn);
    // With a backtrace on, the logger keeps the last four messages even when their level is too
    // low to be written, so a wrapper that tests only the level would lose this line.
    out.logger().enable_backtrace(4);
    if (library)
      spdlog::info("{}kept n={}", engine::kLogTarget, 3);
    else
      logger::info("{}kept n={}", engine::kLogTarget, 3);
    // Until the dump, the kept line has not reached the sink.
    EXPECT_TRUE(out.lines().empty());
    out.logger().dump_backtrace();
    dumped[library] = out.lines();
  }
  // Without this, two empty dumps would compare equal and the test would pass with nothing kept.
  ASSERT_FALSE(dumped[0].empty());
  EXPECT_EQ(dumped[0], dumped[1]);
  // A search and not a comparison of the whole, because the library puts marker lines around the
  // dumped messages.
  EXPECT_NE(std::find(dumped[0].begin(), dumped[0].end(), "info [tesmir_state::engine] kept n=3"), dumped[0].end());
}

}  // namespace
}  // namespace tesmir::engine_log_cases
