#pragma once
// The records of a native reference strategy: the midnight USD evidence and its recipe, the
// investment mandate, the exact ratios and the audit of one midnight, the strategy's
// holdings and fills, the day record, the terminal mark and outcome, and the stored
// snapshot, event and command. Each lists its fields once in wire order; the ledger's one
// binary codec writes them little-endian at full width, lists and byte strings behind a u64
// count, options behind a 0/1 tag and enumerations as their u32 position, so a record's bytes
// are what peers hash and what the stores keep. 256-bit values are kept as their 32 bytes,
// most significant first, exactly as they are written.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "investment/dual_feed.hpp"

namespace tesmir::native_strategy {

using investment::AssetId;
using investment::Direction;
using investment::DualFeedSnapshot;
using investment::DualFeedTerms;
using investment::FeedPolicy;
using investment::Id;
using investment::OracleSignature;
using investment::PairedObservation;
using investment::SignedSourceBatch;

// ---- midnight USD evidence

TESMIR_ENUM(MidnightProfile, UtcMidnightSnapshotUsdRatioExactMidpointFloor18V1)
// The two public price providers, in the order of the recipe's mappings.
TESMIR_ENUM(MidnightProvider, ProviderA, ProviderB)
TESMIR_ENUM(LaunchReference, Bitcoin, Litecoin, UsdToken)

namespace provider_asset {
struct Numeric {
  std::uint64_t id = 0;
  TESMIR_TRANSPARENT(Numeric, id)
};
struct Slug {
  std::string text;
  TESMIR_TRANSPARENT(Slug, text)
};
}  // namespace provider_asset

// How one provider names an asset.
struct ProviderAssetId {
  std::variant<provider_asset::Numeric, provider_asset::Slug> value;
  TESMIR_TRANSPARENT(ProviderAssetId, value)
  bool eq(const ProviderAssetId& other) const { return value == other.value; }
};

struct MidnightProviderMapping {
  MidnightProvider provider{};
  Id source_id{};
  Id feed_id{};
  ProviderAssetId base;
  ProviderAssetId quote;
  TESMIR_FIELDS(MidnightProviderMapping, provider, source_id, feed_id, base, quote)
};

struct MidnightRecipe {
  MidnightProfile profile{};
  Id chain_domain{};
  LaunchReference base_reference{};
  LaunchReference quote_reference{};
  AssetId base_asset;
  AssetId quote_asset;
  u128 base_lot_units = 0;
  u128 quote_lot_units = 0;
  std::uint64_t usd_atoms_per_dollar = 0;
  std::array<MidnightProviderMapping, 2> providers;
  TESMIR_FIELDS(MidnightRecipe, profile, chain_domain, base_reference, quote_reference, base_asset, quote_asset,
                base_lot_units, quote_lot_units, usd_atoms_per_dollar, providers)
};

// Dollar atoms per lot with eighteen fractional digits: whole x 10^18 + fraction.
struct ExactUsdPrice {
  std::uint64_t whole = 0;
  std::uint64_t fraction = 0;
  TESMIR_FIELDS(ExactUsdPrice, whole, fraction)
};

struct UsdOperand {
  ProviderAssetId provider_asset;
  std::int64_t observed_at = 0;
  u128 asset_lot_units = 0;
  std::uint64_t usd_atoms_per_dollar = 0;
  ExactUsdPrice price;
  Id public_response_sha256{};
  TESMIR_FIELDS(UsdOperand, provider_asset, observed_at, asset_lot_units, usd_atoms_per_dollar, price,
                public_response_sha256)
};

struct MidnightSource {
  Id bound_market_terms_hash{};
  Id recipe_hash{};
  std::uint8_t source_index = 0;
  std::uint64_t sequence = 0;
  std::int64_t slot_close_at = 0;
  std::int64_t published_at = 0;
  MidnightProvider provider{};
  UsdOperand base;
  UsdOperand quote;
  TESMIR_FIELDS(MidnightSource, bound_market_terms_hash, recipe_hash, source_index, sequence, slot_close_at,
                published_at, provider, base, quote)
};

struct SignedMidnightSource {
  MidnightSource source;
  std::vector<OracleSignature> signatures;
  TESMIR_FIELDS(SignedMidnightSource, source, signatures)
};

// The public response bodies the prices were read from (never headers or credentials).
struct RetainedMidnightResponses {
  Bytes provider_a_combined;  // one body of provider A carrying both assets
  Bytes provider_b_base;      // provider B's body of the base asset
  Bytes provider_b_quote;     // provider B's body of the quote asset
  TESMIR_FIELDS(RetainedMidnightResponses, provider_a_combined, provider_b_base, provider_b_quote)
};

struct SignedMidnightObservation {
  std::array<SignedMidnightSource, 2> sources;
  PairedObservation derived;
  RetainedMidnightResponses responses;
  TESMIR_FIELDS(SignedMidnightObservation, sources, derived, responses)
};

// ---- the mandate

TESMIR_ENUM(MandateProfile, NativeReferenceV1)
namespace observation_source {
struct MidnightRecipeHash {
  Id recipe_hash{};
  TESMIR_TRANSPARENT(MidnightRecipeHash, recipe_hash)
};
}  // namespace observation_source
using ObservationSource = std::variant<observation_source::MidnightRecipeHash>;

struct InvestmentMandate {
  MandateProfile profile{};
  Id chain_domain{};
  Id grantor{};
  Id beneficiary{};
  std::int64_t maturity = 0;
  std::int64_t terminal_close_at = 0;
  AssetId base_asset;
  AssetId quote_asset;
  ObservationSource observation;
  std::array<FeedPolicy, 2> feeds;
  TESMIR_FIELDS(InvestmentMandate, profile, chain_domain, grantor, beneficiary, maturity, terminal_close_at, base_asset,
                quote_asset, observation, feeds)
  const Id& recipe_hash() const { return std::get<0>(observation).recipe_hash; }
  bool eq(const InvestmentMandate& other) const { return *this == other; }
};

// ---- one midnight's arithmetic

struct ExactUsdRatio {
  u128 base_usd = 0;
  u128 quote_usd = 0;
  Bytes32 numerator{};
  Bytes32 denominator{};
  Bytes32 remainder{};
  u128 ratio = 0;
  TESMIR_FIELDS(ExactUsdRatio, base_usd, quote_usd, numerator, denominator, remainder, ratio)
};

// 529 bytes.
struct MidnightAudit {
  Id recipe_hash{};
  std::array<Id, 2> source_hashes{};
  std::array<ExactUsdRatio, 2> ratios;
  Bytes32 scaled_difference{};
  Bytes32 scaled_minimum{};
  Bytes32 remainder_cross_sum{};
  Bytes32 denominator_product{};
  bool round_up = false;
  u128 midpoint = 0;
  TESMIR_FIELDS(MidnightAudit, recipe_hash, source_hashes, ratios, scaled_difference, scaled_minimum,
                remainder_cross_sum, denominator_product, round_up, midpoint)
};

// A checked midnight, held in memory by the host and its day transition.
struct MidnightStep {
  DualFeedSnapshot market;  // the feed after the derived observation
  SignedMidnightObservation observation;
  Id market_state_digest{};  // of the prior feed state the evidence was checked against
  Id mandate_digest{};
  MidnightAudit audit;
  bool within_tolerance = false;
};

// ---- holdings and fills

TESMIR_ENUM(Holding, Base, Quote)

// 68 bytes.
struct PositionBlock {
  u128 base_units = 0;
  u128 quote_units = 0;
  u128 base_fee_units = 0;
  u128 quote_fee_units = 0;
  Holding holding = Holding::Base;
  TESMIR_FIELDS(PositionBlock, base_units, quote_units, base_fee_units, quote_fee_units, holding)
};

// One audited division, 112 bytes.
struct FillLeg {
  Bytes32 numerator{};
  Bytes32 divisor{};
  Bytes32 remainder{};
  u128 quotient = 0;
  TESMIR_FIELDS(FillLeg, numerator, divisor, remainder, quotient)
};

// 325 bytes.
struct ReferenceFill {
  Direction direction{};
  u128 spent = 0;
  u128 fee = 0;
  u128 cost = 0;
  u128 received = 0;
  u128 returned = 0;
  u128 price = 0;
  bool price_half = false;
  FillLeg conversion;
  FillLeg back_conversion;
  TESMIR_FIELDS(ReferenceFill, direction, spent, fee, cost, received, returned, price, price_half, conversion,
                back_conversion)
};

TESMIR_ENUM(HoldReason, BeforeFunding, WarmingUp, StaleObservation, ProvidersDisagree, SourcesDisagree,
            BetweenThresholds, AlreadyPositioned, ZeroFill, PendingOriginalMaturity, InventoryCapacity)

// ---- the terminal records

struct TerminalMark {
  std::int64_t at = 0;
  u128 value = 0;
  std::uint8_t flag = 0;
  std::optional<MidnightAudit> audit;
  TESMIR_FIELDS(TerminalMark, at, value, flag, audit)
};

// 755 bytes with an audit, 226 without.
struct TerminalOutcome {
  std::int64_t mark_at = 0;
  std::int64_t settled_at = 0;
  u128 mark_value = 0;
  std::uint8_t mark_flag = 0;
  std::optional<MidnightAudit> audit;
  std::array<Bytes32, 4> derivation{};  // product, divisor, remainder, quotient
  Bytes32 total_units{};
  u128 capped_units = 0;
  u128 headroom_units = 0;
  TESMIR_FIELDS(TerminalOutcome, mark_at, settled_at, mark_value, mark_flag, audit, derivation, total_units,
                capped_units, headroom_units)
};

// ---- the day record

namespace day_outcome {
struct Hold {
  HoldReason reason{};
  TESMIR_TRANSPARENT(Hold, reason)
};
struct Fill {
  ReferenceFill fill;
  TESMIR_TRANSPARENT(Fill, fill)
};
struct Terminal {
  TerminalOutcome outcome;
  TESMIR_TRANSPARENT(Terminal, outcome)
};
}  // namespace day_outcome
using DayOutcome = std::variant<day_outcome::Hold, day_outcome::Fill, day_outcome::Terminal>;

struct DayRecord {
  std::int64_t close_at = 0;
  std::int64_t processed_at = 0;
  PairedObservation observation;
  std::optional<SignedMidnightObservation> midnight;
  std::optional<MidnightAudit> audit;
  std::array<Id, 2> batch_digests{};
  Id market_digest{};
  std::array<std::optional<std::uint32_t>, 2> rsi{};
  PositionBlock position_before;
  PositionBlock position_after;
  DayOutcome outcome;
  TESMIR_FIELDS(DayRecord, close_at, processed_at, observation, midnight, audit, batch_digests, market_digest, rsi,
                position_before, position_after, outcome)
};

// ---- the stored strategy

// 176 bytes; `maturity` and `grant_commitment` are the deed's grant in its own order.
struct FundingBinding {
  Id chain_domain{};
  Id deed_id{};
  Id grantor{};
  Id beneficiary{};
  std::int64_t maturity = 0;
  Id grant_commitment{};
  std::int64_t binding_at = 0;
  TESMIR_FIELDS(FundingBinding, chain_domain, deed_id, grantor, beneficiary, maturity, grant_commitment, binding_at)
};

// The state of one native reference strategy (the portfolio's strategy snapshot is another
// record).
struct StrategySnapshot {
  InvestmentMandate mandate;
  FundingBinding funding;
  DualFeedSnapshot market;
  PositionBlock position;
  std::uint64_t revision = 0;
  std::optional<std::int64_t> last_day;
  Id audit_commitment{};
  std::optional<TerminalMark> mark;
  std::optional<TerminalOutcome> terminal;
  TESMIR_FIELDS(StrategySnapshot, mandate, funding, market, position, revision, last_day, audit_commitment, mark,
                terminal)
};

struct StrategyIdentity {
  Id chain_domain{};
  Id deed_id{};
  TESMIR_FIELDS(StrategyIdentity, chain_domain, deed_id)
};

namespace stored_effect {
struct Midnight {
  MidnightRecipe recipe;
  DayRecord day;
  TESMIR_FIELDS(Midnight, recipe, day)
};
struct Terminal {
  TerminalOutcome outcome;
  TESMIR_TRANSPARENT(Terminal, outcome)
};
}  // namespace stored_effect
using StoredEffect = std::variant<stored_effect::Midnight, stored_effect::Terminal>;

struct StoredEvent {
  std::uint16_t version = 0;
  StrategyIdentity identity;
  std::uint64_t sequence = 0;
  Id execution_id{};
  std::int64_t executed_at = 0;
  Id preceding_state_digest{};
  Id preceding_audit_commitment{};
  Id preceding_event_digest{};
  Bytes preceding_snapshot;
  Id resulting_snapshot_digest{};
  StoredEffect effect;
  TESMIR_FIELDS(StoredEvent, version, identity, sequence, execution_id, executed_at, preceding_state_digest,
                preceding_audit_commitment, preceding_event_digest, preceding_snapshot, resulting_snapshot_digest,
                effect)
};

namespace observation_operation {
struct Midnight {
  MidnightRecipe recipe;
  SignedMidnightObservation observation;
  TESMIR_FIELDS(Midnight, recipe, observation)
};
struct Maturity {
  TESMIR_FIELDS(Maturity)
};
}  // namespace observation_operation
using ObservationOperation = std::variant<observation_operation::Midnight, observation_operation::Maturity>;

// The command a version-1 strategy record carries.
struct ObservationCommand {
  std::uint16_t version = 0;
  Id deed_id{};
  std::uint64_t expected_revision = 0;
  Id expected_state_digest{};
  InvestmentMandate mandate;
  ObservationOperation operation;
  TESMIR_FIELDS(ObservationCommand, version, deed_id, expected_revision, expected_state_digest, mandate, operation)
};

}  // namespace tesmir::native_strategy
