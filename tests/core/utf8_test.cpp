/*
 * Checks UTF-8 handling by putting the same bytes to several functions and requiring their answers
 * to agree: whether the input is valid, how long its valid prefix is, what its first fault is, and
 * what the lossy conversion yields. A table covers the boundaries of the encoded widths and the
 * ways a sequence can break. A sweep then moves short sequences through runs of ASCII, and the
 * last test fixes how many replacement characters a broken sequence produces.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesmir::utf8 {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Case {
  const char* what;
  std::string_view input;
  // The expected first fault; index == npos for valid input.
  std::size_t index;
  // Counts the bytes from index that could still begin a valid sequence, or 1 when not even the
  // first byte could. In E2 82 28 the fault covers E2 82, length 2; in ED A0 80 it covers ED
  // alone, since A0 may not follow ED.
  std::size_t length;
  // True when the input ends inside a sequence that more bytes could complete: E2 82 at the end is
  // incomplete, E2 82 28 is not.
  bool incomplete;
};
constexpr std::size_t kValid = std::string_view::npos;

const Case kCases[] = {
    {"empty", "", kValid, 0, false},
    {"ascii", "plain text, longer than one word", kValid, 0, false},
    {"two bytes", "\xC3\xA9", kValid, 0, false},
    {"three bytes", "\xE2\x82\xAC", kValid, 0, false},
    {"four bytes", "\xF0\x9F\x98\x80", kValid, 0, false},
    {"U+0080, lowest two-byte", "\xC2\x80", kValid, 0, false},
    {"U+0800, lowest three-byte", "\xE0\xA0\x80", kValid, 0, false},
    {"U+D7FF, below the surrogates", "\xED\x9F\xBF", kValid, 0, false},
    {"U+E000, above the surrogates", "\xEE\x80\x80", kValid, 0, false},
    {"U+10000, lowest four-byte", "\xF0\x90\x80\x80", kValid, 0, false},
    {"U+10FFFF, the last scalar", "\xF4\x8F\xBF\xBF", kValid, 0, false},
    {"mixed widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", kValid, 0, false},

    {"overlong NUL", "\xC0\x80", 0, 1, false},
    {"overlong two-byte C1", "\xC1\xBF", 0, 1, false},
    {"overlong three-byte", "\xE0\x9F\xBF", 0, 1, false},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 1, false},
    {"surrogate U+D800", "\xED\xA0\x80", 0, 1, false},
    {"surrogate U+DFFF", "\xED\xBF\xBF", 0, 1, false},
    {"U+110000", "\xF4\x90\x80\x80", 0, 1, false},
    {"lead F5", "\xF5\x80\x80\x80", 0, 1, false},
    {"byte FF", "\xFF", 0, 1, false},
    {"lone continuation", "\x80", 0, 1, false},
    {"second byte not a continuation", "\xE2\x28\xA1", 0, 1, false},
    {"third byte not a continuation", "\xE2\x82\x28", 0, 2, false},
    {"fourth byte not a continuation", "\xF0\x9F\x98\x28", 0, 3, false},
    {"fault after a valid sequence", "\xC3\xA9\xFF", 2, 1, false},
    {"fault after a run of ascii", "abcdefghijk\x80", 11, 1, false},

    {"truncated two-byte", "\xC3", 0, 1, true},
    {"truncated three-byte", "\xE2\x82", 0, 2, true},
    {"truncated four-byte", "\xF0\x9F\x98", 0, 3, true},
    {"truncated after ascii", "abcdefghi\xE2", 9, 1, true},
};

TEST(Utf8, OneRuleForValidityPrefixAndFirstFault) {
  for (const Case& c : kCases) {
    const auto b = bytes(c.input);
    const auto fault = first_fault(b);
    if (c.index == kValid) {
      EXPECT_TRUE(is_valid(b)) << c.what;
      EXPECT_EQ(valid_prefix(b), b.size()) << c.what;
      EXPECT_FALSE(fault) << c.what;
      EXPECT_EQ(lossy(b), c.input) << c.what;
      // A valid case has no fault, so the checks below, which dereference it, must be skipped.
      continue;
    }
    EXPECT_FALSE(is_valid(b)) << c.what;
    EXPECT_EQ(valid_prefix(b), c.index) << c.what;
    ASSERT_TRUE(fault) << c.what;
    EXPECT_EQ(fault->index, c.index) << c.what;
    EXPECT_EQ(fault->length, c.length) << c.what;
    EXPECT_EQ(fault->incomplete, c.incomplete) << c.what;
  }
}

// ASCII is skipped many bytes at a time: a fault, or a valid sequence, is found wherever it
// falls in those steps, and a run of ASCII before or after it changes nothing.
TEST(Utf8, EverySequenceIsSeenWhereverItFalls) {
  struct Probe {
    std::string_view bytes;
    bool valid;
  };
  const Probe probes[] = {{"\xFF", false}, {"\x80", false}, {"\xC3", false}, {"\xED\xA0\x80", false},
                          {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}};
  for (std::size_t length = 0; length <= 40; ++length)
    for (std::size_t at = 0; at <= length; ++at)
      for (const Probe& p : probes) {
        std::string text(length, 'a');
        text.insert(at, p.bytes);
        const auto b = bytes(text);
        // With length 10 and at 3, ED A0 80 must give a prefix of 3, while C3 A9 must give all 12
        // bytes.
        ASSERT_EQ(valid_prefix(b), p.valid ? b.size() : at) << length << " " << at << " " << p.bytes.size();
        ASSERT_EQ(is_valid(b), p.valid);
      }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(lossy(bytes("a\xE2\x82(b")), "a" + r + "(b");
  EXPECT_EQ(lossy(bytes("\xF0\x9F\x98")), r);
  EXPECT_EQ(lossy(bytes("\xC0\x80")), r + r);  // an overlong lead and its continuation
  // A0 cannot follow ED, so ED is replaced alone, and A0 and 80 are then stray continuations:
  // three replacements, against one for the truncated F0 9F 98 above.
  EXPECT_EQ(lossy(bytes("\xED\xA0\x80")), r + r + r);
  EXPECT_EQ(lossy(bytes("x\xF4\x90\x80\x80y")), "x" + r + r + r + r + "y");
}

}  // namespace
}  // namespace tesmir::utf8
