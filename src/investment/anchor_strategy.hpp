#pragma once
// The anchor strategy: an immutable RSI mandate bound to one deed of a portfolio's
// accounting. Signed oracle batches feed it closed candles; from the hashed candle history
// and the two averages it alone decides whether a quote may fill (direction, size, fee and
// price band). Everything here is a function of values: an operation returns a complete next
// snapshot (and accounting) or an error, and never changes its inputs.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "investment/errors.hpp"
#include "investment/model.hpp"

namespace tesmir::investment {

// ---- forms and digests
std::size_t strategy_terms_size(const StrategyTerms& t);
void encode_strategy_terms(Bytes& out, const StrategyTerms& t);
std::size_t deed_terms_size(const DeedTerms& t);
void encode_deed_terms(Bytes& out, const DeedTerms& t);
std::size_t observation_batch_size(const ObservationBatch& b);
void encode_observation_batch(Bytes& out, const ObservationBatch& b);
// The state form: the terms form, then the eleven state fields.
std::size_t strategy_state_size(const StrategySnapshot& s);
void encode_strategy_state(Bytes& out, const StrategySnapshot& s);

inline constexpr std::string_view kStrategyTermsTag = "tesmir-anchor-strategy-terms-v1";
inline constexpr std::string_view kDeedTermsTag = "tesmir-anchor-deed-terms-v1";
inline constexpr std::string_view kInitialHistoryTag = "tesmir-anchor-history-initial-v1";
inline constexpr std::string_view kHistoryStepTag = "tesmir-anchor-history-step-v1";
inline constexpr std::string_view kObservationsTag = "tesmir-anchor-observations-v1";
inline constexpr std::string_view kStrategyStateTag = "tesmir-anchor-strategy-state-v1";

// The ten terms checks in order; the first failure.
std::expected<void, AnchorStrategyError> validate_strategy_terms(const StrategyTerms& t);
// Validates, then hashes the terms form: what observation batches name.
Strategic<Id> strategy_terms_hash(const StrategyTerms& t);
Strategic<Id> anchor_deed_terms_hash(const DeedTerms& t);
Id initial_history_hash(const Id& terms_hash);
Id history_step_hash(const Id& previous, const Candle& c);
// Refuses a batch of no candle or more than 64; what the oracle keys sign.
Strategic<Id> observation_batch_hash(const ObservationBatch& b);
// Validates nothing.
Strategic<Id> anchor_strategy_state_digest(const StrategySnapshot& s);

// Advances a working copy by one candle; the caller discards the copy on error.
std::expected<void, AnchorStrategyError> apply_history_step(StrategySnapshot& s, const Candle& c);
// None until rsi_period + 1 candles were seen.
std::optional<std::uint32_t> rsi_value(const StrategySnapshot& s);

// ---- snapshot checks and observations
std::expected<void, AnchorStrategyError> validate_strategy_snapshot(const StrategySnapshot& s,
                                                                    const AccountingSnapshot& accounting);
Strategic<StrategySnapshot> validated_strategy_snapshot(StrategySnapshot s, const AccountingSnapshot& accounting);
// The first deed of the accounting with the terms' deed id.
Strategic<Deed> find_strategy_deed(const StrategySnapshot& s, const AccountingSnapshot& accounting);
Strategic<StrategySnapshot> initial_strategy_snapshot(StrategyTerms terms, const AccountingSnapshot& accounting);
// Every presented signature must verify; the batch's age is not judged here.
Strategic<StrategySnapshot> observe_strategy(const StrategySnapshot& s, const SignedObservationBatch& batch,
                                             std::int64_t chain_time, const AccountingSnapshot& accounting);

// The snapshot checks against a deed found by the caller (a book validation indexes its deeds
// once instead of scanning for each strategy); the same verdicts as validate_strategy_snapshot
// when `deed` is what find_strategy_deed answers.
std::expected<void, AnchorStrategyError> validate_strategy_snapshot_for(const StrategySnapshot& s, const Deed* deed);

// ---- fill evaluation
struct AnchorTradeAuthorization {
  StrategySnapshot strategy;
  AccountingSnapshot accounting;
  Id terms_hash{};
  Id observation_hash{};
  Id history_hash{};
  u128 principal_units = 0;
  u128 fee_units = 0;
  u128 minimum_counter_units = 0;
  u128 maximum_counter_units = 0;
  std::uint64_t base_revision = 0;
  std::uint32_t rsi = 0;
  Direction direction = Direction::BuyBase;
  Id state_digest{};
  Id quote_id{};
};

Strategic<AnchorTradeAuthorization> evaluate_strategy_fill(const StrategySnapshot& s,
                                                           const AccountingSnapshot& accounting, const Id& quote_id,
                                                           std::int64_t chain_time, const Id& execution_id);
// floor / ceil of x * y / z as if in 256 bits; Arithmetic for z = 0 or a result past 128 bits.
Strategic<u128> mul_div_floor(u128 x, u128 y, u128 z);
Strategic<u128> mul_div_ceil(u128 x, u128 y, u128 z);
// The largest p <= budget with p + floor(p * rate / 10,000) <= budget.
Strategic<u128> max_principal_within(u128 budget, std::uint16_t fee_bps);
const ReserveCompartment* find_compartment(std::span<const ReserveCompartment> compartments, const Id& id,
                                           const AssetId& asset);

}  // namespace tesmir::investment
