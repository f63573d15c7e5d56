#pragma once
// The deed's numbers: the value of its reference position at a signal price, the mark against
// the peak with its drawdown and ratchet tier, the least consideration a swap must bring, the
// basis-point shares; the RSI-14 admission of a trade; the shell that shelters a deed from an
// invalid data source; and the one settlement of the corpus window. Every product is taken in
// 256 bits and narrowed back with an explicit check, so nothing wraps; each function changes
// only the deed-state copy it is handed, and callers drop that copy on any refusal.
#include <cstdint>
#include <span>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/deeds/engine_records.hpp"

namespace tesmir::state::deeds {

// floor(qty × price × 10^denom_decimals / (10^scale × 10^asset_decimals)).
Result<u128> reference_value(u128 qty, i128 price, std::uint8_t scale, std::uint8_t denom_decimals,
                             std::uint8_t asset_decimals);
// Marks the position (holdable and receivables) at `price`: raises the peak, sets the value,
// the drawdown in basis points (rounded down) and the slot, and raises the ratchet tier, which
// never falls. The peak may already be raised when a later step refuses.
Result<void> mark_reference_value(records::DeedStateM4& deed, std::uint64_t slot, i128 price, std::uint8_t scale);
// The least amount of the other asset a swap of `amount` at `price` must deliver after the
// tolerated spread, rounded down: DENOM for a sell of holdable, holdable for a buy.
Result<u128> price_bound(bool sell, u128 amount, i128 price, std::uint8_t scale, const records::ExecutionTerms& terms);
// floor(amount × bps / 10,000), saturating.
u128 bps_share(std::uint32_t bps, u128 amount);
// ceil(amount × 10,000 / base), capped at u32::MAX, which a zero base also gives.
std::uint32_t moved_bps(u128 amount, u128 base);
// The DENOM value the position may hold in `shell`: the investable corpus's share, cut by the
// ratchet row in force and, while re-entering, by the re-entry allowance.
u128 buy_allowance(const records::DeedStateM4& deed, records::ShellState shell);
// The most a maturity close may move.
u128 close_cap(const records::DeedStateM4& deed);

struct RsiSignal {
  bool admitted = false;
  std::uint32_t rsi_bps = 0;
  friend bool operator==(const RsiSignal&, const RsiSignal&) = default;
};
// The unsmoothed RSI over fourteen changes of exactly fifteen values (oldest first) and whether
// it admits `direction`: a sell at or above `sell_at` percent, a buy at or below `buy_at`,
// compared exactly by cross-multiplication.
Result<RsiSignal> rsi14_signal(std::span<const i128> values, records::Direction direction, std::uint8_t buy_at,
                               std::uint8_t sell_at);

// Before a slot's evidence: a shelter or a re-entry whose time is up ends.
void shell_timer_step(records::DeedStateM4& deed, std::uint64_t slot);
// After it: an invalid slot shelters (or silences) the deed, valid slots bring it out.
void advance_shell(records::DeedStateM4& deed, std::uint64_t slot, bool valid);

// Settles the corpus once its window has closed (strictly after the deadline); true when it did.
bool settle_corpus_window(records::DeedStateM4& deed, Timestamp now);

}  // namespace tesmir::state::deeds
