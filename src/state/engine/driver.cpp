#include "state/engine/driver.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>

#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/dispatch.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/merge.hpp"
#include "state/engine/pending_writes.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/settlement_barrier.hpp"
#include "state/store_health.hpp"
#include "state/stores/groups/accumulator.hpp"

namespace tesmir::engine {

namespace {

// Adds the time since the last mark to one field of the engine's installed profile.
class Stopwatch {
 public:
  explicit Stopwatch(const StateEngine& engine)
      : profile_(engine.apply_profile),
        last_(profile_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  void lap(std::uint64_t ApplyProfile::*field) {
    if (!profile_) return;
    const auto now = std::chrono::steady_clock::now();
    profile_->*field +=
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
    last_ = now;
  }

 private:
  ApplyProfile* profile_;
  std::chrono::steady_clock::time_point last_;
};

constexpr std::int64_t kEscortMaturitySeconds = 31'536'000;

}  // namespace

Result<void> check_free_faucet_escort(const state::StateDb& db, const records::Account& sender, Staging& staging,
                                      Timestamp chain_time) {
  if (!staging.free_faucet_claim()) return {};
  const FreeFaucetClaim& c = *staging.free_faucet_claim();
  if (sender.balance > c.free_balance_before)
    return fail(refuse<Refusal::FreeFaucetNotEscorted>(to_decimal(c.free_balance_before), to_decimal(sender.balance)));
  // Only a lock this transaction creates can carry the velkin away: a stored lock staged
  // again for a status change (a release) holds value it already held.
  std::vector<records::TimeLockContract*> created;
  for (records::TimeLockContract& lock : staging.pending<records::TimeLockContract>()) {
    auto stored = db.get(state::Tree::timelocks, lock.id.bytes);
    if (!stored) return fail(stored.error());
    if (!*stored) created.push_back(&lock);
  }
  if (created.size() != 1) return fail(refuse<Refusal::FreeFaucetEscortCount>(std::to_string(created.size())));
  records::TimeLockContract& lock = *created.front();
  // The lock's beneficiary: the recipient unless the lock names another since.
  if (lock.current_beneficiary.value_or(lock.recipient_account_id) == sender.account_id)
    return fail(refuse<Refusal::FreeFaucetEscortSelf>());
  if (lock.amount < c.dispensed)
    return fail(refuse<Refusal::FreeFaucetEscortShort>(to_decimal(lock.amount), std::to_string(c.dispensed)));
  Timestamp limit = 0;
  if (__builtin_add_overflow(chain_time, kEscortMaturitySeconds, &limit)) limit = std::numeric_limits<Timestamp>::max();
  if (lock.unlock_at > limit)
    return fail(refuse<Refusal::FreeFaucetEscortLate>(std::to_string(limit), std::to_string(lock.unlock_at)));
  Bytes marker(33, 0);
  marker[0] = 0xE5;
  std::copy(c.faucet_id.begin(), c.faucet_id.end(), marker.begin() + 1);
  lock.lock_marker = std::move(marker);
  return {};
}

void set_apply_profile(StateEngine& engine, ApplyProfile* profile) { engine.apply_profile = profile; }

Result<void> apply_inner(StateEngine& engine, const Transaction& tx, const records::Account& sender_account,
                         Timestamp chain_time, Timestamp chain_now, Balance supply_before, u128 xqv_before) {
  state::StateDb& db = engine.db();
  Stopwatch clock(engine);
  SweepPass pass;
  if (auto r = run_sweeps(engine, tx, chain_time, chain_now, pass); !r) return r;
  clock.lap(&ApplyProfile::sweeps_ns);

  Staging staging(db);
  // The sweeps may have changed the sender's stored record (a matured lock credited to it, a
  // lapsed offer refunded): the working copy starts from the whole stored record so that no
  // sweep credit is lost when the sender is written back. A sender opened by admission has no
  // stored record and starts from admission's copy.
  records::Account sender = sender_account;
  {
    auto stored = db.get_account(tx.from);
    if (!stored) return fail(stored.error());
    if (*stored) {
      sender = std::move(**stored);
      adopt_receipt_key(sender, tx);
    }
  }
  if (auto r = run_working_copy_steps(engine, tx, chain_time, chain_now, pass, sender); !r) return r;

  {
    // An account reaches the store only through the merge below: while the actions run a
    // direct account write is refused by the store.
    struct Seal {
      state::StateDb& db;
      explicit Seal(state::StateDb& d) : db(d) { db.set_account_writes_sealed(true); }
      ~Seal() { db.set_account_writes_sealed(false); }
    } seal(db);
    const EngineFigures figures = engine.figures();
    for (std::size_t i = 0; i < tx.actions.size(); ++i) {
      const VerbSite site{tx.tx_id, static_cast<std::uint32_t>(i), chain_time, chain_now};
      const VerbCtx call{db, sender, staging, site, &figures, &engine.memos(), tx, tx.actions[i]};
      if (auto r = apply_action(call); !r) return r;
    }
  }

  clock.lap(&ApplyProfile::actions_ns);
  if (auto r = check_free_faucet_escort(db, sender, staging, chain_time); !r) return r;

  // Admission requires the transaction's nonce to equal the stored one; each applied
  // transaction moves it on by one, so a transaction can be applied only once.
  if (sender.nonce == std::numeric_limits<Nonce>::max())
    return fail(TesmirError::ArithmeticOverflow(engine::refusal_message<engine::Refusal::SenderNonceAdvance>()));
  sender.nonce += 1;
  staging.stage_account_at_end(std::move(sender));

  auto merged = merge_staged_accounts(db, staging.staged_accounts());
  if (!merged) return fail(merged.error());
  const std::uint64_t day = chain_time < 0 ? 0 : static_cast<std::uint64_t>(chain_time / 86'400);
  for (auto& [id, account] : *merged) {
    if (id == tx.from) {
      account.last_active_epoch = day;
      account.last_active_secs = chain_time < 0 ? 0 : static_cast<std::uint64_t>(chain_time);
      if (auto w = state::put_accumulator_current(db, id.bytes, day); !w) return w;
    }
    if (auto w = db.put_account(account); !w) return w;
  }

  if (auto w = write_pending_records(db, staging, chain_time); !w) return w;
  if (auto r = run_after_write_steps(engine, tx, chain_time, chain_now, pass, staging); !r) return r;

  for (const TxId& p : tx.parents)
    if (auto w = db.remove_dag_tip(p); !w) return w;
  if (auto w = db.add_dag_tip(tx.tx_id); !w) return w;
  if (auto w = db.raise_chain_time_high_water(chain_time); !w) return w;
  clock.lap(&ApplyProfile::writes_ns);

  // The totals after the writes: the kept ones moved by what the bracket wrote, or a walk.
  auto after = engine.incremental_supply ? engine.supply_tracker.after(db)
                                         : engine.supply_tracker.walk_on_request(db, "incremental totals switched off");
  if (!after) return fail(after.error());
  if (auto r = compare_conservation(supply_before, after->qv, staging.burned(), staging.minted(), xqv_before,
                                    after->xqv, staging.xqv_burned(), staging.xqv_minted());
      !r)
    return r;
  if (auto r = accumulate_cumulative_supply(db, staging.burned(), staging.minted()); !r) return r;
  engine.applied_totals = *after;
  clock.lap(&ApplyProfile::supply_ns);

  auto root = db.compute_state_root();
  if (!root) return fail(root.error());
  if (auto w = db.put_meta("latest_state_root", *root); !w) return w;
  clock.lap(&ApplyProfile::state_root_ns);

  auto depth = db.parent_depth(tx.parents);
  if (!depth) return fail(depth.error());
  dag::Vertex v;
  v.transaction = tx;
  v.depth = *depth;
  v.chain_time = chain_time;
  v.state_root_after = *root;
  auto params_root = db.vertex_genesis_params_root();
  if (!params_root) return fail(params_root.error());
  v.genesis_params_root = *params_root;
  if (auto w = db.put_vertex(v); !w) return w;
  clock.lap(&ApplyProfile::vertex_ns);
  if (engine.apply_profile) ++engine.apply_profile->transactions;

  spdlog::info("{}applied transaction tx_id={}", kLogTarget, crypto::hex_encode(tx.tx_id.bytes));
  return {};
}

TesmirError report_rollback_latch(StateEngine& engine, TesmirError error) {
  auto rb = engine.db().rollback_atomic();
  if (rb) return error;
  // The store refused the rollback's writes: what the bracket wrote is owed, and put back
  // before anything is read or written again (settle_owed_undo), or by the store's reopen.
  // Nothing of the transaction stays, so there is nothing to latch for.
  if (engine.db().undo_owed()) {
    spdlog::warn("{}a refused transaction's writes are not undone yet: the store refused the undo; it is made "
                 "before anything else is applied original={} rollback={}",
                 kLogTarget, error.message(), rb.error().message());
    return rb.error();
  }
  engine.latches().apply_latched.store(true);
  spdlog::error("{}FATAL: rollback failed after a failed apply — node latched, state may be partially written "
                "original={} rollback={}",
                kLogTarget, error.message(), rb.error().message());
  return TesmirError::RollbackFailed(ErrorText(error.message()), ErrorText(rb.error().message()));
}

namespace {

// A transaction refused while this node's store was failing: the store's health hears of it
// (which says the first failure of a fault once and shows it in the health report, the sweep
// flag untouched); every refusal is rolled back whole, so the node holds nothing its peers do
// not, and the apply loop keeps the transaction to try it again once the store answers.
TesmirError refused_for_store_fault(StateEngine& engine, const state::StoreFaultMark& mark, TesmirError error) {
  if (!mark.moved()) return error;
  // What the families kept during the transaction may rest on writes the rollback undid.
  engine.memos().clear();
  state::StoreHealth& health = engine.db().store_health();
  health.failed("apply", mark.last_text());
  health.refused();
  return store_fault_refusal(mark, std::move(error));
}

// The writes of a transaction refused while the store failed, not yet undone, go back before
// the next one is read: until they can, every transaction is refused for the store.
Result<void> settle_owed_undo(StateEngine& engine) {
  state::StateDb& db = engine.db();
  if (!db.undo_owed()) return {};
  const state::StoreFaultMark mark;
  if (auto u = db.settle_owed_undo(); !u) return fail(refused_for_store_fault(engine, mark, std::move(u.error())));
  spdlog::info("{}the writes of a refused transaction the store could not undo before are undone", kLogTarget);
  return {};
}

// Admission, the supply measures, the bracket and its end, for a caller that holds the
// settlement barrier and has seen the latch clear.
Result<void> apply_admitted(StateEngine& engine, const Transaction& tx, const SignatureVerdicts* verdicts) {
  state::StateDb& db = engine.db();
  Stopwatch clock(engine);
  // Every failure of the store from here to the commit is this node's own: whatever a reader
  // made of it, the transaction is refused uncommitted.
  const state::StoreFaultMark mark;
  auto admitted = precheck(engine, tx, verdicts);
  if (!admitted) return fail(refused_for_store_fault(engine, mark, std::move(admitted.error())));
  if (mark.moved()) return fail(refused_for_store_fault(engine, mark, store_fault_passed_over(mark)));
  clock.lap(&ApplyProfile::admission_ns);
  auto before = engine.incremental_supply ? engine.supply_tracker.before(db)
                                          : engine.supply_tracker.walk_on_request(db, "incremental totals switched off");
  if (!before) return fail(refused_for_store_fault(engine, mark, std::move(before.error())));
  clock.lap(&ApplyProfile::supply_before_ns);
  auto open = admitted->native_settlement ? db.begin_settlement_atomic() : db.begin_atomic();
  if (!open) return fail(refused_for_store_fault(engine, mark, std::move(open.error())));
  engine.applied_totals.reset();
  auto r = apply_inner(engine, tx, admitted->sender, tx.timestamp, admitted->chain_now, before->qv, before->xqv);
  if (r && mark.moved()) r = fail(store_fault_passed_over(mark));
  if (!r) {
    TesmirError refused = report_rollback_latch(engine, std::move(r.error()));
    // Rolled back whole, the store holds again the state the totals were read on.
    if (!engine.latches().apply_latched.load() && !db.undo_owed()) engine.supply_tracker.rolled_back(db);
    else engine.supply_tracker.drop();
    return fail(refused_for_store_fault(engine, mark, std::move(refused)));
  }
  if (engine.incremental_supply) engine.supply_tracker.sealing(db);
  Stopwatch commit(engine);
  if (auto c = engine.defer_commit_sync ? db.commit_atomic_deferred() : db.commit_atomic(); !c) {
    // Part of the commit may already be on disk: undoing it now could revert a transaction
    // that is durable, and keeping it could keep one that is not. Only start-up recovery can
    // tell, so the node stops admitting until it is restarted.
    engine.latches().apply_latched.store(true);
    engine.supply_tracker.drop();
    db.store_health().failed("apply", c.error().message());
    return fail(TesmirError::Storage(ErrorText(
        std::string(admitted->native_settlement ? "native durable commit acknowledgement uncertain; recovery required: "
                                                : "durable commit acknowledgement uncertain; recovery required: ") +
        c.error().message())));
  }
  commit.lap(&ApplyProfile::commit_ns);
  if (engine.incremental_supply) engine.supply_tracker.committed(db);
  else engine.supply_tracker.drop();
  // A transaction applied: whatever failed before, the store answers.
  db.store_health().answered("apply", state::StoreHealth::Answer::applied);
  return {};
}

}  // namespace

Result<void> apply_transaction(StateEngine& engine, const Transaction& tx, const SignatureVerdicts* verdicts) {
  // Held from before admission until the bracket is committed or rolled back, so that no
  // reader of committed settlement state runs in between. The undo-log mutex is only ever
  // taken inside it.
  auto barrier = state::settlement_host_barrier_lock(engine.db());
  if (!barrier) return fail(barrier.error().to_storage());
  if (engine.latches().apply_latched.load()) return fail(TesmirError::SupplyHaltLatched());
  if (auto owed = settle_owed_undo(engine); !owed) return owed;
  // Nothing is admitted around unfinished atomic work, of this transaction's kind or any other.
  if (auto q = engine.db().ensure_settlement_quiescent(); !q) return q;
  return apply_admitted(engine, tx, verdicts);
}

Result<void> apply_transaction_held(StateEngine& engine, const Transaction& tx, const state::SettlementBarrierGuard&,
                                    const SignatureVerdicts* verdicts) {
  if (engine.latches().apply_latched.load()) return fail(TesmirError::SupplyHaltLatched());
  if (auto owed = settle_owed_undo(engine); !owed) return owed;
  return apply_admitted(engine, tx, verdicts);
}

}  // namespace tesmir::engine
