// The M4 record keys, the two deed-shell gates, the governed deed horizon, the signal-fee
// schedule under its floor, and the mandate digest against an outside BLAKE3.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "crypto/encoding.hpp"
#include "state/db_test_util.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "support/b3sum.hpp"

namespace tesmir::state {
namespace {
namespace deed_gates_cases {

using namespace dbtest;

Bytes32 filled(std::uint8_t v) {
  Bytes32 out{};
  out.fill(v);
  return out;
}
// Repeats one encoded byte 32 times, giving 64 characters (0x01 becomes "01" 32 times over), so
// the expected keys are spelled without the key builders under test.
std::string hex_of(std::uint8_t v) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += crypto::hex_encode(Bytes{v});
  return out;
}

// Writes the two rows a governed slot consists of: `<slot>_claim` with the purpose in double
// quotes, and the slot itself with the value as plain text. A second call for the same slot
// replaces both. A failed ASSERT here leaves only this helper; the calling test goes on.
void claim(StateDb& db, std::string_view slot, std::string_view purpose, std::string_view value) {
  ASSERT_TRUE(db.put_meta(std::string(slot) + "_claim", v("\"" + std::string(purpose) + "\"")));
  ASSERT_TRUE(db.put_meta(slot, v(value)));
}

TEST(NativeQvDeedM4Keys, KeysSpellIdsAndNumbersInFixedWidth) {
  // Three different fill bytes, so that swapped or mixed-up ids give a different key.
  const Bytes32 chain = filled(0xAB), deed = filled(0x01), other = filled(0x2C);
  const std::string pair = hex_of(0xAB) + ":" + hex_of(0x01);
  struct Case {
    std::string got, want;
  };
  // The corpus and delivery numbers are padded to ten digits, the width of 4294967295, the largest
  // 32-bit value; the intent's 42 is padded to twenty, enough for any 64-bit value. Padding makes
  // text order agree with number order. The closing 1, 3 and 0 of the intent and outpoint keys are
  // not padded.
  const Case cases[] = {
      {hex_pair_key(chain, deed), pair},
      {m4_deed_key(kM4Prefix, chain, deed), "native_reference_m4:deed:" + pair},
      {m4_posted_key(kM4Prefix, chain, deed), "native_reference_m4:posted:" + pair},
      {m4_posted_plain_key(kM4Prefix, chain, deed), "native_reference_m4:posted_plain:" + pair},
      {m4_corpus_key(kM4Prefix, chain, deed, 7), "native_reference_m4:corpus:" + pair + ":0000000007"},
      {m4_delivery_key(kM4Prefix, chain, deed, 4294967295u), "native_reference_m4:delivery:" + pair + ":4294967295"},
      {m4_intent_key(kM4Prefix, chain, deed, 42, 1), "native_reference_m4:intent:" + pair + ":00000000000000000042:1"},
      {m4_evidence_key(kM4Prefix, chain, other), "native_reference_m4:evidence:" + hex_of(0xAB) + ":" + hex_of(0x2C)},
      {m4_outpoint_key(kM4Prefix, ltc_network_tag(true), other, 3),
       "native_reference_m4:outpoint:tltc:" + hex_of(0x2C) + ":3"},
      {m4_outpoint_key(kM4Prefix, ltc_network_tag(false), other, 0),
       "native_reference_m4:outpoint:ltc:" + hex_of(0x2C) + ":0"},
      {fee_reserve_key_v2(chain, deed), "reserve_2:native_reference_fee_reserve:v2:" + pair},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // 64 characters for each id and one for the colon.
  EXPECT_EQ(hex_pair_key(chain, deed).size(), 129u);
}

TEST(NativeQvDeedM4Gates, ShellOpensAtItsSlotValueAndTheLatchHoldsItOpen) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  auto active = [&](Timestamp now) { return deed_shell_active(*db, now).value(); };
  auto latched = [&](Timestamp now) { return deed_shell_active_latched(*db, now).value(); };
  EXPECT_FALSE(active(5'000'000'000));  // unclaimed
  // This value is below the 5'000'000'000 asked about next, so a plain comparison would open the
  // shell; the expected answer is still closed.
  claim(*db, "reserved_activation_ts_02", "deed_shell_activation_v1", "4102444800");
  EXPECT_FALSE(active(5'000'000'000));  // dormant
  // The bound is inclusive: one second earlier is closed, the exact value is open.
  claim(*db, "reserved_activation_ts_02", "deed_shell_activation_v1", "1800000000");
  EXPECT_FALSE(active(1'799'999'999));
  EXPECT_TRUE(active(1'800'000'000));
  // A slot value above the signed range is never reached, not even by a negative time.
  claim(*db, "reserved_activation_ts_02", "deed_shell_activation_v1", "18446744073709551611");
  // 18446744073709551611 is 2^64 - 5, which turns into -5 when cast to a signed 64-bit number.
  // After such a cast, a time of -5 would count as having reached it.
  EXPECT_FALSE(active(-5));
  // The value 1 is long past, yet the gate stays closed, because the claim names another purpose.
  claim(*db, "reserved_activation_ts_02", "other_purpose_v1", "1");
  EXPECT_FALSE(active(1'800'000'000));

  // The latch answers first: open while the slot is unclaimed.
  ASSERT_TRUE(db->remove_meta("reserved_activation_ts_02_claim"));
  // The slot row still holds 1, but with its claim row gone and no latch written the latched gate
  // is closed too.
  EXPECT_FALSE(latched(1'800'000'000));
  // Eleven bytes in all: these three and the eight appended below. The next test stores the same
  // three with a single byte after them and expects an error.
  Bytes latch = {4, 0, 10};
  for (int i = 0; i < 8; ++i) latch.push_back(i == 0 ? 7 : 0);
  ASSERT_TRUE(db->put_meta(kM4ShellLatchKey, latch));
  EXPECT_TRUE(latched(1'800'000'000));
  // The plain gate does not look at the latch, so the two gates now disagree at the same time.
  EXPECT_FALSE(active(1'800'000'000));
}

TEST(NativeQvDeedM4Gates, UnreadableSlotOrLatchIsAnErrorNeverOpen) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // Claimed but never seeded.
  ASSERT_TRUE(db->put_meta("reserved_activation_ts_02_claim", v("\"deed_shell_activation_v1\"")));
  // A claim without a value must come back as an error, not as "closed", which would hide the
  // missing row.
  auto shell = deed_shell_active(*db, 2'000'000'000);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().message(),
            "storage error: reserved slot `reserved_activation_ts_02` is claimed but was never seeded: present but "
            "unreadable; refusing to read it as absent");
  // This tests the result itself, not the bool inside it: with no latch stored, the slot's error
  // comes through the latched gate.
  EXPECT_FALSE(deed_shell_active_latched(*db, 2'000'000'000));
  ASSERT_TRUE(db->remove_meta("reserved_activation_ts_02_claim"));
  // With the claim removed the slot alone would answer "closed", so the error below can only come
  // from the truncated latch.
  ASSERT_TRUE(db->put_meta(kM4ShellLatchKey, Bytes{4, 0, 10, 1}));
  auto latch = deed_shell_active_latched(*db, 2'000'000'000);
  ASSERT_FALSE(latch);
  EXPECT_TRUE(latch.error().is(ErrorKind::Storage));
  ASSERT_TRUE(db->put_meta("reserved_u64_05_claim", v("\"deed_max_horizon_secs_v1\"")));
  // The default horizon is for an unclaimed slot; a claimed one without a value is a storage
  // error.
  EXPECT_TRUE(deed_max_horizon_secs(*db).error().is(ErrorKind::Storage));
}

TEST(NativeQvDeedM4Gates, HorizonIsRefusedByNameOutsideItsBounds) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // With nothing claimed the horizon is 365 days in seconds.
  EXPECT_EQ(deed_max_horizon_secs(*db).value(), 31'536'000u);
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;  // nothing: refused
  };
  // Both ends are accepted and one second beyond either is refused. The lower bound is one day,
  // the upper one 36'525 days, or 100 years of 365.25 days.
  const Case cases[] = {{"86400", 86'400}, {"3155760000", 3'155'760'000}, {"86399", {}}, {"3155760001", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    claim(*db, "reserved_u64_05", "deed_max_horizon_secs_v1", c.value);
    auto r = deed_max_horizon_secs(*db);
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
      continue;
    }
    ASSERT_FALSE(r);
    // The value was readable but out of range, hence a different kind from the storage errors of
    // the test above.
    EXPECT_TRUE(r.error().is(ErrorKind::Other));
    EXPECT_EQ(r.error().message(), std::string("native reference v2: deed_max_horizon_secs_v1 (reserved_u64_05) holds ") +
                                       c.value +
                                       " s, outside 86400..=3155760000; refusing rather than substituting a horizon "
                                       "nobody voted for");
  }
}

TEST(NativeQvDeedM4Gates, FloorLowersEachSignalFeeValueOnItsOwn) {
  const SignalFeeFloor defaults{2, 1000, 6, 10000};
  // Each field is one above its default, so a floor left like this must change nothing; only the
  // field lowered in the loop may show in the result.
  const SignalFeeFloor above{3, 1001, 7, 10001};
  EXPECT_EQ([&] {
    TempDir tmp;
    auto db = open_ok(tmp.path);
    return signal_fee_schedule(*db).value();
  }(), defaults);
  for (int field = 0; field < 4; ++field) {
    SCOPED_TRACE(field);
    // A new store each round, because the slot claimed at the end of a round would otherwise carry
    // over into the next.
    TempDir tmp;
    auto db = open_ok(tmp.path);
    // For field 1 the floor becomes {3, 999, 7, 10001} and the expected schedule {2, 999, 6,
    // 10000}: the smaller value is taken field by field.
    SignalFeeFloor floor = above, want = defaults;
    switch (field) {
      case 0: floor.halving_years = want.halving_years = 1; break;
      case 1: floor.receipts_base = want.receipts_base = 999; break;
      case 2: floor.halvings_to_zero = want.halvings_to_zero = 5; break;
      default: floor.foreign_velkins = want.foreign_velkins = 9999; break;
    }
    ASSERT_TRUE(db->put_meta(kSignalFeeFloorKey, encode_signal_fee_floor(floor)));
    EXPECT_EQ(signal_fee_schedule(*db).value(), want);
    // A claimed slot below the floor keeps its own value.
    claim(*db, "reserved_u64_09", "signal_fee_foreign_velkins_v1", "10");
    // Only the claimed field moves. In the last round 10 replaces the floor's 9999, and the other
    // three stay at their defaults.
    SignalFeeFloor claimed = want;
    claimed.foreign_velkins = 10;
    EXPECT_EQ(signal_fee_schedule(*db).value(), claimed);
  }
}

std::string b3sum(std::string_view tag, const Bytes& bytes) { return ::tesmir::test::b3sum_tagged(tag, bytes); }

TEST(NativeQvDeedM4Keys, MandateDigestIsTaggedBlake3OfTheCanonicalBytes) {
  records::MandateV2 m;
  m.chain_domain = filled(9);
  m.maturity = 1'900'000'000;
  m.created_at = 1'789'040'100;
  m.valuation_pair = {1, 0};
  m.sources = {records::MandateSource{filled(1), AccountId{filled(2)}, 3},
               records::MandateSource{filled(4), AccountId{filled(5)}, 6}};
  m.ratchet = {records::RatchetRow{100, 200}};
  m.fill_ceiling_bps = 2500;
  auto d = m.digest();
  ASSERT_TRUE(d) << d.error().message();
  const Bytes canonical = wire::encode(m);
  // 383 bytes: two sources of 68 each, one ratchet row of 8, and 239 for the rest. The digest
  // check below encodes with the same function, so this size is what catches a field added to or
  // dropped from the encoding.
  EXPECT_EQ(canonical.size(), 239u + 2 * 68 + 8);
  EXPECT_EQ(crypto::hex_encode(*d), b3sum("tesmir-native-reference-mandate-v2", canonical));
}

}  // namespace deed_gates_cases
}  // namespace
}  // namespace tesmir::state
