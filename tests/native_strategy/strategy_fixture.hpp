#pragma once
// A native reference strategy of one deed: Litecoin against a dollar token, daily feeds whose
// first close lies 15 midnights before the first midnight after the funding, and relay keys
// that sign both providers' midnight sources and the derived batches. Day k (from 1) closes at
// the first close plus k - 1 days and carries sequence k - 1; its default prices rise by one
// dollar a day from 81, the token at one dollar, both providers alike, so the exact ratio is
// (80 + k) x 10^24 quote atoms per lot. A test changes only what its case is about.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "native_strategy/host.hpp"
#include "support/checked.hpp"

namespace tesmir::native_strategy::testing {

inline Id id_of(std::uint8_t b) {
  Id out{};
  out.fill(b);
  return out;
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Relay keys of this system's own signer, from fixed seeds.
inline const std::vector<crypto::mldsa44::KeyPair>& relay_keys() {
  static const std::vector<crypto::mldsa44::KeyPair> keys = [] {
    std::vector<crypto::mldsa44::KeyPair> out;
    for (std::uint8_t i = 0; i < 16; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(static_cast<std::uint8_t>(0x60 + i));
      out.push_back(tesmir::test::checked(crypto::mldsa44::keygen(seed), "relay key"));
    }
    return out;
  }();
  return keys;
}

// The signature of relay key `index` over a 32-byte digest.
using Signer = std::function<Bytes(std::size_t index, const Id& digest)>;
inline Signer own_signer() {
  return [](std::size_t index, const Id& digest) -> Bytes {
    auto sig = crypto::mldsa44::sign(relay_keys()[index].secret_key, digest);
    if (!sig) {
      ADD_FAILURE() << "signing failed for relay key " << index;
      return {};
    }
    return Bytes(sig->begin(), sig->end());
  };
}

struct DayPrices {
  std::array<ExactUsdPrice, 2> base;   // per provider
  std::array<ExactUsdPrice, 2> quote;  // per provider
};

inline DayPrices rising_prices(std::uint64_t day) {
  const ExactUsdPrice base{(80 + day) * 1'000'000, 0}, quote{1'000'000, 0};
  return DayPrices{{base, base}, {quote, quote}};
}

struct StrategyFixture {
  Id chain = id_of(0xC1);
  Id deed = id_of(0xD1);
  Id grantor = id_of(0x61);
  Id beneficiary = id_of(0xBE);
  // The funding time, the first midnight after it and the maturity.
  std::int64_t binding_at = 1789040036 + 100;
  std::int64_t first_midnight = (binding_at / kDaySecs + 1) * kDaySecs;
  std::int64_t first_close = first_midnight - 15 * kDaySecs;
  std::int64_t maturity = first_midnight + 40 * kDaySecs;
  std::vector<Bytes> public_keys = {Bytes(relay_keys()[0].public_key.begin(), relay_keys()[0].public_key.end())};
  std::uint8_t threshold = 1;
  std::uint32_t max_age_secs = 2 * 86'400;
  AssetId base_asset{1, 0, asset_kind::Native{}};
  AssetId quote_asset = [] {
    AssetId a{1, 0, asset_kind::Token{}};
    std::get<asset_kind::Token>(a.kind).contract.fill(0xAA);
    return a;
  }();
  Id source_a = id_of(0x5A), feed_a = id_of(0xFA), source_b = id_of(0x5B), feed_b = id_of(0xFB);

  // Keys 0 to n - 1 of the relay keys in both feeds.
  void use_keys(std::size_t n, std::uint8_t t) {
    public_keys.clear();
    for (std::size_t i = 0; i < n; ++i)
      public_keys.emplace_back(relay_keys()[i].public_key.begin(), relay_keys()[i].public_key.end());
    threshold = t;
  }
  std::int64_t close_of(std::uint64_t day) const { return first_close + static_cast<std::int64_t>(day - 1) * kDaySecs; }

  MidnightRecipe recipe() const {
    MidnightRecipe r;
    r.chain_domain = chain;
    r.base_reference = LaunchReference::Litecoin;
    r.quote_reference = LaunchReference::UsdToken;
    r.base_asset = base_asset;
    r.quote_asset = quote_asset;
    r.base_lot_units = 100'000'000;
    r.quote_lot_units = 1'000'000;
    r.usd_atoms_per_dollar = 1'000'000;
    r.providers[0] = {
        MidnightProvider::ProviderA, source_a, feed_a, {provider_asset::Numeric{2}}, {provider_asset::Numeric{3408}}};
    r.providers[1] = {MidnightProvider::ProviderB,
                      source_b,
                      feed_b,
                      {provider_asset::Slug{"litecoin"}},
                      {provider_asset::Slug{"usd-coin"}}};
    return r;
  }
  FeedPolicy feed(const Id& source, const Id& feed_id) const {
    return FeedPolicy{source, feed_id, public_keys, threshold, 86'400, 0, first_close, max_age_secs};
  }
  InvestmentMandate mandate() const {
    InvestmentMandate m;
    m.chain_domain = chain;
    m.grantor = grantor;
    m.beneficiary = beneficiary;
    m.maturity = maturity;
    m.terminal_close_at = maturity / kDaySecs * kDaySecs;
    m.base_asset = base_asset;
    m.quote_asset = quote_asset;
    m.observation = observation_source::MidnightRecipeHash{tesmir::test::checked(midnight_recipe_digest(recipe()), "recipe digest")};
    m.feeds = {feed(source_a, feed_a), feed(source_b, feed_b)};
    return m;
  }
  Id mandate_digest() const { return tesmir::test::checked(investment_mandate_digest(mandate()), "mandate digest"); }
  FundingBinding funding() const {
    return FundingBinding{chain, deed, grantor, beneficiary, maturity, mandate_digest(), binding_at};
  }
  StrategySnapshot initial() const {
    return tesmir::test::checked(native_reference_initial_state(mandate(), funding()), "initial state");
  }
  Id terms_hash() const {
    return tesmir::test::checked(investment::dual_feed_terms_hash(mandate_market_terms(mandate(), deed, mandate_digest())),
                         "terms hash");
  }

  // Day `day`'s evidence without signatures, published at `published_at`.
  SignedMidnightObservation unsigned_evidence(std::uint64_t day, const DayPrices& p, std::int64_t published_at) const {
    const MidnightRecipe r = recipe();
    const Id recipe_hash = tesmir::test::checked(midnight_recipe_digest(r), "recipe digest");
    const Id terms = terms_hash();
    const std::int64_t slot = close_of(day);
    SignedMidnightObservation o;
    const std::string tag = std::to_string(day);
    o.responses = {text_bytes("provider A body of day " + tag), text_bytes("provider B base body of day " + tag),
                   text_bytes("provider B quote body of day " + tag)};
    const Id sha_a = crypto::sha256(o.responses.provider_a_combined);
    const std::array<Id, 2> base_sha = {sha_a, crypto::sha256(o.responses.provider_b_base)};
    const std::array<Id, 2> quote_sha = {sha_a, crypto::sha256(o.responses.provider_b_quote)};
    for (std::uint8_t i = 0; i < 2; ++i) {
      MidnightSource& s = o.sources[i].source;
      s.bound_market_terms_hash = terms;
      s.recipe_hash = recipe_hash;
      s.source_index = i;
      s.sequence = day - 1;
      s.slot_close_at = slot;
      s.published_at = published_at;
      s.provider = r.providers[i].provider;
      s.base = UsdOperand{r.providers[i].base, slot, 100'000'000, 1'000'000, p.base[i], base_sha[i]};
      s.quote = UsdOperand{r.providers[i].quote, slot, 1'000'000, 1'000'000, p.quote[i], quote_sha[i]};
      auto ratio = exact_usd_ratio(p.base[i], p.quote[i], 1'000'000);
      const u128 q = ratio ? ratio->ratio : 0;
      investment::SourceBatch& b = o.derived.sources[i].batch;
      b.terms_hash = terms;
      b.source_index = i;
      b.sequence = day - 1;
      b.published_at = published_at;
      b.candles = {investment::PreciseCandle{slot, static_cast<std::uint64_t>(q / kPriceScale),
                                             static_cast<std::uint64_t>(q % kPriceScale)}};
    }
    return o;
  }
};

// The four digests the relays sign, in the order source 0, batch 0, source 1, batch 1.
inline std::array<Id, 4> signing_digests(const SignedMidnightObservation& o) {
  std::array<Id, 4> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    auto s = midnight_source_digest(o.sources[i].source);
    auto b = investment::source_batch_hash(o.derived.sources[i]);
    out[2 * i] = s ? *s : Id{};
    out[2 * i + 1] = b ? *b : Id{};
  }
  return out;
}

// Signs each of the four with keys 0 to keys - 1.
inline void sign_evidence(SignedMidnightObservation& o, std::size_t keys, const Signer& sign) {
  const auto digests = signing_digests(o);
  for (std::size_t i = 0; i < 2; ++i) {
    o.sources[i].signatures.clear();
    o.derived.sources[i].signatures.clear();
    for (std::size_t k = 0; k < keys; ++k) {
      o.sources[i].signatures.push_back(OracleSignature{static_cast<std::uint8_t>(k), sign(k, digests[2 * i])});
      o.derived.sources[i].signatures.push_back(
          OracleSignature{static_cast<std::uint8_t>(k), sign(k, digests[2 * i + 1])});
    }
  }
}

inline SignedMidnightObservation evidence(const StrategyFixture& f, std::uint64_t day, const DayPrices& p,
                                          std::int64_t published_at, std::size_t keys = 1) {
  SignedMidnightObservation o = f.unsigned_evidence(day, p, published_at);
  sign_evidence(o, keys, own_signer());
  return o;
}

// The strategy after days 1 to `days`, each applied `delay` seconds after its close or at the
// funding time when that is later; with the records the host would store.
struct Applied {
  StrategySnapshot state;
  std::vector<DayRecord> records;
  std::vector<std::int64_t> times;
};
inline Applied apply_days(const StrategyFixture& f, std::uint64_t days, std::int64_t delay = 60) {
  Applied out{f.initial(), {}, {}};
  for (std::uint64_t d = 1; d <= days; ++d) {
    const std::int64_t now = std::max(f.close_of(d) + delay, f.binding_at + static_cast<std::int64_t>(d));
    const auto o = evidence(f, d, rising_prices(d), std::min(now, f.close_of(d) + delay));
    auto step = verify_midnight_observation(out.state.mandate, out.state.market, f.recipe(), o, now);
    if (!step) return out;
    auto next = apply_native_strategy_day(out.state, out.state.revision, *step, now);
    if (!next) return out;
    out.state = std::move(next->first);
    out.records.push_back(std::move(next->second));
    out.times.push_back(now);
  }
  return out;
}

}  // namespace tesmir::native_strategy::testing
