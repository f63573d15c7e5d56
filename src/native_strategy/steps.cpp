// The day's steps. Every amount is an unsigned integer under checked arithmetic: an overflow
// is refused, never wrapped or saturated, and the fill's divisions are recorded with their
// remainders so that anyone can recompute them.
#include "native_strategy/steps.hpp"

#include <algorithm>

#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "core/encoder_instances.hpp"

namespace tesmir::native_strategy {

namespace {

using K = StrategyHostError::Kind;
std::unexpected<StrategyHostError> host(K k) { return std::unexpected(StrategyHostError(k)); }

// Wilder's form without the division by loss: RSI_FULL x gain / (gain + loss), rounded down. A
// period of 14 needs at least 15 samples before a value appears.
std::optional<std::uint32_t> rsi_of(const investment::SourceHistory& h, std::uint16_t period) {
  if (h.samples_seen <= period) return std::nullopt;
  const u128 gain = h.average_gain_scaled, loss = h.average_loss_scaled;
  // A flat history would make the divisor zero, so it gets a fixed value of its own.
  if (gain == 0 && loss == 0) return 500'000;
  return static_cast<std::uint32_t>(u128{investment::RSI_FULL} * gain / (gain + loss));
}

}  // namespace

TesmirError strategy_encoding_limit() {
  return TesmirError::Storage(ErrorText("strategy encoding: " + std::string(wire::kSizeLimitReached)));
}

// The view's length must count the tag's zero byte, which is why the tag constants spell out their
// length. A view built from the plain literal would drop that byte and change the digest.
Id domain_digest(std::string_view tag_with_zero, std::span<const std::uint8_t> data) {
  crypto::Blake3Hasher h;
  h.update(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(tag_with_zero.data()), tag_with_zero.size()));
  h.update(data);
  return h.finalize();
}

std::array<std::optional<std::uint32_t>, 2> source_rsi_pair(const DualFeedSnapshot& m) {
  return {rsi_of(m.histories[0], m.terms.rsi_period), rsi_of(m.histories[1], m.terms.rsi_period)};
}

// The order of the checks decides which reason is reported when several apply, so moving one
// changes recorded outcomes. Acceptance at the maturity second itself already holds.
TradeSignal rsi_signal(const DualFeedSnapshot& m, std::int64_t accepted_at, bool within_tolerance) {
  if (accepted_at >= m.terms.maturity) return HoldReason::StaleObservation;
  const auto& last = m.histories[0].last_candle;
  if (!last) return HoldReason::WarmingUp;
  // Widened to 128 bits so that the subtraction cannot overflow. An age equal to a feed's limit is
  // still fresh, and the stricter of the two limits decides.
  const i128 age = static_cast<i128>(accepted_at) - last->close_at;
  if (age > m.terms.feeds[0].max_age_secs || age > m.terms.feeds[1].max_age_secs) return HoldReason::StaleObservation;
  const auto rsi = source_rsi_pair(m);
  if (!rsi[1] || !rsi[0]) return HoldReason::WarmingUp;
  if (!within_tolerance) return HoldReason::ProvidersDisagree;
  const std::uint32_t s0 = *rsi[0], s1 = *rsi[1];
  const std::uint32_t buy = m.terms.buy_below, sell = m.terms.sell_above;
  // Both sources must cross the same inclusive threshold. With 300,000 and 700,000, the pair
  // 300,000 and 250,000 buys, 300,001 and 699,999 lies between, and 300,000 with 300,001 is a
  // disagreement.
  if (s0 <= buy && s1 <= buy) return Direction::BuyBase;
  if (s0 >= sell && s1 >= sell) return Direction::SellBase;
  const auto between = [&](std::uint32_t s) { return s > buy && s < sell; };
  if (between(s0) && between(s1)) return HoldReason::BetweenThresholds;
  return HoldReason::SourcesDisagree;
}

Hosted<std::pair<u128, bool>> terminal_midpoint(const MidnightStep& step) {
  if (!step.within_tolerance) return host(K::TerminalDisagreement);
  // Only the lowest bit of the sum is kept, so a sum that wraps past 128 bits still gives the
  // right parity. Ratios 7 and 10 sum to 17 and set the flag.
  const u128 parity = (step.audit.ratios[0].ratio + step.audit.ratios[1].ratio) & 1;
  return std::pair{step.audit.midpoint, parity != 0};
}

Hosted<FillLeg> audited_div_u128(const U256& numerator, const U256& divisor) {
  const auto qr = divmod(numerator, divisor);
  if (!qr) return host(K::Arithmetic);
  const auto q = qr->first.to_u128();
  if (!q) return host(K::InventoryCapacity);
  return FillLeg{numerator.to_be_bytes(), divisor.to_be_bytes(), qr->second.to_be_bytes(), *q};
}

// Spends the whole balance of one side. For example, selling 16 base units at price 3 x 10^25
// takes no fee, receives floor(4.8) = 4 quote units, uses ceil(13.33) = 14 base units and returns
// 2.
Hosted<std::optional<PlannedFill>> plan_fill(const PositionBlock& position, Direction direction, u128 price,
                                             bool price_half) {
  const bool sell = direction == Direction::SellBase;
  const u128 spent = sell ? position.base_units : position.quote_units;
  // floor(spent x 8 / 10,000) without an intermediate past 128 bits.
  const u128 fee = 8 * (spent / 10'000) + (spent % 10'000) / 1'250;
  // The fee leaves before conversion. For 12,345 spent it is 8 + 2,345 / 1,250 = 9, leaving 12,336
  // to convert.
  const u128 principal = spent - fee;
  const U256 k = lot_price_scale();
  const U256 p = U256::from_u128(price);
  // The buy side can dereference the product unchecked: a 128-bit principal times 10^26 stays
  // below 2^256. A zero price fails in the division when buying and ends as the zero fill when
  // selling.
  const FillLeg conversion = TESMIR_TRY(sell ? audited_div_u128(U256::mul_u128(principal, price), k)
                                             : audited_div_u128(*checked_mul(U256::from_u128(principal), k), p));
  const u128 received = conversion.quotient;
  if (received == 0) return std::optional<PlannedFill>{};
  // Converts the rounded-down proceeds back into the spent asset, to find how much of the
  // principal they really used.
  const auto back_numerator =
      sell ? checked_mul(U256::from_u128(received), k) : std::optional(U256::mul_u128(received, price));
  if (!back_numerator) return host(K::Arithmetic);
  const FillLeg back = TESMIR_TRY(audited_div_u128(*back_numerator, sell ? p : k));
  u128 cost = back.quotient;
  // Any remainder rounds the cost up, so the units received are never underpaid. The limit is
  // tested first because the increment would otherwise wrap to zero.
  if (std::any_of(back.remainder.begin(), back.remainder.end(), [](std::uint8_t b) { return b != 0; })) {
    if (cost == ~u128{0}) return host(K::Arithmetic);
    ++cost;
  }
  // Rounding received down already keeps the cost within the principal; this guard protects the
  // unsigned subtractions below from wrapping.
  if (cost > principal) return host(K::Arithmetic);
  PlannedFill out;
  out.position = position;
  PositionBlock& next = out.position;
  u128 sum = 0;
  if (sell) {
    // What the conversion did not use stays on the spent side, while the fee moves to its own
    // running total. So spent = fee + cost + returned.
    next.base_units = principal - cost;
    if (__builtin_add_overflow(position.quote_units, received, &sum)) return host(K::InventoryCapacity);
    next.quote_units = sum;
    if (__builtin_add_overflow(position.base_fee_units, fee, &sum)) return host(K::InventoryCapacity);
    next.base_fee_units = sum;
    next.holding = Holding::Quote;
  } else {
    if (__builtin_add_overflow(position.base_units, received, &sum)) return host(K::InventoryCapacity);
    next.base_units = sum;
    next.quote_units = principal - cost;
    if (__builtin_add_overflow(position.quote_fee_units, fee, &sum)) return host(K::InventoryCapacity);
    next.quote_fee_units = sum;
    next.holding = Holding::Base;
  }
  out.fill =
      ReferenceFill{direction, spent, fee, cost, received, principal - cost, price, price_half, conversion, back};
  return std::optional<PlannedFill>(std::move(out));
}

// Values the quote units in base units at the mark, rounded down, and adds the base units. At a
// mark of 2 x 10^26, 50,000,000 base and 400,000,000 quote units total 250,000,000, capped to
// 200,000,000 with no headroom.
Hosted<TerminalOutcome> compute_terminal_outcome(u128 base_units, u128 quote_units, const TerminalMark& mark,
                                                 std::int64_t settled_at) {
  const auto product = checked_mul(U256::from_u128(quote_units), lot_price_scale());
  if (!product) return host(K::Arithmetic);
  if (mark.value == 0) return host(K::Arithmetic);
  const U256 divisor = U256::from_u128(mark.value);
  const auto qr = divmod(*product, divisor);
  if (!qr) return host(K::Arithmetic);
  const auto total = checked_add(U256::from_u128(base_units), qr->first);
  if (!total) return host(K::Arithmetic);
  const U256 cap = U256::from_u128(kTerminalCap);
  // Narrowing happens only after the comparison with the cap, so the 128-bit conversion cannot
  // come back empty. The uncapped total is still recorded in total_units.
  const u128 capped = *total <= cap ? *total->to_u128() : kTerminalCap;
  TerminalOutcome t;
  t.mark_at = mark.at;
  t.settled_at = settled_at;
  t.mark_value = mark.value;
  t.mark_flag = mark.flag;
  t.audit = mark.audit;
  t.derivation = {product->to_be_bytes(), divisor.to_be_bytes(), qr->second.to_be_bytes(), qr->first.to_be_bytes()};
  t.total_units = total->to_be_bytes();
  t.capped_units = capped;
  t.headroom_units = kTerminalCap - capped;
  return t;
}

namespace {
template <class T>
Result<Bytes> bounded_preimage(const Id& prior, const T& record) {
  const std::size_t size = wire::encoded_size(record);
  // The size is checked before anything is allocated, and the prior's length is subtracted from
  // the budget so that no sum can wrap. The 32-byte prior leaves 524,256 bytes for the record.
  if (size > kPreimageBudget - prior.size()) return std::unexpected(strategy_encoding_limit());
  Bytes out;
  wire::Writer w = wire::Writer::sized(out, prior.size() + size);
  w.raw(prior.data(), prior.size());
  wire::encode_into(w, record);
  w.finish();
  return out;
}
}  // namespace

Result<Bytes> terminal_outcome_preimage(const Id& prior_commitment, const TerminalOutcome& outcome) {
  return bounded_preimage(prior_commitment, outcome);
}

TesmirError strategy_revision_overflow() { return TesmirError::Storage(ErrorText("strategy revision overflow")); }

void write_position_block(Bytes& out, const PositionBlock& p) {
  wire::Writer w(out);
  wire::encode_into(w, p);
  w.finish();
}
void write_fill_leg(Bytes& out, const FillLeg& leg) {
  wire::Writer w(out);
  wire::encode_into(w, leg);
  w.finish();
}
// Applies no budget itself; size_day_record is the check for that.
void write_day_record(Bytes& out, const DayRecord& record) {
  wire::Writer w = wire::Writer::sized(out, wire::encoded_size(record));
  wire::encode_into(w, record);
  w.finish();
}

Result<std::size_t> size_day_record(const DayRecord& record, std::size_t budget) {
  const std::size_t size = wire::encoded_size(record);
  if (size > budget) return std::unexpected(strategy_encoding_limit());
  return size;
}

Result<Bytes> day_record_preimage(const Id& prior_commitment, const DayRecord& record) {
  return bounded_preimage(prior_commitment, record);
}

// The prior commitment is hashed ahead of the record, so a digest fixes both the day and the chain
// before it. A preimage failure is reported as Encoding, without its storage error text.
Hosted<Id> day_record_digest(const Id& prior_commitment, const DayRecord& record) {
  auto bytes = day_record_preimage(prior_commitment, record);
  if (!bytes) return host(K::Encoding);
  return domain_digest(kDayDomain, *bytes);
}

}  // namespace tesmir::native_strategy
