#pragma once
// Midnight USD evidence: the recipe that says which providers, identifiers and lots a strategy
// takes its daily prices from, one relay's signed report of one UTC midnight, the investment
// mandate that binds recipe and relays to a deed, and the check of one day's complete
// evidence, which derives the exact quote-per-base ratio of each provider itself and accepts
// the derived paired candle into the dual feed. Dollar amounts are never taken as token
// amounts, and no floating point is used. Pure: nothing here reads a store or a clock.
#include <utility>

#include "native_strategy/errors.hpp"
#include "native_strategy/records.hpp"

namespace tesmir::native_strategy {

inline constexpr std::string_view kRecipeTag = "tesmir-midnight-usd-recipe-v1";
inline constexpr std::string_view kSourceTag = "tesmir-midnight-usd-source-v1";
inline constexpr std::string_view kMandateTag = "tesmir-native-reference-mandate-v1";

inline constexpr std::int64_t kDaySecs = 86'400;
inline constexpr std::uint64_t kUsdAtomsPerDollar = 1'000'000;
inline constexpr std::uint64_t kPriceScale = 1'000'000'000'000'000'000ULL;  // 10^18
inline constexpr std::size_t kRetainedBodyMax = 65'536;
inline constexpr std::size_t kEvidenceByteBound = 196'608;
inline constexpr u128 kQuoteLotMax = 100'000'000;

Bytes encode_provider_asset_id(const ProviderAssetId& id);
Bytes encode_usd_operand(const UsdOperand& operand);
Bytes encode_midnight_source(const MidnightSource& source);
Bytes encode_midnight_recipe(const MidnightRecipe& recipe);
Bytes encode_investment_mandate(const InvestmentMandate& mandate);

// The recipe checks, then BLAKE3 over the tag, its zero byte and the recipe's bytes.
Midnight<Id> midnight_recipe_digest(const MidnightRecipe& recipe);
Midnight<void> check_midnight_source(const MidnightSource& source);
// What every relay signature of the source signs.
Midnight<Id> midnight_source_digest(const MidnightSource& source);

// The mandate checks, then its digest.
Midnight<Id> check_investment_mandate(const InvestmentMandate& mandate);
// Unchecked.
Midnight<Id> investment_mandate_digest(const InvestmentMandate& mandate);
// The strategy's fixed market terms: RSI 14 Wilder, 300,000 / 700,000 inclusive, 100 bps, a
// lot of 10^8 base units; checks nothing.
DualFeedTerms mandate_market_terms(const InvestmentMandate& mandate, const Id& deed_id, const Id& deed_terms_hash);

Midnight<ExactUsdRatio> exact_usd_ratio(const ExactUsdPrice& base, const ExactUsdPrice& quote, u128 quote_lot_units);
// The audit and whether the two ratios differ by at most 1 % of the smaller.
Midnight<std::pair<MidnightAudit, bool>> build_midnight_audit(const Id& recipe_hash, const std::array<Id, 2>& sources,
                                                              const std::array<ExactUsdRatio, 2>& ratios);

// The evidence checks proper, after the mandate was checked.
Midnight<MidnightStep> check_midnight_evidence(const Id& mandate_digest, const DualFeedSnapshot& prior,
                                               const MidnightRecipe& recipe,
                                               const SignedMidnightObservation& observation, std::int64_t accepted_at);
Midnight<MidnightStep> verify_midnight_observation(const InvestmentMandate& mandate, const DualFeedSnapshot& prior,
                                                   const MidnightRecipe& recipe,
                                                   const SignedMidnightObservation& observation,
                                                   std::int64_t accepted_at);

}  // namespace tesmir::native_strategy
