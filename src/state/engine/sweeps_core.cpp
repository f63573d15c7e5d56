/*
 * Gives the engine's own rows their functions, which read through the handle's view, write through
 * its journaled calls, and leave the lock-model answer in the pass for later gates.
 */
#include "state/engine/sweeps_core.hpp"

#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "state/db.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/rate_limit.hpp"
#include "state/stores/groups/accumulator.hpp"

namespace tesmir::engine::sweeps {

namespace {
// A one-way latch: once the slot claimed for `purpose` holds a time that `chain_now` has
// reached, the time is stored under `latch_key` and never changes again.
Result<void> latch(const SweepArgs& a, std::string_view slot, std::string_view purpose, std::string_view latch_key) {
  const state::StateDb& db = a.sweep.view();
  auto stored = db.get_meta(latch_key);
  if (!stored) return fail(stored.error());
  // The stored time wins before the slot is read, so a later change to the slot cannot move it.
  if (*stored) return {};
  auto ts = db.read_reserved_slot_value(slot, purpose);
  if (!ts) return fail(ts.error());
  // With 1,000 in the slot, a pass at 999 writes nothing and one at 1,000 latches. Negatives are
  // turned away first because the cast would make them huge. What is stored is the slot's time,
  // not the pass's.
  if (!*ts || a.chain_now < 0 || static_cast<std::uint64_t>(a.chain_now) < **ts) return {};
  return a.sweep.put_meta_now(latch_key, be64_of(**ts));
}
}  // namespace

Result<void> latch_lock_transition_model(const SweepArgs& a) {
  const auto& gate = reserved::lock_transition_model;
  return latch(a, gate.slot, gate.purpose, "lock_model_activated_at");
}

Result<void> lock_model_gate(const SweepArgs& a) {
  auto active = lock_transition_model_active(a.sweep.view(), a.chain_now);
  if (!active) return fail(active.error());
  a.pass.lock_model_active = *active;
  return {};
}

Result<void> rotate_epoch(const SweepArgs& a) {
  return a.sweep.write_now<&state::rotate_accumulator_for_day>(sweep_day(a));
}

Result<void> tx_rate_limit_window(const SweepArgs& a) {
  return a.sweep.write_now<&check_tx_rate_limit_window>(a.sweep.figures().tx_rate_limit_per_window, a.tx.from.to_b58(),
                                    a.chain_time);
}

}  // namespace tesmir::engine::sweeps
