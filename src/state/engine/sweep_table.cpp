/*
 * Merges the families' step functions into three ordered lists of named rows and walks one list at
 * each stage of a transaction. The lists are built at first use, and a fill that fits no row ends
 * the process there. Each run wraps the engine in a `SweepHandle`, then takes every row through
 * the same sequence: pick the function, test the gate, ask the family's condition, run it, judge
 * the failure. Steps share findings through the `SweepPass`, so a row that sets one must stand
 * above the rows that read it. A store failure during a step overrides the row's own failure rule.
 */
#include "state/engine/sweep_table.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/family_answers.hpp"
#include "state/engine/family_table.hpp"
#include "state/engine/log.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/sweeps_core.hpp"
#include "state/db.hpp"

namespace tesmir::engine {

namespace {

using F = SweepFailure;
using G = SweepGate;

// The running order of the steps before a transaction's actions. The engine fills its own
// rows here; the other rows are filled by the families that own them (each family's table).
SweepTables base_tables() {
  SweepTables t;
  // `lock_model_gate` must stay above every row gated on the lock model: `lock_model_active`
  // starts false, so a `LockModelActive` row placed higher would be skipped and a
  // `LockModelInactive` one would run, whatever the chain's state.
  t.before_actions = {
      {"latch_lock_transition_model", F::Abort, G::Always, &sweeps::latch_lock_transition_model},
      {"latch_genesis_governance_sunset", F::Abort, G::Always},
      {"latch_hybrid_account_authority", F::Abort, G::Always},
      {"check_founder_sunset_rules", F::Abort, G::Always},
      {"relic_expiry", F::Abort, G::Always},
      {"relic_offer_lapse", F::Abort, G::Always},
      {"lapse_receive_consent_offers", F::Abort, G::Always},
      {"lock_model_gate", F::Abort, G::Always, &sweeps::lock_model_gate},
      {"sweep_lock_window_credits", F::Abort, G::LockModelInactive},
      {"sweep_node_reward_seats", F::Abort, G::Always},
      {"sweep_faucets", F::Abort, G::Always},
      {"settle_type_k_setting_changes", F::Abort, G::Always},
      {"sweep_grant_expiry", F::Abort, G::Always},
      {"sweep_child_chains", F::Abort, G::Always},
      {"daily_loan_gate", F::Abort, G::Always},
      {"sweep_loan_rules", F::Tolerated, G::Always},
      {"sweep_loan_daily", F::Tolerated, G::Always},
      {"sweep_draw_requests", F::Tolerated, G::Always},
      {"store_last_loan_sweep_epoch", F::Silent, G::Always},
      {"distribute_node_rewards", F::Abort, G::Always},
      {"distribute_storage_yield", F::Abort, G::Always},
      {"claimed_lock_ids", F::Abort, G::Always},
      {"sweep_locks", F::Abort, G::LockModelActive},
      {"sweep_matured_wallet_locks", F::Tolerated, G::LockModelInactive},
      {"sweep_bound_anchor_exits", F::Abort, G::Always},
      {"sweep_email_lock_credits", F::Tolerated, G::LockModelInactive},
      {"sweep_friendly_loans_v1", F::Tolerated, G::LockModelInactive},
      {"sweep_executor_withdrawals", F::Tolerated, G::LockModelInactive},
      {"sweep_genesis8_expiry", F::Tolerated, G::Always},
      {"sweep_hedgeqv_oracle_triggers", F::Tolerated, G::Always},
      {"sweep_deposit_maturities", F::Tolerated, G::Always},
      {"sweep_friendly_loans_v2", F::Tolerated, G::Always},
      {"sweep_scheduled_promises", F::Tolerated, G::Always},
      {"sweep_commons_proposals", F::Abort, G::Always},
      {"epoch_rotation", F::Abort, G::Always, &sweeps::rotate_epoch},
      {"tx_rate_limit_window", F::Abort, G::Always, &sweeps::tx_rate_limit_window},
  };
  // The founder-sunset rules again, with the working copy the actions will start from.
  t.with_working_copy = {
      {"check_founder_sunset_rules_working_copy", F::Abort, G::Always},
  };
  t.after_writes = {
      {"return_voided_succession_offers", F::Abort, G::Always},
  };
  return t;
}

// Ends the process instead of returning an error: a misspelt fill would otherwise leave its row
// empty, and `run_steps` passes over empty rows without a word.
[[noreturn]] void sweep_table_fault(const std::string& what) {
  std::fprintf(stderr, "FATAL: sweep table: %s\n", what.c_str());
  std::abort();
}

SweepTables build_tables() {
  SweepTables t = base_tables();
  for (const FamilyEntry& family : verb_families())
    for (const SweepRows& rows : family.table().sweeps)
      for (const SweepFill& fill : rows) {
        // A fill carries only a name, so all three tables are searched, and names must be unique
        // across them: with two equal names the later row would win. The pointer stays valid
        // because no table grows after `base_tables`.
        SweepStep* row = nullptr;
        for (auto* table : {&t.before_actions, &t.with_working_copy, &t.after_writes})
          for (SweepStep& s : *table)
            if (s.name == fill.name) row = &s;
        if (!row || !fill.run) sweep_table_fault(fmt::format("no row `{}` to fill", fill.name));
        // This also keeps a family off the engine's own rows: `epoch_rotation` already has its
        // function from `base_tables`, so a fill of that name stops here.
        if (row->run) sweep_table_fault(fmt::format("row `{}` filled twice", fill.name));
        // Only the function and the condition come from the family; the row's place, gate and
        // failure rule stay as the base table sets them.
        row->run = fill.run;
        row->when = fill.when;
      }
  return t;
}

}  // namespace

TesmirError store_fault_passed_over(const state::StoreFaultMark& mark) {
  return TesmirError::Storage(refusal_message<Refusal::StoreFaultPassedOver>(mark.last_text()));
}

TesmirError store_fault_refusal(const state::StoreFaultMark& mark, TesmirError error) {
  // A store's own failure, in either of its forms, is handed back as it is.
  if (!mark.moved() || error.is(ErrorKind::Storage) || error.is(ErrorKind::DatabaseError) ||
      error.is(ErrorKind::RollbackFailed) || error.is(ErrorKind::SupplyHaltLatched))
    return error;
  // Both texts are kept: the store's last failure first, then the message of the refusal it
  // replaces.
  return TesmirError::Storage(
      refusal_message<Refusal::StoreFaultPassedOver>(mark.last_text() + "; refused as: " + error.message()));
}

namespace {

bool gate_open(const SweepArgs& a, SweepGate g) {
  switch (g) {
    case G::Always: return true;
    case G::LockModelInactive: return !a.pass.lock_model_active;
    case G::LockModelActive: return a.pass.lock_model_active;
  }
  // Reached only by a value outside the enum; such a row does not run.
  return false;
}

Result<void> run_steps(StateEngine& engine, const std::vector<SweepStep>& steps, const SweepArgs& args) {
  for (const SweepStep& s : steps) {
    // The engine is asked first so that its override can stand in for the row's function. With no
    // function at all, the row is skipped before its gate or condition is looked at.
    const SweepFn run = engine.sweep_function(s.name, s.run);
    if (!run) continue;
    if (!gate_open(args, s.gate)) continue;
    // A failure of this node's own store during the step ends the transaction whatever its row
    // says: tolerated, the step's missing writes would be a state only this node holds. Only a
    // failure every node meets alike (a row that does not decode) is the row's to tolerate.
    const state::StoreFaultMark mark;
    // The condition is asked only once the gate is open, and its error ends the transaction even
    // on a `Tolerated` or `Silent` row, since `failure` covers only the step itself.
    if (s.when) {
      auto due = s.when(args);
      if (!due) return fail(store_fault_refusal(mark, std::move(due.error())));
      if (!*due) {
        // An answer of "not due" may rest on a read that failed, so it counts only if the mark,
        // made fresh for this step, has not moved.
        if (mark.moved()) return fail(store_fault_passed_over(mark));
        continue;
      }
    }
    auto r = run(args);
    // Tested before the result is looked at: a step can return success after passing over a store
    // failure, and a `Tolerated` row would otherwise swallow it.
    if (mark.moved()) return fail(r ? store_fault_passed_over(mark) : store_fault_refusal(mark, std::move(r.error())));
    if (r) continue;
    switch (s.failure) {
      case F::Abort: return r;
      case F::Tolerated:
        // Nothing in this walk lowers the flag again, so it tells that some pass on this engine
        // failed, not which one.
        engine.latches().sweep_pass_failed.store(true);
        spdlog::warn("{}sweep failed; the transaction goes on sweep={} error={}", kLogTarget, s.name,
                     r.error().message());
        break;
      case F::Silent: break;
    }
  }
  return {};
}

}  // namespace

// Both members are references, which is why the const methods below can still write to the store
// and the engine.
SweepHandle::SweepHandle(StateEngine& engine) : engine_(engine), db_(engine.db()) {}
VerbResult SweepHandle::require_bracket() const { return db_.require_atomic_bracket(); }
EngineFigures SweepHandle::figures() const { return engine_.figures(); }
Result<bool> SweepHandle::halt_in_effect(Timestamp now) const { return family_answers().halted(db_, now); }
FamilyMemos& SweepHandle::memos() const { return engine_.memos(); }
bool SweepHandle::full_walks() const { return engine_.sweep_full_walks; }
bool SweepHandle::park_blocked_records() const { return engine_.park_blocked_records(); }
bool SweepHandle::first_notice(std::string_view key) const { return engine_.first_notice(key); }
void SweepHandle::count_records_read(std::uint64_t n) const { engine_.sweep_records_read += n; }
VerbResult SweepHandle::put_meta_now(std::string_view key, std::span<const std::uint8_t> bytes) const {
  return db_.put_meta(key, bytes);
}
VerbResult SweepHandle::remove_meta_now(std::string_view key) const { return db_.remove_meta(key); }
VerbResult SweepHandle::put_account_now(const records::Account& account) const { return db_.put_account(account); }

const AccountId& sweep_sender(const SweepArgs& args) { return args.tx.from; }
std::uint64_t sweep_day(const SweepArgs& args) {
  // 86,399 gives day 0 and 86,400 gives day 1. Without the test for negatives, -86,400 would
  // divide to -1 and wrap to a huge unsigned day.
  return args.chain_now < 0 ? 0 : static_cast<std::uint64_t>(args.chain_now / 86'400);
}

std::vector<DueIds> due_by_id(std::vector<state::DueEntry> due) {
  // Grouping compares each entry only with the last group, so equal ids must be adjacent. Entries
  // (B,5), (A,9), (A,3) become A with {3, 9}, then B with {5}; a filing listed twice keeps both
  // times.
  std::sort(due.begin(), due.end(), [](const auto& x, const auto& y) { return std::tie(x.id, x.at) < std::tie(y.id, y.at); });
  std::vector<DueIds> out;
  for (const auto& e : due) {
    if (out.empty() || out.back().id != e.id) out.push_back({e.id, {}});
    out.back().filed_at.push_back(e.at);
  }
  return out;
}

void note_undecodable_row(const SweepArgs& args, std::string_view what, const Bytes32& id) {
  // The key holds both the kind and the id, so each bad row gets its own single warning, however
  // many passes meet it.
  if (args.sweep.first_notice(fmt::format("undecodable {} {}", what, crypto::hex_encode(id))))
    spdlog::warn("{}sweep passed over a stored {} that does not decode id={}", kLogTarget, what, crypto::hex_encode(id));
}

const SweepTables& sweep_tables() {
  // The language runs this initialiser once even when threads race to the first call; later calls
  // return the same tables.
  static const SweepTables tables = build_tables();
  return tables;
}

bool is_sweep_row(std::string_view name) {
  const SweepTables& t = sweep_tables();
  for (const auto* table : {&t.before_actions, &t.with_working_copy, &t.after_writes})
    for (const SweepStep& s : *table)
      if (s.name == name) return true;
  return false;
}

Result<void> run_sweeps(StateEngine& engine, const Transaction& tx, Timestamp chain_time, Timestamp chain_now,
                        SweepPass& pass) {
  return run_steps(engine, sweep_tables().before_actions, SweepArgs{engine, tx, chain_time, chain_now, pass});
}

Result<void> run_working_copy_steps(StateEngine& engine, const Transaction& tx, Timestamp chain_time,
                                    Timestamp chain_now, SweepPass& pass, const records::Account& sender) {
  return run_steps(engine, sweep_tables().with_working_copy, SweepArgs{engine, tx, chain_time, chain_now, pass, &sender});
}

Result<void> run_after_write_steps(StateEngine& engine, const Transaction& tx, Timestamp chain_time,
                                   Timestamp chain_now, SweepPass& pass, const Staging& staging) {
  // The null holds the place of `sender`, so a step in this table must not read it.
  return run_steps(engine, sweep_tables().after_writes,
                   SweepArgs{engine, tx, chain_time, chain_now, pass, nullptr, &staging});
}

}  // namespace tesmir::engine
