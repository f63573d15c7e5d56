// The field-by-field reader, the budgeted size count and the transaction and action
// encoders' measures and copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/actions/verifiers.hpp"
#include "core/encoder_instances.hpp"
#include "core/wire.hpp"
#include "core/wire_fixtures.hpp"

namespace tesmir {
namespace {

// Shared by the reads that run out of input, so one constant pins the wording for integers,
// options and byte lists alike.
constexpr std::string_view kEncoderEof = "io error: unexpected end of file";

using test::hex;

// A one-variant enumeration whose variant carries two bytes.
struct BytePair {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  // Lists the fields in wire order: `a` is the first byte after the variant tag, `b` the second.
  TESMIR_FIELDS(BytePair, a, b)
};
using OneVariantPair = std::variant<BytePair>;

using test::High;
using test::TaggedU64;

// Reads a single value of type T and reduces the outcome to a string, so the table below can hold
// unrelated types side by side. Success becomes "<read>", whatever the value was.
template <class T>
std::string seq_refusal(const Bytes& in) {
  wire::Reader r(in);
  wire::FieldSeq seq(r, 1);
  auto got = seq.next<T>();
  return got ? std::string("<read>") : got.error().detail;
}

TEST(FieldSeq, ReadsStopAtTheExpectedCountWithoutTouchingTheInput) {
  // 0700 is the u16 7, 01 marks the option as present, and the last eight bytes are the u64 42,
  // all little-endian.
  const Bytes in = hex("0700 01 2a00000000000000");
  wire::Reader r(in);
  wire::FieldSeq seq(r, 2);
  auto a = seq.next<std::uint16_t>();
  // Two layers are tested: the read did not fail, and a field was still expected. The optional
  // field below adds a third layer, its own value.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, 7);
  auto b = seq.next<std::optional<std::uint64_t>>();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, std::optional<std::uint64_t>{42});
  EXPECT_EQ(seq.expected(), 0u);

  // The 11 input bytes are used up by now, so a real read would fail. Getting an empty success
  // instead shows that the count is checked before the input.
  wire::FieldSeq done(r, 0);
  const std::size_t at = r.position();
  auto none = done.next<std::uint8_t>();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto none_enum = done.next_unit_enum(6);
  ASSERT_TRUE(none_enum);
  EXPECT_FALSE(none_enum->has_value());
  EXPECT_EQ(r.position(), at);

  EXPECT_EQ(wire::missing_fields(3, "DeedStateM4", 42).detail, "invalid length 3, expected struct DeedStateM4 with 42 elements");
}

TEST(FieldSeq, RefusalTexts) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"u16 with one byte left", seq_refusal<std::uint16_t>(hex("01")), std::string(kEncoderEof)},
      {"option<u64> cut after 7 bytes", seq_refusal<std::optional<std::uint64_t>>(hex("01 01020304050607")),
       std::string(kEncoderEof)},
      {"option<u64> tag 2", seq_refusal<std::optional<std::uint64_t>>(hex("02 0102030405060708")),
       "tag for enum is not valid, found 2"},
      {"six-variant enumeration, tag 6", seq_refusal<PersonhoodAssurance>(hex("06000000")),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"six-variant enumeration, tag 5", seq_refusal<PersonhoodAssurance>(hex("05000000")), "<read>"},
      // The tag is judged before the two bytes are looked for.
      {"one-variant pair, tag 1, nothing after", seq_refusal<OneVariantPair>(hex("01000000 ff")),
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"one-variant pair, tag 0", seq_refusal<OneVariantPair>(hex("00000000 0102")), "<read>"},
      {"(u64, bool) list, second bool 2",
       seq_refusal<std::vector<std::pair<std::uint64_t, bool>>>(
           hex("0200000000000000 0100000000000000 01 0200000000000000 02")),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"text declaring 10 with 9 left", seq_refusal<std::string>(hex("0a00000000000000 616161616161616161")),
       "io error: "},
      {"byte list declaring 10 with 9 left", seq_refusal<Bytes>(hex("0a00000000000000 616161616161616161")),
       std::string(kEncoderEof)},
      {"list of 2^40 arrays in a short input",
       seq_refusal<std::vector<Bytes32>>(hex("0000000000010000 0102030405060708")), std::string(kEncoderEof)},
  };
  // The cases pin which check comes first. A list claiming 2^40 arrays must end in the plain
  // end-of-input text, and the text declaring 10 bytes expects a shorter message than the byte
  // list does.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  const Bytes six = hex("06000000");
  wire::Reader r(six);
  wire::FieldSeq seq(r, 1);
  // The unit enum reader takes the variant count at run time and must word its refusal like the
  // typed read above.
  auto tag = seq.next_unit_enum(6);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().detail, "invalid value: integer `6`, expected variant index 0 <= i < 6");
}

TEST(SizeBudget, CountsUntilTheBudgetIsSpent) {
  // One byte less than the 32 needed. The refusal must leave `remaining` untouched, so a failed
  // count costs nothing.
  std::uint64_t remaining = 31;
  wire::SizeBudget short_budget(remaining);
  auto refused = short_budget.count(Bytes32{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "the size limit has been reached");
  EXPECT_EQ(remaining, 31u);

  remaining = 32;
  // The second argument is the starting total: 10 + 32 = 42.
  wire::SizeBudget exact(remaining, 10);
  ASSERT_TRUE(exact.count(Bytes32{}));
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(exact.total(), 42u);

  // An optional tagged u64: 13 bytes present, 1 absent.
  remaining = 12;
  // Present costs 1 for the option, 4 for the variant tag and 8 for the number, one more than the
  // 12 left. Absent costs 1, leaving 11.
  wire::SizeBudget pair(remaining);
  EXPECT_FALSE(pair.count(std::optional<TaggedU64>{High{5}}));
  ASSERT_TRUE(pair.count(std::optional<TaggedU64>{}));
  EXPECT_EQ(pair.total(), 1u);
  EXPECT_EQ(remaining, 11u);

  // The budget is shared by nested counts: two counters over one budget.
  remaining = 40;
  // Both counters spend from the same variable. The list takes 8 + 2 * 9 = 26 of 40 and leaves 14;
  // seven characters need 8 + 7 = 15, six need exactly 14.
  wire::SizeBudget outer(remaining);
  wire::SizeBudget inner(remaining);
  ASSERT_TRUE(outer.count(std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {2, false}}));  // 8 + 18
  EXPECT_FALSE(inner.count(std::string(7, 'x')));                                              // 15 > 14
  ASSERT_TRUE(inner.count(std::string(6, 'x')));
  EXPECT_EQ(remaining, 0u);
}

}  // namespace
}  // namespace tesmir
