#pragma once
// The pure steps a strategy day is composed of: each source's relative strength, the rule
// that turns the two into a buy, a sell or a reason to hold, the day's price from the
// midnight audit, the whole-position fill with its fee and its exact divisions (incoming
// units rounded down, outgoing units used rounded up), the terminal valuation capped at twice
// the funded lot, and the day and terminal digests that extend the audit chain. Nothing here
// reads a store or a clock.
#include <optional>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/u256.hpp"
#include "native_strategy/errors.hpp"
#include "native_strategy/records.hpp"

namespace tesmir::native_strategy {

inline constexpr u128 kFundedBaseUnits = 100'000'000;
inline constexpr u128 kTerminalCap = 200'000'000;
inline constexpr std::size_t kPreimageBudget = 524'288;
// The tags with their terminating zero byte, as they are hashed.
inline constexpr std::string_view kDayDomain{"tesmir-native-reference-day-v1", 31};
inline constexpr std::string_view kTerminalDomain{"tesmir-native-reference-terminal-v1", 36};

// 10^8 base units per lot times the 10^18 price scale.
inline U256 lot_price_scale() { return U256::mul_u128(kFundedBaseUnits, 1'000'000'000'000'000'000ULL); }

// A trade in a direction, or a hold with its reason.
using TradeSignal = std::variant<Direction, HoldReason>;

std::array<std::optional<std::uint32_t>, 2> source_rsi_pair(const DualFeedSnapshot& market);
TradeSignal rsi_signal(const DualFeedSnapshot& market, std::int64_t accepted_at, bool within_tolerance);
// The day price and its parity bit, or TerminalDisagreement.
Hosted<std::pair<u128, bool>> terminal_midpoint(const MidnightStep& step);

// A zero divisor is Arithmetic, a quotient of 2^128 or more InventoryCapacity.
Hosted<FillLeg> audited_div_u128(const U256& numerator, const U256& divisor);
struct PlannedFill {
  PositionBlock position;
  ReferenceFill fill;
};
// Nothing: the zero fill.
Hosted<std::optional<PlannedFill>> plan_fill(const PositionBlock& position, Direction direction, u128 price,
                                             bool price_half);

Hosted<TerminalOutcome> compute_terminal_outcome(u128 base_units, u128 quote_units, const TerminalMark& mark,
                                                 std::int64_t settled_at);
// The prior commitment then the outcome's bytes, counted against 524,288 bytes first.
Result<Bytes> terminal_outcome_preimage(const Id& prior_commitment, const TerminalOutcome& outcome);
TesmirError strategy_revision_overflow();

void write_position_block(Bytes& out, const PositionBlock& p);
void write_fill_leg(Bytes& out, const FillLeg& leg);
void write_day_record(Bytes& out, const DayRecord& record);
// The record's exact size, or the size-limit failure when it passes `budget`.
Result<std::size_t> size_day_record(const DayRecord& record, std::size_t budget);
// The prior commitment then the record's bytes, counted against 524,288 bytes first.
Result<Bytes> day_record_preimage(const Id& prior_commitment, const DayRecord& record);
Hosted<Id> day_record_digest(const Id& prior_commitment, const DayRecord& record);

// BLAKE3 of the tag (its zero byte included) then the data.
Id domain_digest(std::string_view tag_with_zero, std::span<const std::uint8_t> data);

// "strategy encoding: " and the size-limit text.
TesmirError strategy_encoding_limit();

}  // namespace tesmir::native_strategy
