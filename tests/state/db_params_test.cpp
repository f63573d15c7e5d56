// Sealed parameter readers and the native reference host's values: exact byte forms,
// defaults only for absent keys, and the refusal texts.
#include <gtest/gtest.h>

#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/stores/accounts/birth_evals.hpp"
#include "state/stores/admission_bands.hpp"
#include "state/stores/deeds/state_values.hpp"
#include "state/stores/governance/scheduled_verbs.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "state/stores/loans/loan_rules_opened.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

// Emits the lowest byte of `x` first and shifts right by 8 each round, so le(120, 4) gives 0x78
// followed by three zero bytes. `n` sets the width apart from the value, which lets a test store a
// good number in a wrong width; bytes of `x` beyond `n` are dropped.
Bytes le(std::uint64_t x, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i, x >>= 8) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Fills a slot as two meta entries: `<slot>_claim` holds the purpose as a quoted JSON string, and
// the slot itself holds the value as plain decimal text. A later call on the same slot replaces
// both, which the tests use to change a value or its owner. A failed ASSERT here returns from this
// helper only, and the calling test runs on.
void claim(StateDb& db, std::string_view slot, std::string_view purpose, std::string_view value) {
  ASSERT_TRUE(db.put_meta(std::string(slot) + "_claim", v("\"" + std::string(purpose) + "\"")));
  ASSERT_TRUE(db.put_meta(slot, v(value)));
}

TEST(StateDbSealed, AdmissionBands) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // The plain reader reports an absent band as nullopt, while the reader on the next line fills in
  // a default.
  EXPECT_EQ(state::read_sealed_admission_band(*db, "max_past_drift_seconds").value(), std::nullopt);
  EXPECT_EQ(state::max_future_skew_seconds(*db).value(), 300u);  // fresh database: the default
  ASSERT_TRUE(db->put_meta("max_future_skew_seconds", le(120, 4)));
  EXPECT_EQ(state::max_future_skew_seconds(*db).value(), 120u);
  // The same number, 120, in eight bytes: the width alone makes it refused.
  ASSERT_TRUE(db->put_meta("max_future_skew_seconds", le(120, 8)));
  EXPECT_EQ(err(state::max_future_skew_seconds(*db).error()),
            "storage error: sealed admission band `max_future_skew_seconds`: expected 4 bytes, got 8");
  ASSERT_TRUE(db->remove_meta("max_future_skew_seconds"));
  // With the band removed again, a stored genesis timestamp is all that differs from the fresh
  // database above. It turns the same absence from the default of 300 into an error.
  ASSERT_TRUE(db->put_meta("genesis_timestamp", le(1, 8)));
  EXPECT_EQ(err(state::max_future_skew_seconds(*db).error()),
            "storage error: sealed admission band `max_future_skew_seconds`: missing after genesis initialization");
}

TEST(StateDbSealed, StorageRateAndLoanRules) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const std::string key = "storage_rate_v1_velkins_per_mb_year";
  auto rate = state::read_storage_rate(*db);
  ASSERT_FALSE(rate);
  // This error is of kind Other, and its text comes without the "storage error: " prefix that the
  // admission bands carry.
  EXPECT_TRUE(rate.error().is(ErrorKind::Other));
  EXPECT_EQ(err(rate.error()),
            "storage rate unsealed: meta key `storage_rate_v1_velkins_per_mb_year` is absent. The biller reads the "
            "sealed rate_versions[1] and has no compiled default to fall back to; this database was never seeded "
            "by commit_genesis_manifesto_for_epoch.");
  ASSERT_TRUE(db->put_meta(key, Bytes(7, 1)));
  EXPECT_EQ(err(state::read_storage_rate(*db).error()),
            "storage rate malformed: meta key `storage_rate_v1_velkins_per_mb_year` holds 7 bytes, expected 8. A "
            "malformed seal is not a seal.");
  // Eight zero bytes pass the length check, so this reaches the separate refusal of a zero rate.
  ASSERT_TRUE(db->put_meta(key, Bytes(8, 0)));
  EXPECT_EQ(err(state::read_storage_rate(*db).error()),
            "storage rate malformed: meta key `storage_rate_v1_velkins_per_mb_year` holds 0 velkins per MB-year. "
            "Free storage is not a sealed policy.");
  ASSERT_TRUE(db->put_meta(key, le(5000, 8)));
  EXPECT_EQ(state::read_storage_rate(*db).value(), 5000u);

  EXPECT_EQ(state::read_loan_rules_opened_at(*db).value(), std::nullopt);
  // Unlike the rate, this value is decimal text and not little-endian bytes. Spaces around the
  // number are accepted, but the same digits inside quotes are a string and are refused rather
  // than read as absent.
  ASSERT_TRUE(db->put_meta("loan_rules_v1_opened_at", v(" 1800000000 ")));
  EXPECT_EQ(state::read_loan_rules_opened_at(*db).value(), 1800000000u);
  ASSERT_TRUE(db->put_meta("loan_rules_v1_opened_at", v("\"1800000000\"")));
  EXPECT_EQ(err(state::read_loan_rules_opened_at(*db).error()),
            "storage error: `loan_rules_v1_opened_at` is present but is not a timestamp; refusing to read "
            "loan_rules_v1 as never opened");
}

TEST(StateDbSealed, ScheduledVerbRecords) {
  const std::string undated =
      "storage error: scheduled verb ENABLE for transfer decodes but names no `activation_time`; a record that does "
      "not say when is not a schedule";
  struct Case {
    const char* json;
    std::string want;
  };
  // An empty `want` means the record is accepted. 9223372036854775807 is the largest signed 64-bit
  // value; one more still decodes as JSON but counts as naming no time, as do a fraction, a string
  // and an object wrapped in an array. The last record lacks its closing brace and is 20
  // characters long, hence column 20 in its error.
  const std::vector<Case> cases = {
      {R"({"activation_time":-5,"by":"x"})", ""},
      {R"({"activation_time":9223372036854775807})", ""},
      {R"({"activation_time":9223372036854775808})", undated},
      {R"({"activation_time":1.5})", undated},
      {R"({"activation_time":"5"})", undated},
      {R"([{"activation_time":5}])", undated},
      {R"({})", undated},
      {R"({"activation_time":5)",
       "storage error: scheduled verb ENABLE for transfer is present but does not decode (EOF while parsing an "
       "object at line 1 column 20); refusing to admit a verb whose governance state cannot be read"},
  };
  for (const auto& c : cases) {
    auto r = check_scheduled_verb_record("transfer", ScheduledVerbDirection::Enable, v(c.json));
    if (c.want.empty()) EXPECT_TRUE(r) << c.json;
    else EXPECT_EQ(r ? "" : err(r.error()), c.want) << c.json;
  }
  // The other direction and another verb name, to show that both are carried into the text and not
  // fixed in it.
  auto d = check_scheduled_verb_record("x", ScheduledVerbDirection::Disable, v("[]"));
  EXPECT_NE(err(d.error()).find("scheduled verb DISABLE for x"), std::string::npos);
}

TEST(StateDbSealed, SlotGatesAndFaucetEngine) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  EXPECT_FALSE(state::heartbeat_rail_active(*db, 100).value());
  EXPECT_EQ(state::account_birth_evals(*db).value(), 0u);
  claim(*db, "reserved_activation_ts_42", "heartbeat_rail_v1", "100");
  EXPECT_FALSE(state::heartbeat_rail_active(*db, 99).value());
  // The gate is inclusive: closed at 99, open at exactly 100. A negative time below gives a plain
  // false and not an error.
  EXPECT_TRUE(state::heartbeat_rail_active(*db, 100).value());
  EXPECT_FALSE(state::heartbeat_rail_active(*db, -1).value());
  claim(*db, "reserved_u64_02", "account_birth_evals_v1", "1000");
  // Values above 64 are cut to 64, so 1000 reads as 64 while 7 stays 7.
  EXPECT_EQ(state::account_birth_evals(*db).value(), 64u);
  claim(*db, "reserved_u64_02", "account_birth_evals_v1", "7");
  EXPECT_EQ(state::account_birth_evals(*db).value(), 7u);
  // The value is still 7, but the claim names another purpose, so the slot reads as 0, just as
  // when it was unclaimed.
  claim(*db, "reserved_u64_02", "someone_else_v1", "7");
  EXPECT_EQ(state::account_birth_evals(*db).value(), 0u);

  EXPECT_TRUE(state::load_faucet_engine(*db).value().faucets.empty());
  // A present value of no bytes is not treated like an absent key: absence gave an empty engine,
  // this must fail to decode.
  ASSERT_TRUE(db->put_meta("faucet_engine", Bytes{}));
  auto bad = state::load_faucet_engine(*db);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Other));
  // The expected tail comes from running the decoder on the same bytes, so only the prefix is
  // pinned here and the decoder may reword its own error.
  EXPECT_EQ(err(bad.error()), "faucet_engine deserialize: " + records::decode_faucet_engine(Bytes{}).error());
}

// ---------------------------------------------------------------- native reference values

Bytes m4(std::uint16_t version, std::uint8_t kind, std::uint64_t value) {
  // Lays the record out by hand as two version bytes, one kind byte and eight value bytes, 11 in
  // all, with both numbers little-endian.
  Bytes out = le(version, 2);
  out.push_back(kind);
  auto v8 = le(value, 8);
  out.insert(out.end(), v8.begin(), v8.end());
  return out;
}

TEST(StateDbNativeReference, HorizonFloorAndShellLatch) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  EXPECT_EQ(state::read_m4_horizon_floor(*db).value(), std::nullopt);
  // Ties the real encoder to the hand-built layout, so that the cases below do not depend on the
  // encoder they check.
  EXPECT_EQ(encode_tagged_u64(86400), m4(4, 4, 86400));
  const std::string prefix = "storage error: native reference M4 state: ";
  struct Case {
    Bytes value;
    std::string want;  // empty: accepted
  };
  const Bytes rec = m4(4, 4, 86400);
  Bytes long_rec = rec;
  long_rec.push_back(0);
  // Both bounds are inclusive: 86400 is one day in seconds, and 3155760000 is 100 years of 365.25
  // days. One second outside either is refused. Kind 10 is the one the shell latch uses, so a
  // latch record cannot pass as a horizon floor.
  const std::vector<Case> cases = {
      {m4(4, 4, 86400), ""},
      {m4(4, 4, 3155760000), ""},
      {m4(4, 4, 86399), prefix + "horizon floor outside 1 d ..= 100 y"},
      {m4(4, 4, 3155760001), prefix + "horizon floor outside 1 d ..= 100 y"},
      {m4(4, 10, 86400), prefix + "record version, kind or canonical encoding mismatch"},
      {m4(3, 4, 86400), prefix + "record version, kind or canonical encoding mismatch"},
      {Bytes(rec.begin(), rec.end() - 1), prefix + "decoding: io error: unexpected end of file"},
      {long_rec, prefix + "decoding: Slice had bytes remaining after deserialization"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->put_meta(kM4HorizonFloorKey, c.value));
    auto r = state::read_m4_horizon_floor(*db);
    // `*r` is checked too, because an absent record would also be a success, only without a value.
    if (c.want.empty()) EXPECT_TRUE(r && *r) << c.value.size();
    else EXPECT_EQ(r ? "" : err(r.error()), c.want);
  }

  // The shell latch: the slot's time has come -> the write carrying `now`; once latched,
  // nothing more, whatever the slot says.
  EXPECT_EQ(state::deed_shell_activated(*db, 500).value(), std::nullopt);  // unclaimed
  claim(*db, "reserved_activation_ts_02", "deed_shell_activation_v1", "500");
  EXPECT_EQ(state::deed_shell_activated(*db, 499).value(), std::nullopt);
  auto w = state::deed_shell_activated(*db, 500).value();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->key, kM4ShellLatchKey);
  EXPECT_EQ(w->value, m4(4, 10, 500));
  // The call above hands back the write, and the test stores it here; the latch reads as 500 from
  // then on.
  ASSERT_TRUE(db->put_meta(w->key, w->value));
  EXPECT_EQ(state::read_m4_shell_latch(*db).value(), 500u);
  claim(*db, "reserved_activation_ts_02", "deed_shell_activation_v1", "4102444800");  // dormant
  EXPECT_EQ(state::deed_shell_activated(*db, 9999).value(), std::nullopt);
  // The reverse mix-up: a well-formed record of the horizon floor's kind under the latch key is
  // refused.
  ASSERT_TRUE(db->put_meta(kM4ShellLatchKey, m4(4, 4, 1)));
  EXPECT_EQ(err(state::read_m4_shell_latch(*db).error()), prefix + "record version, kind or canonical encoding mismatch");
}

TEST(StateDbNativeReference, SignalFeeState) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  EXPECT_EQ(state::read_signal_fee_schedule(*db).value(), SignalFeeState{});
  ASSERT_TRUE(db->put_meta("signal_fee_activation_day", le(20000, 8)));
  ASSERT_TRUE(db->put_meta("signal_paid_receipts", le(12, 8)));
  // 4294967295 is the largest value a u32 holds, yet it is stored in eight bytes like the other
  // counters.
  ASSERT_TRUE(db->put_meta("signal_effective_k", le(4294967295ull, 8)));
  // The last field is set above 64 bits, so a round trip that kept only its low half would fail
  // the comparison below.
  const SignalFeeFloor floor{2, 900, 5, u128{1} << 100};
  const Bytes floor_bytes = encode_signal_fee_floor(floor);
  ASSERT_EQ(floor_bytes.size(), 38u);
  ASSERT_TRUE(db->put_meta(kSignalFeeFloorKey, floor_bytes));
  EXPECT_EQ(state::read_signal_fee_schedule(*db).value(), (SignalFeeState{20000, 12, 4294967295u, floor}));

  // The width is right and the value is one too large; the four-byte value after it is small
  // enough but of the wrong width. Each has its own error.
  ASSERT_TRUE(db->put_meta("signal_effective_k", le(4294967296ull, 8)));
  EXPECT_EQ(err(state::read_signal_fee_schedule(*db).error()),
            "storage error: native reference v2 state signal_effective_k: k exceeds u32");
  ASSERT_TRUE(db->put_meta("signal_effective_k", le(1, 4)));
  EXPECT_EQ(err(state::read_signal_fee_schedule(*db).error()),
            "storage error: native reference v2 state signal_effective_k: counter is not 8 bytes");
  // The four-byte counter must go first, since it would be refused whatever floor record the cases
  // below store.
  ASSERT_TRUE(db->remove_meta("signal_effective_k"));

  const std::string fp = "storage error: signal state signal_fee_floor: ";
  struct Case {
    Bytes value;
    std::string want;
  };
  Bytes v2 = floor_bytes;
  // Byte 0 is the low byte of the version tag, so the record changes version and keeps its length
  // and other fields.
  v2[0] = 2;
  Bytes longer = floor_bytes;
  longer.push_back(0);
  const std::vector<Case> cases = {
      {Bytes{1}, fp + "record shorter than its version tag"},
      {v2, fp + "record version 2 is not readable here"},
      {Bytes(floor_bytes.begin(), floor_bytes.end() - 1), fp + "io error: unexpected end of file"},
      {longer, fp + "Slice had bytes remaining after deserialization"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->put_meta(kSignalFeeFloorKey, c.value));
    auto r = state::read_signal_fee_schedule(*db);
    EXPECT_EQ(r ? "" : err(r.error()), c.want);
  }
}

TEST(StateDbNativeReference, SignalFeeSlotsAreDownOnly) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // With no slot claimed, the four defaults apply.
  EXPECT_EQ(state::read_signal_fee_slots(*db).value(), (SignalFeeSlots{2, 1000, 6, 10000}));
  claim(*db, "reserved_u64_06", "signal_fee_halving_years_v1", "3");
  // A halving period of 3 is above the default of 2, and the whole read fails instead of falling
  // back to the default.
  EXPECT_EQ(err(state::read_signal_fee_slots(*db).error()),
            "native reference v2: signal_fee_halving_years_v1 (reserved_u64_06) holds 3, outside its down-only "
            "range; refusing rather than charging a fee nobody may raise");
  // Puts this slot back in range, so that the results below depend on the other slots alone.
  claim(*db, "reserved_u64_06", "signal_fee_halving_years_v1", "2");
  claim(*db, "reserved_u64_08", "signal_fee_halvings_to_zero_v1", "0");
  EXPECT_EQ(state::read_signal_fee_slots(*db).value(), (SignalFeeSlots{2, 1000, 0, 10000}));
  // Zero is a valid number of halvings but not a valid receipts base, so the lower bound differs
  // by slot.
  claim(*db, "reserved_u64_07", "signal_fee_receipts_base_v1", "0");
  EXPECT_FALSE(state::read_signal_fee_slots(*db));

  EXPECT_TRUE(signal_fee_slot_in_range("reserved_u64_09", 0));
  EXPECT_FALSE(signal_fee_slot_in_range("reserved_u64_09", 10001));
  EXPECT_FALSE(signal_fee_slot_in_range("reserved_u64_10", 1));
  // The fields line up with slots 06 to 09 in order, and each is the highest value still allowed:
  // 1 and 3 pass by being equal, while 2, 501 and 71 are each one above their limit and fail.
  const SignalFeeFloor floor{1, 500, 3, 70};
  EXPECT_TRUE(signal_fee_within_floor(1, "reserved_u64_06", floor));
  EXPECT_FALSE(signal_fee_within_floor(2, "reserved_u64_06", floor));
  EXPECT_FALSE(signal_fee_within_floor(501, "reserved_u64_07", floor));
  EXPECT_TRUE(signal_fee_within_floor(3, "reserved_u64_08", floor));
  EXPECT_FALSE(signal_fee_within_floor(71, "reserved_u64_09", floor));
}

}  // namespace
}  // namespace tesmir::state
