#pragma once
// A small portfolio of one deed trading under one anchor strategy: a quote asset and a base
// asset in one compartment each, the deed holding 2,000 quote units, a maker holding base
// units, RSI period 2 and candles every 60 seconds. The numbers are those of the fill rules'
// worked example (budget 1,000 of 2,000 at 5,000 bps, fee 30 bps, close 50, lot 100, 100 bps
// of deviation), so a test changes only what its case is about.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "crypto/mldsa44.hpp"
#include "investment/anchor_strategy.hpp"
#include "investment/portfolio.hpp"
#include "support/checked.hpp"

namespace tesmir::investment::testing {

inline Id id_of(std::uint8_t b) {
  Id out{};
  out.fill(b);
  return out;
}

inline AssetId token_asset(std::uint32_t chain, std::uint8_t contract) {
  AssetId a;
  a.chain_id = chain;
  a.network = 1;
  Bytes20 c{};
  c.fill(contract);
  a.kind = asset_kind::Token{c};
  return a;
}

// Deterministic ML-DSA-44 keys of this system's own signer, for fixtures whose signatures
// are not themselves under test.
inline const std::vector<crypto::mldsa44::KeyPair>& fixture_keys() {
  static const std::vector<crypto::mldsa44::KeyPair> keys = [] {
    std::vector<crypto::mldsa44::KeyPair> out;
    for (std::uint8_t i = 0; i < 16; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(static_cast<std::uint8_t>(0x40 + i));
      out.push_back(*crypto::mldsa44::keygen(seed));
    }
    return out;
  }();
  return keys;
}

struct BookFixture {
  static constexpr std::int64_t kFirstClose = 1789039800;  // a multiple of 60 before the development genesis
  static constexpr std::int64_t kCreated = 1789039000;
  static constexpr std::int64_t kMaturity = 1789040036 + 1'000'000;
  static constexpr std::int64_t kBookTime = kFirstClose + 180;  // after the fixture's candles, before genesis

  Id chain = id_of(0xC1);
  Id book = id_of(0xB0);
  Id deed_id = id_of(0xD1);
  Id trader = id_of(0x71);
  Id fee_recipient = id_of(0xFE);
  Id maker = id_of(0x3A);
  Id quote_compartment = id_of(0x51);
  Id base_compartment = id_of(0x52);
  AssetId base = token_asset(1, 0xBA);
  AssetId quote = token_asset(2, 0x0C);
  std::size_t key_count = 2;

  DeedTerms deed_terms() const {
    DeedTerms t;
    t.beneficiary = id_of(0xBE);
    t.trader = trader;
    t.maturity = kMaturity;
    t.assets[0] = AssetRule{quote, {quote_compartment}, Bytes{1, 2, 3}, std::nullopt};
    t.assets[1] = AssetRule{base, {base_compartment}, Bytes{4, 5}, u128{1'000'000}};
    t.fee_bps = 30;
    t.fee_recipient = fee_recipient;
    return t;
  }
  Deed deed() const { return Deed{deed_id, id_of(0xF0), kCreated, deed_terms(), {0, 0}}; }

  FeedPolicy feed() const {
    FeedPolicy f;
    f.source_id = id_of(0x5C);
    f.feed_id = id_of(0xFD);
    for (std::size_t i = 0; i < key_count; ++i)
      f.public_keys.emplace_back(fixture_keys()[i].public_key.begin(), fixture_keys()[i].public_key.end());
    f.threshold = static_cast<std::uint8_t>(key_count);
    f.candle_period_secs = 60;
    f.close_offset_secs = 0;
    f.first_close_at = kFirstClose;
    f.max_age_secs = 3600;
    return f;
  }

  StrategyTerms terms() const {
    StrategyTerms t;
    t.chain_domain = chain;
    t.book_id = book;
    t.deed_id = deed_id;
    t.deed_terms_hash = tesmir::test::checked(anchor_deed_terms_hash(deed_terms()), "deed terms hash");
    t.base_asset = base;
    t.quote_asset = quote;
    t.base_lot_units = 100;
    t.feed = feed();
    t.rsi_period = 2;
    t.smoothing = Smoothing::SimpleMovingAverage;
    t.buy_below = 300'000;
    t.sell_above = 700'000;
    t.threshold_boundary = ThresholdBoundary::Inclusive;
    t.buy_size = SizeRule{5'000, 1, 1'000'000};
    t.sell_size = SizeRule{5'000, 1, 1'000'000};
    t.price_deviation_bps = 100;
    t.minimum_trade_interval_secs = 60;
    t.signal_reuse = SignalReuse::OncePerCandle;
    return t;
  }

  AccountingSnapshot accounting() const {
    AccountingSnapshot a;
    a.chain_time = kCreated;
    a.compartments = {ReserveCompartment{quote_compartment, quote}, ReserveCompartment{base_compartment, base}};
    a.deeds = {deed()};
    a.positions = {Position{claim_owner::Deed{deed_id}, quote_compartment, 2'000, 0, 0},
                   Position{claim_owner::Account{maker}, base_compartment, 10'000, 0, 0}};
    return a;
  }

  // A quote the strategy's buy of the example accepts.
  Quote quote_of(std::uint8_t id, u128 maker_units = 2'000, u128 deed_units = 998, u128 fee = 2) const {
    Quote q;
    q.id = id_of(id);
    q.maker = maker;
    q.deed_id = deed_id;
    q.maker_gives = Leg{base_compartment, maker_units};
    q.deed_gives = Leg{quote_compartment, deed_units};
    q.fee_units = fee;
    q.created_at = kCreated;
    q.expires_at = kMaturity;
    q.status = quote_status::Open{};
    return q;
  }

  // The closes 54, 47, 50: one loss of 7 and one gain of 3 over period 2 give RSI 300,000.
  static constexpr std::array<std::uint64_t, 3> kCloses = {54, 47, 50};
  std::vector<Candle> candles(std::size_t n = 3, std::size_t from = 0) const {
    std::vector<Candle> out;
    for (std::size_t i = from; i < from + n; ++i)
      out.push_back(Candle{kFirstClose + static_cast<std::int64_t>(60 * i), i < kCloses.size() ? kCloses[i] : 50});
    return out;
  }

  StrategySnapshot fresh(const AccountingSnapshot& a) const {
    return tesmir::test::checked(initial_strategy_snapshot(terms(), a), "initial snapshot");
  }
  // The fresh strategy after one batch of the three candles (no signature is checked here).
  StrategySnapshot observed(const AccountingSnapshot& a) const {
    StrategySnapshot s = fresh(a);
    ObservationBatch batch{tesmir::test::checked(strategy_terms_hash(s.terms), "terms hash"), 0, kFirstClose + 120, candles()};
    for (const Candle& c : batch.candles) EXPECT_TRUE(apply_history_step(s, c));
    s.next_batch_sequence = 1;
    s.observation_hash = tesmir::test::checked(observation_batch_hash(batch), "batch hash");
    return s;
  }

  // A batch of `candles` signed by the first `signers` fixture keys.
  SignedObservationBatch signed_batch(const StrategySnapshot& s, std::vector<Candle> candles, std::int64_t published,
                                      std::size_t signers) const {
    SignedObservationBatch b;
    auto terms = strategy_terms_hash(s.terms);
    if (!terms) {
      ADD_FAILURE() << "the terms do not hash";
      return b;
    }
    b.batch = ObservationBatch{*terms, s.next_batch_sequence, published, std::move(candles)};
    auto message = observation_batch_hash(b.batch);
    if (!message) {
      ADD_FAILURE() << "the batch does not hash";
      return b;
    }
    for (std::size_t i = 0; i < signers; ++i) {
      auto sig = crypto::mldsa44::sign(fixture_keys()[i].secret_key, *message);
      if (!sig) {
        ADD_FAILURE() << "signing failed for key " << i;
        return b;
      }
      b.signatures.push_back(OracleSignature{static_cast<std::uint8_t>(i), Bytes(sig->begin(), sig->end())});
    }
    return b;
  }

  PortfolioSnapshot book_of(const AccountingSnapshot& a, std::vector<StrategySnapshot> strategies) const {
    PortfolioSnapshot p;
    p.identity = PortfolioId{chain, book};
    p.revision = 1;
    p.chain_time = kBookTime;
    p.accounting = a;
    p.strategies = std::move(strategies);
    return p;
  }
};

// A ReserveAccountWithdrawal request whose canonical JSON is exactly `bytes` long: its
// destination is sized by the encoder (each zero byte adds "0,", a first byte of 10 one more).
inline PortfolioRequest request_of_json_size(std::size_t bytes, const PortfolioId& identity) {
  PortfolioRequest r;
  r.version = 1;
  r.identity = identity;
  accounting_command::ReserveAccountWithdrawal w;
  w.leg.units = 1;
  r.command = portfolio_command::Accounting{w};
  const std::size_t empty = portfolio_request_canonical_bytes(r)->size();
  const std::size_t extra = bytes - empty;  // one byte adds 1, every further one 2
  Bytes dest((extra + 1) / 2, 0);
  if (extra % 2 == 0) dest[0] = 10;
  std::get<accounting_command::ReserveAccountWithdrawal>(std::get<portfolio_command::Accounting>(r.command).command)
      .destination = dest;
  return r;
}

}  // namespace tesmir::investment::testing
