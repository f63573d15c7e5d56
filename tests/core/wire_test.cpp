#include <gtest/gtest.h>

#include "core/wire.hpp"

namespace tesmir::wire {
namespace {

TESMIR_ENUM(Three, A, B, C)

struct Sample {
  std::uint32_t n = 0;
  std::optional<std::string> memo;
  bool flag = false;
  std::vector<ByteArray<32>> ids;
  Three kind = Three::A;
  TESMIR_FIELDS(Sample, n, memo, flag, ids, kind)
};

struct Unit {
  TESMIR_FIELDS(Unit)
};
using Choice = std::variant<Unit, Sample>;

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Wire, ExampleEncodings) {
  EXPECT_EQ(encode(std::uint32_t{300}), hex("2c010000"));
  EXPECT_EQ(encode(std::int64_t{-2}), hex("feffffffffffffff"));
  EXPECT_EQ(encode(u128{1000000}), hex("40420f00000000000000000000000000"));
  EXPECT_EQ(encode(std::optional<std::string>("abc")), hex("010300000000000000616263"));
}

template <class T>
std::string fail_text(const Bytes& in, ReadMode mode = ReadMode::Plain) {
  auto r = decode<T>(in, mode);
  return r ? std::string("<ok>") : r.error().detail;
}

TEST(Wire, RefusalTexts) {
  struct Case {
    std::string got, want;
  };
  std::vector<Case> cases = {
      {fail_text<bool>(hex("02")), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {fail_text<std::optional<bool>>(hex("05")), "tag for enum is not valid, found 5"},
      {fail_text<std::string>(hex("03000000000000006162")), "io error: "},
      {fail_text<Bytes>(hex("03000000000000006162")), "io error: unexpected end of file"},
      {fail_text<std::string>(hex("0100000000000000ff")), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {fail_text<std::string>(hex("0100000000000000c3")), "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {fail_text<Three>(hex("03000000")), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {fail_text<std::uint32_t>(hex("0100")), "io error: unexpected end of file"},
      {fail_text<std::uint32_t>(hex("0100"), ReadMode::Bounded), "the size limit has been reached"},
      {fail_text<std::string>(hex("0300000000000000"), ReadMode::Bounded), "the size limit has been reached"},
      {fail_text<Choice>(hex("02000000")), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Wire, Utf8Positions) {
  EXPECT_EQ(*utf8_error(hex("61e0")), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(*utf8_error(hex("61e080")), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(*utf8_error(hex("e28261")), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(*utf8_error(hex("f0908080e2")), "incomplete utf-8 byte sequence from index 4");
  EXPECT_FALSE(utf8_error(hex("e282acf09f9880")));
}

TEST(Wire, HugeListCountIsNotPreallocated) {
  Bytes in = hex("0000000000010000");  // 2^40 entries
  in.resize(20, 0);
  EXPECT_EQ(fail_text<std::vector<ByteArray<32>>>(in), "io error: unexpected end of file");
}

TEST(Wire, RecordRoundTripAndTrailingBytes) {
  Sample s;
  s.n = 7;
  s.memo = "hé";
  s.flag = true;
  s.ids.push_back({});
  s.ids[0][31] = 9;
  s.kind = Three::C;
  Choice c = s;
  Bytes b = encode(c);
  EXPECT_EQ(b.size(), encoded_size(c));
  b.push_back(0xAA);
  auto back = decode<Choice>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_EQ((field_names<Sample>()[3]), "ids");
  EXPECT_EQ(enum_name(Three::B), "B");
}

// A sized writer's bytes do not depend on its measure (exact, short, none or too much), on
// what the buffer already held, or on where the values fall against what it gathers: a
// string longer than that, and a run of short values that fills it more than once.
TEST(Wire, SizedWriterBytesDoNotDependOnTheMeasure) {
  Sample s;
  s.n = 0x01020304;
  s.memo = std::string(300, 'm');
  s.flag = true;
  s.ids.resize(9);
  s.ids[8][0] = 1;
  const std::vector<Sample> v = {s, Sample{}, s};
  Bytes plain;
  Writer w(plain);
  encode_into(w, v);
  w.finish();
  const std::size_t exact = plain.size();
  ASSERT_EQ(exact, encoded_size(v));
  for (std::size_t measured : {exact, exact - 1, exact / 2, std::size_t{0}, 2 * exact}) {
    Bytes out = {0xee};
    Writer sized = Writer::sized(out, measured);
    encode_into(sized, v);
    sized.finish();
    ASSERT_EQ(out.size(), 1 + exact) << measured;
    EXPECT_EQ(out[0], 0xee) << measured;
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), plain) << measured;
  }
  EXPECT_EQ(encode(v), plain);
}

}  // namespace
}  // namespace tesmir::wire
