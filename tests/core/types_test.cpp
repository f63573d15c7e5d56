/*
 * Pins the printed, parsed and encoded forms of the 32-byte identifiers, together with their
 * refusal messages, byte ordering and diagnostic lists, and the one sealed denomination entry.
 * Values are built from fixed bytes, turned into text, then compared with a literal or parsed back
 * and compared with the original. Refusal tests run tables of malformed text and compare the whole
 * message, so a change of wording fails here.
 */
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/wire.hpp"

namespace tesmir {
namespace {

Bytes32 filled(std::uint8_t b) {
  Bytes32 out{};
  out.fill(b);
  return out;
}

// Byte i holds the value i, 0x00 to 0x1f, so a swapped or dropped byte shows in the text; byte 0
// also supplies a single leading zero for the base58 round trip.
Bytes32 counting() {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// The same message is expected in both directions: for 31 decoded bytes as well as for 33.
constexpr std::string_view kWrongLength = "buffer provided to decode base58 encoded string into was too small";

TEST(AccountIdText, RoundTripsAndKeepsLeadingZeroBytes) {
  for (const Bytes32& b : {filled(0x42), filled(0xff), counting(), filled(0)}) {
    AccountId id = AccountId::from_bytes(b);
    std::string text = id.to_b58();
    // Base58 needs at most 44 digits for 32 bytes, and the all-zero value gives the shortest text,
    // one '1' per byte, hence 32.
    EXPECT_GE(text.size(), 32u);
    EXPECT_LE(text.size(), 44u);
    auto back = AccountId::from_b58(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, id);
    EXPECT_EQ(id.to_string(), text);
  }
  AccountId zero{};
  EXPECT_EQ(zero.to_b58(), std::string(32, '1'));
  EXPECT_EQ(zero.debug(), "AccountId(11111111)");
  // Every leading zero byte is its own '1', so a single zero in front changes the text.
  Bytes32 one_zero = filled(0x42);
  one_zero[0] = 0;
  EXPECT_EQ(AccountId::from_bytes(one_zero).to_b58()[0], '1');
  EXPECT_NE(AccountId::from_bytes(filled(0x42)).to_b58()[0], '1');
}

TEST(AccountIdText, DebugFormIsTheFirstEightCharacters) {
  AccountId id = AccountId::from_bytes(filled(0x42));
  EXPECT_EQ(id.debug(), "AccountId(" + id.to_b58().substr(0, 8) + ")");
  std::ostringstream os;
  os << id;
  EXPECT_EQ(os.str(), id.debug());
}

// Shared by the base58 and the hex refusal tables. The texts are owned strings because many are
// assembled at run time from a good encoding.
struct B58Case {
  const char* label;
  std::string text;
  std::string message;
};

TEST(AccountIdText, RefusalsCarryTheirExactTexts) {
  std::string good = AccountId::from_bytes(filled(0x42)).to_b58();
  std::string with_zero = good;
  with_zero[5] = '0';
  std::string with_plus = good;
  with_plus[0] = '+';
  // The two UTF-8 bytes go in after three good characters, so the fault is expected at byte 3,
  // where the sequence starts.
  std::string non_ascii = good.substr(0, 3) + "\xc3\xa9" + good.substr(3);
  const B58Case cases[] = {
      {"empty", "", std::string(kWrongLength)},
      {"one zero byte", "1", std::string(kWrongLength)},
      {"64 bytes", crypto::base58_encode(Bytes(64, 0xAA)), std::string(kWrongLength)},
      {"31 bytes", crypto::base58_encode(Bytes(31, 0x42)), std::string(kWrongLength)},
      {"33 bytes", crypto::base58_encode(Bytes(33, 0x42)), std::string(kWrongLength)},
      {"33 bytes, one a leading zero", "1" + good, std::string(kWrongLength)},
      {"zero digit", with_zero, "provided string contained invalid character '0' at byte 5"},
      {"plus sign first", with_plus, "provided string contained invalid character '+' at byte 0"},
      {"capital O", "O" + good.substr(1), "provided string contained invalid character 'O' at byte 0"},
      {"lower-case l", good.substr(0, 31) + "l", "provided string contained invalid character 'l' at byte 31"},
      {"non-ASCII", non_ascii, "provided string contained non-ascii character starting at byte 3"},
  };
  for (const auto& c : cases) {
    auto r = AccountId::from_b58(c.text);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
  }
}

TEST(TxIdText, HexAndDiagnosticForms) {
  TxId id = TxId::from_bytes(counting());
  std::string hex = id.to_hex();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  EXPECT_EQ(hex.substr(58), "1d1e1f");
  EXPECT_EQ(hex, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(id.to_string(), hex);
  EXPECT_EQ(id.debug(), "TxId(0001020304050607\u2026)");
  EXPECT_EQ(hex_root(counting()), hex);
  EXPECT_EQ(TimeLockId{id}.to_string(), "TL:" + hex);

  auto back = TxId::from_hex(hex);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  // Upper-case digits are read as well; the text form is always lower case.
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(TxId::from_hex(upper));
  EXPECT_EQ(*TxId::from_hex(upper), id);
}

TEST(TxIdText, RefusalsCarryTheirExactTexts) {
  std::string hex = TxId::from_bytes(counting()).to_hex();
  std::string bad = hex;
  // Index 7 is the second digit of byte 3; the length stays 64, so only the digit can be refused.
  bad[7] = 'g';
  // Dropping one digit leaves 63 and reports the odd count, though the length is wrong too;
  // dropping two leaves 62, which is even, and reports the length.
  const B58Case cases[] = {
      {"odd", hex.substr(1), "Odd number of digits"},
      {"short", hex.substr(2), "Invalid string length"},
      {"long", hex + "00", "Invalid string length"},
      {"empty", "", "Invalid string length"},
      {"bad digit", bad, "Invalid character 'g' at position 7"},
  };
  for (const auto& c : cases) {
    auto r = TxId::from_hex(c.text);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
  }
}

TEST(IdOrdering, IsBytewise) {
  // Here a is 01 followed by zeros and b is zeros ending in ff. The first differing byte decides,
  // so b sorts first; comparing them as little-endian numbers would reverse the result.
  Bytes32 a = filled(0), b = filled(0);
  a[0] = 1;
  b[31] = 0xff;
  EXPECT_LT(AccountId::from_bytes(b), AccountId::from_bytes(a));
  EXPECT_LT(TxId::from_bytes(b), TxId::from_bytes(a));
}

TEST(Denominations, SealedRegistryIsQvAtIdOne) {
  auto reg = sealed_denominations();
  ASSERT_EQ(reg.size(), 1u);
  ASSERT_EQ(reg.begin()->first, 1u);
  EXPECT_EQ(reg.begin()->second, (DenominationEntry{"QV", 6, true}));
  // code text, one decimals byte, one flag byte.
  EXPECT_EQ(wire::encode(reg.begin()->second), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 'Q', 'V', 6, 1}));
}

TEST(DiagnosticForms, BytesIdsAndLists) {
  EXPECT_EQ(debug_bytes(Bytes{1, 2, 3}), "[1, 2, 3]");
  EXPECT_EQ(debug_bytes(Bytes{}), "[]");
  EXPECT_EQ(debug_bytes(Bytes{0, 255}), "[0, 255]");
  const TxId a = TxId::from_bytes(counting());
  const std::vector<TxId> ids = {a, TxId{}};
  EXPECT_EQ(debug_ids(ids), "[TxId(0001020304050607\u2026), TxId(0000000000000000\u2026)]");
  EXPECT_EQ(debug_ids({}), "[]");
  // An empty inner list still prints as [], so the number of lists stays visible.
  const std::vector<Bytes> lists = {Bytes{7}, Bytes{}, Bytes{8, 9}};
  EXPECT_EQ(debug_byte_lists(lists), "[[7], [], [8, 9]]");
}

}  // namespace
}  // namespace tesmir
