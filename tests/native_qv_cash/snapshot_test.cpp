// The stored bytes of a deed ledger: their layout, the refusals of the decoder in its order,
// storage admission of the reachable states only, and the digest against b3sum.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/b3sum.hpp"
#include "crypto/encoding.hpp"
#include "native_qv_cash/cash_fixture.hpp"
#include "support/allocation_probe.hpp"

TESMIR_DEFINE_ALLOCATION_PROBE()

namespace tesmir::native_qv_cash {
namespace {

using namespace testing;
using Kind = SnapshotError::Kind;

// Offsets in the funded format-1 layout.
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kGrantTagAt = 70;
constexpr std::size_t kCountAt = 323;
// In the format-2 layout: the creation clock's halted byte and the clock policy version.
constexpr std::size_t kClockPolicyAt = 510;
constexpr std::size_t kCreationHaltedAt = 592;

std::string b3sum(std::string_view tag, const Bytes& bytes) { return ::tesmir::test::b3sum_tagged(tag, bytes); }

// Success becomes the text "decoded", so a table row whose bytes are accepted by mistake fails
// with a readable mismatch instead of reading an error that is not there.
std::string decode_error(const Bytes& bytes, const Identity& expected = kIdentity) {
  auto r = snapshot::decode(bytes, expected);
  return r ? "decoded" : r.error().to_string();
}

// The check is an EXPECT because the fatal ASSERT macros return without a value and cannot be used
// in a function that returns Bytes.
Bytes funded_bytes() {
  auto b = snapshot::encode(funded_ledger());
  EXPECT_TRUE(b);
  return b ? *b : Bytes{};
}

TEST(NativeQvDeedSnapshot, FundedLedgerLayoutAndDigest) {
  const Ledger funded = funded_ledger();
  auto bytes = snapshot::encode(funded);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(bytes->size(), 343u);
  // The four magic bytes are followed by the version as 01 00, which is 1 in little-endian order.
  EXPECT_EQ(crypto::hex_encode(std::span(*bytes).first(6)), "4e51564c0100");
  // The layout as written field by field, without the codec.
  EXPECT_EQ(*bytes, raw_snapshot(funded.parts()));

  auto d = native_deed_snapshot_digest(funded);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->format_version, 1);
  EXPECT_EQ(d->bytes, *bytes);
  EXPECT_EQ(crypto::hex_encode(d->digest), b3sum("tesmir:native-qv-deed:snapshot:v1", *bytes));
}

TEST(NativeQvDeedSnapshot, ReachableShapesRoundTrip) {
  // The expected format and tag are written out for each shape, so a ledger that moved to the
  // other format would fail here even if encoder and decoder still agreed with each other.
  struct Shape {
    const char* name;
    Ledger ledger;
    std::uint16_t format;
    const char* tag;
  };
  const Shape shapes[] = {
      {"unfunded", empty_ledger(), 1, "tesmir:native-qv-deed:snapshot:v1"},
      {"funded", funded_ledger(), 1, "tesmir:native-qv-deed:snapshot:v1"},
      {"redeemed", redeemed_ledger(), 1, "tesmir:native-qv-deed:snapshot:v1"},
      {"delayed funding", Ledger::from_parts(protected_parts()), 1, "tesmir:native-qv-deed:snapshot:v1"},
      {"two-clock funding", Ledger::from_parts(clocked_parts()), 2, "tesmir:native-qv-deed:snapshot:v2"},
  };
  // Each shape is compared with the independent layout before it is decoded. A round trip alone
  // would miss an error that the encoder and decoder share.
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(snapshot::format_version(s.ledger), s.format);
    auto bytes = snapshot::encode(s.ledger);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(*bytes, raw_snapshot(s.ledger.parts()));
    auto back = snapshot::decode(*bytes, kIdentity);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(*back == s.ledger);
    // Encoding the decoded ledger must give the same bytes back, otherwise one ledger could have
    // two digests.
    EXPECT_EQ(snapshot::encode(*back).value(), *bytes);
    auto d = native_deed_snapshot_digest(s.ledger);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->format_version, s.format);
    EXPECT_EQ(crypto::hex_encode(d->digest), b3sum(s.tag, *bytes));
  }
  // The funded layout without its single-clock binding time, with the marker and row 9.
  EXPECT_EQ(snapshot::encode(Ledger::from_parts(clocked_parts()))->size(), 343u - 8 + 4 + 460);
}

TEST(NativeQvDeedSnapshot, DecoderRefusalsInTheirOrder) {
  // The bytes come from a function, so each input is built only when the loop reaches its row. The
  // expected identity defaults to the fixture's, and only rows about identity override it.
  struct Case {
    const char* name;
    std::function<Bytes()> bytes;
    std::string want;
    Identity expected = kIdentity;
  };
  // The second byte is written only when it is not zero, so a row with one value leaves the
  // neighbour alone. The 4097 row needs both: 0x01 then 0x10 reads as 0x1001 = 4097 in
  // little-endian order.
  const auto patched = [](std::size_t at, std::uint8_t value, std::uint8_t next = 0) {
    return [at, value, next] {
      Bytes b = funded_bytes();
      b[at] = value;
      if (next) b[at + 1] = next;
      return b;
    };
  };
  const auto clocked_patched = [](std::size_t at, std::uint8_t value) {
    return [at, value] {
      // These bytes come from the format-2 ledger because the clock policy and the creation
      // clock's halted byte are addressed by offsets in that layout.
      Bytes b = snapshot::encode(Ledger::from_parts(clocked_parts())).value();
      b[at] = value;
      return b;
    };
  };
  // The first byte is wrong at whatever size is asked for, so these rows carry two faults and show
  // which is reported first. Above the ceiling the size wins, exactly at the ceiling the magic
  // does, and a zero expected deed id is refused before the magic is read.
  const auto wrong_magic = [](std::size_t size) {
    return [size] {
      Bytes b(size, 0);
      b[0] = 'X';
      return b;
    };
  };
  // raw_snapshot writes the parts without the encoder's admission checks. That is needed here,
  // since snapshot::encode itself refuses such states, for example a held purchase.
  const auto with_parts = [](std::function<LedgerParts()> f) { return [f] { return raw_snapshot(f()); }; };
  // Starts from the funded ledger at revision 1 and changes only the fields a row names. The
  // liability trailer is written from the edited parts, so the row gets past the trailer
  // comparison and reaches the state check it is about.
  const auto edited = [](std::function<void(LedgerParts&)> f) {
    return [f] {
      LedgerParts p = funded_ledger().parts();
      f(p);
      return raw_snapshot(p);
    };
  };
  // The rows follow the decoder from the outside in: size, expected identity, header, tags and
  // counts, the end of the input, and last the meaning of the decoded ledger. When a new refusal
  // is added, its place in this list matters as much as its text.
  const std::vector<Case> cases = {
      {"one byte above the ceiling, wrong magic too", wrong_magic(snapshot::MAX_ENCODED_BYTES + 1), "TooLarge"},
      {"at the ceiling with a wrong magic", wrong_magic(snapshot::MAX_ENCODED_BYTES), "WrongMagic"},
      {"a zero expected deed id before the magic", wrong_magic(10), "InvalidLedger(ZeroIdentity)",
       Identity{id(1), {}}},
      {"version 2 without its marker", patched(kVersionAt, 2), "UnsupportedVersion"},
      {"version 3", patched(kVersionAt, 3), "UnsupportedVersion"},
      {"another deed's bytes", funded_bytes, "WrongIdentity", Identity{id(1), id(9)}},
      {"option tag 2", patched(kGrantTagAt, 2), "InvalidTag"},
      {"a halted byte of 2", clocked_patched(kCreationHaltedAt, 2), "InvalidTag"},
      {"clock policy 2", clocked_patched(kClockPolicyAt, 2), "InvalidLedger(UnsupportedClockPolicy)"},
      {"4097 purchases", patched(kCountAt, 0x01, 0x10), "RecordLimit"},
      {"one byte short", [] { Bytes b = funded_bytes(); b.pop_back(); return b; }, "Truncated"},
      {"one byte more", [] { Bytes b = funded_bytes(); b.push_back(0); return b; }, "TrailingBytes"},
      {"a trailer one higher", [] { Bytes b = funded_bytes(); b[b.size() - 16] += 1; return b; }, "LiabilityMismatch"},
      {"purchase status 3",
       [] { Bytes b = raw_snapshot(purchase_parts({held_purchase(40)}, 2)); b[b.size() - 17] = 3; return b; },
       "InvalidTag"},
      {"two purchases under one id",
       [] {
         // The last record starts 16 trailer bytes and 153 record bytes before the end, and its
         // first 32 bytes are its id. Overwriting them with 40 repeats the first purchase's id, so
         // an equal neighbour is refused just like a falling one.
         Bytes b = raw_snapshot(purchase_parts({held_purchase(40), held_purchase(50)}, 3));
         const std::size_t second = b.size() - 16 - 153;
         std::fill(b.begin() + static_cast<std::ptrdiff_t>(second), b.begin() + static_cast<std::ptrdiff_t>(second) + 32, 40);
         return b;
       },
       "NonCanonicalOrder"},
      {"a held purchase", with_parts([] { return purchase_parts({held_purchase(40)}, 2); }), "UnreachableState"},
      {"a resolved purchase with too few revisions",
       with_parts([] {
         // In these fixtures funding is revision 1 and each held purchase adds one. A purchase
         // that is already delivered needs a further revision for its resolution, so revision 2
         // cannot hold both steps.
         auto x = held_purchase(40);
         x.status = purchase_status::Delivered{Execution{id(60), 160}, id(61)};
         return purchase_parts({x}, 2);
       }),
       "InvalidRevisionHistory"},
      {"revision 3", edited([](LedgerParts& p) { p.revision = 3; }), "UnreachableState"},
      {"revision 2 with principal left",
       edited([](LedgerParts& p) { p.revision = 2; p.last_execution = Execution{id(7), kGrant.maturity}; }),
       "UnreachableState"},
      {"revision 2 before maturity",
       edited([](LedgerParts& p) { p.revision = 2; p.principal_cash = 0; p.last_execution = Execution{id(7), 999}; }),
       "UnreachableState"},
      {"revision 1 with realized cash", edited([](LedgerParts& p) { p.realized_cash = 7; }), "InvalidFundingSeed"},
      {"revision 1 with principal spent", edited([](LedgerParts& p) { p.principal_cash = 1; }), "InvalidFundingSeed"},
      {"a ledger its check refuses", edited([](LedgerParts& p) { p.principal_cash += 1; }),
       "InvalidLedger(InvalidState)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(c.bytes(), c.expected), c.want) << c.name;
  }
}

TEST(NativeQvDeedSnapshot, AnUnholdableCountIsRefusedWithoutAllocating) {
  Bytes b = funded_bytes();
  b[kCountAt] = 1;  // one purchase of at least 153 bytes, and only the 16-byte trailer left
  // The result lives outside the probe's scope and is filled in place. The input is also built
  // before the probe starts, so the count covers the decode call alone.
  std::optional<SnapshotOutcome<Ledger>> r;
  {
    test::AllocationProbe probe;
    r.emplace(snapshot::decode(b, kIdentity));
    EXPECT_EQ(probe.total(), 0u);
  }
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, Kind::Truncated);

  // The same holds for an input over the ceiling.
  const Bytes big(snapshot::MAX_ENCODED_BYTES + 1, 0);
  std::optional<SnapshotOutcome<Ledger>> too_large;
  {
    test::AllocationProbe probe;
    too_large.emplace(snapshot::decode(big, kIdentity));
    EXPECT_EQ(probe.total(), 0u);
  }
  EXPECT_EQ(too_large->error().kind, Kind::TooLarge);
}

TEST(NativeQvDeedSnapshot, EncoderRefusesWhatStorageWouldNotAdmit) {
  // Original and remaining principal are raised together, because principal above the original is
  // refused as InvalidState. With both at the maximum, the single unit of realized cash is what
  // carries the liabilities past 128 bits.
  LedgerParts overflowing = funded_ledger().parts();
  overflowing.original_principal = overflowing.principal_cash = U128_MAX;
  overflowing.realized_cash = 1;
  struct Case {
    const char* name;
    LedgerParts parts;
    std::string want;
  };
  const Case cases[] = {
      {"liabilities past 128 bits", overflowing, "InvalidLedger(Overflow)"},
      {"a held purchase", purchase_parts({held_purchase(40)}, 2), "UnreachableState"},
  };
  for (const Case& c : cases) {
    auto r = snapshot::encode(Ledger::from_parts(c.parts));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.want) << c.name;
    // The digest must pass on the encoder's refusal unchanged, so no digest exists for a ledger
    // that could not be stored.
    EXPECT_EQ(native_deed_snapshot_digest(Ledger::from_parts(c.parts)).error().to_string(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tesmir::native_qv_cash
