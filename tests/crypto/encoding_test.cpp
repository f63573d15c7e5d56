/*
 * Checks the Base58, hex and Base64 codecs against fixed vectors, exact refusal messages and
 * seeded random round trips. The tests share no mutable state and run in any order. Most encode
 * bytes, decode the text and compare, asserting that a result holds a value before reading it. The
 * Base58 codec also has an independent reference, schoolbook_encode, which judges its texts and,
 * by encoding again, the values it decodes. Refusal tables pair a bad text with its expected
 * error, so the wording and the reported positions are part of what is pinned.
 */
#include "crypto/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

#include "crypto/test_support.hpp"

namespace tesmir::crypto {
namespace {

using test::unhex;

// The one message for both directions of a size mismatch: the tables expect it for values of 31
// bytes as well as 33, although the wording speaks only of a buffer that is too small.
constexpr std::string_view kWrongLength = "buffer provided to decode base58 encoded string into was too small";

// One value in both forms. For example hex 61 is 97 = 1 * 58 + 39, and digits 1 and 39 of the
// alphabet are '2' and 'g'. Each leading zero byte becomes one '1', so ten zero bytes give ten
// '1's.
struct B58Vector {
  const char* hex;
  const char* text;
};

// The widely used Base58 reference vectors (common alphabet, leading zeros as '1').
const B58Vector kB58Vectors[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
};

TEST(Base58, ReferenceVectorsRoundTrip) {
  for (const auto& v : kB58Vectors) {
    auto bytes = unhex(v.hex);
    EXPECT_EQ(base58_encode(bytes), v.text) << v.hex;
    auto back = base58_decode(v.text);
    ASSERT_TRUE(back.has_value()) << v.text;
    EXPECT_EQ(*back, bytes) << v.text;
    // Only the unsized decode accepts the empty vector; the exact read needs at least one
    // character.
    if (!bytes.empty()) {
      auto exact = base58_decode_exact(v.text, bytes.size());
      ASSERT_TRUE(exact.has_value()) << v.text;
      EXPECT_EQ(*exact, bytes);
    }
  }
}

// Pins the range of text lengths for 32-byte values. The shortest is 32 characters, when every
// byte is zero and each costs one '1'; the longest is 44.
TEST(Base58, AccountIdSizedValues) {
  std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(base58_encode(zeros), std::string(32, '1'));
  auto z = base58_decode_array<32>(std::string(32, '1'));
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, zeros);

  std::array<std::uint8_t, 32> b42;
  b42.fill(0x42);
  auto text = base58_encode(b42);
  EXPECT_GE(text.size(), 32u);
  EXPECT_LE(text.size(), 44u);
  auto back = base58_decode_array<32>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, b42);

  // The largest 32-byte value. A Base58 digit carries about 5.86 bits, so 256 bits need 43.7
  // digits, rounded up to 44.
  std::array<std::uint8_t, 32> ff;
  ff.fill(0xff);
  EXPECT_EQ(base58_encode(ff).size(), 44u);
}

// A text with both the error kind and the full message it must give. The strings are owned because
// some rows are computed at run time.
struct B58Refusal {
  std::string text;
  Base58Error::Kind kind;
  std::string message;
};

// Decodes each text as exactly 32 bytes and expects an error. Characters are judged from left to
// right, and the length only matters once all of them are valid. Positions are zero-based byte
// offsets, so the '0' in "abcde0fgh" is at byte 5.
TEST(Base58, FixedSizeRefusals) {
  std::vector<std::uint8_t> aa64(64, 0xaa), b31(31, 0x42), b33(33, 0x42);
  // Legal as it stands, so a row that extends it fails only through what was added: one '1' in
  // front makes 33 bytes, and a '0' after two copies puts the bad character at twice its length.
  std::string valid32 = base58_encode(std::vector<std::uint8_t>(32, 0x42));
  // The literal "2\xc3\xa9" "0" is split because a hex escape takes every hex digit that follows
  // it, and the '0' would otherwise join the \xa9.
  const std::vector<B58Refusal> cases = {
      {"", Base58Error::Kind::WrongLength, std::string(kWrongLength)},
      {"1", Base58Error::Kind::WrongLength, std::string(kWrongLength)},
      {base58_encode(aa64), Base58Error::Kind::WrongLength, std::string(kWrongLength)},
      {base58_encode(b31), Base58Error::Kind::WrongLength, std::string(kWrongLength)},
      {base58_encode(b33), Base58Error::Kind::WrongLength, std::string(kWrongLength)},
      {std::string(33, '1'), Base58Error::Kind::WrongLength, std::string(kWrongLength)},
      {"1" + valid32, Base58Error::Kind::WrongLength, std::string(kWrongLength)},
      {"abcde0fgh", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character '0' at byte 5"},
      {"O", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character 'O' at byte 0"},
      {"2I", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character 'I' at byte 1"},
      {"22l", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character 'l' at byte 2"},
      {"+", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character '+' at byte 0"},
      {"ab cd", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character ' ' at byte 2"},
      {"ab\n", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character '\\n' at byte 2"},
      {"a'", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character '\\'' at byte 1"},
      {"abc\xc3\xa9", Base58Error::Kind::NonAsciiCharacter,
       "provided string contained non-ascii character starting at byte 3"},
      {"\xe2\x82\xac", Base58Error::Kind::NonAsciiCharacter,
       "provided string contained non-ascii character starting at byte 0"},
      // The first bad character wins over the length, however long the text.
      {valid32 + valid32 + "0", Base58Error::Kind::InvalidCharacter,
       "provided string contained invalid character '0' at byte " + std::to_string(2 * valid32.size())},
      {"0\xc3\xa9", Base58Error::Kind::InvalidCharacter, "provided string contained invalid character '0' at byte 0"},
      {"2\xc3\xa9" "0", Base58Error::Kind::NonAsciiCharacter,
       "provided string contained non-ascii character starting at byte 1"},
  };
  for (const auto& c : cases) {
    auto r = base58_decode_array<32>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(Base58, HostileLongTextIsRefusedQuickly) {
  // A megabyte of digits must not cost a quadratic decode before the length is refused.
  std::string text(1 << 20, 'z');
  // 'z' is a valid digit, so no bad character can end the work early and the refusal has to come
  // from the length: 2^20 digits against the 44 that 32 bytes can need at most.
  auto r = base58_decode_exact(text, 32);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Base58Error::Kind::WrongLength);
}

TEST(Base58, RandomRoundTrips) {
  std::mt19937 rng(58);
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> bytes(rng() % 70);
    // About a quarter of the bytes are forced to zero, so leading zeros and runs of zeros inside
    // the value turn up often. The fixed seed makes a failure repeat.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    auto text = base58_encode(bytes);
    auto back = base58_decode(text);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, bytes) << text;
  }
}

// The digit-at-a-time schoolbook conversion, the plain statement of the encoding: the
// word-at-a-time codec must give its text, and the value and bounds it reads back, exactly.
std::string schoolbook_encode(const std::vector<std::uint8_t>& bytes) {
  // Leading zero bytes do not change the number, so they are counted here and written as '1's at
  // the end. Input of nothing but zeros leaves no digits at all.
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first. Each byte multiplies the number by 256 and adds
  // itself. For {1, 0}: the first byte gives [1]; the second turns 1 * 256 into 24 with carry 4,
  // giving [24, 4], which reads backwards as "5R".
  std::vector<std::uint8_t> digits;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      // The carry stays at or below 255 between digits: at most (57 * 256 + 255) / 58 = 255, so
      // unsigned cannot overflow however long the input is.
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    // What is left of the carry becomes new top digits, two at most, since 255 = 4 * 58 + 23.
    for (; carry; carry /= 58) digits.push_back(static_cast<std::uint8_t>(carry % 58));
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

// The first loop starts from bytes and compares the codec's text with the schoolbook text; the
// second starts from random texts and compares what the sized and bounded reads make of them.
TEST(Base58, WordAtATimeCodecIsTheSchoolbookOne) {
  std::mt19937 rng(5858);
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> bytes(rng() % 80);
    const unsigned shape = rng() % 4;  // random, leading zeros, all 0xff, sparse
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      const auto r = static_cast<std::uint8_t>(rng());
      // Shape 1 zeroes the first third, so 79 bytes start with 26 zeros; shape 3 keeps roughly one
      // byte in nine. r is drawn whatever the shape.
      bytes[j] = shape == 0 ? r : shape == 1 ? (j < bytes.size() / 3 ? 0 : r) : shape == 2 ? 0xff : (rng() % 9 ? 0 : r);
    }
    const std::string text = base58_encode(bytes);
    ASSERT_EQ(text, schoolbook_encode(bytes));
    ASSERT_EQ(base58_decode(text).value(), bytes) << text;
    if (!bytes.empty()) {  // an empty text is refused by the sized reads
      ASSERT_EQ(base58_decode_exact(text, bytes.size()).value(), bytes) << text;
      EXPECT_FALSE(base58_decode_exact(text, bytes.size() + 1)) << text;
      EXPECT_FALSE(base58_decode_exact(text, bytes.size() - 1)) << text;
      EXPECT_FALSE(base58_decode_bounded(text, bytes.size() - 1)) << text;
    }
    // Outside the condition on purpose: a bounded read is an upper limit, not an exact size, so it
    // takes an empty text with bound 0.
    EXPECT_EQ(base58_decode_bounded(text, bytes.size()).value(), bytes) << text;
  }
  // Random texts: the value read back is the one whose schoolbook text, less its leading
  // ones, is the text less its own; every sized read and every bound agrees with it, across
  // the limb boundaries and past the values kept on the stack.
  for (int i = 0; i < 3000; ++i) {
    std::string text(rng() % 140, '1');
    const unsigned ones = rng() % 4;  // how often a digit is a leading-zero digit
    // With ones at 0 a '1' comes only from the random digit, 1 time in 58; at 3 more than three
    // fifths of the text are '1's, which gives long leading runs.
    for (auto& c : text) c = rng() % 5 < ones ? '1' : kBase58Alphabet[rng() % 58];
    const auto bytes = base58_decode(text).value();
    // Checks the decoder without a second decoder: each valid text has one value, so encoding that
    // value again must give the same text.
    ASSERT_EQ(schoolbook_encode(bytes), text);
    const std::size_t n = bytes.size();
    // Bounds at, just above, well above, just below and far below the real size. The test on n
    // keeps n - 1 from wrapping to the largest size_t when the text is empty.
    for (const std::size_t bound : {n, n + 1, n + 9, n ? n - 1 : 0, n / 2}) {
      const auto bounded = base58_decode_bounded(text, bound);
      ASSERT_EQ(bounded.has_value(), n <= bound) << text << " " << bound;
      if (bounded) {
        ASSERT_EQ(*bounded, bytes) << text;
      }
      // The 0xEE filling shows whether a refused decode wrote anything: the buffer must come back
      // unchanged. Unlike the bounded read, this one needs the size to match exactly, and it
      // refuses an empty text even for an empty buffer.
      Bytes into(bound, 0xEE);
      const bool fits = base58_decode_into(text, into).has_value();
      ASSERT_EQ(fits, !text.empty() && n == bound) << text << " " << bound;
      ASSERT_EQ(into, fits ? bytes : Bytes(bound, 0xEE)) << text;
    }
  }
}

// Encoding gives lower case only, while decoding takes either case.
TEST(Hex, EncodesLowerCase) {
  std::array<std::uint8_t, 32> id;
  for (int i = 0; i < 32; ++i) id[i] = static_cast<std::uint8_t>(i);
  auto text = hex_encode(id);
  EXPECT_EQ(text, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto back = hex_decode_array<32>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0xab, 0xCD, 0xef}), "abcdef");
  auto upper = hex_decode("ABCDEF");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, (std::vector<std::uint8_t>{0xab, 0xcd, 0xef}));
}

struct HexRefusal {
  std::string text;
  std::string message;
};

TEST(Hex, VariableLengthRefusals) {
  // The row with a NUL passes its length of 2, since a std::string built from a plain literal
  // would stop at the NUL and hold only "0".
  const std::vector<HexRefusal> cases = {
      {"abc", "Odd number of digits"},
      {"g0", "Invalid character 'g' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00zz", "Invalid character 'z' at position 2"},
      {"0 ", "Invalid character ' ' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"0\\", "Invalid character '\\\\' at position 1"},
      {"0\"", "Invalid character '\"' at position 1"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"0\r", "Invalid character '\\r' at position 1"},
      {"0\t", "Invalid character '\\t' at position 1"},
      {std::string("0\0", 2), "Invalid character '\\0' at position 1"},
      {"0\x01", "Invalid character '\\u{1}' at position 1"},
      {"0\x1b", "Invalid character '\\u{1b}' at position 1"},
      {"0\x7f", "Invalid character '\\u{7f}' at position 1"},
      // Each byte is one Latin-1 character: the first byte of a UTF-8 'é' is U+00C3.
      {"0\xc3\xa9" "0", "Invalid character '\xc3\x83' at position 1"},
      {"0\xe9", "Invalid character '\xc3\xa9' at position 1"},
      {"0\x80", "Invalid character '\\u{80}' at position 1"},
      {"0\xa0", "Invalid character '\\u{a0}' at position 1"},
      {"0\xad", "Invalid character '\\u{ad}' at position 1"},
      {"0\xff", "Invalid character '\xc3\xbf' at position 1"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The order of checks is parity, then length, then characters. 63 'z's are reported as odd, "zz"
// as a wrong length, and a bad character is named only when there are exactly 64.
TEST(Hex, FixedSizeChecksLengthBeforeCharacters) {
  const std::vector<HexRefusal> cases = {
      {"", "Invalid string length"},
      {std::string(62, '0'), "Invalid string length"},
      {std::string(66, '0'), "Invalid string length"},
      {"zz", "Invalid string length"},
      {std::string(63, '0'), "Odd number of digits"},
      {std::string(63, 'z'), "Odd number of digits"},
      {std::string(63, '0') + "x", "Invalid character 'x' at position 63"},
      {"Q" + std::string(63, '0'), "Invalid character 'Q' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode_array<32>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// The inputs cover each remainder modulo 3, and so two, one and no padding signs. "f" is 01100110:
// its first six bits are 25, 'Z', and the last two, filled up with zeros, are 32, 'g'.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(base64_encode(test::as_bytes(plain)), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto text = base64_encode(all);
  // The first six bytes, 0 to 5, fill exactly eight characters, so this prefix does not depend on
  // the padding at the end.
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
  auto back = base64_decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(Base64, StrictDecodingRefuses) {
  // In "Zh==" the 'h' is 33, binary 100001, whose low four bits belong to no byte. Dropping them
  // would give "f" again, the same as "Zg==". The '-' and '_' belong to the URL-friendly alphabet,
  // which is refused too.
  const char* bad[] = {
      "Zg",        "Zg=",      "Zm9vY",    // length not a multiple of four
      "Zh==",      "Zm9=",                 // unused bits set: a second text for the same bytes
      "Zg==Zg==",  "Z===",     "====",     "Zm=v",  // misplaced padding
      "Zm9v\n",    "Zm9 v",    "Zm-v",     "Zm_v",  "Zm9\xc3",  // outside the alphabet
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

TEST(Base64, RandomRoundTrips) {
  std::mt19937 rng(64);
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> bytes(rng() % 100);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, bytes);
  }
}

}  // namespace
}  // namespace tesmir::crypto
