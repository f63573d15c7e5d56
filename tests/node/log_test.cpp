/*
 * Feeds filter texts, fixed instants and hostile strings to the log's parsing and formatting
 * functions and compares the results. Filters are parsed and then asked about a target and level;
 * lines come back from format_line as strings, so nothing has to be captured from a running log.
 * The instants are constants, which lets whole lines be compared byte for byte. Most tests walk a
 * table of cases and print the failing case's inputs.
 */
#include <gtest/gtest.h>

#include "node/log.hpp"

namespace tesmir::node::log {
namespace {

TEST(LogFilter, LongestMatchingTargetDecides) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool passes;
  };
  // A bare level is the fallback wherever it stands in the list, and a target matches by prefix.
  // With "info,tesmir_rpc=error,tesmir=debug", tesmir_rpc::server matches two entries; the longer
  // one wins although it comes first, so Warn is dropped while tesmir_node still gets Debug.
  // Without a bare level, an unmatched target such as libp2p loses even its errors.
  const Case cases[] = {
      {"info,tesmir=debug", "tesmir_node", Level::Debug, true},
      {"info,tesmir=debug", "tesmir_node", Level::Trace, false},
      {"info,tesmir=debug", "rocksdb", Level::Debug, false},
      {"info,tesmir=debug", "rocksdb", Level::Info, true},
      {"warn", "tesmir_node", Level::Info, false},
      {"warn", "anything", Level::Error, true},
      {"tesmir=trace", "tesmir_state::engine", Level::Trace, true},
      {"tesmir=trace", "libp2p", Level::Error, false},
      {"info,tesmir_rpc=error,tesmir=debug", "tesmir_rpc::server", Level::Warn, false},
      {"info,tesmir_rpc=error,tesmir=debug", "tesmir_rpc::server", Level::Error, true},
      {"info,tesmir_rpc=error,tesmir=debug", "tesmir_node", Level::Debug, true},
      {"info,,tesmir=debug", "tesmir_node", Level::Debug, true},
      {"warn,tesmir_state::engine=debug", "tesmir_state::engine", Level::Debug, true},
      {"warn,tesmir_state::engine=debug", "tesmir_state::db", Level::Info, false},
      {"warn,tesmir_state::engine=debug", "tesmir_node", Level::Warn, true},
      {"tesmir=off,info", "tesmir_node", Level::Error, false},
      {"", "tesmir_node", Level::Error, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // A failed parse has to end the test here, since the next line dereferences the result.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->passes(c.target, c.level), c.passes) << c.filter << " / " << c.target;
  }
  // An unknown level or an empty target name rejects the whole filter, whereas an empty text
  // parses and lets nothing through.
  EXPECT_FALSE(Filter::parse("info,tesmir=loud"));
  EXPECT_FALSE(Filter::parse("=debug"));
  EXPECT_EQ(Filter::parse("")->max_level(), Level::Off);
  // The default writes no debug lines: those quote what outsiders send.
  EXPECT_EQ(Filter::default_filter().max_level(), Level::Info);
  EXPECT_FALSE(Filter::default_filter().passes("tesmir_node", Level::Debug));
  EXPECT_TRUE(Filter::default_filter().passes("tesmir_node", Level::Info));
  EXPECT_TRUE(Filter::default_filter().passes("rocksdb", Level::Info));
}

// A debug line cannot be made as long as what a client sent: the message and each field keep a
// bounded prefix (never half a UTF-8 sequence) and the length; lines of other levels are whole.
TEST(BoundedPeersLog, DebugLinesKeepABoundedPrefixOfTheirInput) {
  const Instant at{1789040036, 0};
  // 9 MiB is 9437184 bytes; with the 14 of "Error parsing " the length reported in the first case
  // is 9437198.
  const std::string huge(9 * 1024 * 1024, 'p');
  // The two bytes of é sit at offsets 511 and 512, so a cut after 512 bytes would split them. The
  // whole is 511 + 2 + 100 = 613 bytes, the length the marker must give.
  const std::string accented = std::string(511, 'a') + "\xc3\xa9" + std::string(100, 'b');  // é across the bound
  struct Case {
    Level level;
    std::string message;
    std::string field;
    // A loose ceiling on the whole line, with room for timestamp, level and target beside the kept
    // text.
    std::size_t at_most;
    const char* holds;
  };
  // Where the expected text ends in a newline straight after the value, no length marker was
  // added: short debug input and long Info or Warn input stay whole.
  const Case cases[] = {
      {Level::Debug, "Error parsing " + huge, "x", 1200, "…(9437198 bytes)"},
      {Level::Trace, "m", huge, 700, "param=pppp"},
      {Level::Debug, "m", accented, 700, "param=" },
      {Level::Debug, "short", "short", 200, "short param=short\n"},
      {Level::Info, "m", std::string(4096, 'i'), 4200, "iiii\n"},
      {Level::Warn, "Error parsing " + std::string(2048, 'w'), "x", 2200, "www param=x\n"},
  };
  for (const auto& c : cases) {
    const Field fields[] = {Field("param", c.field)};
    const std::string line = format_line(at, c.level, "tesmir_rpc::server", c.message, fields, false);
    EXPECT_LE(line.size(), c.at_most) << line.substr(0, 80);
    EXPECT_NE(line.find(c.holds), std::string::npos) << line.substr(0, 120);
    EXPECT_EQ(line.back(), '\n');
  }
  // Cut before the two bytes of é, not between them.
  const Field f[] = {Field("param", accented)};
  const std::string line = format_line(at, Level::Debug, "t", "m", f, false);
  EXPECT_NE(line.find(std::string(511, 'a') + "…(613 bytes)"), std::string::npos) << line;
}

TEST(LogLine, ControlCharactersCannotForgeLinesOrStyles) {
  EXPECT_EQ(escape("a\nb"), "a\\nb");
  EXPECT_EQ(escape("a\r\nb"), "a\\r\\nb");
  EXPECT_EQ(escape("\x1b[31mred"), "\\x1b[31mred");
  EXPECT_EQ(escape("\x07\x08\x0c\x7f\x01"), "\\x07\\x08\\x0c\\x7f\\x01");
  EXPECT_EQ(escape("tab\tkept"), "tab\tkept");
  // C1 controls are two bytes in UTF-8 and are written as code points, unlike the single-byte
  // controls above; other multi-byte text passes unchanged.
  EXPECT_EQ(escape("c1 \xc2\x85 \xc2\x9f"), "c1 \\u{85} \\u{9f}");
  EXPECT_EQ(escape("é ✓"), "é ✓");

  const Field fields[] = {Field("pubkey", "a\nb"), Field::quoted("q", "x\"y")};
  // The second member counts microseconds, so 42 prints as .000042.
  const Instant at{1789040036, 42};
  const std::string plain = format_line(at, Level::Info, "tesmir_node", "msg\nforged", fields, false);
  EXPECT_EQ(plain, "2026-09-10T11:33:56.000042Z  INFO tesmir_node: msg\\nforged pubkey=a\\nb q=\"x\\\"y\"\n");
  // The first newline is also the last character, so the input added no line of its own.
  EXPECT_EQ(plain.find('\n'), plain.size() - 1);

  const std::string coloured = format_line(at, Level::Warn, "t", "m", {}, true);
  EXPECT_EQ(coloured,
            "\x1b[2m2026-09-10T11:33:56.000042Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

TEST(LogColour, OnlyAtATerminalAndNotUnderNoColor) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool colour;
  };
  // An empty value counts as unset, while a non-empty one turns colour off whatever it says, even
  // "no". Without a terminal there is no colour in either case.
  const Case cases[] = {
      {nullptr, true, true},   {"", true, true},      {"1", true, false},   {"no", true, false},
      {"\xff", true, true},    // not valid Unicode: counts as unset
      {nullptr, false, false}, {"", false, false},    {"1", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(colour_wanted(c.no_color, c.terminal), c.colour)
        << (c.no_color ? c.no_color : "(unset)") << (c.terminal ? " terminal" : " file or pipe");
}

TEST(LogLine, TimestampsAreUtcWithSixDigits) {
  EXPECT_EQ(format_timestamp({0, 0}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_timestamp({1738367999, 123456}), "2025-01-31T23:59:59.123456Z");
  // The first second of year 10000: a fifth digit brings a plus sign. The next case is the start
  // of year -1, counted with a year zero and padded to four digits after its sign.
  EXPECT_EQ(format_timestamp({253402300800, 0}), "+10000-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_timestamp({-62198755200, 0}), "-0001-01-01T00:00:00.000000Z");
}

}  // namespace
}  // namespace tesmir::node::log
