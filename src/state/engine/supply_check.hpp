#pragma once
// QV is created or destroyed only by explicit mints and burns, and xQV is conserved on its
// own. Per transaction the driver compares both totals before and after with what the
// transaction declared, then grows the cumulative counters; absolutely, the walked QV total
// must equal the genesis total corrected by those counters.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
struct SupplyLedger;
}

namespace tesmir::engine {

inline constexpr u128 TOTAL_SUPPLY_VELKINS = 8'270'000'000'000'000;

// The QV supply walk (every bucket that holds velkins).
Result<u128> compute_qv_supply_total(const state::StateDb& db);
// Sum of `xqv_amount` over every stored account.
Result<u128> compute_total_xqv_in_existence(const state::StateDb& db);
// Meta "cumulative_burns" / "cumulative_mints": 16 bytes big-endian; another length reads 0.
Result<u128> read_cumulative(const state::StateDb& db, std::string_view key);
Result<void> accumulate_cumulative_supply(state::StateDb& db, u128 burned, u128 minted);

// The per-transaction checks, after every record of the transaction is written.
Result<void> check_transaction_conservation(state::StateDb& db, u128 supply_before, u128 xqv_before, u128 burned,
                                            u128 minted, u128 xqv_burned, u128 xqv_minted);
// What the driver would compare, with the supply and xQV totals already known (the
// incremental path hands its kept totals here).
Result<void> compare_conservation(u128 supply_before, u128 after, u128 burned, u128 minted, u128 xqv_before,
                                  u128 xqv_after, u128 xqv_burned, u128 xqv_minted);

// Held: a value without a cause; not computable: a cause text (already logged); violated:
// AbsoluteSupplyViolation.
// The node's own checks (start-up, the auditor) write the banner every time; a check run for a
// remote caller writes it at most once a minute, since any caller may repeat it at will and the
// cause still reaches that caller in its answer.
enum class SupplyBanner { Always, Limited };
Result<std::optional<std::string>> assert_absolute_supply_invariant(const state::StateDb& db,
                                                                    SupplyBanner banner = SupplyBanner::Always);
// A look at every accounts row a walk reads (range, key, value): the rows of one range in key
// order, different ranges at once (state::walk_supply_ledger_split).
using AccountRowLook =
    std::function<void(std::size_t, std::span<const std::uint8_t>, std::span<const std::uint8_t>)>;
// The same check read at one committed state pinned for it: a snapshot taken with no bracket
// open and nothing written while it was taken, or the state the open bracket opened on. The
// walk runs once, however busy the apply path is, and holds nothing the apply path waits for.
// `walked` receives the ledger the walk read (for a reader that keeps the figures of the state
// it checked); `each_account` sees every accounts row of that walk. The accounts are read in
// `ranges` ranges of keys side by side on the store's parallel runner (one: in one pass on this
// thread), with the same answer. The node's own checks (start-up, the auditor) read this way;
// the banner is written every time.
Result<std::optional<std::string>> assert_absolute_supply_invariant_pinned(const state::StateDb& db,
                                                                           state::SupplyLedger* walked = nullptr,
                                                                           const AccountRowLook& each_account = {},
                                                                           std::size_t ranges = 1);
// The same pinned check in one pass, its walk looking at `stop` at every row: a check whose walk
// the stop cut short answers nothing (no finding either way, nothing logged or written).
std::optional<Result<std::optional<std::string>>> assert_absolute_supply_invariant_unless_stopped(
    const state::StateDb& db, const std::atomic<bool>& stop);
// The banner for a check of `db` that could not be computed; a Limited one is written at most
// once a minute for each store.
std::string log_supply_invariant_failure(const state::StateDb& db, std::string_view stage, const TesmirError& error,
                                         SupplyBanner banner = SupplyBanner::Always);

}  // namespace tesmir::engine
