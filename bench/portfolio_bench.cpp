// The anchor strategies and the portfolio book, each beside a reference in the same run:
// - observe_strategy of a batch of 64 candles with 16 signatures, beside 16 bare ML-DSA-44
//   verifications of the same signatures (goal <= 1.15x);
// - validate_portfolio_snapshot of the largest book whose record fits the 1 MiB bound, beside
//   one snapshot check per strategy against a deed found by hand (goal <= 1.3x);
// - decode_portfolio_record of that record (decode, re-encode, compare, validate), beside a
//   bare parse of the same JSON (goal <= 2.5x).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <map>

#include "core/json/value.hpp"
#include "crypto/mldsa44.hpp"
#include "investment/anchor_strategy.hpp"
#include "investment/portfolio.hpp"
#include "investment/settlement_book.hpp"

namespace {

using namespace tesmir;
using namespace tesmir::investment;

// Candle closes, deed dates, chain times and publication times are all offsets from this instant,
// so the data is the same on every run.
constexpr std::int64_t kFirstClose = 1789039800;

// Fills the id with a and writes b big-endian over the first two bytes. id_of(0xD0, 0x0102) begins
// 01 02 D0 D0, and id_of(0x51) begins 00 00 51 51. Ids made with one a and a rising b are distinct
// and ascend in byte order.
Id id_of(std::uint8_t a, std::uint16_t b = 0) {
  Id out{};
  out.fill(a);
  out[0] = static_cast<std::uint8_t>(b >> 8);
  out[1] = static_cast<std::uint8_t>(b);
  return out;
}

AssetId token(std::uint32_t chain, std::uint8_t c) {
  AssetId a;
  a.chain_id = chain;
  Bytes20 contract{};
  contract.fill(c);
  a.kind = asset_kind::Token{contract};
  return a;
}

// Sixteen key pairs from fixed seeds, generated once. The index is the key's position in a
// strategy's feed as well, so a world can ask for at most 16 keys.
const std::vector<crypto::mldsa44::KeyPair>& keys() {
  static const std::vector<crypto::mldsa44::KeyPair> k = [] {
    std::vector<crypto::mldsa44::KeyPair> out;
    for (std::uint8_t i = 0; i < 16; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(static_cast<std::uint8_t>(i + 1));
      out.push_back(*crypto::mldsa44::keygen(seed));
    }
    return out;
  }();
  return k;
}

// The strategy at position d belongs to the deed at position d.
struct World {
  AccountingSnapshot accounting;
  std::vector<StrategySnapshot> strategies;
};

// `deeds` deeds of one pair, each with a strategy of `key_count` oracle keys that has seen
// `candles` candles.
World world(std::size_t deeds, std::size_t key_count, std::size_t candles) {
  World w;
  const AssetId base = token(1, 0xBA), quote = token(2, 0x0C);
  w.accounting.chain_time = kFirstClose;
  // Quote units sit in compartment 0x51 and base units in 0x52; the asset rules of each deed below
  // name the same two ids.
  w.accounting.compartments = {ReserveCompartment{id_of(0x51), quote}, ReserveCompartment{id_of(0x52), base}};
  for (std::size_t d = 0; d < deeds; ++d) {
    Deed deed;
    deed.id = id_of(0xD0, static_cast<std::uint16_t>(d));
    deed.created_at = kFirstClose - 1000;
    deed.terms.trader = id_of(0x71);
    deed.terms.maturity = kFirstClose + 10'000'000;
    deed.terms.assets[0] = AssetRule{quote, {id_of(0x51)}, Bytes{1}, std::nullopt};
    deed.terms.assets[1] = AssetRule{base, {id_of(0x52)}, Bytes{2}, std::nullopt};
    deed.terms.fee_bps = 30;
    w.accounting.deeds.push_back(deed);
    // Each deed starts with a position in the quote compartment and none in the base compartment.
    w.accounting.positions.push_back(Position{claim_owner::Deed{deed.id}, id_of(0x51), 2'000, 0, 0});

    StrategyTerms t;
    t.chain_domain = id_of(0xC1);
    t.book_id = id_of(0xB0);
    t.deed_id = deed.id;
    // Hashed once the deed's terms are complete. A term changed after this line would no longer
    // match the hash the strategy carries.
    t.deed_terms_hash = *anchor_deed_terms_hash(deed.terms);
    t.base_asset = base;
    t.quote_asset = quote;
    t.base_lot_units = 100;
    t.feed.source_id = id_of(0x5C);
    t.feed.feed_id = id_of(0xFD);
    for (std::size_t k = 0; k < key_count; ++k) t.feed.public_keys.emplace_back(keys()[k].public_key.begin(), keys()[k].public_key.end());
    // The threshold equals the number of keys, so a batch needs a signature from every one of
    // them.
    t.feed.threshold = static_cast<std::uint8_t>(key_count);
    t.feed.candle_period_secs = 60;
    // Candle i closes 60 * i seconds after this, which is how both the history here and the signed
    // batch date their candles.
    t.feed.first_close_at = kFirstClose;
    t.feed.max_age_secs = 3600;
    t.rsi_period = 14;
    t.smoothing = Smoothing::Wilder;
    t.buy_below = 300'000;
    t.sell_above = 700'000;
    t.buy_size = t.sell_size = SizeRule{5'000, 1, 1'000'000};
    t.price_deviation_bps = 100;
    t.minimum_trade_interval_secs = 60;
    // The deed and its position were added to the accounting above, since the first snapshot is
    // built against it.
    StrategySnapshot s = *initial_strategy_snapshot(t, w.accounting);
    // Prices run 100, 107, 103, 110, 106 and so on, staying within 100 to 110 and repeating after
    // 11 candles. The history thus holds both gains and losses.
    for (std::size_t i = 0; i < candles; ++i)
      (void)apply_history_step(s, Candle{kFirstClose + static_cast<std::int64_t>(60 * i), 100 + (i * 7) % 11});
    // The history was applied directly and not through observe_strategy, so the traces of one
    // observed batch are filled in by hand. With no candles the snapshot keeps its initial values.
    if (candles) {
      s.next_batch_sequence = 1;
      s.observation_hash = id_of(0x0B);
    }
    w.strategies.push_back(std::move(s));
  }
  return w;
}

PortfolioSnapshot book_of(World w) {
  PortfolioSnapshot p;
  // The same two ids that world() puts into each strategy's chain_domain and book_id.
  p.identity = PortfolioId{id_of(0xC1), id_of(0xB0)};
  p.revision = 1;
  // Well past the histories: 20 candles end 1,140 seconds after the first close.
  p.chain_time = kFirstClose + 100'000;
  p.accounting = std::move(w.accounting);
  p.strategies = std::move(w.strategies);
  // The book handed out is the one that validation returned, so callers start from a book already
  // accepted.
  return *validate_portfolio_snapshot(std::move(p));
}

// The largest book of strategies with one key and 20 candles whose record fits the bound.
const PortfolioSnapshot& largest_book() {
  static const PortfolioSnapshot book = [] {
    // Searches between 1 and 1,024 strategies for the last count whose record still encodes,
    // relying on the record growing with the count. The first probe is 513.
    std::size_t lo = 1, hi = 1024;
    while (lo < hi) {
      // Rounds up, so that lo = mid always makes progress. With lo 1 and hi 2 it tries 2; rounding
      // down would try 1 again without end.
      const std::size_t mid = (lo + hi + 1) / 2;
      if (encode_portfolio_record(book_of(world(mid, 1, 20)))) lo = mid;
      else hi = mid - 1;
    }
    return book_of(world(lo, 1, 20));
  }();
  return book;
}

// A strategy that has seen no candle, the accounting it belongs to, and a first batch signed by
// all sixteen keys.
struct ObserveCase {
  StrategySnapshot fresh;
  AccountingSnapshot accounting;
  SignedObservationBatch batch;
};
const ObserveCase& observe_case() {
  static const ObserveCase c = [] {
    World w = world(1, 16, 0);
    ObserveCase out{w.strategies[0], w.accounting, {}};
    out.batch.batch.terms_hash = *strategy_terms_hash(out.fresh.terms);
    for (std::size_t i = 0; i < 64; ++i)
      out.batch.batch.candles.push_back(Candle{kFirstClose + static_cast<std::int64_t>(60 * i), 100 + (i * 7) % 11});
    // The last of the 64 candles closes at 3,780 seconds, so the batch is published one minute
    // later, at 3,840.
    out.batch.batch.published_at = kFirstClose + 64 * 60;
    // Taken after the candles and the publication time are set, since all signatures are made over
    // this one hash.
    const Id message = *observation_batch_hash(out.batch.batch);
    for (std::uint8_t k = 0; k < 16; ++k) {
      auto sig = crypto::mldsa44::sign(keys()[k].secret_key, message);
      // k names the key by its position in the strategy's feed, where the verifying side looks it
      // up again.
      out.batch.signatures.push_back(OracleSignature{k, Bytes(sig->begin(), sig->end())});
    }
    return out;
  }();
  return c;
}

void BM_ObserveStrategy16Signatures64Candles(benchmark::State& state) {
  const ObserveCase& c = observe_case();
  for (auto _ : state) {
    // The inputs stay unchanged, so each iteration observes the same first batch on a strategy
    // without history.
    auto next = observe_strategy(c.fresh, c.batch, kFirstClose + 100'000, c.accounting);
    // A refusal is reported as a benchmark error, so the short time of a failed call does not pass
    // for a result.
    if (!next) state.SkipWithError(next.error().text().c_str());
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_ObserveStrategy16Signatures64Candles)->Unit(benchmark::kMillisecond);

void BM_Bare16Verifications(benchmark::State& state) {
  const ObserveCase& c = observe_case();
  // Hashed outside the loop, so only the signature checks are timed.
  const Id message = *observation_batch_hash(c.batch.batch);
  for (auto _ : state) {
    // Combined with &=, which does not stop early: all 16 verifications run whatever the earlier
    // ones gave.
    bool all = true;
    for (const OracleSignature& s : c.batch.signatures)
      all &= crypto::mldsa44::verify(c.fresh.terms.feed.public_keys[s.key_index], message, s.signature);
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_Bare16Verifications)->Unit(benchmark::kMillisecond);

// Both sides in every iteration, so that a shared machine's load moves them alike: the
// counter is the observation's time over the bare verifications' time.
void BM_ObserveOverBareVerifications(benchmark::State& state) {
  const ObserveCase& c = observe_case();
  const Id message = *observation_batch_hash(c.batch.batch);
  using Clock = std::chrono::steady_clock;
  // Sums over all iterations; the ratio is taken from the totals rather than averaged per
  // iteration.
  Clock::duration observe{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto next = observe_strategy(c.fresh, c.batch, kFirstClose + 100'000, c.accounting);
    // One reading ends the observation and starts the bare side, so nothing falls between the two.
    const auto t1 = Clock::now();
    bool all = true;
    for (const OracleSignature& s : c.batch.signatures)
      all &= crypto::mldsa44::verify(c.fresh.terms.feed.public_keys[s.key_index], message, s.signature);
    const auto t2 = Clock::now();
    observe += t1 - t0;
    bare += t2 - t1;
    benchmark::DoNotOptimize(next);
    benchmark::DoNotOptimize(all);
  }
  // For example, 4.6 ms of observation for every 4.0 ms of bare checks gives 1.15, the limit of
  // the goal. The benchmark's own time is that of both sides together.
  state.counters["ratio"] = static_cast<double>(observe.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_ObserveOverBareVerifications)->Unit(benchmark::kMillisecond);

void BM_ValidateLargestBook(benchmark::State& state) {
  const PortfolioSnapshot& book = largest_book();
  // Shows how many strategies the size search settled on.
  state.counters["strategies"] = static_cast<double>(book.strategies.size());
  for (auto _ : state) {
    auto v = validate_portfolio_snapshot(book);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ValidateLargestBook)->Unit(benchmark::kMillisecond);

// The reference: one snapshot check per strategy against its deed found in an index built
// outside the timing, on a copy of the book as the validation takes one.
void BM_StrategyChecksByHand(benchmark::State& state) {
  const PortfolioSnapshot& book = largest_book();
  // The pointers lead into the static book, which outlives the benchmark. The copy's strategies
  // can use them because they carry the same deed ids, and each names a deed that world() created,
  // so no lookup adds a null entry.
  std::map<Id, const Deed*> by_id;
  for (const Deed& d : book.accounting.deeds) by_id[d.id] = &d;
  for (auto _ : state) {
    PortfolioSnapshot copy = book;
    bool ok = true;
    for (const StrategySnapshot& s : copy.strategies) ok &= bool(validate_strategy_snapshot_for(s, by_id[s.terms.deed_id]));
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_StrategyChecksByHand)->Unit(benchmark::kMillisecond);

// Encoded once from the largest book and shared, so loading and bare parsing read exactly the same
// bytes.
const std::string& largest_record() {
  static const std::string r = *encode_portfolio_record(largest_book());
  return r;
}

void BM_LoadLargestRecord(benchmark::State& state) {
  const std::string& record = largest_record();
  state.counters["bytes"] = static_cast<double>(record.size());
  for (auto _ : state) {
    // Decoding is given the identity the record was made with; the book behind it is already built
    // by then, as the record comes from it.
    auto book = decode_portfolio_record(record, largest_book().identity);
    if (!book) state.SkipWithError(book.error().detail.c_str());
    benchmark::DoNotOptimize(book);
  }
}
BENCHMARK(BM_LoadLargestRecord)->Unit(benchmark::kMillisecond);

void BM_BareParseOfTheRecord(benchmark::State& state) {
  const std::string& record = largest_record();
  for (auto _ : state) {
    auto v = json::parse(record);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BareParseOfTheRecord)->Unit(benchmark::kMillisecond);

// The two book measures paired the same way, each pair in a loop of its own (a 15 ms parse
// between two validations would leave the second one with cold caches).
void BM_ValidateOverChecksByHand(benchmark::State& state) {
  const PortfolioSnapshot& book = largest_book();
  std::map<Id, const Deed*> by_id;
  for (const Deed& d : book.accounting.deeds) by_id[d.id] = &d;
  using Clock = std::chrono::steady_clock;
  Clock::duration validate{}, by_hand{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = validate_portfolio_snapshot(book);
    const auto t1 = Clock::now();
    // The copy lies inside the timed part, so both sides bear the cost of copying the book once.
    PortfolioSnapshot copy = book;
    bool ok = true;
    for (const StrategySnapshot& s : copy.strategies) ok &= bool(validate_strategy_snapshot_for(s, by_id[s.terms.deed_id]));
    const auto t2 = Clock::now();
    validate += t1 - t0;
    by_hand += t2 - t1;
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(ok);
  }
  // Above 1 is what full validation costs beyond the copy and the strategy checks; 1.3 means 30
  // percent more.
  state.counters["ratio"] = static_cast<double>(validate.count()) / static_cast<double>(by_hand.count());
}
BENCHMARK(BM_ValidateOverChecksByHand)->Unit(benchmark::kMillisecond);

void BM_LoadOverBareParse(benchmark::State& state) {
  const std::string& record = largest_record();
  using Clock = std::chrono::steady_clock;
  Clock::duration load{}, parse{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Only the first iteration could meet an unbuilt book, and largest_record() above has already
    // built it, so the identity lookup adds no setup to the timing.
    auto loaded = decode_portfolio_record(record, largest_book().identity);
    const auto t1 = Clock::now();
    auto parsed = json::parse(record);
    const auto t2 = Clock::now();
    load += t1 - t0;
    parse += t2 - t1;
    benchmark::DoNotOptimize(loaded);
    benchmark::DoNotOptimize(parsed);
  }
  // With a parse of 15 ms, a load of 37.5 ms gives 2.5, the limit of the goal.
  state.counters["ratio"] = static_cast<double>(load.count()) / static_cast<double>(parse.count());
}
BENCHMARK(BM_LoadOverBareParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
