// The dual market feed: its forms and five digests (against an independent BLAKE3), the terms
// checks, the snapshot checks and the acceptance of paired observations.
#include <gtest/gtest.h>

#include "investment/book_fixture.hpp"
#include "investment/dual_feed.hpp"
#include "investment/interop.hpp"
#include "support/checked.hpp"

namespace tesmir::investment {
namespace {
namespace dual_feed_cases {

using testing::BookFixture;
using testing::id_of;

// Follows a dual feed from terms to accepted history: the terms are hashed, a first snapshot is
// built from them, and an accepted pair of signed batches yields the next snapshot, which
// validation then probes with fields changed. The helpers form that path: paired addresses both
// batches to a snapshot's terms hash and next sequence, sign adds the signatures and accept turns
// the outcome into text. A pair therefore has to be built from the snapshot it is applied to.
// Refusals are mostly compared by exact text, so rewording a message or reordering two checks
// shows up here.
constexpr std::int64_t kFirst = BookFixture::kFirstClose;

DualFeedTerms dual_terms() {
  BookFixture f;
  // With one key, feed() also sets the threshold to 1, so a single signature per source is enough.
  f.key_count = 1;
  DualFeedTerms t;
  t.chain_domain = id_of(0xC1);
  t.deed_id = id_of(0xD1);
  t.deed_terms_hash = id_of(0xD7);
  t.maturity = BookFixture::kMaturity;
  t.base_asset = f.base;
  t.quote_asset = f.quote;
  t.base_lot_units = 100;
  t.feeds = {f.feed(), f.feed()};
  // The two feeds start as copies and must differ in source id, or the terms are refused as a
  // duplicate provider. The second key gives source 1 its own signer, matching sign(), which uses
  // fixture key h for source h.
  t.feeds[1].source_id = id_of(0x5D);
  t.feeds[1].public_keys = {Bytes(testing::fixture_keys()[1].public_key.begin(), testing::fixture_keys()[1].public_key.end())};
  t.rsi_period = 2;
  t.smoothing = Smoothing::SimpleMovingAverage;
  t.buy_below = 300'000;
  t.sell_above = 700'000;
  t.threshold_boundary = ThresholdBoundary::Inclusive;
  t.maximum_difference_bps = 100;
  return t;
}

// Times and prices follow the absolute index, so candles(1, 2) continues candles(2): closes 50 and
// 51 at 0 and 60 seconds, then 52 at 120. Prices repeat every four candles, and the fraction is 7
// throughout.
std::vector<PreciseCandle> candles(std::size_t n, std::size_t from = 0, std::uint64_t price = 50) {
  std::vector<PreciseCandle> out;
  for (std::size_t i = from; i < from + n; ++i)
    out.push_back(PreciseCandle{kFirst + static_cast<std::int64_t>(60 * i), price + i % 4, 7});
  return out;
}

// Both sources' batches of the same candles, each signed by its own fixture key.
PairedObservation paired(const DualFeedSnapshot& s, std::vector<PreciseCandle> c0, std::vector<PreciseCandle> c1,
                         std::int64_t published) {
  const Id terms_hash = *dual_feed_terms_hash(s.terms);
  PairedObservation o;
  for (std::uint8_t h = 0; h < 2; ++h) {
    o.sources[h].batch = SourceBatch{terms_hash, h, s.next_sequence, published, h == 0 ? c0 : c1};
  }
  return o;
}
// Signs each batch as it now stands, so edits must come before this call. Old signatures are
// cleared first, which lets a pair be signed again after a change.
void sign(PairedObservation& o) {
  for (std::uint8_t h = 0; h < 2; ++h) {
    o.sources[h].signatures.clear();
    auto hash = source_batch_hash(o.sources[h]);
    // A batch that does not hash stays unsigned, leaving acceptance to name the reason instead of
    // stopping the test here.
    if (!hash) continue;
    const auto sig = tesmir::test::checked(crypto::mldsa44::sign(testing::fixture_keys()[h].secret_key, *hash), "signing");
    o.sources[h].signatures.push_back(OracleSignature{0, Bytes(sig.begin(), sig.end())});
  }
}

// Works on its own copy of the pair, so signing leaves the caller's untouched. Pass resign = false
// to keep damaged signatures as they are; out is written on acceptance and keeps its old value on
// a refusal.
std::string accept(const DualFeedSnapshot& s, PairedObservation o, std::int64_t now, bool resign = true,
                   DualFeedSnapshot* out = nullptr) {
  if (resign) sign(o);
  auto r = accept_paired_observation(s, o, now);
  if (r && out) *out = *r;
  return r ? "accepted" : r.error().text();
}

const std::string kInvalid = "invalid paired observation: ";

TEST(DualFeedForms, FormsAndDigestsAgainstTheIndependentHash) {
  const DualFeedTerms t = dual_terms();
  Bytes terms;
  encode_dual_feed_terms(terms, t);
  EXPECT_EQ(terms.size(), 344u + 2 * 20 + 2 * (8 + 1312));
  EXPECT_EQ(terms.size(), dual_feed_terms_size(t));
  const Id terms_hash = *dual_feed_terms_hash(t);
  DualFeedSnapshot s = *initial_dual_feed_snapshot(t);
  const std::int64_t now = kFirst + 200;
  // Input and output are the same snapshot here; that works because accept assigns the result
  // after the acceptance call has returned.
  ASSERT_EQ(accept(s, paired(s, candles(2), candles(2), now), now, true, &s), "accepted");

  // The first history hash of a source covers the terms hash and one byte for the source index,
  // here 1.
  Bytes initial(terms_hash.begin(), terms_hash.end());
  initial.push_back(1);
  // Both sources received the same candles, so the last candle of source 1 can extend the hash of
  // source 0: 32 bytes of hash and 24 of candle make 56.
  const PreciseCandle c = *s.histories[1].last_candle;
  Bytes step(s.histories[0].history_hash.begin(), s.histories[0].history_hash.end());
  encode_precise_candle(step, c);
  ASSERT_EQ(step.size(), 56u);
  // The signature list is empty and the digest must still equal the hash of the batch form alone,
  // so signatures are no part of what is signed.
  SignedSourceBatch batch{SourceBatch{terms_hash, 1, 0, now, candles(2)}, {}};
  Bytes batch_form;
  encode_source_batch(batch_form, batch.batch);
  EXPECT_EQ(batch_form.size(), 57u + 24 * 2);
  Bytes state;
  encode_dual_feed_state(state, s);
  EXPECT_EQ(state.size(), dual_feed_state_size(s));

  const auto want = testing::noble_tagged_blake3({{std::string(kDualTermsTag), terms},
                                                  {std::string(kDualInitialTag), initial},
                                                  {std::string(kDualHistoryTag), step},
                                                  {std::string(kDualBatchTag), batch_form},
                                                  {std::string(kDualStateTag), state}});
  // The helper returns an empty list when node or the package is missing; stopping here keeps the
  // indexing below in range.
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(crypto::hex_encode(terms_hash), want[0]);
  EXPECT_EQ(crypto::hex_encode(initial_source_history(terms_hash, 1)->history_hash), want[1]);
  EXPECT_EQ(crypto::hex_encode(dual_history_step_hash(s.histories[0].history_hash, c)), want[2]);
  EXPECT_EQ(crypto::hex_encode(*source_batch_hash(batch)), want[3]);
  EXPECT_EQ(crypto::hex_encode(*dual_feed_state_digest(s)), want[4]);
  // The lengths count the zero byte that separates tag from input, hence the + 1.
  for (auto [tag, n] : {std::pair{kDualTermsTag, 28u}, {kDualInitialTag, 30u}, {kDualHistoryTag, 30u},
                        {kDualBatchTag, 28u}, {kDualStateTag, 28u}})
    EXPECT_EQ(tag.size() + 1, n) << tag;
}

TEST(DualFeedTerms, ChecksInTheirOrder) {
  struct Case {
    const char* name;
    void (*edit)(DualFeedTerms&);
    const char* want;
  };
  // Each case edits fresh terms, and a null want means they stay valid. Sources may share a key or
  // differ in maximum age, but not share a source id or differ in first close.
  const Case cases[] = {
      {"a shared key", [](DualFeedTerms& t) { t.feeds[1].public_keys = t.feeds[0].public_keys; }, nullptr},
      {"different ages", [](DualFeedTerms& t) { t.feeds[1].max_age_secs = 7; }, nullptr},
      {"shared source", [](DualFeedTerms& t) { t.feeds[1].source_id = t.feeds[0].source_id; },
       "duplicate observation provider"},
      {"zero deed terms hash", [](DualFeedTerms& t) { t.deed_terms_hash = Id{}; }, "empty domain"},
      {"difference 10,001", [](DualFeedTerms& t) { t.maximum_difference_bps = 10'001; }, "price difference policy"},
      {"first close a period apart", [](DualFeedTerms& t) { t.feeds[1].first_close_at += 60; },
       "different candle conventions"},
      {"first close at maturity", [](DualFeedTerms& t) {
         // The boundary itself is refused: maturity has to lie after the first close, not on it.
         t.maturity = t.feeds[0].first_close_at;
       },
       "maturity precedes market history"},
      {"feed 1 threshold 0", [](DualFeedTerms& t) { t.feeds[1].threshold = 0; }, "relay policy"},
      {"feed 1 key twice", [](DualFeedTerms& t) { t.feeds[1].public_keys.push_back(t.feeds[1].public_keys[0]); },
       "relay key encoding or duplicate"},
      {"feed 0 short key", [](DualFeedTerms& t) { t.feeds[0].public_keys[0].pop_back(); },
       "relay key encoding or duplicate"},
      {"feed 1 max age 0", [](DualFeedTerms& t) { t.feeds[1].max_age_secs = 0; }, "candle policy"},
  };
  for (const Case& c : cases) {
    DualFeedTerms t = dual_terms();
    c.edit(t);
    // Hashing runs the term checks first, so its error shows which rule refused the terms.
    auto r = dual_feed_terms_hash(t);
    EXPECT_EQ(r ? std::string("valid") : r.error().text(), c.want ? kInvalid + c.want : "valid") << c.name;
  }
}

TEST(DualFeedAcceptance, PairedObservationsInTheirOrder) {
  const DualFeedSnapshot fresh = *initial_dual_feed_snapshot(dual_terms());
  const std::int64_t now = kFirst + 300;
  // This is exactly the close of the second candle, so candles(2) is just closed, and one second
  // earlier gives the unclosed case.
  const std::int64_t published = kFirst + 60;
  // Changes source 0 alone, so the accepted cases pair unequal prices, such as 7 and a fraction
  // against 51. Acceptance does not apply the 100 bps difference limit from the terms.
  const auto with_price = [](std::uint64_t price, std::uint64_t fraction) {
    auto c = candles(2);
    c[1].close_price = price;
    c[1].fractional_price = fraction;
    return c;
  };
  DualFeedSnapshot first;
  EXPECT_EQ(accept(fresh, paired(fresh, candles(2), candles(2), published), now, true, &first), "accepted");
  EXPECT_EQ(first.next_sequence, 1u);
  EXPECT_EQ(first.accepted_at, now);
  for (const SourceHistory& h : first.histories) {
    // Two samples give one change, while period 2 needs two, so both averages are still 0 although
    // the price rose from 50 to 51.
    EXPECT_EQ(h.samples_seen, 2u);
    EXPECT_EQ(h.recent_changes.size(), 1u);
    EXPECT_EQ(h.average_gain_scaled, 0u);
    EXPECT_EQ(h.average_loss_scaled, 0u);
    EXPECT_TRUE(h.last_observation_hash);
  }
  struct Case {
    const char* name;
    PairedObservation o;
    std::string want;
  };
  // In the two unpaired cases a candle also closes at 120 seconds, after publication at 60. The
  // expected text shows that pairing is checked before closing.
  std::vector<Case> cases = {
      {"the largest price", paired(fresh, with_price(MAX_CLOSE_PRICE, 0), candles(2), published), "accepted"},
      {"a fraction above it", paired(fresh, with_price(MAX_CLOSE_PRICE, 1), candles(2), published),
       kInvalid + "fractional price bounds"},
      {"the largest fraction", paired(fresh, with_price(7, PRICE_FRACTION_SCALE - 1), candles(2), published), "accepted"},
      {"3 against 4", paired(fresh, candles(3), candles(4), published), kInvalid + "unpaired batch"},
      {"a differing close", paired(fresh, candles(2), candles(2, 1), published), kInvalid + "unpaired batch"},
      {"unclosed", paired(fresh, candles(2), candles(2), published - 1), kInvalid + "unclosed candle"},
  };
  for (Case& c : cases) EXPECT_EQ(accept(fresh, c.o, now), c.want) << c.name;

  PairedObservation relabelled = paired(fresh, candles(2), candles(2), published);
  // Index 0 is a valid source but the wrong one for this slot, while 2 names no source, so the
  // refusals differ. Both pairs are signed after the edit, which rules out a stale signature as
  // the cause.
  relabelled.sources[1].batch.source_index = 0;
  EXPECT_EQ(accept(fresh, relabelled, now), kInvalid + "source or terms domain");
  relabelled.sources[1].batch.source_index = 2;
  EXPECT_EQ(accept(fresh, relabelled, now), kInvalid + "source index");

  // The acceptance clock never moves back; the same second again is fine.
  EXPECT_EQ(accept(first, paired(first, candles(1, 2), candles(1, 2), now), now), "accepted");
  // Publication moves back together with the clock, so the batch is not dated after its acceptance
  // and the clock is the one thing wrong.
  EXPECT_EQ(accept(first, paired(first, candles(1, 2), candles(1, 2), now - 1), now - 1),
            kInvalid + "acceptance time regression");

  // A fault in source 1 refuses the pair whole, though source 0 alone would have moved on:
  // with source 1's signature mended, the same pair is accepted and source 0's history moves.
  PairedObservation broken = paired(first, candles(1, 2), candles(1, 2), now);
  sign(broken);
  const PairedObservation mended = broken;
  // Flips one bit after the intact pair was copied. The next call passes false, since signing
  // again would repair the damage.
  broken.sources[1].signatures[0].signature[7] ^= 1;
  EXPECT_EQ(accept(first, broken, now, false), "source signatures do not satisfy the elected relay policy");
  const auto moved = accept_paired_observation(first, mended, now);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_FALSE(moved->histories[0].eq(first.histories[0])) << "source 0 had work to discard";
  PairedObservation stale = paired(first, candles(1, 2), candles(1, 2), now);
  // Source 0 falls back to sequence 0 while the snapshot expects 1; accept signs the edited batch,
  // so the sequence is what gets refused.
  stale.sources[0].batch.sequence = 0;
  EXPECT_EQ(accept(first, stale, now), "paired observation sequence is not next");
}

TEST(DualFeedSnapshot, HistoryBatchCountAndSeededAverages) {
  const DualFeedSnapshot fresh = *initial_dual_feed_snapshot(dual_terms());
  // The 64 candles close at 0 to 3,780 seconds and candle 64 at 3,840, which is exactly this time.
  const std::int64_t now = kFirst + 64 * 60;
  DualFeedSnapshot full;
  ASSERT_EQ(accept(fresh, paired(fresh, candles(64), candles(64), now), now, true, &full), "accepted");
  EXPECT_TRUE(validate_dual_feed_snapshot(full));
  DualFeedSnapshot more;
  ASSERT_EQ(accept(full, paired(full, candles(1, 64), candles(1, 64), now), now, true, &more), "accepted");
  // 64 samples with sequence 1 were valid above, but 65 cannot have come from one batch, so the
  // count no longer fits.
  more.next_sequence = 1;
  EXPECT_EQ(validate_dual_feed_snapshot(more).error().text(), kInvalid + "history batch count");

  DualFeedSnapshot off = full;
  // The last closes 51, 52 and 53 leave two gains of 1 in the window; the stored average must
  // match that window exactly, and one scaled unit off is refused.
  off.histories[1].average_gain_scaled += 1;
  EXPECT_EQ(validate_dual_feed_snapshot(off).error().text(), kInvalid + "RSI seed or SMA average");
  // The window checks, each named in the feed's own words, the first broken rule first.
  const std::pair<void (*)(SourceHistory&), const char*> window_cases[] = {
      {[](SourceHistory& h) { h.recent_changes.push_back(Change{}); }, "RSI history bound"},
      {[](SourceHistory& h) { h.recent_changes[0] = Change{1, 1}; }, "RSI change"},
      {[](SourceHistory& h) { h.recent_changes.pop_back(); }, "RSI history length"},
      {[](SourceHistory& h) { h.average_loss_scaled = MAX_RSI_AVERAGE + 1; }, "RSI averages bound"},
  };
  // Some edits break a later rule as well: Change{1, 1} no longer matches the stored averages
  // either, yet the expected text names the change.
  for (const auto& [edit, want] : window_cases) {
    DualFeedSnapshot broken = full;
    edit(broken.histories[0]);
    EXPECT_EQ(validate_dual_feed_snapshot(broken).error().text(), kInvalid + want);
  }
  DualFeedSnapshot unpaired = full;
  // Source 0 has 64 samples and source 1 none. The test pins that this is refused, not which rule
  // does it.
  unpaired.histories[1] = fresh.histories[1];
  EXPECT_FALSE(validate_dual_feed_snapshot(unpaired));
}

}  // namespace dual_feed_cases
}  // namespace
}  // namespace tesmir::investment
