// The anchor strategy's byte forms and digests (checked against an independent BLAKE3), the
// terms checks in their order, the one-candle history step and the RSI arithmetic worked by
// hand.
#include <gtest/gtest.h>

#include "investment/anchor_strategy.hpp"
#include "investment/book_fixture.hpp"
#include "investment/interop.hpp"

namespace tesmir::investment {
namespace {
namespace anchor_forms_cases {

using testing::BookFixture;
using testing::id_of;

// The key count has to be set before terms() is called, because the fixture builds the key list
// from it.
StrategyTerms terms_with_keys(std::size_t keys) {
  BookFixture f;
  f.key_count = keys;
  return f.terms();
}

std::string digest_hex(const Id& d) { return crypto::hex_encode(d); }

TEST(AnchorStrategyForms, TermsFormIsExactlySizedAndEveryDigestIsTagThenInput) {
  BookFixture f;
  f.key_count = 3;
  StrategyTerms t = f.terms();
  Bytes terms;
  encode_strategy_terms(terms, t);
  // Each key adds 1,320 bytes, its own 1,312 and eight more, so three keys give 391 + 3,960 =
  // 4,351. A field added to the form must change this number and strategy_terms_size together.
  EXPECT_EQ(terms.size(), 391u + 3 * 1320);
  EXPECT_EQ(terms.size(), strategy_terms_size(t));

  Bytes deed;
  encode_deed_terms(deed, f.deed_terms());
  EXPECT_EQ(deed.size(), deed_terms_size(f.deed_terms()));
  const Id terms_hash = *strategy_terms_hash(t);
  const Candle c{BookFixture::kFirstClose, 50};
  ObservationBatch batch{terms_hash, 4, BookFixture::kFirstClose + 60, f.candles(3)};
  Bytes batch_form;
  encode_observation_batch(batch_form, batch);
  // Every candle takes 16 bytes, eight for the close time and eight for the price, so three
  // candles make 56 + 48 = 104.
  EXPECT_EQ(batch_form.size(), 56u + 16 * 3);
  AccountingSnapshot a = f.accounting();
  StrategySnapshot s = f.observed(a);
  // The three trade clock fields are set together, so the state form and its digest are checked
  // with the clock present; a clock only partly set does not validate.
  s.last_trade_at = BookFixture::kFirstClose + 200;
  s.last_trade_execution_id = id_of(0xEE);
  s.last_trade_candle = BookFixture::kFirstClose + 120;
  Bytes state;
  encode_strategy_state(state, s);
  EXPECT_EQ(state.size(), strategy_state_size(s));

  // The input of a history step is put together by hand instead of through an encoder: 32 bytes of
  // terms hash, then close time and price at eight bytes each, 48 in all.
  Bytes step(terms_hash.begin(), terms_hash.end());
  // Least significant byte first. The signed time is made unsigned before the shift, so the loop
  // works on its plain bit pattern.
  for (int i = 0; i < 8; ++i) step.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(c.close_at) >> (8 * i)));
  for (int i = 0; i < 8; ++i) step.push_back(static_cast<std::uint8_t>(c.close_price >> (8 * i)));
  ASSERT_EQ(step.size(), 48u);

  // The order of the jobs is the order of the answers: want[0] to want[5] below are matched by
  // position, so a new job belongs at the end or the indexes must move with it.
  const std::vector<std::pair<std::string, Bytes>> jobs = {
      {std::string(kStrategyTermsTag), terms},
      {std::string(kDeedTermsTag), deed},
      {std::string(kInitialHistoryTag), Bytes(terms_hash.begin(), terms_hash.end())},
      {std::string(kHistoryStepTag), step},
      {std::string(kObservationsTag), batch_form},
      {std::string(kStrategyStateTag), state},
  };
  const auto want = testing::noble_tagged_blake3(jobs);
  // Stops here if the independent hasher gave fewer answers, since the lines below index into
  // them.
  ASSERT_EQ(want.size(), 6u);
  EXPECT_EQ(digest_hex(terms_hash), want[0]);
  EXPECT_EQ(digest_hex(*anchor_deed_terms_hash(f.deed_terms())), want[1]);
  EXPECT_EQ(digest_hex(initial_history_hash(terms_hash)), want[2]);
  EXPECT_EQ(digest_hex(history_step_hash(terms_hash, c)), want[3]);
  EXPECT_EQ(digest_hex(*observation_batch_hash(batch)), want[4]);
  EXPECT_EQ(digest_hex(*anchor_strategy_state_digest(s)), want[5]);
  // The jobs take their tags from these same constants, so a changed tag would alter both sides of
  // the comparisons above alike. The lengths are pinned here separately, each with one byte beyond
  // the characters.
  EXPECT_EQ(kStrategyTermsTag.size() + 1, 32u);
  EXPECT_EQ(kDeedTermsTag.size() + 1, 28u);
  EXPECT_EQ(kInitialHistoryTag.size() + 1, 33u);
  EXPECT_EQ(kHistoryStepTag.size() + 1, 30u);
  EXPECT_EQ(kObservationsTag.size() + 1, 30u);
  EXPECT_EQ(kStrategyStateTag.size() + 1, 32u);
}

// The terms hash binds every field: a copy hashes alike, and each one-field change, the order
// of the oracle keys included, gives another form and another hash.
TEST(AnchorStrategyForms, EveryFieldOfTheTermsIsInTheirHash) {
  const StrategyTerms a = terms_with_keys(2);
  const Id base = *strategy_terms_hash(a);
  const StrategyTerms copy = a;
  EXPECT_EQ(*strategy_terms_hash(copy), base);
  // Two of the edits below copy one asset over the other and one swaps the keys. If the values
  // were equal to begin with, those edits would change nothing.
  ASSERT_NE(a.base_asset, a.quote_asset);
  ASSERT_NE(a.feed.public_keys[0], a.feed.public_keys[1]);
  struct Case {
    const char* field;
    // A plain function pointer is enough because the edits capture nothing; each works only on the
    // terms it is given.
    void (*edit)(StrategyTerms&);
  };
  // Every entry changes one field by the smallest step that works: a flipped bit, one added, or
  // the other value of an enum. A new field in the terms needs an entry here, as nothing else in
  // this test would notice that it is left out of the form.
  const Case cases[] = {
      {"chain_domain", [](StrategyTerms& t) { t.chain_domain[31] ^= 1; }},
      {"book_id", [](StrategyTerms& t) { t.book_id[31] ^= 1; }},
      {"deed_id", [](StrategyTerms& t) { t.deed_id[31] ^= 1; }},
      {"deed_terms_hash", [](StrategyTerms& t) { t.deed_terms_hash[31] ^= 1; }},
      {"base_asset", [](StrategyTerms& t) { t.base_asset = t.quote_asset; }},
      {"quote_asset", [](StrategyTerms& t) { t.quote_asset = t.base_asset; }},
      {"base_lot_units", [](StrategyTerms& t) { t.base_lot_units += 1; }},
      {"feed.source_id", [](StrategyTerms& t) { t.feed.source_id[31] ^= 1; }},
      {"feed.feed_id", [](StrategyTerms& t) { t.feed.feed_id[31] ^= 1; }},
      {"a byte of the last key", [](StrategyTerms& t) { t.feed.public_keys[1].back() ^= 1; }},
      {"the order of the keys", [](StrategyTerms& t) { std::swap(t.feed.public_keys[0], t.feed.public_keys[1]); }},
      {"feed.threshold", [](StrategyTerms& t) { t.feed.threshold += 1; }},
      {"feed.candle_period_secs", [](StrategyTerms& t) { t.feed.candle_period_secs += 1; }},
      {"feed.close_offset_secs", [](StrategyTerms& t) { t.feed.close_offset_secs += 1; }},
      {"feed.first_close_at", [](StrategyTerms& t) { t.feed.first_close_at += 1; }},
      {"feed.max_age_secs", [](StrategyTerms& t) { t.feed.max_age_secs += 1; }},
      {"rsi_period", [](StrategyTerms& t) { t.rsi_period += 1; }},
      {"smoothing",
       [](StrategyTerms& t) {
         // Switches to whichever value is not set, so the edit remains a real change if the
         // fixture's default moves.
         t.smoothing = t.smoothing == Smoothing::Wilder ? Smoothing::SimpleMovingAverage : Smoothing::Wilder;
       }},
      {"buy_below", [](StrategyTerms& t) { t.buy_below += 1; }},
      {"sell_above", [](StrategyTerms& t) { t.sell_above += 1; }},
      {"threshold_boundary",
       [](StrategyTerms& t) {
         t.threshold_boundary = t.threshold_boundary == ThresholdBoundary::Strict ? ThresholdBoundary::Inclusive
                                                                                  : ThresholdBoundary::Strict;
       }},
      {"buy_size.spend_available_bps", [](StrategyTerms& t) { t.buy_size.spend_available_bps += 1; }},
      {"buy_size.minimum_principal_units", [](StrategyTerms& t) { t.buy_size.minimum_principal_units += 1; }},
      {"buy_size.maximum_principal_units", [](StrategyTerms& t) { t.buy_size.maximum_principal_units += 1; }},
      {"sell_size.spend_available_bps", [](StrategyTerms& t) { t.sell_size.spend_available_bps += 1; }},
      {"sell_size.minimum_principal_units", [](StrategyTerms& t) { t.sell_size.minimum_principal_units += 1; }},
      {"sell_size.maximum_principal_units", [](StrategyTerms& t) { t.sell_size.maximum_principal_units += 1; }},
      {"price_deviation_bps", [](StrategyTerms& t) { t.price_deviation_bps += 1; }},
      {"minimum_trade_interval_secs", [](StrategyTerms& t) { t.minimum_trade_interval_secs += 1; }},
      {"signal_reuse",
       [](StrategyTerms& t) {
         t.signal_reuse = t.signal_reuse == SignalReuse::OncePerCandle ? SignalReuse::EachTradePeriod
                                                                       : SignalReuse::OncePerCandle;
       }},
  };
  // The hash is the tagged digest of the terms form (checked against the independent hash
  // above) and refuses terms that do not validate, so each change is looked for in the form,
  // and in the hash wherever the changed terms still validate.
  auto form_of = [](const StrategyTerms& t) {
    // Starts from an empty buffer on each call, so two forms can be compared whole. Encoding does
    // not validate, which is what lets refused terms be compared too.
    Bytes b;
    encode_strategy_terms(b, t);
    return b;
  };
  const Bytes base_form = form_of(a);
  int hashed = 0;
  for (const Case& c : cases) {
    // Edits a new copy each time, so the changes do not add up and a difference can be pinned on
    // one field.
    StrategyTerms t = a;
    c.edit(t);
    EXPECT_NE(form_of(t), base_form) << c.field << " is not in the terms form";
    // Some edits produce refused terms, such as an equal pair or a first close off the candle
    // grid. Those have no hash and are judged by their form alone.
    if (const auto h = strategy_terms_hash(t)) {
      EXPECT_NE(*h, base) << c.field << " is not in the hash";
      ++hashed;
    }
  }
  // Keeps the branch above from going quiet: if a changed fixture made most edits invalid, the
  // hash comparisons would be skipped without any failure. At least 21 of the 30 cases must reach
  // them.
  EXPECT_GT(hashed, 20) << "most changes keep the terms valid";
}

TEST(AnchorStrategyForms, TermsChecksInTheirOrder) {
  struct Case {
    const char* name;
    void (*edit)(StrategyTerms&);
    const char* want;  // nullptr: passes
  };
  // Limits are tried from both sides where both exist: RSI periods 2 and 256 pass, 1 and 257 do
  // not. A zero deed id passes these checks, unlike a zero chain domain, and a sell threshold at
  // the very top of the scale is allowed as long as the buy threshold lies below it.
  const Case cases[] = {
      {"zero deed id", [](StrategyTerms& t) { t.deed_id = Id{}; }, nullptr},
      {"zero chain", [](StrategyTerms& t) { t.chain_domain = Id{}; }, "chain/book/pair domain"},
      {"same pair", [](StrategyTerms& t) { t.quote_asset = t.base_asset; }, "chain/book/pair domain"},
      {"lot 0", [](StrategyTerms& t) { t.base_lot_units = 0; }, "base price lot"},
      {"period 1", [](StrategyTerms& t) { t.rsi_period = 1; }, "RSI period"},
      {"period 257", [](StrategyTerms& t) { t.rsi_period = 257; }, "RSI period"},
      {"period 2", [](StrategyTerms& t) { t.rsi_period = 2; }, nullptr},
      {"period 256", [](StrategyTerms& t) { t.rsi_period = 256; }, nullptr},
      {"sell above full", [](StrategyTerms& t) { t.sell_above = 1'000'000; }, nullptr},
      {"buy equals sell", [](StrategyTerms& t) { t.buy_below = t.sell_above; }, "RSI threshold order"},
      {"deviation 10,000", [](StrategyTerms& t) { t.price_deviation_bps = 10'000; }, "price/period bounds"},
      {"interval 0", [](StrategyTerms& t) { t.minimum_trade_interval_secs = 0; }, "price/period bounds"},
      {"sell size min above max", [](StrategyTerms& t) { t.sell_size.minimum_principal_units = 2'000'000; },
       "sizing bounds"},
      {"threshold 0", [](StrategyTerms& t) { t.feed.threshold = 0; }, "oracle policy bounds"},
      {"threshold above keys", [](StrategyTerms& t) { t.feed.threshold = 3; }, "oracle policy bounds"},
      {"duplicated key", [](StrategyTerms& t) { t.feed.public_keys[1] = t.feed.public_keys[0]; },
       "oracle public key encoding/duplicate"},
      {"key of 1311 bytes", [](StrategyTerms& t) { t.feed.public_keys[1].pop_back(); },
       "oracle public key encoding/duplicate"},
      {"offset at period", [](StrategyTerms& t) { t.feed.close_offset_secs = 60; }, "candle policy bounds"},
      {"max age 0", [](StrategyTerms& t) { t.feed.max_age_secs = 0; }, "candle policy bounds"},
      {"first close = offset", [](StrategyTerms& t) {
         // 30 - 30 is 0, which would lie on the 60-second grid, yet it is refused: the first close
         // must come after the offset, not at it.
         t.feed.close_offset_secs = 30;
         t.feed.first_close_at = 30;
       },
       "UTC candle alignment"},
      {"first close off grid", [](StrategyTerms& t) { t.feed.first_close_at += 1; }, "UTC candle alignment"},
      // The first failing check wins.
      {"two faults", [](StrategyTerms& t) {
         // The zero threshold alone would give "oracle policy bounds", so this shows the RSI
         // period being checked ahead of the oracle policy.
         t.rsi_period = 1;
         t.feed.threshold = 0;
       },
       "RSI period"},
  };
  for (const Case& c : cases) {
    // Two keys are needed by the cases: a threshold of 3 must exceed the count, and the key edits
    // reach for index 1.
    StrategyTerms t = terms_with_keys(2);
    c.edit(t);
    auto r = validate_strategy_terms(t);
    if (!c.want) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // An assertion and not an expectation, because reading error() from a result that holds a
    // value is undefined.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), std::string("invalid strategy state or input: ") + c.want) << c.name;
    // Hashing passes on the same validation error, so invalid terms cannot get a hash that other
    // records could refer to.
    EXPECT_EQ(strategy_terms_hash(t).error(), r.error()) << c.name;
  }
}

TEST(AnchorStrategyForms, HistoryStepAndBatchCounts) {
  BookFixture f;
  const AccountingSnapshot a = f.accounting();
  StrategySnapshot s = f.fresh(a);
  // Takes the state by value, so a trial step, applied or refused, leaves the caller's s as it
  // was.
  const auto step_error = [](StrategySnapshot s, Candle c) {
    auto r = apply_history_step(s, c);
    return r ? std::string("applied") : r.error().text();
  };
  const std::string noncontiguous = "invalid strategy state or input: noncontiguous or reordered candle";
  // This candle is on the grid, but a fresh history must begin with the first close the terms
  // name.
  EXPECT_EQ(step_error(s, Candle{BookFixture::kFirstClose + 60, 5}), noncontiguous);
  EXPECT_EQ(step_error(s, Candle{BookFixture::kFirstClose, 0}), "invalid strategy state or input: close price bounds");
  // One second off is also not the expected candle, so the answer shows alignment being judged
  // before contiguity.
  EXPECT_EQ(step_error(s, Candle{BookFixture::kFirstClose + 1, 5}), "invalid strategy state or input: UTC candle alignment");
  // This step acts on s itself. The checks after it depend on the first candle being in the
  // history, with the next one due 60 seconds later.
  ASSERT_TRUE(apply_history_step(s, Candle{BookFixture::kFirstClose, 10}));
  EXPECT_EQ(s.samples_seen, 1u);
  // A change needs two closes, so the first candle counts as a sample but leaves the window empty
  // and the averages at 0.
  EXPECT_TRUE(s.recent_changes.empty());
  EXPECT_EQ(s.average_gain_scaled, 0u);
  EXPECT_EQ(step_error(s, Candle{BookFixture::kFirstClose + 120, 5}), noncontiguous);  // a gap of two periods
  EXPECT_EQ(step_error(s, Candle{BookFixture::kFirstClose, 10}), noncontiguous);       // the same candle again

  ObservationBatch b{id_of(1), 0, 0, {}};
  EXPECT_EQ(observation_batch_hash(b).error().text(), "invalid strategy state or input: batch candle count");
  b.candles.assign(65, Candle{1, 1});
  EXPECT_EQ(observation_batch_hash(b).error().text(), "invalid strategy state or input: batch candle count");
  // A batch holds 1 to 64 candles. These 64 are identical and would fail a history step, but the
  // hash looks only at their count; order and spacing are checked when the candles are applied.
  b.candles.resize(64);
  EXPECT_TRUE(observation_batch_hash(b));
}

// Builds a state directly from closing prices, one candle every 60 seconds, without batches or
// signatures, so only the history step and the RSI are at work.
StrategySnapshot through(std::uint16_t period, Smoothing smoothing, const std::vector<std::uint64_t>& closes) {
  BookFixture f;
  StrategyTerms t = f.terms();
  t.rsi_period = period;
  t.smoothing = smoothing;
  StrategySnapshot s;
  s.terms = t;
  // The history chain starts from the hash of the terms, so it has to be computed after the period
  // and smoothing are set.
  s.history_hash = initial_history_hash(*strategy_terms_hash(t));
  for (std::size_t i = 0; i < closes.size(); ++i)
    EXPECT_TRUE(apply_history_step(s, Candle{BookFixture::kFirstClose + static_cast<std::int64_t>(60 * i), closes[i]}));
  return s;
}

TEST(AnchorStrategyForms, RsiArithmeticByHand) {
  // Both smoothings start from a plain mean, so they agree when the window first fills. The
  // changes are +2 and -1: average gain 1 and loss 0.5, each scaled by 1,000,000,000, and 1 / 1.5
  // gives 666,666 rounded down.
  for (Smoothing sm : {Smoothing::SimpleMovingAverage, Smoothing::Wilder}) {
    const StrategySnapshot s = through(2, sm, {10, 12, 11});
    EXPECT_EQ(s.average_gain_scaled, u128{1'000'000'000});
    EXPECT_EQ(s.average_loss_scaled, u128{500'000'000});
    EXPECT_EQ(rsi_value(s), 666'666u);
  }
  // Wilder smoothing carries the old averages along. The new change is +3, so gain is (1 * 1 + 3)
  // / 2 = 2 and loss (0.5 * 1 + 0) / 2 = 0.25, and 2 / 2.25 gives 888,888.
  const StrategySnapshot wilder = through(2, Smoothing::Wilder, {10, 12, 11, 14});
  EXPECT_EQ(wilder.average_gain_scaled, u128{2'000'000'000});
  EXPECT_EQ(wilder.average_loss_scaled, u128{250'000'000});
  EXPECT_EQ(rsi_value(wilder), 888'888u);
  // The simple average forgets the first change and sees only -1 and +3: gain 1.5, loss 0.5, and
  // so 1.5 / 2 = 750,000.
  const StrategySnapshot sma = through(2, Smoothing::SimpleMovingAverage, {10, 12, 11, 14});
  EXPECT_EQ(sma.average_gain_scaled, u128{1'500'000'000});
  EXPECT_EQ(sma.average_loss_scaled, u128{500'000'000});
  EXPECT_EQ(rsi_value(sma), 750'000u);

  std::vector<std::uint64_t> rising, falling, flat;
  // Fifteen closes give exactly the fourteen changes that a period of 14 needs.
  for (std::uint64_t i = 0; i < 15; ++i) {
    rising.push_back(100 + i);
    falling.push_back(100 - i);
    flat.push_back(100);
  }
  // Fourteen closes give only thirteen changes, and the result is no value at all, not 0, which
  // would read as a strong buy signal.
  EXPECT_EQ(rsi_value(through(14, Smoothing::Wilder, std::vector<std::uint64_t>(rising.begin(), rising.begin() + 14))),
            std::nullopt);
  const StrategySnapshot seeded = through(14, Smoothing::Wilder, rising);
  EXPECT_EQ(rsi_value(seeded), 1'000'000u);
  EXPECT_EQ(seeded.average_gain_scaled, u128{1'000'000'000});
  EXPECT_EQ(rsi_value(through(14, Smoothing::SimpleMovingAverage, falling)), 0u);
  // With neither gains nor losses the ratio would be 0 / 0; the middle of the scale stands for a
  // flat market.
  EXPECT_EQ(rsi_value(through(14, Smoothing::Wilder, flat)), 500'000u);
}

}  // namespace anchor_forms_cases
}  // namespace
}  // namespace tesmir::investment
