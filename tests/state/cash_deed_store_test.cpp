// The committed native QV deed: the handlers' writer stores the snapshot and its counted
// reserve, and the reader trusts a pair only when both values agree with each other, with the
// identity they are read for, and with the canonical encoding; anything else is a storage
// error, never "no deed".
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "native_qv_cash/cash_fixture.hpp"
#include "native_qv_cash/snapshot.hpp"
#include "state/db_test_util.hpp"
#include "state/stores/deeds/cash_deeds.hpp"

namespace tesmir::state {
namespace {
namespace cash_deed_store_cases {

using namespace dbtest;
namespace cash = native_qv_cash;
using cash::testing::funded_ledger;
using cash::testing::kIdentity;

// Builds the expected reserve bytes by hand, lowest byte first: 500 is 0x01F4, giving f4 01 and
// fourteen zeros.
Bytes le16(u128 v) {
  Bytes out(16);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// Uses `EXPECT_TRUE` because gtest's fatal assertions cannot be used in a function that returns a
// value. A failed encode is recorded and yields empty bytes, so the result is not dereferenced.
Bytes snapshot_of(const cash::Ledger& l) {
  auto bytes = cash::snapshot::encode(l);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

TEST(NativeQvDeedStore, StoredPairReadsBackWithItsDigest) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const cash::Ledger funded = funded_ledger();
  ASSERT_TRUE(store_native_qv_deed(*db, funded));

  // The identity's two ids are spelled out as 32 repeated bytes, 64 digits each. The reserve key
  // below is a full literal as well, so a changed prefix fails here instead of moving writer and
  // reader together.
  std::string chain_hex, deed_hex;
  for (int i = 0; i < 32; ++i) chain_hex += "01", deed_hex += "02";
  EXPECT_EQ(native_deed_key(kNativeDeedPrefix, kIdentity), "native_qv_deed:v1:" + chain_hex + ":" + deed_hex);
  auto ledger_bytes = db->get_meta(native_deed_key(kNativeDeedPrefix, kIdentity));
  auto reserve_bytes = db->get_meta("reserve_1:native_qv_deed:v1:" + chain_hex + ":" + deed_hex);
  // Two checks per value: the read itself succeeded, and the row exists.
  ASSERT_TRUE(ledger_bytes && *ledger_bytes && reserve_bytes && *reserve_bytes);
  EXPECT_EQ(**ledger_bytes, snapshot_of(funded));
  EXPECT_EQ(**reserve_bytes, le16(500));

  auto read = load_committed_native_deed(*db, kIdentity);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().message());
  EXPECT_EQ((*read)->ledger, funded);
  EXPECT_EQ((*read)->reserve, 500u);
  EXPECT_EQ((*read)->snapshot_digest, cash::native_deed_snapshot_digest(funded)->digest);
}

TEST(NativeQvDeedStore, UntrustworthyPairsAreStorageErrors) {
  // Differs from the stored identity in its second id alone.
  const cash::Identity other{cash::testing::id(1), cash::testing::id(9)};
  const Bytes funded = snapshot_of(funded_ledger());
  // Paired with a reserve of 0 below, so the amounts agree and the missing funding record is what
  // gets it refused.
  const Bytes unfunded = snapshot_of(cash::testing::empty_ledger());
  Bytes truncated = funded;
  truncated.pop_back();
  struct Case {
    const char* name;
    std::optional<Bytes> ledger, reserve;
    cash::Identity read_as;
    const char* text;  // null: no deed
  };
  const Case cases[] = {
      {"neither value", std::nullopt, std::nullopt, kIdentity, nullptr},
      {"reserve alone", std::nullopt, le16(500), kIdentity, "native QV deed ledger/reserve pair is incomplete"},
      {"ledger alone", funded, std::nullopt, kIdentity, "native QV deed ledger/reserve pair is incomplete"},
      // The reserve's length is judged before the ledger bytes beside it are decoded.
      {"15-byte reserve", b("not a ledger"), Bytes(15, 0), kIdentity, "native QV deed reserve must be exactly16 bytes"},
      {"17-byte reserve", b("not a ledger"), Bytes(17, 0), kIdentity, "native QV deed reserve must be exactly16 bytes"},
      {"another deed's ledger", funded, le16(500), other, "invalid committed native QV deed: WrongIdentity"},
      {"truncated ledger", truncated, le16(500), kIdentity, "invalid committed native QV deed: Truncated"},
      {"unfunded ledger", unfunded, le16(0), kIdentity, "committed native QV deed must retain its funding record"},
      {"reserve one high", funded, le16(501), kIdentity, "native QV deed reserve differs from its committed liabilities"},
      {"reserve one low", funded, le16(499), kIdentity, "native QV deed reserve differs from its committed liabilities"},
  };
  // A new database for each case keeps one case's rows from completing another's pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_ok(tmp.path);
    // Rows are written directly, past the writer, and under the identity being read. That is how a
    // ledger naming one deed ends up under another deed's key and reaches the identity check.
    if (c.ledger) {
      ASSERT_TRUE(db->put_meta(native_deed_key(kNativeDeedPrefix, c.read_as), *c.ledger));
    }
    if (c.reserve) {
      ASSERT_TRUE(db->put_meta(native_deed_key(kNativeDeedReservePrefix, c.read_as), *c.reserve));
    }
    auto r = load_committed_native_deed(*db, c.read_as);
    // No rows at all is a successful read that holds nothing, unlike half a pair, which is an
    // error.
    if (!c.text) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Storage));
    EXPECT_EQ(r.error().message(), std::string("storage error: ") + c.text);
  }
}

TEST(NativeQvDeedStore, WriterRefusesWhatItCouldNotReadBack) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // A revision-1 ledger without its funding record: refused by the codec, nothing written.
  cash::LedgerParts p = cash::testing::purchase_parts({}, 1);
  p.grant.reset();
  auto r = store_native_qv_deed(*db, cash::Ledger::from_parts(std::move(p)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid native QV cash candidate: ")) << r.error().message();
  // An empty successful read shows that neither row was written, since a lone ledger or reserve
  // would come back as an incomplete pair.
  auto after = load_committed_native_deed(*db, kIdentity);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

}  // namespace cash_deed_store_cases
}  // namespace
}  // namespace tesmir::state
