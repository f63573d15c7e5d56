// The ceremony's stored forms and seeding steps one by one: the value encoders and manifest
// readers, the emission curve seal, the activation gates and reserved slots, the sealed
// values and registries, and the commit steps around them.
#include <gtest/gtest.h>

#include <algorithm>

#include "genesis/ceremony_fixture.hpp"
#include "core/json/reader.hpp"
#include "genesis/ceremony/emission_seal.hpp"
#include "genesis/ceremony/encoders.hpp"
#include "genesis/ceremony/events.hpp"
#include "genesis/ceremony/manifesto.hpp"
#include "genesis/ceremony/seal_values.hpp"

namespace tesmir::genesis {
namespace {

using namespace testing;

// Gives the stored bytes as they are, for rows that are not text. An absent key and a failed read
// both come back empty, so a test that must tell absence from an empty value asks has() instead.
Bytes raw_of(const state::StateDb& db, std::string_view key) {
  auto v = db.get_meta(key);
  return v && *v ? **v : Bytes{};
}
// Looks at presence alone, so a row holding an empty value still counts. A failed read answers
// false, just like an absent key.
bool has(const state::StateDb& db, std::string_view key) {
  auto v = db.get_meta(key);
  return v && v->has_value();
}

// ---------------------------------------------------------------- encoders and readers

TEST(CeremonyEncoders, TextsOfEveryEncoder) {
  // The list is positional: rise, fall, shift, onset. Swapping two numbers would encode another
  // curve without any error.
  EXPECT_EQ(encode_json_curve_params({2, 3, 6, 3}), "[2,3,6,3]");
  EXPECT_EQ(encode_json_curve_version(), "1");
  EXPECT_EQ(encode_json_curve_family(), "\"BELL\"");
  EXPECT_EQ(encode_json_bool(false), "false");
  json::Object unsorted;
  unsorted.push_back("2", json::Value("b"));
  unsorted.push_back("1", json::Value("a\n\x01"));
  EXPECT_EQ(encode_json_object(unsorted), R"({"1":"a\n\u0001","2":"b"})");
  EXPECT_EQ(encode_json_value(json::Value(json::Object{})), "{}");
  EXPECT_EQ(encode_json_u64_list({}), "[]");
  // The largest u64 has to keep all its digits. A detour through a double would round it, as
  // doubles are exact only up to 2^53.
  EXPECT_EQ(encode_json_u64_list(std::vector<std::uint64_t>{1, 18446744073709551615u}), "[1,18446744073709551615]");
  EXPECT_EQ(encode_json_u32_text_map({{1, "x-wing-draft-02"}}), R"({"1":"x-wing-draft-02"})");
  EXPECT_EQ(encode_json_text_list(std::vector<std::string>{"a", "b\"c"}), R"(["a","b\"c"])");
  // Sorting reaches objects nested inside a list, while the order of the list itself is kept: a
  // moves ahead of b, and -3 stays last.
  const json::Value list = J(R"([{"b":1,"a":[true,null]},-3])");
  EXPECT_EQ(encode_json_value_list(list.as_array()), R"([{"a":[true,null],"b":1},-3])");
  EXPECT_EQ(hex_lower(Bytes{0x0a, 0xff}), "0aff");
  EXPECT_EQ(hex_lower(Bytes{}), "");
}

TEST(CeremonyEncoders, ManifestArrayReaders) {
  // This reader is lenient: the negative, the text and the fraction are dropped, and 257 is cut to
  // its low byte, 257 - 256 = 1. Six elements therefore give three bytes, and positions in the
  // result do not match positions in the manifest.
  EXPECT_EQ(collect_json_bytes(J(R"([1, -1, "a", 257, 2.5, 3])").as_array()), (Bytes{1, 1, 3}));
  EXPECT_TRUE(collect_json_bytes(J("[]").as_array()).empty());
  EXPECT_EQ(collect_json_u64s(J(R"([1, "a", 2])").as_array()), (std::vector<std::uint64_t>{1, 2}));

  // For refused results only: the error, its field and the text in it are read without a check.
  auto text_of = [](const Result<Bytes32>& r) {
    const auto* t = r.error().field("0");
    return *t->as_text();
  };
  // The digest reader refuses where the lenient readers above skip. The cases go from the outside
  // in: not an array, wrong length, an element of the wrong type, an element out of range.
  EXPECT_EQ(text_of(read_whitepaper_digest(J(R"("ab")"))),
            "`whitepaper_one_sha256` must be an array of 32 integers, but it is not an array at all. It is the "
            "canonical whitepaper digest and the chain identity commits to it; it cannot be guessed.");
  json::Array ints(31, json::Value(std::uint64_t{1}));
  EXPECT_EQ(text_of(read_whitepaper_digest(json::Value(ints))),
            "`whitepaper_one_sha256` must be exactly 32 bytes and this manifest carries 31. A SHA-256 digest is 32 "
            "bytes; a shorter or longer array is a transcription error, not a digest. Until this commit a "
            "wrong-length array seeded NOTHING, silently, and genesis proceeded with no whitepaper digest at all.");
  // The 32nd element makes the length right, so the cases built from this array get past the
  // length check and fail on their one bad element.
  ints.push_back(json::Value(std::uint64_t{1}));
  json::Array with_text = ints;
  with_text[5] = json::Value("ab");
  EXPECT_EQ(text_of(read_whitepaper_digest(json::Value(with_text))),
            "`whitepaper_one_sha256`[5] is \"ab\", which is not an integer. Until this commit a non-integer element "
            "left that byte as ZERO and seeded the result anyway.");
  json::Array big = ints;
  big[0] = json::Value(std::uint64_t{300});
  EXPECT_EQ(text_of(read_whitepaper_digest(json::Value(big))), "`whitepaper_one_sha256`[0] = 300 exceeds u8::MAX");
  json::Array good;
  good.reserve(32);
  // Distinct values from 0 to 31 * 8 = 248, all within a byte, so the last one also shows that the
  // order was kept.
  for (std::uint64_t i = 0; i < 32; ++i) good.emplace_back(i * 8);
  auto digest = read_whitepaper_digest(json::Value(good));
  ASSERT_TRUE(digest);
  EXPECT_EQ((*digest)[31], 248);
}

TEST(CeremonyEncoders, TrimmedLengthAndJsonErrors) {
  EXPECT_EQ(trimmed_len(" \t\n  \r"), 0u);
  EXPECT_EQ(trimmed_len("  ab "), 2u);
  // The literal is split because a and b are hex digits: written in one piece, the last escape
  // would swallow them. The result counts bytes, not characters, which is why the single é below
  // gives 2.
  EXPECT_EQ(trimmed_len("\xE3\x80\x80" "ab\xC2\xA0"), 2u);  // U+3000 and U+00A0 are white space
  EXPECT_EQ(trimmed_len("\xC3\xA9"), 2u);                   // é is not
  EXPECT_EQ(TesmirError::from_json(json::Error{"expected value", 3, 7}).message(),
            "serialization error: expected value at line 3 column 7");
  EXPECT_EQ(TesmirError::from_json(json::Error{"expected value", 0, 9}).message(), "serialization error: expected value");
}

TEST(CeremonyEvents, TheTableOfTheCeremonysEvents) {
  // The line number of an event is its identifier, the one emit() takes below. The two totals are
  // exact, so adding, removing or relevelling an event in this range means updating them here.
  std::size_t ceremony = 0, warn = 0;
  for (const auto& e : genesis_events()) {
    if (e.line < 4699) continue;
    ++ceremony;
    if (e.level == LogLevel::Warn) ++warn;
  }
  EXPECT_EQ(ceremony, 84u);
  EXPECT_EQ(warn, 8u);
  // Seven default markers, one note for all of them.
  std::size_t markers = 0;
  // Runs over the whole table, not just the range counted above. Each comparison adds 0 or 1.
  for (const auto& e : genesis_events()) markers += e.message.find("(compiled default") != std::string_view::npos;
  EXPECT_EQ(markers, 7u);
  LogCapture log;
  // The argument fills the placeholder in the message of event 4780. The word info at the front of
  // the line comes from the capture's pattern, which prints the level before the text.
  emit(4780, {std::uint64_t{42}});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("info [tesmir_genesis] genesis: axioms committed to meta (42 bytes)"));
}

// ---------------------------------------------------------------- emission curve seal

TEST(CeremonyEmissionSeal, RefusalsInOrder) {
  // One changed key and the full refusal text it must produce. The texts are compared whole, so
  // rewording a message breaks its case.
  struct Case {
    std::string_view key;
    std::string_view value;  // empty: remove the key
    std::string text;
  };
  // The end of the refusal for a curve that is legal but not the one this binary mints under. It
  // is matched on its own because the pool amounts before it are not pinned here.
  const std::string curve_tail =
      ". This node cannot complete a genesis — it would mint a schedule its own sealed manifest does not describe, and "
      "neither the state root nor any handshake tag would show it.";
  // The cases follow the seal from version to family, scale and parameters. A scale written as
  // 1000000000000.0 counts as not sealed although its value is equal, since floats are not
  // accepted. 4294967296 is 2^32, one more than a u32 holds. In the first illegal curve rise 3 is
  // not below fall 3, and in the last one every weight floors to zero.
  const Case cases[] = {
      {"emission_curve_v1_version", "",
       "manifest does not seal `emission_curve_v1_version`. The emission curve's evaluator generation is consensus law "
       "with a 200-year reach; an absent seal is a refusal, not a default."},
      {"emission_curve_v1_version", "2",
       "manifest seals `emission_curve_v1_version` = 2, but this binary implements evaluator v1 only. Version 1's "
       "evaluator is frozen forever; a different generation is a different function, not a newer one."},
      {"emission_curve_v1_family", "",
       "manifest does not seal `emission_curve_v1_family`. Without it the four integers below have no meaning — the "
       "same numbers denote a different schedule under a different family."},
      {"emission_curve_v1_family", R"("bell")",
       "manifest seals `emission_curve_v1_family` = \"bell\"; this release mints the genesis pools under BELL only."},
      {"emission_curve_v1_weight_scale", "1000000000000.0",
       "manifest does not seal `emission_curve_v1_weight_scale`. Every weight is computed against this number and then "
       "floored, so a different scale is different minted amounts."},
      {"emission_curve_v1_weight_scale", "10",
       "manifest seals `emission_curve_v1_weight_scale` = 10, but this binary computes weights against 1000000000000. "
       "The scale is not threadable into the frozen v1 evaluator without changing v1, so it is enforced by equality "
       "here: a node whose compiled scale differs from the sealed one must not complete a genesis."},
      {"emission_curve_v1_params", "",
       "manifest does not seal `emission_curve_v1_params`. These four integers decide what all 300 genesis tranches "
       "are worth; an absent seal is a refusal, not a default."},
      {"emission_curve_v1_params", "[2, 3, 6]",
       "`emission_curve_v1_params` has 3 element(s); it is positional and must have exactly 4 — [rise, fall, shift, "
       "onset]. A three-element array is not a short spelling of this curve, it is a different legal curve whose first "
       "three years are unsuppressed."},
      {"emission_curve_v1_params", "[2, 3, 6, -1]",
       "`emission_curve_v1_params`[3] is not a non-negative integer: -1. The curve parameters are u32 and this chain "
       "has ruled floats out of consensus."},
      {"emission_curve_v1_params", "[2, 3.0, 6, 3]",
       "`emission_curve_v1_params`[1] is not a non-negative integer: 3.0. The curve parameters are u32 and this chain "
       "has ruled floats out of consensus."},
      {"emission_curve_v1_params", "[2, 3, 6, 4294967296]", "`emission_curve_v1_params`[3] = 4294967296 does not fit in u32."},
      {"emission_curve_v1_params", "[3, 3, 6, 3]",
       "sealed emission curve is not a legal schedule over 100 periods: BELL(rise=3,fall=3,shift=6,onset=3): rise (3) "
       "must be < fall (3) or the tail never decays"},
      // Legal, but no split exists: refused like an illegal schedule rather than ending the process.
      {"emission_curve_v1_params", "[0, 8, 100, 0]",
       "sealed emission curve is not a legal schedule over 100 periods: BELL(rise=0,fall=8,shift=100,onset=0): every "
       "period's weight floors to zero, so the pool cannot be split over 100 periods"},
  };
  // Every case starts from a fresh sealed copy, so the changed key is the only possible cause of
  // the refusal and nothing carries over from the case before.
  for (const Case& c : cases) {
    json::Value m = sealed_copy();
    if (c.value.empty()) erase(m, c.key);
    else set(m, c.key, c.value);
    auto r = check_emission_curve_seal(m);
    ASSERT_FALSE(r) << c.key << " " << c.value;
    EXPECT_EQ(*r.error().field("0")->as_text(), c.text);
  }
  // Another legal bell: the treasury pool already differs, at tranche 1.
  json::Value m = sealed_copy();
  set(m, "emission_curve_v1_params", "[2, 3, 6, 2]");
  // Onset 2 instead of 3 passes every check of form and legality. What refuses it is the
  // comparison of the pools it yields with those of the compiled curve, and the message names the
  // first tranche that differs.
  auto r = check_emission_curve_seal(m);
  ASSERT_FALSE(r);
  const std::string text = *r.error().field("0")->as_text();
  EXPECT_TRUE(text.starts_with("SEALED EMISSION CURVE DOES NOT MATCH THIS BINARY. The manifest seals "
                               "BELL(rise=2,fall=3,shift=6,onset=2) and this binary mints under "
                               "BELL(rise=2,fall=3,shift=6,onset=3). The treasury pool first diverges at tranche 1: sealed "))
      << text;
  EXPECT_TRUE(text.ends_with(curve_tail));
  // On success the check hands back the curve it read from the manifest, not just a yes.
  auto sealed = check_emission_curve_seal(sealed_copy());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, (timelock::curve::Bell{2, 3, 6, 3}));
}

// ---------------------------------------------------------------- seeding steps

struct SeedFixture : ::testing::Test {
  // The directory must be declared before the database: members are built in this order, so the
  // path exists when open_db runs, and destroyed in reverse, so the database closes before the
  // directory object goes.
  ScratchDir dir;
  std::unique_ptr<state::StateDb> db = open_db(dir.path);
};

using CeremonyGates = SeedFixture;

TEST_F(CeremonyGates, CompleteManifestSeedsEverySlot) {
  // The capture has to be in place before the seeding call, because it sees only lines logged
  // while it lives.
  LogCapture log;
  ASSERT_TRUE(seed_activation_gates(*db, sealed_copy()));
  // There are more keys than slots because a slot may span several keys, as the _w3 suffix below
  // shows. The 2732 is also the base for the next test, where two damaged keys leave 2730.
  EXPECT_EQ(log.with("reserved parameter block seeded (all dormant) slots=2000 keys=2732").size(), 1u);
  EXPECT_TRUE(log.with("warning").empty());
  EXPECT_EQ(meta_text(*db, "reserved_activation_ts_05"), "4102444800");
  // Compared as decimal text: these rows hold the digits of the number, not its raw bytes.
  EXPECT_EQ(meta_text(*db, "reserved_commit_243_w3"), "18446744073709551615");
  for (std::string_view gate : RESERVED_ACTIVATION_GATES) EXPECT_EQ(meta_text(*db, gate), "4102444800") << gate;
  for (std::string_view key : CHILD_CHAIN_ADMISSION_KEYS) EXPECT_TRUE(has(*db, key)) << key;
}

TEST_F(CeremonyGates, GapsAreReportedAndLeftUnwritten) {
  // Each change below is a different way for a value to be unusable: removed, null, negative,
  // fractional, too large or blank. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. None of them may stop the seeding, which reports the gap and goes on.
  json::Value m = sealed_copy();
  erase(m, "reserved_bps_07");
  set(m, "reserved_u64_03", "-1");
  erase(m, "anchor_allowlist");
  set(m, "child_chains_enabled", "null");
  set(m, "child_chain_bond_qv", "false");
  set(m, "bound_anchor_activation_ts", "9223372036854775808");
  set(m, "bound_anchor_deed_velkins", "-1");
  set(m, "oracle_autofire_activation_ts", "1.5");
  set(m, "vow_terms_v1", R"("  \n  ")");
  LogCapture log;
  ASSERT_TRUE(seed_activation_gates(*db, m));
  // Both damaged slots share one line. It names reserved_u64_03 although reserved_bps_07 was
  // removed first, so the order is that of the seeding walk and not of the edits above.
  EXPECT_EQ(log.with("warning [tesmir_genesis] genesis: reserved parameter block INCOMPLETE in manifest — those slots "
                     "are unusable without a re-genesis seeded=2730 missing=2 first_missing=reserved_u64_03")
                .size(),
            1u);
  EXPECT_FALSE(has(*db, "reserved_bps_07"));
  // The allow-list is the exception among the gaps: a missing one is written as an empty list,
  // while the other unusable keys leave no row at all.
  EXPECT_EQ(meta_text(*db, "anchor_allowlist"), "[]");
  EXPECT_EQ(log.with("anchor_allowlist absent from manifest — seeded EMPTY").size(), 1u);
  EXPECT_FALSE(has(*db, "child_chains_enabled"));
  EXPECT_EQ(log.with("ordinal 92 stays CLOSED for this key key=child_chains_enabled").size(), 1u);
  // False is a stated value and is stored; null, as for child_chains_enabled above, counts as not
  // stated.
  EXPECT_EQ(meta_text(*db, "child_chain_bond_qv"), "false");
  EXPECT_FALSE(has(*db, "bound_anchor_activation_ts"));
  EXPECT_EQ(log.with("bound_anchor_activation_ts absent from manifest — recovery DORMANT").size(), 1u);
  EXPECT_FALSE(has(*db, "bound_anchor_deed_velkins"));
  EXPECT_EQ(log.with("reserved activation gate absent from manifest gate=oracle_autofire_activation_ts").size(), 1u);
  // The gate next to the damaged one is still written, so one gap does not cost the others their
  // rows.
  EXPECT_EQ(meta_text(*db, "zk_provider_activation_ts"), "4102444800");
  EXPECT_FALSE(has(*db, "vow_terms_v1"));
  EXPECT_EQ(log.with("vow_terms_v1 absent or empty in manifest").size(), 1u);
  // One line for the two reserved slots, then one each for the allow-list, child_chains_enabled,
  // the two bound_anchor keys, the oracle gate and the vow text: 1 + 6 = 7. The false value adds
  // none.
  EXPECT_EQ(log.with("warning").size(), 7u);
}

TEST_F(CeremonyGates, PresentValuesInTheirForms) {
  json::Value m = sealed_copy();
  set(m, "anchor_allowlist", "[]");
  set(m, "bound_anchor_activation_ts", "-5");
  set(m, "vow_terms_v1", R"(" keep the blanks ")");
  LogCapture log;
  ASSERT_TRUE(seed_activation_gates(*db, m));
  // The row is the same as for a missing list, so only the log line tells an allow-list sealed
  // empty from one that was never stated.
  EXPECT_EQ(meta_text(*db, "anchor_allowlist"), "[]");
  EXPECT_EQ(log.with("anchor allow-list seeded (sealed pairs, committed to params root) entries=0").size(), 1u);
  // This timestamp is signed, so -5 is stored as given. The deed amount in the test above is not,
  // and -1 there counted as absent.
  EXPECT_EQ(meta_text(*db, "bound_anchor_activation_ts"), "-5");
  EXPECT_EQ(meta_text(*db, "bound_anchor_deed_velkins"), "1000000");
  // Trimming decides only whether the wording is blank. The stored text keeps its outer spaces,
  // and they count in the log: 15 characters plus 2 make 17.
  EXPECT_EQ(meta_text(*db, "vow_terms_v1"), " keep the blanks ");
  EXPECT_EQ(log.with("sealed vow wording (v1) seeded bytes=17").size(), 1u);
}

using CeremonySealedValues = SeedFixture;

TEST_F(CeremonySealedValues, DefaultsAndSkips) {
  // Mixes missing keys, values of the wrong type and lists with one bad element, to show which of
  // them fall back to a default, which are repaired and which leave no row.
  json::Value m = sealed_copy();
  erase(m, "savings_min_deposit_velkins");
  set(m, "unit_precision", "-1");
  erase(m, "max_past_drift_seconds");
  set(m, "rate_versions", R"({"2": 10})");
  set(m, "kerta_key", R"(["a", -1, 1.5])");
  set(m, "balance_tier_thresholds_velkins", R"([1, "a", 2])");
  // 32 elements with one text among them. The length is right, so the outcome depends only on how
  // the bad element is treated.
  json::Array commitment(32, json::Value(std::uint64_t{7}));
  commitment[4] = json::Value("x");
  m.as_object().set("founder_message_commitment", json::Value(commitment));
  set(m, "sig_schemes", R"({"1": "ml-dsa-44", "2": "something-else"})");
  erase(m, "kem_suites");
  LogCapture log;
  // Each step is asserted by itself, since the checks below read rows written by all four of them.
  ASSERT_TRUE(seed_sealed_values_first(*db, m));
  ASSERT_TRUE(seed_admission_band(*db, m));
  ASSERT_TRUE(seed_sealed_values_second(*db, m));
  ASSERT_TRUE(seed_registries(*db, m));
  EXPECT_EQ(meta_text(*db, "savings_min_deposit_velkins"), "100000000");
  EXPECT_EQ(log.with("savings limit seeded from the unsealed default — the manifest did not state one "
                     "param=savings_min_deposit_velkins value=100000000")
                .size(),
            1u);
  EXPECT_EQ(meta_text(*db, "savings_max_velkins"), "16249000000");  // the tunable stood
  // A negative precision is treated as not stated and gets the compiled default, stored as a
  // single raw byte. A value that is too large is refused instead, as RangeRefusals shows with
  // 256.
  EXPECT_EQ(raw_of(*db, "unit_precision"), Bytes{6});
  EXPECT_EQ(log.with("unit_precision seeded (compiled default) unit_precision=6").size(), 1u);
  EXPECT_EQ(log.with("warning [tesmir_genesis] genesis: the manifest seals no value for this half of the admission "
                     "band; seeding the value every other reader already assumes, because leaving the row ABSENT makes "
                     "the band reader refuse every vertex on this chain band_key=max_past_drift_seconds seeded=600")
                .size(),
            1u);
  // Four bytes, lowest first: 600 = 2 * 256 + 88, and 88 is 0x58, hence 58 02 00 00. Reading the
  // row in the other byte order would give a very different limit.
  EXPECT_EQ(raw_of(*db, "max_past_drift_seconds"), (Bytes{0x58, 0x02, 0, 0}));
  EXPECT_EQ(log.with("admission band half seeded band_key=max_past_drift_seconds value=600").size(), 1u);
  // The manifest states a rate for version 2 only, so there is no version 1 rate to write.
  EXPECT_FALSE(has(*db, "storage_rate_v1_velkins_per_mb_year"));
  // No element of kerta_key is usable as a byte, so neither row is written, rather than one with
  // an empty value.
  EXPECT_FALSE(has(*db, "kerta_executor_wallet"));
  EXPECT_FALSE(has(*db, "kerta_executor_pubkey"));
  // The bad element is dropped and the rest close up. The row uses the compact form without
  // spaces, the log line a form with them.
  EXPECT_EQ(meta_text(*db, "balance_tier_thresholds_velkins"), "[1,2]");
  EXPECT_EQ(log.with("balance_tier_thresholds_velkins seeded balance_tier_thresholds_velkins=[1, 2]").size(), 1u);
  Bytes expected_commitment(32, 7);
  // Here the bad element becomes a zero in its place instead of being dropped, so the commitment
  // stays 32 bytes long and the bytes after it keep their positions.
  expected_commitment[4] = 0;
  EXPECT_EQ(raw_of(*db, "founder_message_commitment"), expected_commitment);
  // Scheme 2 is replaced whatever the manifest says for it, while scheme 1 is kept as stated.
  EXPECT_EQ(meta_text(*db, "sig_schemes"), R"({"1":"ml-dsa-44","2":"ed25519+ml-dsa-44"})");
  EXPECT_EQ(log.with("sig_schemes registry seeded (with composite scheme 2) entries=2").size(), 1u);
  EXPECT_EQ(meta_text(*db, "kem_suites"), R"({"1":"x-wing-draft-02"})");
  EXPECT_EQ(log.with("kem_suites registry seeded (compiled default) entries=1").size(), 1u);
  // None of the four steps run here writes these two rows for this manifest.
  EXPECT_FALSE(has(*db, "whitepaper_one_sha256"));
  EXPECT_FALSE(has(*db, "day_boundary_evaluation_source"));
}

TEST_F(CeremonySealedValues, RangeRefusals) {
  struct Case {
    std::string_view key;
    std::string value;
    std::string text;
  };
  // Numbers one past the limit of their type, 256 for a byte and 4294967296 for a u32, or clearly
  // beyond it like 300. The rate of 0 fits its type and is refused by policy.
  const Case cases[] = {
      {"unit_precision", "256", "unit_precision 256 exceeds u8::MAX"},
      {"network_magic", "4294967296", "network_magic 4294967296 exceeds u32::MAX"},
      {"chain_time_day_seconds", "4294967296", "chain_time_day_seconds 4294967296 exceeds u32::MAX"},
      {"max_future_skew_seconds", "4294967296", "max_future_skew_seconds 4294967296 exceeds u32::MAX"},
      {"rate_versions", R"({"1": 0})", "rate_versions[1] is 0 velkins per MB-year; free storage is not a sealed policy"},
      {"pow_difficulty_ceiling", "300", "pow_difficulty_ceiling 300 exceeds u8::MAX"},
      {"dormancy_min_period_days", "4294967296", "dormancy_min_period_days 4294967296 exceeds u32::MAX"},
      {"founder_message_commitment", [] {
         // Five elements and 27 more make 32, so the length is right and the refusal can only be
         // about the 300 at index 4.
         std::string a = "[0,0,0,0,300";
         for (int i = 0; i < 27; ++i) a += ",0";
         return a + "]";
       }(),
       "founder_message_commitment[4] = 300 exceeds u8::MAX"},
  };
  // The cases share one database with no rollback between them, so only the refusal text is
  // checked and not the rows.
  for (const Case& c : cases) {
    json::Value m = sealed_copy();
    set(m, c.key, c.value);
    // The keys belong to different steps. Each step runs only if the one before it succeeded, so r
    // ends up holding the first refusal, whichever step it came from.
    Result<void> r = seed_sealed_values_first(*db, m);
    if (r) r = seed_admission_band(*db, m);
    if (r) r = seed_sealed_values_second(*db, m);
    EXPECT_EQ(refusal(r), c.text) << c.key;
  }
}

// ---------------------------------------------------------------- the commit steps

using CeremonyCommit = SeedFixture;

TEST_F(CeremonyCommit, StoredIdentityIsReturnedOrRefusedBeforeTheManifestIsRead) {
  // Not the hash of any manifest in this test, so getting it back shows that the stored root is
  // returned as it is and not computed again.
  Bytes root(32, 0xAB);
  ASSERT_TRUE(db->put_meta("genesis_params_root", root));
  const TreeDump before = dump(*db);
  auto r = commit_genesis_manifesto(*db, J("{}"));  // would fail validation
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(r->begin(), r->end()), root);
  // Returning the stored identity must leave every tree untouched, not only the meta rows.
  EXPECT_EQ(dump(*db), before);
  // Replaces the root with one that is a byte short. It is refused for its length, neither padded
  // nor taken as missing, which would let a second identity be committed.
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(31, 1)));
  auto short_root = commit_genesis_manifesto(*db, J("{}"));
  ASSERT_FALSE(short_root);
  EXPECT_EQ(*short_root.error().field("0")->as_text(),
            "meta key genesis_params_root is 31 bytes, not 32. This datadir's chain identity is unreadable; it must not "
            "be interpreted as a root.");
}

TEST_F(CeremonyCommit, NoGenesisVertexToStamp) {
  // The manifest is valid and the database empty, so the only thing wrong is the missing vertex.
  // The message already carries the computed root.
  auto r = commit_genesis_manifesto(*db, sealed_copy());
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().field("0")->as_text(),
            "ceremony committed genesis_params_root " + std::string(SEALED_GENESIS_PARAMS_ROOT_HEX) +
                " but this datadir holds no parentless vertex to stamp it onto. A chain whose genesis vertex carries "
                "no root fails DagExportContainer::verify_descent and can never be packed into a DAG Recovery Kit. "
                "Apply genesis before committing the manifesto, or use commit_genesis_manifesto_without_chain if no "
                "chain is intended.");
}

TEST_F(CeremonyCommit, StampingCountsAndRefusesASecondIdentity) {
  // Writes the one parentless vertex that the counts below refer to.
  ASSERT_TRUE(db->write_genesis_vertex(SEALED_GENESIS_EPOCH));
  const Bytes32 root = compute_params_root(sealed_copy());
  auto first = stamp_genesis_vertices(*db, root);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->genesis_vertices, 1u);
  EXPECT_EQ(first->newly_stamped, 1u);
  // Stamping the same root again is harmless: the vertex is still found, 1, but nothing is newly
  // stamped, 0.
  auto again = stamp_genesis_vertices(*db, root);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->genesis_vertices, 1u);
  EXPECT_EQ(again->newly_stamped, 0u);
  // Any root other than the stamped one will do. The refusal protects the identity already on the
  // vertex.
  Bytes32 other{};
  other.fill(0x11);
  auto refused = stamp_genesis_vertices(*db, other);
  ASSERT_FALSE(refused);
  // refusal() is given a Result<void>, so the error is wrapped again to drop the value type of the
  // stamping result.
  EXPECT_NE(refusal(Result<void>(std::unexpected(refused.error())))
                .find("Two chain identities in one datadir — refusing to overwrite."),
            std::string::npos);
}

TEST_F(CeremonyCommit, TheManifestoAndTheRootItHashesTo) {
  // Needed first: without a parentless vertex the commit is refused, as NoGenesisVertexToStamp
  // shows.
  ASSERT_TRUE(db->write_genesis_vertex(SEALED_GENESIS_EPOCH));
  // Not a final cut, so the axioms may be left null.
  json::Value m = sealed_copy();
  set(m, "genesis_cut", "false");
  erase(m, "founder_message_commitment");
  set(m, "axioms", "null");
  LogCapture log;
  auto root = commit_genesis_manifesto(*db, m);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, compute_params_root(m));
  EXPECT_EQ(raw_of(*db, "genesis_params_root"), Bytes(root->begin(), root->end()));
  // The stored manifesto must equal the canonical form byte for byte, not the text the manifest
  // was read from. Its size is also what the log line below reports.
  std::string canonical;
  canonical_params_bytes(m, canonical);
  EXPECT_EQ(meta_text(*db, "genesis_manifesto"), canonical);
  // Null axioms leave neither a row nor a log line, and the commit still succeeds.
  EXPECT_FALSE(has(*db, "genesis_axioms"));
  EXPECT_TRUE(log.with("axioms committed").empty());
  EXPECT_EQ(log.with("genesis manifesto fingerprint committed (genesis_params_root) canonical_bytes=" +
                     std::to_string(canonical.size()))
                .size(),
            1u);
  // The commit also seeds the emission curve, so a manifest with a wrong curve seal cannot be
  // expected to pass through here.
  EXPECT_EQ(log.with("emission curve seeded from the seal curve=BELL(rise=2,fall=3,shift=6,onset=3)").size(), 1u);
}

}  // namespace
}  // namespace tesmir::genesis
