// The anchor strategy's forms, checks, history and fills. A strategy decides for its deed:
// a fill is authorised only when the quote matches, to the unit, the direction, size, fee and
// price band that the committed candle history gives, and every refusal leaves the inputs as
// they were.
#include "investment/anchor_strategy.hpp"

#include <algorithm>
#include <limits>

#include "core/result.hpp"
#include "core/u256.hpp"
#include "investment/settlement_book.hpp"

namespace tesmir::investment {

namespace {

using E = AnchorStrategyError;

std::unexpected<E> invalid(std::string_view reason) { return std::unexpected(E::invalid(reason)); }
std::unexpected<E> arithmetic() { return std::unexpected(E(E::Kind::Arithmetic)); }
std::unexpected<E> no_trade(NoTradeReason r) { return std::unexpected(E::no_trade(r)); }

// A u16 and two u128 values make 34 bytes, the same fields encode_size_rule writes below. A field
// added to one must be added to the other.
std::size_t size_rule_size() { return 2 + 16 + 16; }
void encode_size_rule(FormWriter& w, const SizeRule& r) {
  w.u16(r.spend_available_bps);
  w.u128v(r.minimum_principal_units);
  w.u128v(r.maximum_principal_units);
}

// The two 8s are the compartment count and the destination's length prefix; the lone 1 is the
// presence byte of the fee cap. One compartment, a 20-byte destination and no cap give 8 + 32 + 8
// + 20 + 1 = 69 bytes beside the asset id.
std::size_t asset_rule_size(const AssetRule& r) {
  return asset_id_size(r.asset) + 8 + 32 * r.allowed_compartments.size() + 8 + r.beneficiary_destination.size() + 1 +
         (r.lifetime_fee_cap_units ? 16 : 0);
}

// The spending share runs from 1 to 10,000 basis points. A minimum of at least 1 also forces the
// maximum to be at least 1, so a rule that passes leaves some size tradable.
bool sizing_ok(const SizeRule& r) {
  return r.spend_available_bps >= 1 && r.spend_available_bps <= 10'000 && r.minimum_principal_units >= 1 &&
         r.minimum_principal_units <= r.maximum_principal_units;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Forms

std::size_t strategy_terms_size(const StrategyTerms& t) {
  // The fixed fields add up to 240 bytes; only the two asset ids and the feed policy vary. The
  // terms must follow encode_strategy_terms field for field.
  return 4 * 32 + asset_id_size(t.base_asset) + asset_id_size(t.quote_asset) + 16 + feed_policy_size(t.feed) + 2 + 4 +
         4 + 4 + 4 + 2 * size_rule_size() + 2 + 4 + 4;
}

// The order of the writes is part of the terms hash. The asset ids and the feed go into `out`
// directly while the other fields go through the writer over the same buffer, so no call can move
// without changing the digest.
void encode_strategy_terms(Bytes& out, const StrategyTerms& t) {
  FormWriter w(out);
  w.bytes(t.chain_domain);
  w.bytes(t.book_id);
  w.bytes(t.deed_id);
  w.bytes(t.deed_terms_hash);
  encode_asset_id(out, t.base_asset);
  encode_asset_id(out, t.quote_asset);
  w.u128v(t.base_lot_units);
  encode_feed_policy(out, t.feed);
  w.u16(t.rsi_period);
  // Enumerations are encoded by their numeric value, so renumbering an enumerator changes the hash
  // of terms that use it.
  w.u32(static_cast<std::uint32_t>(t.smoothing));
  w.u32(t.buy_below);
  w.u32(t.sell_above);
  w.u32(static_cast<std::uint32_t>(t.threshold_boundary));
  encode_size_rule(w, t.buy_size);
  encode_size_rule(w, t.sell_size);
  w.u16(t.price_deviation_bps);
  w.u32(t.minimum_trade_interval_secs);
  w.u32(static_cast<std::uint32_t>(t.signal_reuse));
}

// 106 fixed bytes (beneficiary, trader, maturity, fee rate, fee recipient) plus the two asset
// rules.
std::size_t deed_terms_size(const DeedTerms& t) {
  return 32 + 32 + 8 + asset_rule_size(t.assets[0]) + asset_rule_size(t.assets[1]) + 2 + 32;
}

void encode_deed_terms(Bytes& out, const DeedTerms& t) {
  FormWriter w(out);
  w.bytes(t.beneficiary);
  w.bytes(t.trader);
  w.i64(t.maturity);
  // The position of an asset counts: swapping the two rules gives another deed hash, although
  // check_terms_and_deed accepts the strategy's base and quote in either position.
  for (const AssetRule& r : t.assets) {
    encode_asset_id(out, r.asset);
    w.u64(r.allowed_compartments.size());
    for (const Id& c : r.allowed_compartments) w.bytes(c);
    w.byte_string(r.beneficiary_destination);
    // The flag keeps "no cap" apart from a cap of zero: the first is a single 0 byte, the second a
    // 1 followed by a sixteen-byte zero.
    w.u8(r.lifetime_fee_cap_units ? 1 : 0);
    if (r.lifetime_fee_cap_units) w.u128v(*r.lifetime_fee_cap_units);
  }
  w.u16(t.fee_bps);
  w.bytes(t.fee_recipient);
}

// 56 is the terms hash (32) plus sequence, publication time and candle count (8 each); a candle
// takes 16. Three candles make 104 bytes. Signatures are not part of the form, since they are
// checked against its digest.
std::size_t observation_batch_size(const ObservationBatch& b) { return 56 + 16 * b.candles.size(); }

void encode_observation_batch(Bytes& out, const ObservationBatch& b) {
  FormWriter w(out);
  w.bytes(b.terms_hash);
  w.u64(b.sequence);
  w.i64(b.published_at);
  w.u64(b.candles.size());
  for (const Candle& c : b.candles) {
    w.i64(c.close_at);
    w.u64(c.close_price);
  }
}

std::size_t strategy_state_size(const StrategySnapshot& s) {
  // Beside the terms, a state with no optional value and no recent change takes 93 bytes. Each
  // optional adds its payload only when set, on the same condition the encoder tests before
  // writing it.
  return strategy_terms_size(s.terms) + 8 + 8 + 1 + (s.last_candle ? 16 : 0) + 8 + 16 * s.recent_changes.size() + 16 +
         16 + 32 + 1 + (s.observation_hash ? 32 : 0) + 1 + (s.last_trade_at ? 8 : 0) + 1 +
         (s.last_trade_execution_id ? 32 : 0) + 1 + (s.last_trade_candle ? 8 : 0);
}

// The terms are written in full ahead of the mutable fields, so the state digest covers both. Each
// optional is preceded by a 0 or 1 byte, which keeps an absent value distinct from a zero one.
void encode_strategy_state(Bytes& out, const StrategySnapshot& s) {
  encode_strategy_terms(out, s.terms);
  FormWriter w(out);
  w.u64(s.next_batch_sequence);
  w.u64(s.samples_seen);
  w.u8(s.last_candle ? 1 : 0);
  if (s.last_candle) {
    w.i64(s.last_candle->close_at);
    w.u64(s.last_candle->close_price);
  }
  encode_changes(w, s.recent_changes);
  w.u128v(s.average_gain_scaled);
  w.u128v(s.average_loss_scaled);
  w.bytes(s.history_hash);
  w.u8(s.observation_hash ? 1 : 0);
  if (s.observation_hash) w.bytes(*s.observation_hash);
  w.u8(s.last_trade_at ? 1 : 0);
  if (s.last_trade_at) w.i64(*s.last_trade_at);
  w.u8(s.last_trade_execution_id ? 1 : 0);
  if (s.last_trade_execution_id) w.bytes(*s.last_trade_execution_id);
  w.u8(s.last_trade_candle ? 1 : 0);
  if (s.last_trade_candle) w.i64(*s.last_trade_candle);
}

// ---------------------------------------------------------------------------------------
// Terms and digests

std::expected<void, AnchorStrategyError> validate_strategy_terms(const StrategyTerms& t) {
  // Checks run in a fixed order and the first failure decides the reason. The deed id and deed
  // terms hash are not judged here; check_terms_and_deed compares them with the actual deed.
  if (all_zero(t.chain_domain) || all_zero(t.book_id) || same_asset(t.base_asset, t.quote_asset))
    return invalid("chain/book/pair domain");
  // The lower bound keeps `lot` in evaluate_strategy_fill above zero, where a sale divides by it.
  if (t.base_lot_units < 1 || t.base_lot_units > MAX_CLOSE_PRICE) return invalid("base price lot");
  if (t.rsi_period < 2 || t.rsi_period > MAX_RSI_PERIOD) return invalid("RSI period");
  // The strict order means no RSI value can satisfy both sides. With both thresholds at 30 and an
  // inclusive boundary, a reading of 30 would ask to buy and to sell.
  if (!(t.buy_below < t.sell_above && t.sell_above <= RSI_FULL)) return invalid("RSI threshold order");
  // At 9,999 basis points the lower price factor is still 1; at 10,000 it would be zero, and a
  // purchase divides by the lower price. The interval of at least one second rules out two fills
  // at the same chain time.
  if (t.price_deviation_bps > 9'999 || t.minimum_trade_interval_secs < 1) return invalid("price/period bounds");
  if (!sizing_ok(t.buy_size) || !sizing_ok(t.sell_size)) return invalid("sizing bounds");
  const FeedPolicy& f = t.feed;
  // The alignment test below is reached only by a feed policy that reports no fault.
  switch (feed_policy_fault(f)) {
    case FeedPolicyFault::Quorum: return invalid("oracle policy bounds");
    case FeedPolicyFault::Keys: return invalid("oracle public key encoding/duplicate");
    case FeedPolicyFault::Candles: return invalid("candle policy bounds");
    case FeedPolicyFault::None: break;
  }
  // The first close lies at least one full period after time zero: with a period of 3,600 a first
  // close at 1,800 is refused, one at 3,600 passes this half of the test.
  if (f.first_close_at < static_cast<std::int64_t>(f.candle_period_secs) ||
      !candle_aligned(f.first_close_at, f.candle_period_secs, f.close_offset_secs))
    return invalid("UTC candle alignment");
  return {};
}

// Hashes only terms that pass validation. terms_digest is the same computation for callers that
// have validated already.
Strategic<Id> strategy_terms_hash(const StrategyTerms& t) {
  if (auto v = validate_strategy_terms(t); !v) return std::unexpected(v.error());
  const Bytes b = form(strategy_terms_size(t), [&](Bytes& out) { encode_strategy_terms(out, t); });
  return tagged_digest(kStrategyTermsTag, b);
}

// Makes no judgement of the deed's terms; check_terms_and_deed compares the result with the hash
// the strategy committed to.
Strategic<Id> anchor_deed_terms_hash(const DeedTerms& t) {
  const Bytes b = form(deed_terms_size(t), [&](Bytes& out) { encode_deed_terms(out, t); });
  return tagged_digest(kDeedTermsTag, b);
}

// Seeding the chain with the terms hash ties a history to its strategy: the same candles under
// other terms lead to another history hash.
Id initial_history_hash(const Id& terms_hash) { return tagged_digest(kInitialHistoryTag, terms_hash); }

// The input is the previous hash (bytes 0 to 31), the close time (32 to 39) and the price (40 to
// 47), so a changed or reordered candle alters every later link.
Id history_step_hash(const Id& previous, const Candle& c) {
  std::array<std::uint8_t, 48> in{};
  std::copy(previous.begin(), previous.end(), in.begin());
  const auto close_at = static_cast<std::uint64_t>(c.close_at);
  // Both integers go in lowest byte first. A close time of 258 puts 2 in byte 32 and 1 in byte 33.
  for (int i = 0; i < 8; ++i) {
    in[32 + i] = static_cast<std::uint8_t>(close_at >> (8 * i));
    in[40 + i] = static_cast<std::uint8_t>(c.close_price >> (8 * i));
  }
  return tagged_digest(kHistoryStepTag, in);
}

// The count check does double duty: observe_strategy hashes the batch before it reads the last
// candle, so an empty batch is refused before `back()` is called.
Strategic<Id> observation_batch_hash(const ObservationBatch& b) {
  if (b.candles.empty() || b.candles.size() > MAX_BATCH_CANDLES) return invalid("batch candle count");
  const Bytes bytes = form(observation_batch_size(b), [&](Bytes& out) { encode_observation_batch(out, b); });
  return tagged_digest(kObservationsTag, bytes);
}

// The state is hashed as given, without validation; evaluate_strategy_fill validates the snapshot
// before asking for its digest.
Strategic<Id> anchor_strategy_state_digest(const StrategySnapshot& s) {
  const Bytes bytes = form(strategy_state_size(s), [&](Bytes& out) { encode_strategy_state(out, s); });
  return tagged_digest(kStrategyStateTag, bytes);
}

// ---------------------------------------------------------------------------------------
// History

std::expected<void, AnchorStrategyError> apply_history_step(StrategySnapshot& s, const Candle& c) {
  // The step changes `s` in place, so observe_strategy hands it a working copy and drops that copy
  // when a candle is refused.
  const FeedPolicy& f = s.terms.feed;
  if (c.close_price < 1 || c.close_price > MAX_CLOSE_PRICE) return invalid("close price bounds");
  if (!candle_aligned(c.close_at, f.candle_period_secs, f.close_offset_secs)) return invalid("UTC candle alignment");
  if (s.last_candle) {
    std::int64_t next = 0;
    if (__builtin_add_overflow(s.last_candle->close_at, static_cast<std::int64_t>(f.candle_period_secs), &next))
      return arithmetic();
    // Exactly one period must separate neighbours. After a close at 7,200 with a period of 3,600
    // only 10,800 is accepted; a repeated 7,200 and a gap to 14,400 are both refused.
    if (next != c.close_at) return invalid("noncontiguous or reordered candle");
    // This must run before last_candle and samples_seen are updated below: it needs the previous
    // close to form the change, and the count as it stood before this candle. The very first
    // candle has no predecessor and leaves the averages alone.
    update_rsi_averages(s.terms.rsi_period, s.terms.smoothing, s.samples_seen, s.last_candle->close_price,
                        c.close_price, s.recent_changes, s.average_gain_scaled, s.average_loss_scaled);
  } else if (c.close_at != f.first_close_at) {
    // Starting at the policy's first close lets check_state derive the sample count from the last
    // close time alone.
    return invalid("noncontiguous or reordered candle");
  }
  s.history_hash = history_step_hash(s.history_hash, c);
  s.last_candle = c;
  if (s.samples_seen == std::numeric_limits<std::uint64_t>::max()) return arithmetic();
  ++s.samples_seen;
  return {};
}

// A period of n needs n changes and therefore n + 1 candles: with 14, the fifteenth gives the
// first value. The result is the gain's share of all movement, rounded down, so gains of 3 against
// losses of 1 give three quarters of RSI_FULL.
std::optional<std::uint32_t> rsi_value(const StrategySnapshot& s) {
  if (s.samples_seen <= s.terms.rsi_period) return std::nullopt;
  const u128 g = s.average_gain_scaled, l = s.average_loss_scaled;
  // A flat market has neither gain nor loss; the midpoint stands in for a division by zero.
  if (g == 0 && l == 0) return RSI_FULL / 2;
  // Within the averages' bound (10^27 each) the product and the sum stay inside 128 bits.
  return static_cast<std::uint32_t>(g * RSI_FULL / (g + l));
}

// ---------------------------------------------------------------------------------------
// Snapshot checks

Strategic<Deed> find_strategy_deed(const StrategySnapshot& s, const AccountingSnapshot& accounting) {
  // Returns a copy of the deed. deed_of below does the same search but hands back a pointer into
  // the caller's accounting, with null for an unknown deed.
  for (const Deed& d : accounting.deeds)
    if (d.id == s.terms.deed_id) return d;
  return invalid("unknown strategy deed");
}

namespace {

// The checks of the terms and of their tie to the deed (the first five); the terms hash,
// which the checks of an empty history need, comes back with them.
std::expected<void, AnchorStrategyError> check_terms_and_deed(const StrategySnapshot& s, const Deed* deed) {
  const StrategyTerms& t = s.terms;
  if (auto v = validate_strategy_terms(t); !v) return v;
  // Everything after this dereferences the deed. Faults in the terms are reported ahead of a
  // missing deed.
  if (!deed) return invalid("unknown strategy deed");
  const Id deed_hash = TESMIR_TRY(anchor_deed_terms_hash(deed->terms));
  // The strategy committed to the deed's terms by hash, so any later change to them, even a fee or
  // destination, stops the strategy.
  if (deed_hash != t.deed_terms_hash) return invalid("deed terms changed");
  const auto in_deed = [&](const AssetId& a) {
    return same_asset(a, deed->terms.assets[0].asset) || same_asset(a, deed->terms.assets[1].asset);
  };
  // Base and quote are already known to differ, so finding both among the deed's two assets means
  // the pair covers the deed, in either order.
  if (!in_deed(t.base_asset) || !in_deed(t.quote_asset)) return invalid("strategy pair differs from deed");
  for (const AssetRule& r : deed->terms.assets)
    if (r.allowed_compartments.size() != 1) return invalid("strategy v1 requires one compartment per asset");
  return {};
}

// The digest of terms that passed their checks.
Id terms_digest(const StrategyTerms& t) {
  // Must stay identical in form and tag to strategy_terms_hash: initial_strategy_snapshot seeds
  // the history from that one, and check_state may compare it against a seed derived from this
  // one.
  const Bytes b = form(strategy_terms_size(t), [&](Bytes& out) { encode_strategy_terms(out, t); });
  return tagged_digest(kStrategyTermsTag, b);
}

// The checks of the state fields (the sixth on), for terms that passed the first five
// against this deed; the terms hash is computed here only when an empty history needs it.
std::expected<void, AnchorStrategyError> check_state(const StrategySnapshot& s, const Deed& deed,
                                                     const Id* terms_hash = nullptr) {
  const StrategyTerms& t = s.terms;
  switch (rsi_window_fault(t.rsi_period, s.samples_seen, s.recent_changes, s.average_gain_scaled,
                           s.average_loss_scaled)) {
    case RsiWindowFault::Bound: return invalid("RSI state bound");
    case RsiWindowFault::Change: return invalid("invalid RSI change");
    case RsiWindowFault::Length: return invalid("incomplete RSI state");
    case RsiWindowFault::Average: return invalid("RSI average bound");
    case RsiWindowFault::None: break;
  }
  // The three values are set together by a fill, so either none or all are present; one or two
  // mean a damaged state.
  const int clock = int(s.last_trade_at.has_value()) + int(s.last_trade_execution_id.has_value()) +
                    int(s.last_trade_candle.has_value());
  if (clock != 0 && clock != 3) return invalid("incomplete trade clock");
  // Without a candle everything must still be at its starting value, down to the history hash,
  // which has to equal the seed derived from the terms.
  if (!s.last_candle) {
    if (s.samples_seen != 0 || s.next_batch_sequence != 0 || clock != 0 || s.observation_hash)
      return invalid("empty observation state");
    if (s.average_gain_scaled != 0 || s.average_loss_scaled != 0) return invalid("empty RSI average");
    const Id hash = terms_hash ? *terms_hash : terms_digest(t);
    if (s.history_hash != initial_history_hash(hash)) return invalid("empty history commitment");
    return {};
  }
  const Candle& last = *s.last_candle;
  const FeedPolicy& f = t.feed;
  if (last.close_price < 1 || last.close_price > MAX_CLOSE_PRICE) return invalid("close price bounds");
  if (!candle_aligned(last.close_at, f.candle_period_secs, f.close_offset_secs)) return invalid("UTC candle alignment");
  std::int64_t span = 0;
  if (__builtin_sub_overflow(last.close_at, f.first_close_at, &span)) return arithmetic();
  // The count is recomputed from time. With a first close at 3,600, a period of 3,600 and a last
  // close at 10,800, the span of 7,200 requires exactly 7,200 / 3,600 + 1 = 3 samples.
  if (span < 0 || s.samples_seen != static_cast<std::uint64_t>(span) / f.candle_period_secs + 1)
    return invalid("candle history length");
  // An accepted batch holds at least one candle, so there cannot be more batches than samples:
  // three samples came in one, two or three batches.
  if (s.next_batch_sequence < 1 || s.next_batch_sequence > s.samples_seen || !s.observation_hash)
    return invalid("observation sequence state");
  if (clock == 3) {
    // The last fill must fall within the deed's life, creation included and maturity excluded, and
    // must rest on a candle that had closed by then and is no later than the newest one.
    const std::int64_t at = *s.last_trade_at, candle = *s.last_trade_candle;
    if (!(deed.created_at <= at && at < deed.terms.maturity && candle <= last.close_at && candle <= at))
      return invalid("trade clock bounds");
  }
  return {};
}

const Deed* deed_of(const StrategySnapshot& s, const AccountingSnapshot& accounting) {
  for (const Deed& d : accounting.deeds)
    if (d.id == s.terms.deed_id) return &d;
  return nullptr;
}

}  // namespace

// The order matters: the first call returns early on a null deed, so the dereference in the second
// is reached only with a real one.
std::expected<void, AnchorStrategyError> validate_strategy_snapshot_for(const StrategySnapshot& s, const Deed* deed) {
  TESMIR_TRY(check_terms_and_deed(s, deed));
  return check_state(s, *deed);
}

std::expected<void, AnchorStrategyError> validate_strategy_snapshot(const StrategySnapshot& s,
                                                                    const AccountingSnapshot& accounting) {
  return validate_strategy_snapshot_for(s, deed_of(s, accounting));
}

Strategic<StrategySnapshot> validated_strategy_snapshot(StrategySnapshot s, const AccountingSnapshot& accounting) {
  if (auto v = validate_strategy_snapshot(s, accounting); !v) return std::unexpected(v.error());
  return s;
}

Strategic<StrategySnapshot> initial_strategy_snapshot(StrategyTerms terms, const AccountingSnapshot& accounting) {
  // The hash has to be taken before the terms are moved into the snapshot. It also validates them.
  const Id terms_hash = TESMIR_TRY(strategy_terms_hash(terms));
  StrategySnapshot s;
  s.terms = std::move(terms);
  s.history_hash = initial_history_hash(terms_hash);
  return validated_strategy_snapshot(std::move(s), accounting);
}

Strategic<StrategySnapshot> observe_strategy(const StrategySnapshot& s, const SignedObservationBatch& signed_batch,
                                             std::int64_t chain_time, const AccountingSnapshot& accounting) {
  // The terms and the deed do not change below: their checks and the terms hash are done
  // once, and the working copy's validation repeats only the state checks.
  const Deed* deed = deed_of(s, accounting);
  TESMIR_TRY(check_terms_and_deed(s, deed));
  const Id terms_hash = terms_digest(s.terms);
  if (auto v = check_state(s, *deed, &terms_hash); !v) return std::unexpected(v.error());
  const ObservationBatch& batch = signed_batch.batch;
  // The signatures are checked against this digest, which covers the terms hash and sequence; the
  // two comparisons below therefore test signed values.
  const Id batch_hash = TESMIR_TRY(observation_batch_hash(batch));
  if (batch.terms_hash != terms_hash) return invalid("observation terms domain");
  // Only the next number is accepted: when 5 is due, a repeated 4 and an early 6 are both refused.
  if (batch.sequence != s.next_batch_sequence) return std::unexpected(E(E::Kind::Sequence));
  if (batch.published_at < 0 || batch.published_at > chain_time) return invalid("publication time");
  const FeedPolicy& f = s.terms.feed;
  const auto& sigs = signed_batch.signatures;
  if (sigs.size() < f.threshold || sigs.size() > MAX_ORACLE_KEYS) return invalid("oracle signature count");
  if (!signatures_verify(f, batch_hash, sigs)) return std::unexpected(E(E::Kind::Signature));
  // Looking at the last candle is enough, because the loop below accepts candles only in rising
  // order of close time.
  if (batch.published_at < batch.candles.back().close_at) return invalid("candle not yet closed at publication");
  // All candles go into a copy, so a refusal halfway through the batch leaves the caller's
  // snapshot unchanged.
  StrategySnapshot next = s;
  for (const Candle& c : batch.candles)
    if (auto r = apply_history_step(next, c); !r) return std::unexpected(r.error());
  if (next.next_batch_sequence == std::numeric_limits<std::uint64_t>::max()) return arithmetic();
  ++next.next_batch_sequence;
  next.observation_hash = batch_hash;
  if (auto v = check_state(next, *deed, &terms_hash); !v) return std::unexpected(v.error());
  return next;
}

// ---------------------------------------------------------------------------------------
// Fill arithmetic

Strategic<u128> mul_div_floor(u128 x, u128 y, u128 z) {
  // The product is formed in 256 bits and cannot overflow; only a zero divisor or a quotient
  // beyond 128 bits is refused. 7 * 3 / 2 gives 10.
  if (z == 0) return arithmetic();
  auto qr = divmod(U256::mul_u128(x, y), U256::from_u128(z));
  auto q = qr->first.to_u128();
  if (!q) return arithmetic();
  return *q;
}

Strategic<u128> mul_div_ceil(u128 x, u128 y, u128 z) {
  if (z == 0) return arithmetic();
  auto qr = divmod(U256::mul_u128(x, y), U256::from_u128(z));
  auto q = qr->first.to_u128();
  if (!q) return arithmetic();
  // An exact division is returned as it is; any remainder adds one, so 7 * 3 / 2 gives 11. The
  // check before the addition keeps the largest u128 from wrapping to zero.
  if (qr->second.is_zero()) return *q;
  if (*q == std::numeric_limits<u128>::max()) return arithmetic();
  return *q + 1;
}

// Finds the largest principal whose own fee still fits in the budget. Principal plus fee grows
// with the principal, so bisection works. With a budget of 1,000 and 250 basis points the answer
// is 976: its fee is 24, total 1,000, while 977 comes to 1,001.
Strategic<u128> max_principal_within(u128 budget, std::uint16_t fee_bps) {
  u128 lo = 0, hi = budget;
  while (lo < hi) {
    const u128 width = hi - lo;
    // The midpoint is rounded up. With lo = 4 and hi = 5 it gives 5; rounding down would give 4
    // and, when 4 fits, loop forever.
    const u128 t = lo + width / 2 + (width % 2);
    u128 whole = 0, part = 0, fee = 0, total = 0;
    // The fee is computed in two parts, whole ten-thousands and the rest, which equals the floor
    // of t * fee_bps / 10,000 without forming that larger product.
    if (__builtin_mul_overflow(t / 10'000, u128{fee_bps}, &whole)) return arithmetic();
    part = (t % 10'000) * fee_bps / 10'000;
    if (__builtin_add_overflow(whole, part, &fee) || __builtin_add_overflow(t, fee, &total)) return arithmetic();
    if (total > budget) hi = t - 1;
    else lo = t;
  }
  return lo;
}

// Both id and asset must match, so a null answer also means "this compartment holds another
// asset". The fill relies on that to sort positions and to check the quote's two sides.
const ReserveCompartment* find_compartment(std::span<const ReserveCompartment> compartments, const Id& id,
                                           const AssetId& asset) {
  for (const ReserveCompartment& c : compartments)
    if (c.id == id && same_asset(c.asset, asset)) return &c;
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Fill evaluation

Strategic<AnchorTradeAuthorization> evaluate_strategy_fill(const StrategySnapshot& s,
                                                           const AccountingSnapshot& accounting, const Id& quote_id,
                                                           std::int64_t chain_time, const Id& execution_id) {
  if (auto v = validate_strategy_snapshot(s, accounting); !v) return std::unexpected(v.error());
  const Deed deed = TESMIR_TRY(find_strategy_deed(s, accounting));
  const StrategyTerms& t = s.terms;
  // Inputs that contradict each other are reported as invalid; the no_trade answers that follow
  // mean the state is sound but gives no reason to trade now.
  if (chain_time < accounting.chain_time || chain_time < deed.created_at) return invalid("evaluation time regression");
  if (chain_time >= deed.terms.maturity) return no_trade(NoTradeReason::Matured);
  if (!s.last_candle) return no_trade(NoTradeReason::MissingObservation);
  const Candle& last = *s.last_candle;
  if (chain_time < last.close_at) return invalid("future observation");
  // chain_time >= close_at here, and both are i64: the difference is at most 2^64 - 1.
  const std::uint64_t age = static_cast<std::uint64_t>(chain_time) - static_cast<std::uint64_t>(last.close_at);
  if (age > t.feed.max_age_secs) return no_trade(NoTradeReason::StaleObservation);
  const auto rsi = rsi_value(s);
  if (!rsi) return no_trade(NoTradeReason::WarmingUp);
  if (s.last_trade_execution_id && *s.last_trade_execution_id == execution_id)
    return no_trade(NoTradeReason::SameExecution);
  if (s.last_trade_at) {
    // The subtraction is done in 128 bits, where two i64 values cannot overflow. With an interval
    // of 60 and a last fill at 1,000, 1,059 is refused and 1,060 passes.
    const i128 since = i128{chain_time} - i128{*s.last_trade_at};
    if (since < i128{t.minimum_trade_interval_secs}) return no_trade(NoTradeReason::TradeInterval);
  }
  if (t.signal_reuse == SignalReuse::OncePerCandle && s.last_trade_candle && *s.last_trade_candle == last.close_at)
    return no_trade(NoTradeReason::ReusedCandle);

  const std::uint32_t r = *rsi;
  Direction direction{};
  // The modes differ only when the RSI equals a threshold: with buy_below at 30, a reading of 30
  // buys under the inclusive rule and falls between the thresholds under the other.
  if (t.threshold_boundary == ThresholdBoundary::Inclusive) {
    if (r <= t.buy_below) direction = Direction::BuyBase;
    else if (r >= t.sell_above) direction = Direction::SellBase;
    else return no_trade(NoTradeReason::BetweenThresholds);
  } else {
    if (r < t.buy_below) direction = Direction::BuyBase;
    else if (r > t.sell_above) direction = Direction::SellBase;
    else return no_trade(NoTradeReason::BetweenThresholds);
  }
  const bool buy = direction == Direction::BuyBase;
  const AssetId& outgoing = buy ? t.quote_asset : t.base_asset;
  const AssetId& incoming = buy ? t.base_asset : t.quote_asset;
  const SizeRule& rule = buy ? t.buy_size : t.sell_size;

  // Counts only what the deed owns in compartments of the asset being spent; other owners'
  // positions and the incoming asset are skipped.
  u128 available = 0;
  for (const Position& p : accounting.positions) {
    if (!owned_by_deed(p, deed.id) || !find_compartment(accounting.compartments, p.compartment_id, outgoing)) continue;
    if (__builtin_add_overflow(available, p.available, &available)) return arithmetic();
  }
  const u128 budget = TESMIR_TRY(mul_div_floor(available, rule.spend_available_bps, 10'000));
  const std::uint16_t fee_bps = deed.terms.fee_bps;
  // The fee comes on top of the principal, out of the same budget. With 10,000 available, a 5,000
  // basis point share and a 100 basis point fee, the budget is 5,000 and the principal 4,951 (fee
  // 49). The maximum is applied afterwards, which can only lower the fee.
  const u128 principal = TESMIR_TRY(max_principal_within(budget, fee_bps));
  const u128 size = std::min(principal, rule.maximum_principal_units);
  if (size == 0 || size < rule.minimum_principal_units) return no_trade(NoTradeReason::BelowMinimumSize);
  const u128 fee = TESMIR_TRY(mul_div_floor(size, fee_bps, 10'000));

  const u128 c = last.close_price;
  u128 lot = 0;
  if (__builtin_mul_overflow(t.base_lot_units, u128{10'000}, &lot)) return arithmetic();
  const u128 d = t.price_deviation_bps;
  // The band's edges are the close price scaled by 10,000 plus or minus the deviation; `lot`
  // carries the same factor, so it cancels in the divisions below.
  const u128 high = c * (10'000 + d), low = c * (10'000 - d);
  u128 minimum = 0, maximum = 0;
  // Both bounds round inwards, so no accepted amount lies outside the band. Spending 1,000 quote
  // units at a close of 50 per 10 base units with 100 basis points gives 198.02 to 202.02, hence
  // 199 to 202. A sale multiplies by the price instead of dividing.
  if (buy) {
    minimum = TESMIR_TRY(mul_div_ceil(size, lot, high));
    maximum = TESMIR_TRY(mul_div_floor(size, lot, low));
  } else {
    minimum = TESMIR_TRY(mul_div_ceil(size, low, lot));
    maximum = TESMIR_TRY(mul_div_floor(size, high, lot));
  }
  // Inward rounding can leave no whole unit in the band: 7 quote units at a price of 2 with no
  // deviation give a minimum of 4 and a maximum of 3.
  if (!(1 <= minimum && minimum <= maximum)) return no_trade(NoTradeReason::BelowMinimumSize);
  const Id terms_hash = TESMIR_TRY(strategy_terms_hash(t));

  const Quote* quote = nullptr;
  for (const Quote& q : accounting.quotes)
    if (q.id == quote_id) {
      quote = &q;
      break;
    }
  // The null test must come first. Size and fee must match exactly; only the maker's amount has
  // room, with both ends of the band allowed.
  if (!quote || quote->deed_id != t.deed_id ||
      !find_compartment(accounting.compartments, quote->deed_gives.compartment_id, outgoing) ||
      !find_compartment(accounting.compartments, quote->maker_gives.compartment_id, incoming) ||
      !std::holds_alternative<quote_status::Open>(quote->status) || quote->deed_gives.units != size ||
      quote->fee_units != fee || quote->maker_gives.units < minimum || quote->maker_gives.units > maximum)
    return std::unexpected(E(E::Kind::QuoteMismatch));

  SettlementBook book(accounting);
  // The strategy's decision is the trader's authority for both steps.
  if (auto applied = book.apply(Command{accounting_command::ReserveTrade{quote_id}}, chain_time, deed.terms.trader);
      !applied)
    return std::unexpected(E::settlement(applied.error()));
  // Settlement acts on the book as the reservation left it. Both steps touch only the local book,
  // so a refusal here drops the reservation too.
  if (auto applied = book.apply(Command{accounting_command::SettleTrade{quote_id}}, chain_time, deed.terms.trader);
      !applied)
    return std::unexpected(E::settlement(applied.error()));

  StrategySnapshot next = s;
  next.last_trade_at = chain_time;
  next.last_trade_execution_id = execution_id;
  next.last_trade_candle = last.close_at;
  // The new clock is checked against the accounting after settlement, before the book is emptied
  // into the result by `take()`.
  if (auto v = validate_strategy_snapshot(next, book.snapshot()); !v) return std::unexpected(v.error());
  // This digest is of `s`, the state the decision was made from, not of the updated strategy
  // returned beside it.
  const Id state_digest = TESMIR_TRY(anchor_strategy_state_digest(s));

  AnchorTradeAuthorization out;
  out.strategy = std::move(next);
  out.accounting = book.take();
  out.terms_hash = terms_hash;
  // check_state demands an observation hash whenever a candle exists, and a candle is certain by
  // now, so the fallback is not reached.
  out.observation_hash = s.observation_hash.value_or(Id{});
  out.history_hash = s.history_hash;
  out.principal_units = size;
  out.fee_units = fee;
  out.minimum_counter_units = minimum;
  out.maximum_counter_units = maximum;
  // The revision of the accounting passed in, before the two steps, which names the state this
  // fill was evaluated against.
  out.base_revision = accounting.revision;
  out.rsi = r;
  out.direction = direction;
  out.state_digest = state_digest;
  out.quote_id = quote_id;
  return out;
}

}  // namespace tesmir::investment
