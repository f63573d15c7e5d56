// Midnight evidence: every check reports the first rule broken, and the prior feed state is
// only ever copied, so a refused day changes nothing. The ratios are exact divisions on
// 256 bits and the relays may only restate them, never round them.
#include "native_strategy/midnight.hpp"

#include <algorithm>

#include "core/result.hpp"
#include "core/u256.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"

namespace tesmir::native_strategy {

namespace {

using E = MidnightTransitionError;
namespace pa = provider_asset;

std::unexpected<E> invalid(std::string_view reason) { return std::unexpected(E::invalid(reason)); }
std::unexpected<E> arithmetic() { return std::unexpected(E(E::Kind::Arithmetic)); }
std::unexpected<E> market(PairedObservationError e) { return std::unexpected(E::market(std::move(e))); }

using investment::all_zero;

// The fixed table of the recipe, by launch reference.
struct Reference {
  std::uint64_t lot_units;
  std::uint64_t numeric_id;
  std::string_view slug;
};
// Indexed by the numeric value of LaunchReference, so the rows must stay in the order of its
// enumerators. The numeric id is matched for ProviderA and the slug for ProviderB.
constexpr std::array<Reference, 3> kReferences = {{
    {100'000'000, 1, "bitcoin"},
    {100'000'000, 2, "litecoin"},
    {1'000'000, 3408, "usd-coin"},
}};

// Tells whether an asset has the form its reference demands: a token with a contract that is not
// all zero for UsdToken, otherwise a native asset on chain 2 for Bitcoin and chain 1 for the
// remaining reference.
bool has_shape(const AssetId& a, LaunchReference r) {
  if (r == LaunchReference::UsdToken) {
    const auto* t = std::get_if<asset_kind::Token>(&a.kind);
    return t && std::any_of(t->contract.begin(), t->contract.end(), [](std::uint8_t b) { return b != 0; });
  }
  const std::uint32_t chain = r == LaunchReference::Bitcoin ? 2 : 1;
  return std::holds_alternative<asset_kind::Native>(a.kind) && a.chain_id == chain;
}

const Reference& reference(LaunchReference r) { return kReferences[static_cast<std::size_t>(r)]; }

// An id of the other alternative gives false rather than an error, so a slug spelled with digits
// never matches a number.
bool is_numeric(const ProviderAssetId& id, std::uint64_t want) {
  const auto* n = std::get_if<pa::Numeric>(&id.value);
  return n && n->id == want;
}
bool is_slug(const ProviderAssetId& id, std::string_view want) {
  const auto* s = std::get_if<pa::Slug>(&id.value);
  return s && s->text == want;
}

// A number must not be zero; a slug needs 1 to 100 characters from a-z, 0-9 and the hyphen.
bool identifier_ok(const ProviderAssetId& id) {
  if (const auto* n = std::get_if<pa::Numeric>(&id.value)) return n->id != 0;
  const std::string& s = std::get<pa::Slug>(id.value).text;
  if (s.empty() || s.size() > 100) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Bounds a price to between one dollar and kPriceScale dollars. At the upper end the fraction must
// be zero, so the scaled value never exceeds kPriceScale squared and fits in 128 bits.
bool price_ok(const ExactUsdPrice& p) {
  return p.whole >= 1 && p.whole <= kPriceScale && p.fraction < kPriceScale &&
         (p.whole != kPriceScale || p.fraction == 0);
}

// Checks one price reading on its own. Its observation time must equal the slot's close exactly; a
// reading taken a second later is refused.
Midnight<void> check_operand(const UsdOperand& o, std::int64_t slot) {
  if (!identifier_ok(o.provider_asset)) return invalid("operand identifier");
  if (o.observed_at != slot || o.asset_lot_units == 0 || o.usd_atoms_per_dollar == 0 ||
      all_zero(o.public_response_sha256))
    return invalid("operand metadata");
  if (!price_ok(o.price)) return invalid("USD precision bounds");
  return {};
}

template <class T>
Id tagged(std::string_view tag, const T& record) {
  return investment::tagged_digest(tag, wire::encode(record));
}

// Joins the parts into one integer: 80.5 dollars becomes 80 times kPriceScale plus half of
// kPriceScale. The cast comes first so that the product is formed in 128 bits.
u128 scaled(const ExactUsdPrice& p) { return static_cast<u128>(p.whole) * kPriceScale + p.fraction; }

}  // namespace

Bytes encode_provider_asset_id(const ProviderAssetId& id) { return wire::encode(id); }
Bytes encode_usd_operand(const UsdOperand& operand) { return wire::encode(operand); }
Bytes encode_midnight_source(const MidnightSource& source) { return wire::encode(source); }
Bytes encode_midnight_recipe(const MidnightRecipe& recipe) { return wire::encode(recipe); }
Bytes encode_investment_mandate(const InvestmentMandate& mandate) { return wire::encode(mandate); }

// Gives a digest only to a recipe that passes every check, so callers use it as the recipe's
// validation as well. The checks run from the chain and market through the units to the provider
// mappings.
Midnight<Id> midnight_recipe_digest(const MidnightRecipe& r) {
  if (all_zero(r.chain_domain)) return invalid("recipe chain");
  if (investment::same_asset(r.base_asset, r.quote_asset)) return invalid("recipe market");
  if (r.base_reference == r.quote_reference) return invalid("recipe market");
  if (!has_shape(r.base_asset, r.base_reference) || !has_shape(r.quote_asset, r.quote_reference))
    return invalid("recipe market");
  const Reference &base = reference(r.base_reference), &quote = reference(r.quote_reference);
  if (r.base_lot_units != base.lot_units || r.quote_lot_units != quote.lot_units ||
      r.usd_atoms_per_dollar != kUsdAtomsPerDollar)
    return invalid("recipe units");
  const MidnightProviderMapping &a = r.providers[0], &b = r.providers[1];
  // The providers have fixed places: entry 0 is ProviderA with numeric ids and entry 1 is
  // ProviderB with slugs. The same two mappings in swapped order are refused.
  const bool a_ok = a.provider == MidnightProvider::ProviderA && is_numeric(a.base, base.numeric_id) &&
                    is_numeric(a.quote, quote.numeric_id) && !all_zero(a.source_id) && !all_zero(a.feed_id);
  const bool b_ok = b.provider == MidnightProvider::ProviderB && is_slug(b.base, base.slug) &&
                    is_slug(b.quote, quote.slug) && !all_zero(b.source_id) && !all_zero(b.feed_id);
  if (!a_ok || !b_ok) return invalid("provider mapping");
  // One source in both places would be compared with itself, and the tolerance test would then
  // prove nothing.
  if (a.source_id == b.source_id) return invalid("duplicate provider source");
  return tagged(kRecipeTag, r);
}

Midnight<void> check_midnight_source(const MidnightSource& s) {
  if (s.source_index > 1 || all_zero(s.bound_market_terms_hash) || all_zero(s.recipe_hash))
    return invalid("source domain");
  // The slot must be a whole multiple of a day, at least one day after zero, and nothing can be
  // published before its slot closes.
  if (s.slot_close_at < kDaySecs || s.slot_close_at % kDaySecs != 0 || s.published_at < s.slot_close_at)
    return invalid("source slot");
  TESMIR_TRY(check_operand(s.base, s.slot_close_at));
  TESMIR_TRY(check_operand(s.quote, s.slot_close_at));
  return {};
}

Midnight<Id> midnight_source_digest(const MidnightSource& source) {
  TESMIR_TRY(check_midnight_source(source));
  return tagged(kSourceTag, source);
}

// Hashes without checking. check_investment_mandate calls it last, so a caller that needs a
// validated mandate should take the digest from there.
Midnight<Id> investment_mandate_digest(const InvestmentMandate& mandate) { return tagged(kMandateTag, mandate); }

// The mandate supplies the chain, maturity, assets and feeds; every other term is fixed here.
// verify_midnight_observation compares the result with the terms in the prior snapshot, so
// changing a fixed value makes days on existing snapshots fail with "prior market terms".
DualFeedTerms mandate_market_terms(const InvestmentMandate& m, const Id& deed_id, const Id& deed_terms_hash) {
  DualFeedTerms t;
  t.chain_domain = m.chain_domain;
  t.deed_id = deed_id;
  t.deed_terms_hash = deed_terms_hash;
  t.maturity = m.maturity;
  t.base_asset = m.base_asset;
  t.quote_asset = m.quote_asset;
  t.base_lot_units = 100'000'000;
  t.feeds = m.feeds;
  t.rsi_period = 14;
  t.smoothing = investment::Smoothing::Wilder;
  t.buy_below = 300'000;
  t.sell_above = 700'000;
  t.threshold_boundary = investment::ThresholdBoundary::Inclusive;
  t.maximum_difference_bps = 100;
  return t;
}

Midnight<Id> check_investment_mandate(const InvestmentMandate& m) {
  if (all_zero(m.chain_domain) || all_zero(m.grantor) || all_zero(m.beneficiary)) return invalid("zero identity");
  // The terminal close is the maturity rounded down to a whole day: a maturity five hours into day
  // 10 gives the close of day 10 at its midnight. A maturity inside the first day would round to
  // zero, which the earlier test refuses.
  if (m.maturity <= 0 || m.terminal_close_at <= 0 || m.terminal_close_at != m.maturity / kDaySecs * kDaySecs)
    return invalid("terminal UTC close");
  if (all_zero(m.recipe_hash())) return invalid("observation recipe");
  if (m.base_asset.chain_id != 1 || !std::holds_alternative<asset_kind::Native>(m.base_asset.kind))
    return invalid("LTC identity");
  if (!has_shape(m.quote_asset, LaunchReference::UsdToken)) return invalid("USDC token shape");
  for (const FeedPolicy& f : m.feeds)
    if (f.candle_period_secs != kDaySecs || f.close_offset_secs != 0) return invalid("daily UTC feed");
  // No deed is known at this point, so both ids are filled with 0x01 bytes. The snapshot is
  // discarded; it is built only to learn whether the feed layer accepts these terms.
  Id placeholder{};
  placeholder.fill(0x01);
  if (auto s = investment::initial_dual_feed_snapshot(mandate_market_terms(m, placeholder, placeholder)); !s)
    return market(s.error());
  return investment_mandate_digest(m);
}

// Computes how many quote units, scaled by kPriceScale, one base lot is worth, rounded down, and
// keeps the remainder. With base at 80 dollars, quote at 1 dollar and a lot of 1,000,000, the
// ratio is 80,000,000 times kPriceScale.
Midnight<ExactUsdRatio> exact_usd_ratio(const ExactUsdPrice& base, const ExactUsdPrice& quote, u128 lot) {
  if (lot < 1 || lot > kQuoteLotMax) return invalid("quote lot bound");
  if (!price_ok(base) || !price_ok(quote)) return invalid("USD precision bounds");
  const u128 b = scaled(base), y = scaled(quote);
  // B x L x 10^18: below 10^62, far inside 256 bits.
  const auto n = checked_mul(U256::mul_u128(b, lot), U256::from_u128(kPriceScale));
  if (!n) return arithmetic();
  // The divisor cannot be zero, because price_ok has required at least one whole dollar.
  const auto qr = divmod(*n, U256::from_u128(y));
  if (!qr) return arithmetic();
  const auto q = qr->first.to_u128();
  constexpr u128 low = kPriceScale;
  constexpr u128 high = static_cast<u128>(kPriceScale) * kPriceScale;
  // A quotient too wide for 128 bits fails the same way as one out of range. The lower bound means
  // a base lot must be worth at least one whole quote unit.
  if (!q || *q < low || *q > high) return invalid("derived precision bounds");
  return ExactUsdRatio{b, y, n->to_be_bytes(), U256::from_u128(y).to_be_bytes(), qr->second.to_be_bytes(), *q};
}

// Compares the two sources' ratios and finds their midpoint, both in integers without losing a
// fraction. It also keeps the intermediate values in the audit.
Midnight<std::pair<MidnightAudit, bool>> build_midnight_audit(const Id& recipe_hash, const std::array<Id, 2>& sources,
                                                              const std::array<ExactUsdRatio, 2>& ratios) {
  const ExactUsdRatio &r0 = ratios[0], &r1 = ratios[1];
  // Cross products stand in for the two ratios: B0/Y0 against B1/Y1 becomes B0 x Y1 against B1 x
  // Y0. The shared lot cancels and no division can round the comparison.
  const U256 p = U256::mul_u128(r0.base_usd, r1.quote_usd);
  const U256 q = U256::mul_u128(r1.base_usd, r0.quote_usd);
  const U256& lo = p < q ? p : q;
  const U256& hi = p < q ? q : p;
  // Within tolerance means the difference times 10,000 is at most 100 times the smaller product,
  // which is one percent. Bases of 100 and 101 with equal quotes give 10,000 against 10,000 and
  // pass; 100 and 102 give 20,000 and do not.
  const auto difference = checked_mul(sub_with_borrow(hi, lo).first, U256(10'000));
  const auto minimum = checked_mul(lo, U256(100));
  const auto rem0 = U256::from_be_bytes(r0.remainder), rem1 = U256::from_be_bytes(r1.remainder);
  // Brings the two remainders over the common denominator Y0 x Y1, so their sum can be compared
  // with one whole unit without dividing.
  const auto cross_a = checked_mul(rem0, U256::from_u128(r1.quote_usd));
  const auto cross_b = checked_mul(rem1, U256::from_u128(r0.quote_usd));
  if (!difference || !minimum || !cross_a || !cross_b) return arithmetic();
  const auto cross = checked_add(*cross_a, *cross_b);
  if (!cross) return arithmetic();
  const U256 denominators = U256::mul_u128(r0.quote_usd, r1.quote_usd);
  u128 sum = 0;
  // Ratios from exact_usd_ratio are at most kPriceScale squared, so two of them fit; the check
  // covers callers that pass other values.
  if (__builtin_add_overflow(r0.ratio, r1.ratio, &sum)) return arithmetic();
  // The fractional parts r0/Y0 and r1/Y1 lift an odd sum by a whole unit only when they add
  // up to one: then the exact midpoint reaches the next integer.
  const bool round_up = (sum & 1) != 0 && *cross >= denominators;
  MidnightAudit a;
  a.recipe_hash = recipe_hash;
  a.source_hashes = sources;
  a.ratios = ratios;
  a.scaled_difference = difference->to_be_bytes();
  a.scaled_minimum = minimum->to_be_bytes();
  a.remainder_cross_sum = cross->to_be_bytes();
  a.denominator_product = denominators.to_be_bytes();
  a.round_up = round_up;
  // For ratios 7 and 8 with fractions 0.6 and 0.5, the exact midpoint is 8.05 and the result is 7
  // + 1 = 8. With fractions 0.2 and 0.3 it is 7.75 and the result stays 7.
  a.midpoint = sum / 2 + (round_up ? 1 : 0);
  // Disagreement beyond the tolerance is not an error here. The flag travels in the step to
  // rsi_signal, so the day can still be recorded.
  const bool within = *difference <= *minimum;
  return std::pair{std::move(a), within};
}

// Works inward from the raw responses to the recipe and policy, then each source with its
// signatures, then the recomputed prices. The feed moves forward only after all of these hold, and
// the step is filled in last.
Midnight<MidnightStep> check_midnight_evidence(const Id& mandate_digest, const DualFeedSnapshot& prior,
                                               const MidnightRecipe& recipe, const SignedMidnightObservation& obs,
                                               std::int64_t accepted_at) {
  const RetainedMidnightResponses& bodies = obs.responses;
  for (const Bytes* b : {&bodies.provider_a_combined, &bodies.provider_b_base, &bodies.provider_b_quote})
    if (b->empty() || b->size() > kRetainedBodyMax) return invalid("retained public response bound");
  const Id combined = crypto::sha256(bodies.provider_a_combined);
  const Id b_base = crypto::sha256(bodies.provider_b_base);
  const Id b_quote = crypto::sha256(bodies.provider_b_quote);
  const MidnightSource &s0 = obs.sources[0].source, &s1 = obs.sources[1].source;
  // ProviderA answers for both assets in one response, so its two operands share a digest.
  // ProviderB has one response per asset, and swapping them is refused.
  if (s0.base.public_response_sha256 != combined || s0.quote.public_response_sha256 != combined ||
      s1.base.public_response_sha256 != b_base || s1.quote.public_response_sha256 != b_quote)
    return invalid("retained response digest mapping");
  const Id recipe_hash = TESMIR_TRY(midnight_recipe_digest(recipe));
  const DualFeedTerms& terms = prior.terms;
  // The deed terms hash in the prior feed state is the mandate digest, which links the evidence to
  // the mandate without passing the mandate itself.
  if (all_zero(mandate_digest) || mandate_digest != terms.deed_terms_hash ||
      terms.chain_domain != recipe.chain_domain || !(terms.base_asset == recipe.base_asset) ||
      !(terms.quote_asset == recipe.quote_asset) || terms.base_lot_units != recipe.base_lot_units)
    return invalid("bound policy recipe");
  auto validated = investment::validated_dual_feed_snapshot(prior);
  if (!validated) return market(validated.error());
  auto terms_hash = investment::dual_feed_terms_hash(terms);
  if (!terms_hash) return market(terms_hash.error());

  // One index selects the signed source, the feed policy, the provider mapping and the derived
  // batch, so all four must keep the same order.
  for (std::uint8_t i = 0; i < 2; ++i) {
    const SignedMidnightSource& signed_source = obs.sources[i];
    const MidnightSource& s = signed_source.source;
    const FeedPolicy& feed = terms.feeds[i];
    const MidnightProviderMapping& mapping = recipe.providers[i];
    const SignedSourceBatch& derived = obs.derived.sources[i];
    if (mapping.source_id != feed.source_id || mapping.feed_id != feed.feed_id) return invalid("relay mapping");
    TESMIR_TRY(check_midnight_source(s));
    // The signed source names its terms, recipe, place and sequence. A source signed for another
    // deed, another recipe or an earlier day therefore fails here even if its signatures verify.
    if (s.source_index != i || s.bound_market_terms_hash != *terms_hash || s.recipe_hash != recipe_hash ||
        s.sequence != prior.next_sequence)
      return invalid("source binding or sequence");
    if (s.provider != mapping.provider || s.published_at > accepted_at)
      return invalid("provider or future publication");
    if (!s.base.provider_asset.eq(mapping.base) || !s.quote.provider_asset.eq(mapping.quote) ||
        s.base.asset_lot_units != terms.base_lot_units || s.quote.asset_lot_units != recipe.quote_lot_units ||
        s.base.usd_atoms_per_dollar != recipe.usd_atoms_per_dollar ||
        s.quote.usd_atoms_per_dollar != recipe.usd_atoms_per_dollar)
      return invalid("operand recipe");
    const auto& sigs = signed_source.signatures;
    if (sigs.size() < feed.threshold || sigs.size() > investment::MAX_ORACLE_KEYS)
      return invalid("source signature count");
    const Id digest = TESMIR_TRY(midnight_source_digest(s));
    // Marks the keys already counted, so one key signing twice cannot help to reach the threshold.
    std::array<bool, 256> used{};
    for (const OracleSignature& sig : sigs) {
      if (sig.signature.size() != crypto::mldsa44::kSignatureBytes) return invalid("source signature length");
      // The range test precedes the key lookup. One bad signature refuses the whole observation,
      // even if enough good ones remain without it.
      if (used[sig.key_index] || sig.key_index >= feed.public_keys.size() ||
          !crypto::mldsa44::verify(feed.public_keys[sig.key_index], digest, sig.signature))
        return std::unexpected(E(E::Kind::Signature));
      used[sig.key_index] = true;
    }
    const auto& dsigs = derived.signatures;
    // Requires exactly one candle before candles[0] is read below. The derived signatures are only
    // bounded in number and length here; the batch itself goes to accept_paired_observation
    // further down.
    if (derived.batch.candles.size() != 1 || dsigs.size() > investment::MAX_ORACLE_KEYS ||
        std::any_of(dsigs.begin(), dsigs.end(),
                    [](const OracleSignature& g) { return g.signature.size() != crypto::mldsa44::kSignatureBytes; }))
      return invalid("derived bounds");
    const auto& b = derived.batch;
    if (b.terms_hash != *terms_hash || b.source_index != i || b.sequence != prior.next_sequence ||
        b.published_at != s.published_at || b.candles[0].close_at != s.slot_close_at)
      return invalid("derived source metadata");
  }
  // Has to wait until both sources are checked: each may be valid for its own slot and still not
  // form a pair.
  if (s0.slot_close_at != s1.slot_close_at) return invalid("unpaired UTC slot");
  if (wire::encoded_size(obs) > kEvidenceByteBound) return invalid("evidence byte bound");
  std::array<ExactUsdRatio, 2> ratios;
  for (std::size_t i = 0; i < 2; ++i)
    ratios[i] = TESMIR_TRY(
        exact_usd_ratio(obs.sources[i].source.base.price, obs.sources[i].source.quote.price, recipe.quote_lot_units));
  for (std::size_t i = 0; i < 2; ++i) {
    const investment::PreciseCandle& c = obs.derived.sources[i].batch.candles[0];
    // The relayed candle must equal the recomputed ratio split into whole and fractional parts. A
    // ratio of 80.5 times kPriceScale demands a close price of 80 and a fraction of half of
    // kPriceScale, with no allowance for rounding.
    if (c.close_price != ratios[i].ratio / kPriceScale || c.fractional_price != ratios[i].ratio % kPriceScale)
      return invalid("derived value substitution");
  }
  const Id first_source = TESMIR_TRY(midnight_source_digest(s0));
  const Id second_source = TESMIR_TRY(midnight_source_digest(s1));
  const std::array<Id, 2> source_hashes = {first_source, second_source};
  auto [audit, within] = TESMIR_TRY(build_midnight_audit(recipe_hash, source_hashes, ratios));
  // Returns a new feed state from the validated copy; the prior one stays as it was.
  auto next = investment::accept_paired_observation(*validated, obs.derived, accepted_at);
  if (!next) return market(next.error());
  // The digest is of the state before this day. apply_native_strategy_day recomputes it from its
  // own market and refuses the step if they differ.
  auto prior_digest = investment::dual_feed_state_digest(*validated);
  if (!prior_digest) return market(prior_digest.error());
  MidnightStep step;
  step.market = std::move(*next);
  step.observation = obs;
  step.market_state_digest = *prior_digest;
  step.mandate_digest = mandate_digest;
  step.audit = std::move(audit);
  step.within_tolerance = within;
  return step;
}

// Ties the mandate, the recipe and the prior feed state to each other before any evidence is read,
// then hands over to check_midnight_evidence.
Midnight<MidnightStep> verify_midnight_observation(const InvestmentMandate& mandate, const DualFeedSnapshot& prior,
                                                   const MidnightRecipe& recipe, const SignedMidnightObservation& obs,
                                                   std::int64_t accepted_at) {
  const Id recipe_hash = TESMIR_TRY(midnight_recipe_digest(recipe));
  auto mandate_digest = check_investment_mandate(mandate);
  // Any failure in the mandate is reported as plain "mandate"; the precise reason is available
  // from check_investment_mandate itself.
  if (!mandate_digest) return invalid("mandate");
  if (mandate.recipe_hash() != recipe_hash || mandate.chain_domain != recipe.chain_domain ||
      !(mandate.base_asset == recipe.base_asset) || !(mandate.quote_asset == recipe.quote_asset))
    return invalid("mandate recipe");
  // The deed id is taken from the prior terms, so it matches by construction. All other terms must
  // be exactly what this mandate gives.
  if (!(mandate_market_terms(mandate, prior.terms.deed_id, *mandate_digest) == prior.terms))
    return invalid("prior market terms");
  return check_midnight_evidence(*mandate_digest, prior, recipe, obs, accepted_at);
}

}  // namespace tesmir::native_strategy
