#include "state/engine/sweeps_core.hpp"

#include <algorithm>
#include <vector>

#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/rate_limit.hpp"
#include "state/families/governance/governance.hpp"
#include "state/stores/groups/accumulator.hpp"

namespace tesmir::engine::sweeps {

namespace {
// A one-way latch: once the slot claimed for `purpose` holds a time that `chain_now` has
// reached, the time is stored under `latch_key` and never changes again.
Result<void> latch(const SweepArgs& a, std::string_view slot, std::string_view purpose, std::string_view latch_key) {
  const state::StateDb& db = a.sweep.view();
  auto stored = db.get_meta(latch_key);
  if (!stored) return fail(stored.error());
  if (*stored) return {};
  auto ts = db.read_reserved_slot_value(slot, purpose);
  if (!ts) return fail(ts.error());
  if (!*ts || a.chain_now < 0 || static_cast<std::uint64_t>(a.chain_now) < **ts) return {};
  return a.sweep.put_meta_now(latch_key, be64_of(**ts));
}
}  // namespace

Result<void> latch_lock_transition_model(const SweepArgs& a) {
  const auto& gate = reserved::lock_transition_model;
  return latch(a, gate.slot, gate.purpose, "lock_model_activated_at");
}
// The G1 and hybrid latches keep their own rules (governance/sealed.hpp): G1 must fall inside
// the founder's term and prove the manifesto's keys before it latches.
Result<void> latch_genesis_governance_sunset(const SweepArgs& a) {
  return engine::latch_genesis_governance_sunset(a.sweep, a.chain_now);
}
Result<void> latch_hybrid_account_authority(const SweepArgs& a) {
  return engine::latch_hybrid_account_authority(a.sweep, a.chain_now);
}

Result<void> lock_model_gate(const SweepArgs& a) {
  auto active = a.sweep.figures().lock_transition_model_active(a.chain_now);
  if (!active) return fail(active.error());
  a.pass.lock_model_active = *active;
  return {};
}

Result<void> daily_loan_gate(const SweepArgs& a) {
  a.pass.day = a.chain_now < 0 ? 0 : static_cast<std::uint64_t>(a.chain_now / 86'400);
  std::uint64_t last = 0;
  // Malformed counts as never swept: the sweeps are idempotent per day.
  if (auto raw = TESMIR_TRY(a.sweep.view().get_meta("last_loan_sweep_epoch")); raw && raw->size() == 8)
    last = be_u64(*raw);
  a.pass.daily_loan_due = a.pass.day > last;
  if (a.pass.daily_loan_due)
    a.pass.loan_min_settlement_velkins = TESMIR_TRY(meta_u128_or(a.sweep.view(), "loan_min_settlement_velkins", 1000));
  return {};
}

Result<void> store_last_loan_sweep_epoch(const SweepArgs& a) {
  return a.sweep.put_meta_now("last_loan_sweep_epoch", be64_of(a.pass.day));
}

Result<void> collect_claimed_lock_ids(const SweepArgs& a) {
  auto& ids = a.pass.claimed_lock_ids;
  for (const Action& act : a.tx.actions)
    if (const auto* c = act.get_if<TimeLockClaim>()) ids.push_back(c->lock_id.id.bytes);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return {};
}

Result<void> rotate_epoch(const SweepArgs& a) {
  return a.sweep.write_now<&state::rotate_accumulator_for_day>(a.pass.day);
}

Result<void> tx_rate_limit_window(const SweepArgs& a) {
  return a.sweep.write_now<&check_tx_rate_limit_window>(a.sweep.figures().tx_rate_limit_per_window, a.tx.from.to_b58(),
                                    a.chain_time);
}

}  // namespace tesmir::engine::sweeps
