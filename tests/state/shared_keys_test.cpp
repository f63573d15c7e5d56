// The small shared operations as tables: the signal registry's keys with their fixed-width
// numbers, the orientation code check, the charge-off reason's text, and the two error
// conversions.
#include <gtest/gtest.h>

#include "core/actions/loans.hpp"
#include "core/error.hpp"
#include "state/settlement_barrier.hpp"
#include "state/shared_keys.hpp"

namespace tesmir::state {
namespace {

TEST(SharedKeysSignal, KeysWriteTheirPiecesAtFixedWidths) {
  const AccountId zero{};
  const Bytes32 entry{};
  // In base58 each leading zero byte is written as '1', so the zero account of 32 bytes gives 32
  // ones, while the zero entry id in hex gives 64 zeros.
  const std::string ones(32, '1'), zeros(64, '0');
  EXPECT_EQ(signal_binds_of_key(zero), "signal_binds_of:" + ones);
  EXPECT_EQ(signal_event_prefix(entry, zero), "signal_event:v1:" + zeros + ":" + ones + ":");
  EXPECT_EQ(signal_event_seq_key(entry, zero), "signal_event_seq:v1:" + zeros + ":" + ones);
  const std::string stem = "signal_correction:v1:" + zeros + ":" + ones + ":";
  // The slot is padded to 20 digits, the length of the largest 64-bit number, and the ordinal to
  // four. The widths are minimums: 7 becomes 0007, while 12345 keeps its five digits and is not
  // cut.
  const struct {
    std::uint64_t slot, ordinal;
    std::string tail;
  } cases[] = {
      {0, 7, "00000000000000000000:0007"},
      {18'446'744'073'709'551'615ull, 9'999, "18446744073709551615:9999"},
      {42, 12'345, "00000000000000000042:12345"},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_correction_key(entry, zero, c.slot, c.ordinal), stem + c.tail);
}

TEST(SharedKeysOrientation, TwoDistinctCodesOfUpperCaseAndDigits) {
  // The rows hold the limits of one code: 16 characters pass and 17 do not, the empty code fails,
  // and lower case, a dash, a space or a letter outside ASCII fails. Two good codes must still
  // differ, if only in their last character.
  const struct {
    std::string a, b;
    bool distinct;
  } cases[] = {
      {"ABC", "XYZ", true},  {"XYZ", "XYZ", false}, {"xyz", "ABC", false},          {"", "ABC", false},
      {"AB", "ABC", true},   {"A-B", "ABC", false}, {"A B", "ABC", false},          {std::string(17, 'A'), "B", false},
      {std::string(16, 'A'), std::string(15, 'A') + "B", true}, {"ÄBC", "ABC", false}, {"ABC", "123", true},
  };
  for (const auto& c : cases) EXPECT_EQ(orientation_codes_distinct(c.a, c.b), c.distinct) << c.a << " / " << c.b;
}

TEST(SharedKeysConversions, ReasonTextsAndErrorConversions) {
  // The free text is copied between the parentheses unchanged, so an empty reason still leaves the
  // pair.
  EXPECT_EQ(reason_text(ChargeOffReason{charge_off_reason::Other{"court order"}}), "Other(court order)");
  EXPECT_EQ(reason_text(ChargeOffReason{charge_off_reason::Other{""}}), "Other()");
  EXPECT_EQ(reason_text(ChargeOffReason{charge_off_reason::OracleConfirmedUnrecoverable{}}), "OracleConfirmedUnrecoverable");

  const TesmirError at = other_error_from_json(json::Error{"expected value", 3, 14});
  EXPECT_EQ(at.kind(), ErrorKind::Other);
  EXPECT_EQ(at.message(), "expected value at line 3 column 14");
  EXPECT_EQ(other_error_from_json(json::Error{"expected value", 0, 14}).message(), "expected value");

  // The host error carries the whole message, its variant's prefix included.
  const SettlementHostError storage = settlement_storage_failure(TesmirError::Storage(ErrorText("disk gone")));
  // The storage variant brings its own "storage error: " prefix into the display, giving two
  // prefixes in a row; the Other variant has none, so only the outer one is seen.
  EXPECT_EQ(storage.kind(), SettlementHostError::Kind::Storage);
  EXPECT_EQ(storage.display(), "storage failed: storage error: disk gone");
  EXPECT_EQ(settlement_storage_failure(TesmirError::Other(ErrorText("x"))).display(), "storage failed: x");
}

}  // namespace
}  // namespace tesmir::state
