// The dual market feed: both sources advance together or not at all, and a refused
// observation leaves the stored snapshot as it was (all work happens on a copy).
#include "investment/dual_feed.hpp"

#include <algorithm>
#include <limits>

#include "core/result.hpp"

namespace tesmir::investment {

namespace {

using E = PairedObservationError;

std::unexpected<E> invalid(std::string_view reason) { return std::unexpected(E::invalid(reason)); }
std::unexpected<E> observation_overflow() { return std::unexpected(E(E::Kind::Overflow)); }

// The whole price and its fraction together may not pass MAX_CLOSE_PRICE. At exactly that whole
// price, a fraction of 1 is therefore refused and only 0 passes; one below it, any fraction under
// the scale passes.
bool fraction_ok(const PreciseCandle& c) {
  return c.fractional_price < PRICE_FRACTION_SCALE && (c.close_price != MAX_CLOSE_PRICE || c.fractional_price == 0);
}

std::expected<void, E> check_feed(const FeedPolicy& f, std::int64_t maturity) {
  // Source and feed ids must be nonzero before any policy detail is looked at. The order of the
  // checks decides which reason a caller sees when several faults are present.
  if (all_zero(f.source_id) || all_zero(f.feed_id)) return invalid("empty source domain");
  switch (feed_policy_fault(f)) {
    case FeedPolicyFault::Quorum: return invalid("relay policy");
    case FeedPolicyFault::Keys: return invalid("relay key encoding or duplicate");
    case FeedPolicyFault::Candles: return invalid("candle policy");
    case FeedPolicyFault::None: break;
  }
  // The first close anchors every later candle: check_history counts samples from it, and
  // acceptance demands it as the first candle's close.
  if (!candle_aligned(f.first_close_at, f.candle_period_secs, f.close_offset_secs))
    return invalid("UTC candle alignment");
  if (f.first_close_at >= maturity) return invalid("maturity precedes market history");
  return {};
}

// Checks run from cheap field rules to the per-feed policies and finally the comparison of both
// feeds. Each path that hashes terms passes through here, so a terms hash exists only for terms
// that satisfy all of it.
std::expected<void, E> check_terms(const DualFeedTerms& t) {
  if (all_zero(t.chain_domain) || all_zero(t.deed_id) || all_zero(t.deed_terms_hash)) return invalid("empty domain");
  if (same_asset(t.base_asset, t.quote_asset) || t.base_lot_units < 1 || t.base_lot_units > MAX_CLOSE_PRICE)
    return invalid("market units");
  // The strict buy_below < sell_above keeps the two thresholds from meeting, and sell_above may
  // equal RSI_FULL but not pass it.
  if (t.rsi_period < 2 || t.rsi_period > MAX_RSI_PERIOD || !(t.buy_below < t.sell_above && t.sell_above <= RSI_FULL))
    return invalid("RSI policy");
  if (t.maximum_difference_bps > 10'000) return invalid("price difference policy");
  // Only the source ids must differ; two sources may use the same feed id.
  if (t.feeds[0].source_id == t.feeds[1].source_id) return invalid("duplicate observation provider");
  for (const FeedPolicy& f : t.feeds)
    if (auto c = check_feed(f, t.maturity); !c) return c;
  // Identical period, offset and first close put the n-th candle of both sources at the same time.
  // Acceptance compares close times index by index and relies on this.
  const FeedPolicy &a = t.feeds[0], &b = t.feeds[1];
  if (a.candle_period_secs != b.candle_period_secs || a.close_offset_secs != b.close_offset_secs ||
      a.first_close_at != b.first_close_at)
    return invalid("different candle conventions");
  return {};
}

// Checks one source's history against its feed policy and the snapshot's shared sequence and time.
// A history with a last candle must fit its sample count; one without must equal the initial
// history exactly.
std::expected<void, E> check_history(const DualFeedSnapshot& s, std::size_t index, const Id& terms_hash) {
  const DualFeedTerms& t = s.terms;
  const SourceHistory& h = s.histories[index];
  const FeedPolicy& f = t.feeds[index];
  switch (rsi_window_fault(t.rsi_period, h.samples_seen, h.recent_changes, h.average_gain_scaled,
                           h.average_loss_scaled)) {
    case RsiWindowFault::Bound: return invalid("RSI history bound");
    case RsiWindowFault::Change: return invalid("RSI change");
    case RsiWindowFault::Length: return invalid("RSI history length");
    case RsiWindowFault::Average: return invalid("RSI averages bound");
    case RsiWindowFault::None: break;
  }
  if (h.samples_seen > t.rsi_period) {
    // Averages can be rebuilt from the window when it holds everything they depend on: at the
    // seed, or at any time for a simple moving average. With period 14 the seed comes at 15
    // samples, which give 14 changes. Under other smoothing, later averages get only the checks of
    // rsi_window_fault.
    if (h.samples_seen == std::uint64_t{t.rsi_period} + 1 || t.smoothing == Smoothing::SimpleMovingAverage) {
      const auto [gain, loss] = window_averages(h.recent_changes, t.rsi_period);
      if (h.average_gain_scaled != gain || h.average_loss_scaled != loss) return invalid("RSI seed or SMA average");
    }
  } else if (h.average_gain_scaled != 0 || h.average_loss_scaled != 0) {
    return invalid("unseeded RSI averages");
  }
  if (h.last_candle) {
    const PreciseCandle& c = *h.last_candle;
    if (c.close_price < 1 || c.close_price > MAX_CLOSE_PRICE) return invalid("price bounds");
    if (!fraction_ok(c)) return invalid("fractional price bounds");
    if (!candle_aligned(c.close_at, f.candle_period_secs, f.close_offset_secs)) return invalid("UTC candle alignment");
    std::int64_t span = 0;
    // The checked subtraction is needed because the stored close time may be any 64-bit value, and
    // signed overflow would be undefined behaviour.
    if (__builtin_sub_overflow(c.close_at, f.first_close_at, &span)) return observation_overflow();
    // Candles have no gaps, so the last close fixes the sample count. With a first close at 0, a
    // period of 3,600 and a last close at 7,200, the count must be 7,200 / 3,600 + 1 = 3. The
    // negative test comes first because the cast would turn a negative span into a huge count.
    if (span < 0 || h.samples_seen != static_cast<std::uint64_t>(span) / f.candle_period_secs + 1)
      return invalid("history span");
    // next_sequence starts at 0 and grows by one per accepted pair, so it equals the number of
    // accepted batches. Each batch holds at least one candle, hence it cannot exceed the samples
    // seen.
    if (s.accepted_at < c.close_at || s.next_sequence < 1 || s.next_sequence > h.samples_seen ||
        !h.last_observation_hash)
      return invalid("history publication");
    // The lower bound is the sample count divided by the batch limit, rounded up. If the limit
    // were 64, then 130 samples would need at least (130 + 63) / 64 = 3 batches.
    if (s.next_sequence < (h.samples_seen + MAX_BATCH_CANDLES - 1) / MAX_BATCH_CANDLES)
      return invalid("history batch count");
    return {};
  }
  // The initial history is rebuilt from the terms hash and index, so an empty history made for
  // other terms or for the other source is refused.
  const SourceHistory empty = TESMIR_TRY(initial_source_history(terms_hash, static_cast<std::uint8_t>(index)));
  if (!h.eq(empty) || s.accepted_at != 0 || s.next_sequence != 0) return invalid("empty history");
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Forms

std::size_t dual_feed_terms_size(const DualFeedTerms& t) {
  // The sum must match encode_dual_feed_terms field by field: three ids, maturity, assets, lot
  // units, both policies, then the RSI fields and the difference limit. Change both together.
  return 3 * 32 + 8 + asset_id_size(t.base_asset) + asset_id_size(t.quote_asset) + 16 + feed_policy_size(t.feeds[0]) +
         feed_policy_size(t.feeds[1]) + 2 + 4 + 4 + 4 + 4 + 2;
}

void encode_dual_feed_terms(Bytes& out, const DualFeedTerms& t) {
  // The writer and the direct encode calls append to the same buffer, so statement order is field
  // order. Reordering them changes the terms hash, and with it the initial history hashes and what
  // batches must name.
  FormWriter w(out);
  w.bytes(t.chain_domain);
  w.bytes(t.deed_id);
  w.bytes(t.deed_terms_hash);
  w.i64(t.maturity);
  encode_asset_id(out, t.base_asset);
  encode_asset_id(out, t.quote_asset);
  w.u128v(t.base_lot_units);
  for (const FeedPolicy& f : t.feeds) encode_feed_policy(out, f);
  w.u16(t.rsi_period);
  w.u32(static_cast<std::uint32_t>(t.smoothing));
  w.u32(t.buy_below);
  w.u32(t.sell_above);
  w.u32(static_cast<std::uint32_t>(t.threshold_boundary));
  w.u16(t.maximum_difference_bps);
}

void encode_precise_candle(Bytes& out, const PreciseCandle& c) {
  FormWriter w(out);
  w.i64(c.close_at);
  w.u64(c.close_price);
  w.u64(c.fractional_price);
}

// The fixed 57 bytes are the terms hash (32), source index (1), sequence (8), publication time (8)
// and candle count (8). Each candle adds three 8-byte fields, so a batch of 3 takes 129 bytes.
std::size_t source_batch_size(const SourceBatch& b) { return 57 + 24 * b.candles.size(); }

void encode_source_batch(Bytes& out, const SourceBatch& b) {
  FormWriter w(out);
  w.bytes(b.terms_hash);
  w.u8(b.source_index);
  w.u64(b.sequence);
  w.i64(b.published_at);
  w.u64(b.candles.size());
  for (const PreciseCandle& c : b.candles) encode_precise_candle(out, c);
}

std::size_t dual_feed_state_size(const DualFeedSnapshot& s) {
  std::size_t n = dual_feed_terms_size(s.terms) + 8 + 8;
  // An empty history takes 82 bytes. A last candle adds 24, an observation hash 32, and each
  // recent change 16.
  for (const SourceHistory& h : s.histories)
    n += 8 + 1 + (h.last_candle ? 24 : 0) + 8 + 16 * h.recent_changes.size() + 16 + 16 + 32 + 1 +
         (h.last_observation_hash ? 32 : 0);
  return n;
}

void encode_dual_feed_state(Bytes& out, const DualFeedSnapshot& s) {
  encode_dual_feed_terms(out, s.terms);
  FormWriter w(out);
  w.u64(s.next_sequence);
  w.i64(s.accepted_at);
  for (const SourceHistory& h : s.histories) {
    w.u64(h.samples_seen);
    // The presence byte tells a missing candle from a present one, so the two cases cannot encode
    // to the same bytes; the observation hash below gets the same treatment.
    w.u8(h.last_candle ? 1 : 0);
    if (h.last_candle) encode_precise_candle(out, *h.last_candle);
    encode_changes(w, h.recent_changes);
    w.u128v(h.average_gain_scaled);
    w.u128v(h.average_loss_scaled);
    w.bytes(h.history_hash);
    w.u8(h.last_observation_hash ? 1 : 0);
    if (h.last_observation_hash) w.bytes(*h.last_observation_hash);
  }
}

// ---------------------------------------------------------------------------------------
// Digests and snapshots

Paired<Id> dual_feed_terms_hash(const DualFeedTerms& t) {
  if (auto c = check_terms(t); !c) return std::unexpected(c.error());
  const Bytes b = form(dual_feed_terms_size(t), [&](Bytes& out) { encode_dual_feed_terms(out, t); });
  return tagged_digest(kDualTermsTag, b);
}

Paired<SourceHistory> initial_source_history(const Id& terms_hash, std::uint8_t source_index) {
  // The index byte after the 32-byte terms hash gives the two sources different starting hashes
  // under the same terms.
  std::array<std::uint8_t, 33> in{};
  std::copy(terms_hash.begin(), terms_hash.end(), in.begin());
  in[32] = source_index;
  SourceHistory h;
  h.history_hash = tagged_digest(kDualInitialTag, in);
  return h;
}

Paired<DualFeedSnapshot> initial_dual_feed_snapshot(DualFeedTerms terms) {
  const Id terms_hash = TESMIR_TRY(dual_feed_terms_hash(terms));
  DualFeedSnapshot s;
  s.terms = std::move(terms);
  for (std::uint8_t i = 0; i < 2; ++i) s.histories[i] = TESMIR_TRY(initial_source_history(terms_hash, i));
  return validated_dual_feed_snapshot(std::move(s));
}

std::expected<void, PairedObservationError> validate_dual_feed_snapshot(const DualFeedSnapshot& s) {
  // Hashing the terms also validates them, so the history checks below can rely on sound policies.
  const Id terms_hash = TESMIR_TRY(dual_feed_terms_hash(s.terms));
  if (s.accepted_at < 0) return invalid("negative acceptance time");
  for (std::size_t i = 0; i < 2; ++i)
    if (auto h = check_history(s, i, terms_hash); !h) return h;
  const SourceHistory &a = s.histories[0], &b = s.histories[1];
  // Each history has already passed alone; this ties them together, with equal sample counts and
  // the same last close time. Prices may differ between the sources.
  const bool paired = a.samples_seen == b.samples_seen && a.last_candle.has_value() == b.last_candle.has_value() &&
                      (!a.last_candle || a.last_candle->close_at == b.last_candle->close_at);
  if (!paired) return invalid("unpaired history");
  return {};
}

Paired<DualFeedSnapshot> validated_dual_feed_snapshot(DualFeedSnapshot s) {
  if (auto v = validate_dual_feed_snapshot(s); !v) return std::unexpected(v.error());
  return s;
}

Paired<Id> dual_feed_state_digest(const DualFeedSnapshot& s) {
  // An invalid snapshot gets an error instead of a digest.
  if (auto v = validate_dual_feed_snapshot(s); !v) return std::unexpected(v.error());
  const Bytes b = form(dual_feed_state_size(s), [&](Bytes& out) { encode_dual_feed_state(out, s); });
  return tagged_digest(kDualStateTag, b);
}

Paired<Id> source_batch_hash(const SignedSourceBatch& signed_batch) {
  // Only the batch is hashed, not its signatures, because this digest is what the signatures are
  // verified against.
  const SourceBatch& b = signed_batch.batch;
  if (b.source_index > 1) return invalid("source index");
  if (b.candles.empty() || b.candles.size() > MAX_BATCH_CANDLES) return invalid("candle count");
  const Bytes bytes = form(source_batch_size(b), [&](Bytes& out) { encode_source_batch(out, b); });
  return tagged_digest(kDualBatchTag, bytes);
}

Id dual_history_step_hash(const Id& previous, const PreciseCandle& c) {
  Bytes in;
  // 56 bytes are the previous hash (32) plus one encoded candle (24). Since each step includes the
  // one before, the final hash depends on every candle and on their order.
  in.reserve(56);
  in.insert(in.end(), previous.begin(), previous.end());
  encode_precise_candle(in, c);
  return tagged_digest(kDualHistoryTag, in);
}

// ---------------------------------------------------------------------------------------
// Acceptance

Paired<DualFeedSnapshot> accept_paired_observation(const DualFeedSnapshot& s, const PairedObservation& observation,
                                                   std::int64_t chain_time) {
  if (auto v = validate_dual_feed_snapshot(s); !v) return std::unexpected(v.error());
  // An equal time is allowed, so two pairs may be accepted at the same chain time.
  if (chain_time < s.accepted_at) return invalid("acceptance time regression");
  const Id terms_hash = TESMIR_TRY(dual_feed_terms_hash(s.terms));
  const auto& first = observation.sources[0].batch.candles;
  const auto& second = observation.sources[1].batch.candles;
  // Counts and close times of both batches are compared before any hashing or signature work.
  // Equal sizes must be established first, since the loop below indexes both lists with one
  // counter.
  for (const auto* candles : {&first, &second})
    if (candles->empty() || candles->size() > MAX_BATCH_CANDLES) return invalid("candle count");
  if (first.size() != second.size()) return invalid("unpaired batch");
  for (std::size_t i = 0; i < first.size(); ++i)
    if (first[i].close_at != second[i].close_at) return invalid("unpaired batch");

  DualFeedSnapshot next = s;
  for (std::uint8_t h = 0; h < 2; ++h) {
    const SignedSourceBatch& signed_batch = observation.sources[h];
    const SourceBatch& batch = signed_batch.batch;
    const FeedPolicy& feed = s.terms.feeds[h];
    SourceHistory& history = next.histories[h];
    const Id batch_hash = TESMIR_TRY(source_batch_hash(signed_batch));
    // The batch must name its own slot, so swapping the two sources' batches fails, as does a
    // batch signed for other terms.
    if (batch.source_index != h || batch.terms_hash != terms_hash) return invalid("source or terms domain");
    // Both batches must carry the stored sequence, which advances once per pair. An accepted batch
    // therefore cannot be applied again.
    if (batch.sequence != s.next_sequence) return std::unexpected(E(E::Kind::Sequence));
    if (batch.published_at < 0 || batch.published_at > chain_time) return invalid("publication time");
    const auto& sigs = signed_batch.signatures;
    if (sigs.size() < feed.threshold || sigs.size() > MAX_ORACLE_KEYS) return invalid("signature count");
    if (!signatures_verify(feed, batch_hash, sigs)) return std::unexpected(E(E::Kind::Signature));
    // Looking at the last candle is enough: the loop below accepts only contiguous candles, so it
    // has the latest close.
    if (batch.published_at < batch.candles.back().close_at) return invalid("unclosed candle");
    for (const PreciseCandle& c : batch.candles) {
      if (c.close_price < 1 || c.close_price > MAX_CLOSE_PRICE) return invalid("price bounds");
      if (!fraction_ok(c)) return invalid("fractional price bounds");
      if (!candle_aligned(c.close_at, feed.candle_period_secs, feed.close_offset_secs))
        return invalid("UTC candle alignment");
      if (history.last_candle) {
        std::int64_t expected = 0;
        if (__builtin_add_overflow(history.last_candle->close_at, static_cast<std::int64_t>(feed.candle_period_secs),
                                   &expected))
          return observation_overflow();
        if (expected != c.close_at) return invalid("noncontiguous candle");
        // This must run before last_candle and samples_seen are updated, as it needs the previous
        // close and the old count. Only whole close prices enter the RSI; the fraction is kept in
        // the candle and the history hash.
        update_rsi_averages(s.terms.rsi_period, s.terms.smoothing, history.samples_seen,
                            history.last_candle->close_price, c.close_price, history.recent_changes,
                            history.average_gain_scaled, history.average_loss_scaled);
      } else if (c.close_at != feed.first_close_at) {
        // The very first candle has no predecessor, so it must close exactly at the policy's first
        // close.
        return invalid("noncontiguous candle");
      }
      history.history_hash = dual_history_step_hash(history.history_hash, c);
      history.last_candle = c;
      if (history.samples_seen == std::numeric_limits<std::uint64_t>::max()) return observation_overflow();
      ++history.samples_seen;
    }
    history.last_observation_hash = batch_hash;
  }
  // Outside the source loop, so the sequence grows by one per pair, however many candles it
  // carried.
  if (next.next_sequence == std::numeric_limits<std::uint64_t>::max()) return observation_overflow();
  ++next.next_sequence;
  next.accepted_at = chain_time;
  // The finished copy passes the full snapshot checks again, so an accepted result meets the same
  // rules as a stored one.
  return validated_dual_feed_snapshot(std::move(next));
}

}  // namespace tesmir::investment
