/*
 * Checks how decoding treats a record's end: decode_record accepts a trailing byte,
 * decode_record_exact refuses it, and cut or empty input gives an io error.
 */
#include <gtest/gtest.h>

#include "state/records_fixture.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {
namespace {

struct Pair {
  std::uint32_t a = 0;
  std::optional<bool> b;
  TESMIR_FIELDS(Pair, a, b)
};

TEST(RecordFrame, EndingsAndSerializationWording) {
  const Pair p{7, true};
  Bytes b = encode_record(p);
  // Four bytes for a, one marking b present and one for its value, which is all the five-byte span
  // below loses.
  ASSERT_EQ(b.size(), 6u);
  b.push_back(0);
  EXPECT_EQ(decode_record<Pair>(b).value(), p);
  EXPECT_EQ(test::detail_of(decode_record_exact<Pair>(b)), "Slice had bytes remaining after deserialization");
  b.pop_back();
  EXPECT_EQ(decode_record_exact<Pair>(b).value(), p);
  auto cut = decode_record<Pair>(std::span(b.data(), 5));
  ASSERT_FALSE(cut);
  EXPECT_EQ(serialization_error(cut.error()).message(), "serialization error: io error: unexpected end of file");
  EXPECT_EQ(test::detail_of(decode_record<Pair>(Bytes{})), "io error: unexpected end of file");
}

}  // namespace
}  // namespace tesmir::records
