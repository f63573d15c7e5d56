// An escorted lock owes exactly one velkin to the pool that lent it: the beneficiary is paid
// the rest, and the velkin is paid to the pool (or the residue destination) in the same
// transaction, or the terminal event does not happen.
#include "state/families/timelocks/escort.hpp"

#include <limits>

#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb.hpp"
#include "state/families/groups/groups.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/plan.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::engine::lock {

namespace {

EscortPlan refused_plan(TesmirError why) {
  EscortPlan p;
  p.kind = EscortPlan::Kind::Refused;
  p.refusal = std::move(why);
  return p;
}

}  // namespace

TesmirError unreleasable_residue(const AccountId& id) {
  return refuse<TimelocksText::EscortResidueUnreleasable>(id.to_b58());
}

Result<EscortPlan> settle_escorted_velkin(const state::StateDb& db, const records::TimeLockContract& lock) {
  if (marker_class(lock.lock_marker) != LockMarkerClass::Escorted) return EscortPlan{};
  if (lock.amount == 0) return refused_plan(refuse<TimelocksText::EscortAmountShort>());
  const auto engine = TESMIR_TRY(state::read_faucet_engine(db));
  Bytes32 faucet_id{};
  std::copy(lock.lock_marker->begin() + 1, lock.lock_marker->end(), faucet_id.begin());
  bool live = false;
  if (const records::GroupFaucet* f = engine->find(faucet_id)) {
    live = true;
    if (f->membership_group) {
      auto group = TESMIR_TRY(state::get_group(db, *f->membership_group));
      live = group && group->status != records::GroupStatus::Dissolved;
    }
    if (live) live = TESMIR_TRY(is_group_faucet_claim_live(db));
  }
  if (live) {
    EscortPlan p;
    p.kind = EscortPlan::Kind::ReturnToPool;
    p.faucet_id = faucet_id;
    return p;
  }
  const AccountId& residue = state::node_rewards_pool_account();
  auto account = TESMIR_TRY(db.get_account(residue));
  if (!account) return refused_plan(refuse<TimelocksText::EscortResidueNoAccount>());
  if (state::is_unreleasable_destination(*account)) return refused_plan(unreleasable_residue(residue));
  EscortPlan p;
  p.kind = EscortPlan::Kind::PayResidue;
  p.account = residue;
  return p;
}

}  // namespace tesmir::engine::lock

namespace tesmir::engine {

namespace {

// The velkin of a ReturnToPool or PayResidue plan (nothing for the other two): the pool's
// faucet written now, the residue account staged by a staging handle (inside an action, where
// the store refuses account writes) or written at once by a sweep's.
template <class Writes>
Result<void> release_residue(const state::StateDb& db, Writes& w, const EscortPlan& plan) {
  if (plan.kind == EscortPlan::Kind::ReturnToPool) return repay_faucet_pool_velkin(db, w, plan.faucet_id);
  if (plan.kind != EscortPlan::Kind::PayResidue) return {};
  auto account = TESMIR_TRY(db.get_account(plan.account));
  if (!account) return fail(TesmirError::Storage(refusal_message<TimelocksText::ResidueDestinationVanished>()));
  if (state::is_unreleasable_destination(*account)) return fail(lock::unreleasable_residue(plan.account));
  if (account->balance == std::numeric_limits<Balance>::max())
    return fail(TesmirError::ArithmeticOverflow(refusal_message<TimelocksText::EscortedDustResidue>()));
  account->balance += 1;
  if constexpr (requires { w.stage_account_at_end(std::move(*account)); }) {
    w.stage_account_at_end(std::move(*account));
    return {};
  } else {
    return w.put_account_now(*account);
  }
}

}  // namespace

Result<void> Staging::release_escorted_residue(const lock::EscortPlan& plan) { return release_residue(db_, *this, plan); }
Result<void> SweepHandle::release_escorted_residue(const lock::EscortPlan& plan) const {
  return release_residue(db_, *this, plan);
}

// The lock's terminal event inside an action: the residue account staged on this handle.
Result<Balance> Staging::settle_escort_at_terminal_event(const records::TimeLockContract& lock) {
  const EscortPlan plan = TESMIR_TRY(lock::settle_escorted_velkin(db_, lock));
  switch (plan.kind) {
    case EscortPlan::Kind::NotEscorted: return Balance{0};
    case EscortPlan::Kind::Refused: return fail(*plan.refusal);
    default: break;
  }
  TESMIR_TRY(release_escorted_residue(plan));
  return Balance{1};
}

Result<Balance> Staging::lock_payout_at_terminal_event(const records::TimeLockContract& lock, Timestamp now) {
  auto latch = TESMIR_TRY(lock_model_activated_at(db_));
  if (!latch) {
    auto slot = TESMIR_TRY(reserved::lock_transition_model.read(db_));
    if (slot.state != state::ReservedSlotRead::State::Value || now < 0 || static_cast<std::uint64_t>(now) < slot.value)
      return lock.amount;
  }
  const lock::LockModel model = TESMIR_TRY(lock::lock_model_at(db_, lock.created_at));
  if (model != lock::LockModel::TransitionV1) return lock.amount;
  const Balance held = TESMIR_TRY(settle_escort_at_terminal_event(lock));
  return lock.amount > held ? lock.amount - held : Balance{0};
}

}  // namespace tesmir::engine
