#pragma once
// What the payment-instrument families (invoices and credit lines, deposits, conditional
// payments, ledger entries) and their sweeps share: the account a key names, the credit of a
// counterparty other than the sender, and the amount a deposit owes at maturity.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "state/engine/verb.hpp"
#include "state/families/instruments/texts.hpp"

namespace tesmir::engine {

// The deposit grace after maturity while governance has set none ("deposit_grace_period_seconds").
inline constexpr std::uint64_t DEPOSIT_GRACE_DEFAULT_SECS = 604'800;

// BLAKE3 of the key bytes: the account a public key names.
AccountId account_id_of(std::span<const std::uint8_t> key);

// Credits `amount` to the stored account `id` through a staged copy: an absent account is
// UnknownAccount (Base58), one that could never release value is the `unreleasable`
// refusal naming its Base58 id, an overflow names `overflow_op`.
VerbResult credit_counterparty(const VerbCtx& c, const AccountId& id, u128 amount, InstrumentsText unreleasable,
                               std::string_view overflow_op);

// The amount a deposit of `base` owes after `term_seconds` at `rate_basis_points` a year,
// compounding `periods_per_year` times (none: simple interest). Empty when an intermediate
// product or the result does not fit: a wrapped figure would be a wrong, possibly tiny debt.
std::optional<std::uint64_t> deposit_total_due(std::uint64_t base, std::uint64_t rate_basis_points,
                                               std::uint64_t term_seconds,
                                               std::optional<std::uint64_t> periods_per_year);
// The compounding periods of a stored compounding text: exactly "Annually" 1, "Monthly" 12,
// "Daily" 365; any other text is simple interest.
std::optional<std::uint64_t> periods_per_year_of(std::string_view compounding);

// The figure of a published price text ("oracle_price_qv_usd_cents"): an optional "+", then
// decimal digits only, of a value that fits 64 bits. The creation of an oracle conditional
// and the sweep that fires it read the one key alike.
std::optional<std::uint64_t> oracle_price_figure(std::string_view text);

}  // namespace tesmir::engine
