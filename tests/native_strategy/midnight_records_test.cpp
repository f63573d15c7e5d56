// The midnight USD records and the investment mandate: the recipe's, source's and mandate's
// checks as tables in their order, and their digests against an outside BLAKE3 over the tag,
// its zero byte and the canonical bytes.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "investment/interop.hpp"
#include "native_strategy/strategy_fixture.hpp"

namespace tesmir::native_strategy {
namespace {
namespace midnight_records_cases {

using testing::id_of;
using testing::StrategyFixture;

// Both overloads turn success into "ok" and drop the digest, so the tables can compare accepted
// and refused records as plain text.
std::string verdict(const Midnight<Id>& r) { return r ? "ok" : r.error().debug(); }
std::string verdict(const Midnight<void>& r) { return r ? "ok" : r.error().debug(); }

TEST(MidnightFeedRecords, TheRecipeChecksInTheirOrder) {
  const StrategyFixture f;
  struct Case {
    const char* name;
    std::function<void(MidnightRecipe&)> edit;
    std::string want;
  };
  // The rows run in the order of the checks: chain, market, units, each provider's mapping, and
  // then the comparison between the two providers. The first row runs the fixture unedited, so a
  // refusal in a later row is due to its edit.
  const Case cases[] = {
      {"fixture", [](MidnightRecipe&) {}, "ok"},
      {"zero chain", [](MidnightRecipe& r) { r.chain_domain = {}; }, "Invalid(\"recipe chain\")"},
      {"equal assets", [](MidnightRecipe& r) { r.quote_asset = r.base_asset; }, "Invalid(\"recipe market\")"},
      {"equal references", [](MidnightRecipe& r) { r.quote_reference = LaunchReference::Litecoin; },
       "Invalid(\"recipe market\")"},
      {"bitcoin on chain 1", [](MidnightRecipe& r) { r.base_reference = LaunchReference::Bitcoin; },
       "Invalid(\"recipe market\")"},
      {"token reference that is native",
       [](MidnightRecipe& r) {
         // The chain id alone does not make the quote acceptable. It must be a token, and the next
         // row shows that its contract must not be all zero either.
         r.quote_asset = AssetId{7, 0, asset_kind::Native{}};
       },
       "Invalid(\"recipe market\")"},
      {"token with a zero contract",
       [](MidnightRecipe& r) { std::get<asset_kind::Token>(r.quote_asset.kind).contract.fill(0); },
       "Invalid(\"recipe market\")"},
      {"token lot of 10^8", [](MidnightRecipe& r) { r.quote_lot_units = 100'000'000; }, "Invalid(\"recipe units\")"},
      {"dollar scale 100", [](MidnightRecipe& r) { r.usd_atoms_per_dollar = 100; }, "Invalid(\"recipe units\")"},
      {"capital in a slug", [](MidnightRecipe& r) { r.providers[1].base = {provider_asset::Slug{"Litecoin"}}; },
       "Invalid(\"provider mapping\")"},
      {"numeric where a slug belongs",
       [](MidnightRecipe& r) { r.providers[1].quote = {provider_asset::Numeric{3408}}; },
       "Invalid(\"provider mapping\")"},
      {"providers swapped", [](MidnightRecipe& r) { std::swap(r.providers[0].provider, r.providers[1].provider); },
       "Invalid(\"provider mapping\")"},
      {"zero feed id", [](MidnightRecipe& r) { r.providers[0].feed_id = {}; }, "Invalid(\"provider mapping\")"},
      {"equal source ids", [](MidnightRecipe& r) { r.providers[1].source_id = r.providers[0].source_id; },
       "Invalid(\"duplicate provider source\")"},
  };
  for (const Case& c : cases) {
    // A fresh recipe for each row keeps one edit from hiding behind another.
    MidnightRecipe r = f.recipe();
    c.edit(r);
    // The digest function runs the recipe checks itself, so a refused recipe has no digest.
    EXPECT_EQ(verdict(midnight_recipe_digest(r)), c.want) << c.name;
  }
}

TEST(MidnightFeedRecords, TheSourceChecksInTheirOrder) {
  const StrategyFixture f;
  // Source 1 is the one whose operands are named by slugs, which the capital letter, length and
  // empty slug rows need as their starting point.
  const MidnightSource good = f.unsigned_evidence(3, testing::rising_prices(3), f.close_of(3) + 60).sources[1].source;
  struct Case {
    const char* name;
    std::function<void(MidnightSource&)> edit;
    std::string want;
  };
  // Boundaries are tested from both sides where the rule has an edge: a slug of 100 bytes passes
  // and 101 fails, and a price of 10^18 passes only without a fraction. The observation time of an
  // operand must equal the slot's close, so moving it by one second is enough for a refusal.
  const Case cases[] = {
      {"fixture", [](MidnightSource&) {}, "ok"},
      {"index 2", [](MidnightSource& s) { s.source_index = 2; }, "Invalid(\"source domain\")"},
      {"zero recipe hash", [](MidnightSource& s) { s.recipe_hash = {}; }, "Invalid(\"source domain\")"},
      {"slot 86,399",
       [](MidnightSource& s) {
         // The publication time is moved along to one second after the slot. It is then not early,
         // and the slot itself, which is not a midnight, is what gets refused.
         s.slot_close_at = 86'399;
         s.published_at = 86'400;
       },
       "Invalid(\"source slot\")"},
      {"midnight + 1", [](MidnightSource& s) { s.slot_close_at += 1; }, "Invalid(\"source slot\")"},
      {"published a second early", [](MidnightSource& s) { s.published_at = s.slot_close_at - 1; },
       "Invalid(\"source slot\")"},
      {"capital in a slug", [](MidnightSource& s) { s.base.provider_asset = {provider_asset::Slug{"Litecoin"}}; },
       "Invalid(\"operand identifier\")"},
      {"empty slug", [](MidnightSource& s) { s.base.provider_asset = {provider_asset::Slug{""}}; },
       "Invalid(\"operand identifier\")"},
      {"slug of 101 bytes",
       [](MidnightSource& s) { s.quote.provider_asset = {provider_asset::Slug{std::string(101, 'a')}}; },
       "Invalid(\"operand identifier\")"},
      {"slug of 100 bytes",
       [](MidnightSource& s) { s.quote.provider_asset = {provider_asset::Slug{std::string(100, 'a')}}; }, "ok"},
      {"numeric 0", [](MidnightSource& s) { s.base.provider_asset = {provider_asset::Numeric{0}}; },
       "Invalid(\"operand identifier\")"},
      {"observed at another time", [](MidnightSource& s) { s.quote.observed_at += 1; },
       "Invalid(\"operand metadata\")"},
      {"zero response digest", [](MidnightSource& s) { s.base.public_response_sha256 = {}; },
       "Invalid(\"operand metadata\")"},
      {"whole 0, fraction 5",
       [](MidnightSource& s) {
         // The whole part must not be zero, so a fraction cannot stand alone as a price.
         s.base.price = {0, 5};
       },
       "Invalid(\"USD precision bounds\")"},
      {"10^18 and 1",
       [](MidnightSource& s) {
         // The upper bound is 10^18 exactly. The smallest fraction on top of it is already too
         // much, while the next row passes without one.
         s.quote.price = {kPriceScale, 1};
       },
       "Invalid(\"USD precision bounds\")"},
      {"10^18 and 0",
       [](MidnightSource& s) {
         s.quote.price = {kPriceScale, 0};
       },
       "ok"},
  };
  for (const Case& c : cases) {
    MidnightSource s = good;
    c.edit(s);
    EXPECT_EQ(verdict(check_midnight_source(s)), c.want) << c.name;
    // The digest must exist exactly when the check passes. Only success is compared here, as the
    // text of the refusal was compared on the line before.
    EXPECT_EQ(verdict(midnight_source_digest(s)) == "ok", c.want == "ok") << c.name;
  }
}

TEST(MidnightFeedRecords, TheMandateChecksInTheirOrder) {
  const StrategyFixture f;
  struct Case {
    const char* name;
    std::function<void(InvestmentMandate&)> edit;
    std::string want;
  };
  // 1789084800 = 20707 x 86400, so it falls on a day boundary with nothing left over.
  const std::int64_t midnight = 1789084800;  // a UTC midnight
  // The terminal close must be the last UTC midnight at or before maturity. The maturity rows set
  // both fields, because changing one alone would break that relation and hide the edge under
  // test.
  const Case cases[] = {
      {"fixture", [](InvestmentMandate&) {}, "ok"},
      {"zero grantor", [](InvestmentMandate& m) { m.grantor = {}; }, "Invalid(\"zero identity\")"},
      {"maturity at a midnight",
       [&](InvestmentMandate& m) {
         // Maturity on a midnight is its own terminal close, so the bound includes equality.
         m.maturity = midnight;
         m.terminal_close_at = midnight;
       },
       "ok"},
      {"an hour later",
       [&](InvestmentMandate& m) {
         // Rounding maturity down to a whole day drops the 3600 seconds and gives the same
         // midnight again.
         m.maturity = midnight + 3600;
         m.terminal_close_at = midnight;
       },
       "ok"},
      {"the midnight before",
       [&](InvestmentMandate& m) {
         // This is a true midnight before maturity but not the latest one, so being a multiple of
         // 86400 is not enough.
         m.maturity = midnight + 3600;
         m.terminal_close_at = midnight - 86'400;
       },
       "Invalid(\"terminal UTC close\")"},
      {"maturity 0",
       [](InvestmentMandate& m) {
         // Zero is a multiple of 86400 and equals its own rounded value, yet it is refused: the
         // terminal close must be positive.
         m.maturity = 0;
         m.terminal_close_at = 0;
       },
       "Invalid(\"terminal UTC close\")"},
      {"negative maturity",
       [](InvestmentMandate& m) {
         // A negative multiple of a day also passes the plain division test, so the sign has to be
         // refused separately.
         m.maturity = -86'400;
         m.terminal_close_at = -86'400;
       },
       "Invalid(\"terminal UTC close\")"},
      {"below a day",
       [](InvestmentMandate& m) {
         // Rounding 86,399 down gives 0, so the two fields agree with each other. The refusal
         // comes from the zero close, which makes 86,400 the smallest maturity that can work.
         m.maturity = 86'399;
         m.terminal_close_at = 0;
       },
       "Invalid(\"terminal UTC close\")"},
      {"zero recipe", [](InvestmentMandate& m) { m.observation = observation_source::MidnightRecipeHash{}; },
       "Invalid(\"observation recipe\")"},
      {"bitcoin base", [](InvestmentMandate& m) { m.base_asset.chain_id = 2; }, "Invalid(\"LTC identity\")"},
      {"litecoin quote",
       [](InvestmentMandate& m) {
         // A native asset has no token contract, so it cannot stand in for the quote whatever its
         // chain.
         m.quote_asset = AssetId{1, 0, asset_kind::Native{}};
       },
       "Invalid(\"USDC token shape\")"},
      // The feed's candle rule comes before any key is looked at: the key list is broken too.
      {"hourly offset",
       [](InvestmentMandate& m) {
         m.feeds[1].close_offset_secs = 3'600;
         m.feeds[1].public_keys.clear();
       },
       "Invalid(\"daily UTC feed\")"},
      {"no relay key", [](InvestmentMandate& m) { m.feeds[1].public_keys.clear(); },
       "Market(Invalid(\"relay policy\"))"},
      {"first close at maturity",
       [](InvestmentMandate& m) {
         // Both feeds and the maturity are set to the terminal close. The maturity still satisfies
         // the midnight rule, and the mandate's own checks pass. What fails is the market check,
         // as no history would lie before maturity.
         m.feeds[0].first_close_at = m.terminal_close_at;
         m.feeds[1].first_close_at = m.terminal_close_at;
         m.maturity = m.terminal_close_at;
       },
       "Market(Invalid(\"maturity precedes market history\"))"},
  };
  for (const Case& c : cases) {
    InvestmentMandate m = f.mandate();
    c.edit(m);
    // On success the check returns the mandate's digest, which the comparisons after the loop rely
    // on.
    EXPECT_EQ(verdict(check_investment_mandate(m)), c.want) << c.name;
  }
  // One relay key more changes the digest; the market terms of two deeds differ in the deed alone.
  StrategyFixture g;
  g.use_keys(2, 1);
  EXPECT_NE(*check_investment_mandate(g.mandate()), *check_investment_mandate(f.mandate()));
  const InvestmentMandate m = f.mandate();
  // The same mandate is bound to two deeds with different ids and terms hashes. Copying those two
  // fields over must make the terms equal, which proves that nothing else in them depends on the
  // deed.
  DualFeedTerms a = mandate_market_terms(m, id_of(1), id_of(2)), b = mandate_market_terms(m, id_of(3), id_of(4));
  EXPECT_FALSE(a == b);
  b.deed_id = a.deed_id;
  b.deed_terms_hash = a.deed_terms_hash;
  EXPECT_TRUE(a == b);
  // The strategy's parameters are pinned as literals, so a change to one of them fails here by
  // name and not only as a different hash. The maximum difference of 100 basis points is 1 %, the
  // same tolerance the midnight audit applies.
  EXPECT_EQ(a.rsi_period, 14);
  EXPECT_EQ(a.smoothing, investment::Smoothing::Wilder);
  EXPECT_EQ(a.buy_below, 300'000u);
  EXPECT_EQ(a.sell_above, 700'000u);
  EXPECT_EQ(a.threshold_boundary, investment::ThresholdBoundary::Inclusive);
  EXPECT_EQ(a.maximum_difference_bps, 100);
  EXPECT_EQ(a.base_lot_units, u128{100'000'000});
}

TEST(MidnightFeedRecords, DigestsAreBlake3OverTagZeroAndCanonicalBytes) {
  const StrategyFixture f;
  const MidnightRecipe recipe = f.recipe();
  const InvestmentMandate mandate = f.mandate();
  const MidnightSource source = f.unsigned_evidence(2, testing::rising_prices(2), f.close_of(2) + 60).sources[1].source;
  // The sizes the layouts give: the recipe with a token quote (286 + 20 + the two slugs), the
  // mandate (190 + 93 and 8 + 1312 per key for each feed).
  EXPECT_EQ(encode_midnight_recipe(recipe).size(), 286u + 20 + 8 + 8);
  EXPECT_EQ(encode_investment_mandate(mandate).size(), 190u + 2 * (93 + 8 + 1312));
  // The identifier starts with a four-byte variant tag. Numeric is tag 0 and an eight-byte
  // little-endian value. Slug is tag 1, an eight-byte length and then the text, so "ab" takes 4 +
  // 8 + 2 = 14 bytes.
  EXPECT_EQ(crypto::hex_encode(encode_provider_asset_id({provider_asset::Numeric{2}})), "000000000200000000000000");
  EXPECT_EQ(crypto::hex_encode(encode_provider_asset_id({provider_asset::Slug{"ab"}})), "0100000002000000000000006162");
  // The first bracket is the identifier with its eight-letter slug, 20 bytes, and the whole
  // operand comes to 100.
  EXPECT_EQ(encode_usd_operand(source.base).size(), (4 + 8 + 8) + 8 + 16 + 8 + 16 + 32u);  // the slug "litecoin"
  // All three records are hashed in one call, and the results come back in the order of the list.
  // The comparisons below index into it, so a record added in the middle shifts them.
  const auto want =
      investment::testing::noble_tagged_blake3({{std::string(kRecipeTag), encode_midnight_recipe(recipe)},
                                                {std::string(kSourceTag), encode_midnight_source(source)},
                                                {std::string(kMandateTag), encode_investment_mandate(mandate)}});
  // This has to be fatal: if the outside hasher returned fewer results, the lines below would read
  // past the end of the vector.
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(crypto::hex_encode(*midnight_recipe_digest(recipe)), want[0]);
  EXPECT_EQ(crypto::hex_encode(*midnight_source_digest(source)), want[1]);
  EXPECT_EQ(crypto::hex_encode(*check_investment_mandate(mandate)), want[2]);
}

// The digests of records whose bytes were written by hand from their field values, outside
// this code, and hashed with b3sum: a writer that moved, widened or dropped a field, or a tag
// without its zero byte, changes them.
TEST(MidnightFeedRecords, DigestsOfFieldValuesWrittenOutside) {
  StrategyFixture f;
  // The key bytes are fixed because the mandate's digest covers the relay keys. With generated
  // keys the literal digests below could not hold. Changing another fixture value that goes into
  // these records also changes the literals, which must then be worked out again outside this
  // code.
  f.public_keys = {Bytes(1312, 0x42)};
  const auto hex = [](const Id& d) { return crypto::hex_encode(d); };
  EXPECT_EQ(hex(*midnight_recipe_digest(f.recipe())),
            "b68e9dcfd2ba74548a4a2ebcdbc2fe8294171ee696a417d3435fe4fa8ae3eb1c");
  EXPECT_EQ(hex(*check_investment_mandate(f.mandate())),
            "ee82582030e61a384da9c7f5b058d4a3ab11a5735302c4164cc1bf0df6eb2188");
  EXPECT_EQ(hex(f.initial().audit_commitment), "4da1a78a7d37da0b55e8f3138fa73191863c76d3378b2d4645289b02cf61042b");

  // Neighbouring fields get different values wherever possible, such as 0x11 and 0x22 for the
  // response digests and two different lot sizes. A writer that swapped base and quote would
  // therefore change the digest.
  MidnightSource s;
  s.bound_market_terms_hash = id_of(0x77);
  s.recipe_hash = *midnight_recipe_digest(f.recipe());
  s.source_index = 1;
  s.sequence = 5;
  s.slot_close_at = 1789084800;
  s.published_at = 1789084860;
  s.provider = MidnightProvider::ProviderB;
  // The fraction of 5 is there so that a writer which dropped the fractional part would be
  // noticed; the quote below covers the zero case.
  s.base = UsdOperand{{provider_asset::Slug{"litecoin"}}, 1789084800, 100'000'000, 1'000'000, {81'000'000, 5}, id_of(0x11)};
  s.quote = UsdOperand{{provider_asset::Slug{"usd-coin"}}, 1789084800, 1'000'000, 1'000'000, {1'000'000, 0}, id_of(0x22)};
  EXPECT_EQ(hex(*midnight_source_digest(s)), "e732686df2d98568d58066d05eabb8211965c8d42af2711ae100e9c5c2fdcecb");

  // The outcome is computed by the code under test and then encoded, so this literal covers the
  // arithmetic of compute_terminal_outcome as well as the layout of its preimage.
  const TerminalOutcome t =
      *compute_terminal_outcome(0, 101, TerminalMark{86'400, 50 * u128{kPriceScale}, 1, std::nullopt}, 90'000);
  EXPECT_EQ(hex(domain_digest(kTerminalDomain, *terminal_outcome_preimage(id_of(0x33), t))),
            "c676d4106f1fa3b8705633b9c8a60985f211d9f2a69a009ec50835ed6d64daca");

  // Fields not set here keep their default values and still count towards the digest, so a changed
  // default shows up as well.
  DayRecord day;
  day.close_at = 1789084800;
  day.processed_at = 1789084860;
  day.observation.sources[1].batch.source_index = 1;
  // The batch digests and the market digest are three different values, so exchanging two of them
  // cannot go unnoticed.
  day.batch_digests = {id_of(0x44), id_of(0x45)};
  day.market_digest = id_of(0x46);
  // One side is empty and the other present, so both encodings of an optional value are covered by
  // a single digest.
  day.rsi = {std::nullopt, 7};
  // The two positions differ in holding and amounts, so writing them in the wrong order changes
  // the digest.
  day.position_before = PositionBlock{100'000'000, 0, 0, 0, Holding::Base};
  day.position_after = PositionBlock{0, 49, 80'000, 0, Holding::Quote};
  day.outcome = day_outcome::Hold{HoldReason::PendingOriginalMaturity};
  EXPECT_EQ(hex(*day_record_digest(id_of(0x33), day)),
            "366eb7ddb4ea5b492db3f24118a21c0380829e13e4bf8385d527f43c53b4fbc6");

  // The same three bytes go through all three functions and must give three different digests, so
  // an event, a state and a snapshot with equal bytes cannot be taken for one another.
  const Bytes three = {1, 2, 3};
  EXPECT_EQ(hex(strategy_event_digest(three)), "9e969c53d216404fe27d5b5acacdd72dad561a91957ca77b72d4304becce1736");
  EXPECT_EQ(hex(strategy_state_digest(three)), "ff16599126b3f0d4cd241703e62c775658ca9911bbc4d0b5f234f45e733e1a46");
  EXPECT_EQ(hex(strategy_snapshot_digest(three)), "273c824405df14366434ca080c73eb73aa14969d1cb6b0cf424bef159e089af4");
}

}  // namespace midnight_records_cases
}  // namespace
}  // namespace tesmir::native_strategy
