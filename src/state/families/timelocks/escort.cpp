// An escorted lock owes exactly one velkin to the pool that lent it: the beneficiary is paid
// the rest, and the velkin is paid to the pool (or the residue destination) in the same
// transaction, or the terminal event does not happen.
#include "state/families/timelocks/escort.hpp"

#include <limits>

#include "core/reserved_slots.hpp"
#include "core/result.hpp"
#include "state/db.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/read_check.hpp"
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

// A refusal is carried as a plan rather than as a failed Result, so a caller can tell a lock that
// cannot be settled from a failed read and choose when to raise the error.
EscortPlan refused_plan(TesmirError why) {
  EscortPlan p;
  p.kind = EscortPlan::Kind::Refused;
  p.refusal = std::move(why);
  return p;
}

TesmirError unreleasable_residue(const AccountId& id) {
  return refuse<TimelocksText::EscortResidueUnreleasable>(id.to_b58());
}

}  // namespace

// Decides where the velkin goes and writes nothing; release_escorted_residue carries the plan out.
// The lending faucet comes first, and the node rewards pool account is the fallback when that
// faucet cannot take it.
Result<EscortPlan> settle_escorted_velkin(const state::StateDb& db, const records::TimeLockContract& lock) {
  if (marker_class(lock.lock_marker) != LockMarkerClass::Escorted) return EscortPlan{};
  // Not even the one velkin owed could be covered.
  if (lock.amount == 0) return refused_plan(refuse<TimelocksText::EscortAmountShort>());
  const auto engine = TESMIR_TRY(state::read_faucet_engine(db));
  Bytes32 faucet_id{};
  // The marker is one class byte followed by the faucet id.
  std::copy(lock.lock_marker->begin() + 1, lock.lock_marker->end(), faucet_id.begin());
  // The faucet is live only if it is found, its membership group, if it has one, is stored and not
  // dissolved, and group faucet claims are live. A group that is missing counts as dissolved.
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
  // Tested at planning time so that the lock is refused before any payment starts; release_residue
  // tests it again against the account as it then stands.
  if (state::is_unreleasable_destination(*account)) return refused_plan(unreleasable_residue(residue));
  EscortPlan p;
  p.kind = EscortPlan::Kind::PayResidue;
  p.account = residue;
  return p;
}

namespace {

// The stored account a plan pays, read through a handler's view or a sweep's.
Result<std::optional<records::Account>> residue_account(const View& view, const AccountId& id) {
  return view.stored_account(id);
}
Result<std::optional<records::Account>> residue_account(const state::StateDb& db, const AccountId& id) {
  return db.get_account(id);
}

// The velkin of a ReturnToPool or PayResidue plan (nothing for the other two): the pool's
// faucet written now, the residue account staged by a staging handle (inside an action, where
// the store refuses account writes) or written at once by a sweep's.
template <class Reads, class Writes>
Result<void> release_residue(const Reads& reads, Writes& w, const EscortPlan& plan) {
  if (plan.kind == EscortPlan::Kind::ReturnToPool) return repay_faucet_pool_velkin(reads, w, plan.faucet_id);
  if (plan.kind != EscortPlan::Kind::PayResidue) return {};
  // The plan holds only an id, so the balance is read at the time of payment. Adding to an older
  // copy would overwrite changes made in between.
  auto account = TESMIR_TRY(residue_account(reads, plan.account));
  if (!account) return fail(TesmirError::Storage(refusal_message<TimelocksText::ResidueDestinationVanished>()));
  if (state::is_unreleasable_destination(*account)) return fail(unreleasable_residue(plan.account));
  // The limit is tested before the addition, so a full balance is refused instead of wrapping to
  // zero.
  if (account->balance == std::numeric_limits<Balance>::max())
    return fail(TesmirError::ArithmeticOverflow(refusal_message<TimelocksText::EscortedDustResidue>()));
  account->balance += 1;
  // Selected at compile time by whether the writer can stage accounts. Since w has a template
  // type, the branch not taken is never compiled, and a sweep handle needs no staging method.
  if constexpr (requires { w.stage_account_at_end(std::move(*account)); }) {
    w.stage_account_at_end(std::move(*account));
    return {};
  } else {
    return w.put_account_now(*account);
  }
}

}  // namespace

Result<void> release_escorted_residue(const VerbCtx& c, const EscortPlan& plan) {
  return release_residue(c.view, c.staging, plan);
}
// A sweep handle serves both sides, its view for reading and itself for writing.
Result<void> release_escorted_residue(const SweepHandle& s, const EscortPlan& plan) {
  return release_residue(s.view(), s, plan);
}

// Returns how much must be withheld from the beneficiary: 0 for a lock that is not escorted, 1
// once the velkin has been paid. The payment comes before the return, so a caller never deducts a
// velkin that went nowhere.
Result<Balance> settle_escort_at_terminal_event(const VerbCtx& c, const records::TimeLockContract& lock) {
  const EscortPlan plan = TESMIR_TRY(c.view.read<&settle_escorted_velkin>(lock));
  switch (plan.kind) {
    case EscortPlan::Kind::NotEscorted: return Balance{0};
    case EscortPlan::Kind::Refused: return fail(*plan.refusal);
    default: break;
  }
  TESMIR_TRY(release_escorted_residue(c, plan));
  return Balance{1};
}

// Not a pure query: for an escorted lock under TransitionV1 it also pays the velkin, so it must be
// called once per terminal event.
Result<Balance> lock_payout_at_terminal_event(const VerbCtx& c, const records::TimeLockContract& lock,
                                              Timestamp now) {
  auto latch = TESMIR_TRY(c.view.read<&lock_model_activated_at>());
  if (!latch) {
    auto slot = TESMIR_TRY(reserved::lock_transition_model.read(c.view));
    // Without a recorded activation, the reserved slot decides: no value, or one later than now,
    // pays the full amount. The negative test comes first because the cast would turn a negative
    // time into a huge one.
    if (slot.state != state::ReservedSlotRead::State::Value || now < 0 || static_cast<std::uint64_t>(now) < slot.value)
      return lock.amount;
  }
  // The model follows the creation time, not now, so a lock made under an earlier model keeps its
  // full payout after activation.
  const LockModel model = TESMIR_TRY(c.view.read<&lock_model_at>(lock.created_at));
  if (model != LockModel::TransitionV1) return lock.amount;
  const Balance held = TESMIR_TRY(settle_escort_at_terminal_event(c, lock));
  // An escorted lock of 100 pays 99, and one of 1 pays nothing because the velkin was all it held.
  return lock.amount > held ? lock.amount - held : Balance{0};
}

}  // namespace tesmir::engine::lock
