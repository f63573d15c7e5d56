#pragma once
// The dual market feed: the price history of one native strategy deed from two independent
// sources under one immutable market and RSI policy. Every transition takes one complete
// signed batch from each source with the same close times, and advances both histories
// together: a missing source is never replaced by the other's data. Prices are exact (whole
// quote atoms per base lot and an 18-digit fraction); the RSI uses the whole part only. The
// records carry no authority: they are evidence that the native strategy host builds on.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "investment/errors.hpp"
#include "investment/market_forms.hpp"

namespace tesmir::investment {

inline constexpr std::uint64_t PRICE_FRACTION_SCALE = 1'000'000'000'000'000'000ULL;

struct PreciseCandle {
  std::int64_t close_at = 0;
  std::uint64_t close_price = 0;
  std::uint64_t fractional_price = 0;  // 10^-18 parts of a quote atom, below 10^18
  TESMIR_FIELDS(PreciseCandle, close_at, close_price, fractional_price)
};

struct DualFeedTerms {
  Id chain_domain{};
  Id deed_id{};
  Id deed_terms_hash{};
  std::int64_t maturity = 0;
  AssetId base_asset;
  AssetId quote_asset;
  u128 base_lot_units = 0;
  std::array<FeedPolicy, 2> feeds;  // source 0, then source 1
  std::uint16_t rsi_period = 0;
  Smoothing smoothing{};
  std::uint32_t buy_below = 0;
  std::uint32_t sell_above = 0;
  ThresholdBoundary threshold_boundary{};
  std::uint16_t maximum_difference_bps = 0;
  TESMIR_FIELDS(DualFeedTerms, chain_domain, deed_id, deed_terms_hash, maturity, base_asset, quote_asset,
                base_lot_units, feeds, rsi_period, smoothing, buy_below, sell_above, threshold_boundary,
                maximum_difference_bps)
};

struct SourceBatch {
  Id terms_hash{};
  std::uint8_t source_index = 0;
  std::uint64_t sequence = 0;
  std::int64_t published_at = 0;
  std::vector<PreciseCandle> candles;
  TESMIR_FIELDS(SourceBatch, terms_hash, source_index, sequence, published_at, candles)
};

struct SignedSourceBatch {
  SourceBatch batch;
  std::vector<OracleSignature> signatures;
  TESMIR_FIELDS(SignedSourceBatch, batch, signatures)
};

// Both sources' complete signed batches, source 0 first.
struct PairedObservation {
  std::array<SignedSourceBatch, 2> sources;
  TESMIR_FIELDS(PairedObservation, sources)
};

struct SourceHistory {
  std::uint64_t samples_seen = 0;
  std::optional<PreciseCandle> last_candle;
  std::vector<Change> recent_changes;
  u128 average_gain_scaled = 0;
  u128 average_loss_scaled = 0;
  Id history_hash{};
  std::optional<Id> last_observation_hash;
  TESMIR_FIELDS(SourceHistory, samples_seen, last_candle, recent_changes, average_gain_scaled, average_loss_scaled,
                history_hash, last_observation_hash)
  // Field-wise equality (the record's operator== is the same comparison).
  bool eq(const SourceHistory& other) const { return *this == other; }
};

struct DualFeedSnapshot {
  DualFeedTerms terms;
  std::uint64_t next_sequence = 0;  // paired observations accepted
  std::int64_t accepted_at = 0;     // chain time of the last acceptance, 0 before the first
  std::array<SourceHistory, 2> histories;
  TESMIR_FIELDS(DualFeedSnapshot, terms, next_sequence, accepted_at, histories)
};

inline constexpr std::string_view kDualTermsTag = "tesmir-dual-market-terms-v1";
inline constexpr std::string_view kDualInitialTag = "tesmir-dual-market-initial-v1";
inline constexpr std::string_view kDualHistoryTag = "tesmir-dual-market-history-v1";
inline constexpr std::string_view kDualBatchTag = "tesmir-dual-market-batch-v1";
inline constexpr std::string_view kDualStateTag = "tesmir-dual-market-state-v1";

std::size_t dual_feed_terms_size(const DualFeedTerms& t);
void encode_dual_feed_terms(Bytes& out, const DualFeedTerms& t);
void encode_precise_candle(Bytes& out, const PreciseCandle& c);
std::size_t source_batch_size(const SourceBatch& b);
void encode_source_batch(Bytes& out, const SourceBatch& b);
std::size_t dual_feed_state_size(const DualFeedSnapshot& s);
void encode_dual_feed_state(Bytes& out, const DualFeedSnapshot& s);

// The thirteen terms checks, then the digest.
Paired<Id> dual_feed_terms_hash(const DualFeedTerms& t);
Paired<SourceHistory> initial_source_history(const Id& terms_hash, std::uint8_t source_index);
Paired<DualFeedSnapshot> initial_dual_feed_snapshot(DualFeedTerms terms);
std::expected<void, PairedObservationError> validate_dual_feed_snapshot(const DualFeedSnapshot& s);
Paired<DualFeedSnapshot> validated_dual_feed_snapshot(DualFeedSnapshot s);
Paired<Id> dual_feed_state_digest(const DualFeedSnapshot& s);
// What the source's relay keys sign.
Paired<Id> source_batch_hash(const SignedSourceBatch& b);
Id dual_history_step_hash(const Id& previous, const PreciseCandle& c);
Paired<DualFeedSnapshot> accept_paired_observation(const DualFeedSnapshot& s, const PairedObservation& observation,
                                                   std::int64_t chain_time);

}  // namespace tesmir::investment
