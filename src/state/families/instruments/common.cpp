// Shared steps of the payment instruments. A counterparty is credited only through a staged
// copy of its stored account: the store refuses account writes while actions run, and the
// merge at the end of the transaction folds every copy into one record.
#include "state/families/instruments/common.hpp"

#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/engine/services.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine {

// Turns keys into account ids, credits counterparties, and works out deposit debts and price
// figures in integer arithmetic. Divisions round down, and a figure that does not fit comes back
// empty, so callers must handle that case.
AccountId account_id_of(std::span<const std::uint8_t> key) { return AccountId{crypto::blake3(key)}; }

VerbResult credit_counterparty(const VerbCtx& c, const AccountId& id, u128 amount, InstrumentsText unreleasable,
                               std::string_view overflow_op) {
  std::optional<records::Account> stored = TESMIR_TRY(c.view.stored_account(id));
  if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(id.to_b58())));
  // Checked before the credit, so no value is staged into an account that could not release it.
  if (is_unreleasable(*stored)) return fail(detail::make_refusal(unreleasable, {id.to_b58()}));
  stored->balance = TESMIR_TRY(credited(stored->balance, amount, overflow_op));
  c.staging.stage_account_at_end(std::move(*stored));
  return {};
}

namespace {
constexpr u128 kScale = 1'000'000'000'000ull;  // 10^12

std::optional<u128> mul(u128 a, u128 b) {
  u128 out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}
std::optional<std::uint64_t> fits_u64(u128 v) {
  if (v > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}
}  // namespace

std::optional<std::uint64_t> deposit_total_due(std::uint64_t base, std::uint64_t rate_basis_points,
                                               std::uint64_t term_seconds,
                                               std::optional<std::uint64_t> periods_per_year) {
  const std::uint64_t days = term_seconds / 86'400;
  if (!periods_per_year) {
    // Years in thousandths, rounded down: 90 days give 246. A base of 1'000'000 at 500 basis
    // points then earns 12'300, the divisor being 10'000 basis points times 1000.
    const u128 year_thousandths = u128{days} * 1000 / 365;
    auto product = mul(u128{base} * rate_basis_points, year_thousandths);
    if (!product) return std::nullopt;
    return fits_u64(u128{base} + *product / 10'000'000);
  }
  const u128 d = *periods_per_year;
  const u128 p = u128{days} * d;
  // No full period has passed, so no interest is due: monthly, 30 days give 360 and owe the base,
  // while 31 give 372 and one period.
  if (p < 365) return base;
  u128 n = p / 365;
  if (n < 1) n = 1;
  // Bounds the loop below at 3650 rounds, ten years of daily compounding.
  if (n > 3650) n = 3650;
  // One basis point is 10^8 at this scale. The rate per period is cut to whole basis points: 500
  // over 12 months is 41, a factor of 1.0041.
  const u128 factor = kScale + u128{rate_basis_points / static_cast<std::uint64_t>(d)} * 100'000'000;
  u128 v = u128{base} * kScale;
  for (u128 i = 0; i < n; ++i) {
    auto next = mul(v, factor);
    if (!next) return std::nullopt;
    v = *next / kScale;
  }
  return fits_u64(v / kScale);
}

std::optional<std::uint64_t> periods_per_year_of(std::string_view compounding) {
  if (compounding == "Annually") return 1;
  if (compounding == "Monthly") return 12;
  if (compounding == "Daily") return 365;
  return std::nullopt;
}

std::optional<std::uint64_t> oracle_price_figure(std::string_view t) {
  // One leading plus is dropped; a lone "+" is then empty and refused.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, std::uint64_t(ch - '0'), &v)) return std::nullopt;
  }
  return v;
}

}  // namespace tesmir::engine
