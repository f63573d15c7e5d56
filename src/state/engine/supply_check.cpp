#include "state/engine/supply_check.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/refusals.hpp"
#include "state/records/account.hpp"
#include "state/store_texts.hpp"
#include "state/supply.hpp"

namespace tesmir::engine {

Result<u128> compute_qv_supply_total(const state::StateDb& db) {
  auto b = state::compute_qv_supply_breakdown(db);
  if (!b) return fail(b.error());
  return b->total;
}

Result<u128> compute_total_xqv_in_existence(const state::StateDb& db) {
  u128 sum = 0;
  std::optional<TesmirError> bad;
  auto walk = db.scan_prefix(state::Tree::accounts, {}, [&](state::ByteView, state::ByteView v) {
    auto a = records::decode_account(v);
    if (!a) {
      bad = records::serialization_error(a.error());
      return false;
    }
    if (a->xqv_amount && __builtin_add_overflow(sum, *a->xqv_amount, &sum)) {
      bad = TesmirError::ArithmeticOverflow(state::store_message<state::StoreText::XqvHoldingsSum>());
      return false;
    }
    return true;
  });
  if (!walk) return fail(walk.error());
  if (bad) return fail(std::move(*bad));
  return sum;
}

Result<u128> read_cumulative(const state::StateDb& db, std::string_view key) {
  auto raw = db.get_meta(key);
  if (!raw) return fail(raw.error());
  if (!*raw || (*raw)->size() != 16) return u128{0};
  return be_u128(**raw);
}

namespace {
Result<void> grow_cumulative(state::StateDb& db, std::string_view key, u128 by, std::string_view operation) {
  if (by == 0) return {};
  auto cur = read_cumulative(db, key);
  if (!cur) return fail(cur.error());
  u128 sum = 0;
  if (__builtin_add_overflow(*cur, by, &sum)) return fail(TesmirError::ArithmeticOverflow(ErrorText(operation)));
  const auto bytes = be128_of(sum);
  return db.put_meta(key, bytes);
}

u128 expected_after(u128 before, u128 burned, u128 minted) {
  u128 e = before >= burned ? before - burned : 0;
  u128 out = 0;
  if (__builtin_add_overflow(e, minted, &out)) out = ~u128{0};
  return out;
}
}  // namespace

Result<void> accumulate_cumulative_supply(state::StateDb& db, u128 burned, u128 minted) {
  if (auto r = grow_cumulative(db, "cumulative_burns", burned, "cumulative burns accumulation"); !r) return r;
  return grow_cumulative(db, "cumulative_mints", minted, "cumulative mints accumulation");
}

Result<void> compare_conservation(u128 supply_before, u128 after, u128 burned, u128 minted, u128 xqv_before,
                                  u128 xqv_after, u128 xqv_burned, u128 xqv_minted) {
  if (const u128 e = expected_after(supply_before, burned, minted); after != e)
    return fail(TesmirError::ConservationViolation(supply_before, after, static_cast<i128>(after - e)));
  if (const u128 e = expected_after(xqv_before, xqv_burned, xqv_minted); xqv_after != e)
    return fail(TesmirError::XqvConservationViolation(xqv_before, xqv_after, static_cast<i128>(xqv_after - e)));
  return {};
}

Result<void> check_transaction_conservation(state::StateDb& db, u128 supply_before, u128 xqv_before, u128 burned,
                                            u128 minted, u128 xqv_burned, u128 xqv_minted) {
  auto after = compute_qv_supply_total(db);
  if (!after) return fail(after.error());
  // Compared in order: a QV mismatch is reported even when xQV also moved.
  if (auto r = compare_conservation(supply_before, *after, burned, minted, 0, 0, 0, 0); !r) return r;
  auto xqv_after = compute_total_xqv_in_existence(db);
  if (!xqv_after) return fail(xqv_after.error());
  if (auto r = compare_conservation(0, 0, 0, 0, xqv_before, *xqv_after, xqv_burned, xqv_minted); !r) return r;
  return accumulate_cumulative_supply(db, burned, minted);
}

std::string log_supply_invariant_failure(const state::StateDb& db, std::string_view stage, const TesmirError& error,
                                         SupplyBanner banner) {
  std::string cause = fmt::format("{}: {}", stage, error.message());
  // One banner a minute for remote callers, shared by every caller of the store's checks.
  if (banner == SupplyBanner::Limited && !db.reader_notes().report_due("supply invariant banner", std::chrono::minutes(1)))
    return cause;
  spdlog::error(
      "SUPPLY INVARIANT COULD NOT BE COMPUTED — the node is STILL RUNNING and is NOT asserting that supply is "
      "correct. Nothing is known to be wrong with the ledger; the books could not be read. RPC and P2P remain up so "
      "this can be diagnosed. Applies will refuse while the cause persists. cause={}",
      cause);
  return cause;
}

namespace {

constexpr int kAttempts = 64;

// The invariant over figures read from one committed state.
Result<std::optional<std::string>> judge_supply(const state::StateDb& db, u128 actual, u128 burns, u128 mints,
                                                SupplyBanner banner) {
  u128 expected = 0;
  if (burns > TOTAL_SUPPLY_VELKINS || __builtin_add_overflow(TOTAL_SUPPLY_VELKINS - burns, mints, &expected))
    return std::optional<std::string>(log_supply_invariant_failure(
        db, "invariant arithmetic",
        TesmirError::ArithmeticOverflow(engine::refusal_message<engine::Refusal::AbsoluteSupplyInvariantComputation>()), banner));
  if (actual == expected) return std::optional<std::string>{};
  return fail(TesmirError::AbsoluteSupplyViolation(actual, expected, TOTAL_SUPPLY_VELKINS, burns, mints));
}

// The counters a supply check compares its walk with, read after the walk: a failed read (or an
// unreadable state root) is the check's failure line, in the order the check has always read them.
struct SupplyCounters {
  u128 burns = 0;
  u128 mints = 0;
};
std::variant<SupplyCounters, std::string> read_supply_counters(const state::StateDb& db, SupplyBanner banner) {
  auto b = read_cumulative(db, "cumulative_burns");
  if (!b) return log_supply_invariant_failure(db, "cumulative burns", b.error(), banner);
  auto m = read_cumulative(db, "cumulative_mints");
  if (!m) return log_supply_invariant_failure(db, "cumulative mints", m.error(), banner);
  if (auto root = db.get_meta("latest_state_root"); !root)
    return log_supply_invariant_failure(db, "state root", root.error(), banner);
  return SupplyCounters{*b, *m};
}

std::optional<std::string> no_still_generation(const state::StateDb& db, SupplyBanner banner) {
  return log_supply_invariant_failure(
      db, "committed generation",
      TesmirError::Storage(ErrorText(fmt::format("no committed generation held still across {} readings", kAttempts))),
      banner);
}

}  // namespace

Result<std::optional<std::string>> assert_absolute_supply_invariant(const state::StateDb& db, SupplyBanner banner) {
  int attempts = 0;
  u128 actual = 0, burns = 0, mints = 0;
  for (;;) {
    // A reading counts only when the generation was even (no commit running) before it and
    // unchanged after it: then every value came from one committed state.
    const std::uint64_t g = db.write_generation();
    if (g % 2 != 0) {
      if (++attempts >= kAttempts) break;
      std::this_thread::yield();
      continue;
    }
    auto walk = compute_qv_supply_total(db);
    if (!walk) return std::optional<std::string>(log_supply_invariant_failure(db, "supply walk", walk.error(), banner));
    auto counters = read_supply_counters(db, banner);
    if (auto* failed = std::get_if<std::string>(&counters)) return std::optional<std::string>(std::move(*failed));
    if (db.write_generation() == g) {
      actual = *walk;
      burns = std::get<SupplyCounters>(counters).burns;
      mints = std::get<SupplyCounters>(counters).mints;
      attempts = -1;
      break;
    }
    if (++attempts >= kAttempts) break;
    std::this_thread::yield();
  }
  if (attempts != -1) return no_still_generation(db, banner);
  return judge_supply(db, actual, burns, mints, banner);
}

namespace {

std::optional<Result<std::optional<std::string>>> pinned_check_at(const state::StateDb& db, SupplyBanner banner,
                                                           state::SupplyLedger* walked,
                                                           const AccountRowLook& each_account, std::size_t ranges,
                                                           const std::atomic<bool>* stop);

// The pinned check; nothing when `stop` cut its walk short.
std::optional<Result<std::optional<std::string>>> pinned_supply_check(const state::StateDb& db, state::SupplyLedger* walked,
                                                               const AccountRowLook& each_account, std::size_t ranges,
                                                               const std::atomic<bool>* stop) {
  constexpr SupplyBanner banner = SupplyBanner::Always;
  // The snapshot is taken while the generation is even and still (no bracket open, nothing
  // written while it was taken), or is the one the bracket open at an odd generation took as
  // it opened, that bracket still open once it is pinned (its base is then the latest committed
  // state, however long ago it opened): either way one committed state, read for as long as
  // the walk takes while the apply path goes on.
  std::optional<state::StateDb::SharedView> pin;
  for (int attempts = 0; !pin;) {
    const std::uint64_t g = db.write_generation();
    if (g % 2 == 0) pin.emplace(db.view_now());
    else if (auto base = db.bracket_base(std::chrono::steady_clock::time_point::min())) pin.emplace(std::move(*base));
    if (pin && db.write_generation() != g) pin.reset();
    if (pin) break;
    if (++attempts >= kAttempts) return no_still_generation(db, banner);
    std::this_thread::yield();
  }
  return db.read_at(*pin, [&] { return pinned_check_at(db, banner, walked, each_account, ranges, stop); });
}

// The pinned check's reads, at the state pinned_supply_check chose.
std::optional<Result<std::optional<std::string>>> pinned_check_at(const state::StateDb& db, SupplyBanner banner,
                                                           state::SupplyLedger* walked,
                                                           const AccountRowLook& each_account, std::size_t ranges,
                                                           const std::atomic<bool>* stop) {
  state::AccountRowVisit one_pass;
  if (each_account && ranges <= 1) one_pass = [&](state::ByteView k, state::ByteView v) { each_account(0, k, v); };
  auto ledger = ranges <= 1 ? state::walk_supply_ledger(db, one_pass, stop)
                            : state::walk_supply_ledger_split(db, ranges, each_account, stop);
  // The stop is never lowered: raised now, it may have cut the walk, which then found nothing.
  if (!ledger && stop != nullptr && stop->load()) return std::nullopt;
  if (!ledger)
    return std::optional<std::string>(log_supply_invariant_failure(db, "supply walk", ledger.error(), banner));
  auto breakdown = state::fold_supply_ledger(*ledger);
  if (!breakdown)
    return std::optional<std::string>(log_supply_invariant_failure(db, "supply walk", breakdown.error(), banner));
  auto counters = read_supply_counters(db, banner);
  if (auto* failed = std::get_if<std::string>(&counters)) return std::optional<std::string>(std::move(*failed));
  if (walked) *walked = std::move(*ledger);
  const auto& read = std::get<SupplyCounters>(counters);
  return judge_supply(db, breakdown->total, read.burns, read.mints, banner);
}

}  // namespace

Result<std::optional<std::string>> assert_absolute_supply_invariant_pinned(const state::StateDb& db,
                                                                           state::SupplyLedger* walked,
                                                                           const AccountRowLook& each_account,
                                                                           std::size_t ranges) {
  return *pinned_supply_check(db, walked, each_account, ranges, nullptr);
}

std::optional<Result<std::optional<std::string>>> assert_absolute_supply_invariant_unless_stopped(
    const state::StateDb& db, const std::atomic<bool>& stop) {
  return pinned_supply_check(db, nullptr, {}, 1, &stop);
}

}  // namespace tesmir::engine
