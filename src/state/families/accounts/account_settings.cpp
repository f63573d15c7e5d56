// The sender's own delayed-send (Type-K) setting and tithe. A setting that protects the
// account more takes effect at once; one that protects it less waits out the delay in force
// when it was asked for, so that whoever has taken a key cannot switch the protection off
// and spend in the same breath. At most one such change waits at a time; before every
// transaction's actions, the changes whose delay has run out settle onto their accounts.
#include <algorithm>
#include <vector>

#include "core/actions/accounts.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/families/accounts/family.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k_setting.hpp"
#include "state/stores/accounts/type_k_settings.hpp"

namespace tesmir::engine {

namespace {

constexpr std::uint64_t kMaxTypeKDelaySecs = 2'592'000;
constexpr std::size_t kMaxTitheSplits = 8;
constexpr std::uint64_t kMaxTitheBasisPoints = 10'000;

Result<void> preflight_type_k_configure(const TypeKConfigure& a) {
  if (a.enabled && (a.delay_seconds < 1 || a.delay_seconds > kMaxTypeKDelaySecs))
    return fail(TesmirError::TypeKDelayOutOfRange());
  return {};
}

Result<void> apply_type_k_configure(const VerbCtx& c, const TypeKConfigure& a) {
  records::Account& s = c.sender;
  if (TESMIR_TRY(c.view.read<&state::pending_type_k_setting_of_owner>(s.account_id)))
    return fail(TesmirError::TypeKWeakeningPending());
  const bool weakening = s.type_k_enabled && (!a.enabled || a.delay_seconds < s.type_k_delay_secs);
  if (!weakening) {
    // Enabling, raising the delay, or asking for what is already in force. A disabled
    // account keeps its stored delay untouched by a request to stay disabled.
    if (a.enabled) {
      s.type_k_enabled = true;
      s.type_k_delay_secs = a.delay_seconds;
    }
    return {};
  }
  records::TypeKSettingChange change;
  change.change_id = derived_id(c.site.tx_id.as_bytes(), "type_k_setting", c.site.action_index);
  change.owner = s.account_id;
  change.new_enabled = a.enabled;
  change.new_delay_secs = a.enabled ? a.delay_seconds : s.type_k_delay_secs;
  const std::uint64_t now = as_record_time(c.site.chain_now);
  change.settle_at = s.type_k_delay_secs > UINT64_MAX - now ? UINT64_MAX : now + s.type_k_delay_secs;
  return c.staging.write_now<&state::put_type_k_setting_change>(change);
}

Result<void> preflight_set_tithe(const SetTithe& a) {
  if (a.splits.size() > kMaxTitheSplits) return fail(TesmirError::TitheTooManySplits(a.splits.size(), kMaxTitheSplits));
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < a.splits.size(); ++i) {
    if (a.splits[i].basis_points == 0) return fail(TesmirError::TitheSplitZeroWeight(i));
    sum += a.splits[i].basis_points;
  }
  if (sum > kMaxTitheBasisPoints) return fail(TesmirError::TitheSumExceedsMax(sum));
  return {};
}

// An empty list clears the tithe.
Result<void> apply_set_tithe(const VerbCtx& c, const SetTithe& a) {
  for (const TitheSplit& s : a.splits)
    if (s.destination == c.sender.account_id) return fail(TesmirError::TitheSelfDestination());
  for (std::size_t i = 0; i < a.splits.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (a.splits[j].destination == a.splits[i].destination)
        return fail(TesmirError::TitheDuplicateDestination(a.splits[i].destination.to_b58()));
  for (const TitheSplit& s : a.splits)
    if (!TESMIR_TRY(c.view.stored_account(s.destination)))
      return fail(TesmirError::TitheDestinationNotFound(s.destination.to_b58()));
  c.sender.tithe_splits.assign(a.splits.begin(), a.splits.end());
  return {};
}

Result<void> settle_type_k_change(const SweepHandle& s, const records::TypeKSettingChange& c, std::uint64_t now) {
  if (c.settle_at > now) return {};
  if (auto owner = TESMIR_TRY(s.view().get_account(c.owner))) {
    owner->type_k_enabled = c.new_enabled;
    owner->type_k_delay_secs = c.new_delay_secs;
    TESMIR_TRY(s.put_account_now(*owner));
  }
  return s.write_now<&state::remove_type_k_pending_setting>(c.change_id);
}

// The changes due at or before the chain clock, read from the due index; the literal walk of
// every waiting change when the engine runs the sweeps as written.
Result<void> settle_type_k_setting_changes(const SweepArgs& a) {
  if (a.chain_now < 0) return {};
  const state::StateDb& db = a.sweep.view();
  const auto now = static_cast<std::uint64_t>(a.chain_now);
  if (a.sweep.full_walks()) {
    for (const auto& c : TESMIR_TRY(state::walk_type_k_setting_changes(db))) TESMIR_TRY(settle_type_k_change(a.sweep, c, now));
    return {};
  }
  auto filed = TESMIR_TRY(a.sweep.write_now<&state::type_k_settings_due>(now));
  for (const DueIds& due : due_by_id(std::move(filed))) {
    auto row = TESMIR_TRY(state::read_type_k_setting_row(db, due.id));
    if (row.undecodable) note_undecodable_row(a, "Type-K setting change", due.id);
    if (row.record) TESMIR_TRY(settle_type_k_change(a.sweep, *row.record, now));
    for (std::uint64_t at : due.filed_at) TESMIR_TRY(a.sweep.write_now<&state::unfile_type_k_setting>(at, due.id));
  }
  return {};
}

}  // namespace

VerbRows account_settings_bindings() {
  static const VerbBinding rows[] = {
      bind<TypeKConfigure, preflight_type_k_configure, apply_type_k_configure>(),
      bind<SetTithe, preflight_set_tithe, apply_set_tithe>(),
  };
  return rows;
}

SweepRows account_settings_sweeps() {
  static const SweepFill rows[] = {{"settle_type_k_setting_changes", &settle_type_k_setting_changes}};
  return rows;
}

}  // namespace tesmir::engine
