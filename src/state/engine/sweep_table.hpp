#pragma once
// The steps that bring the chain's clock-driven state up to date around a transaction's
// actions, as fixed tables of data: each row names its step, says what a failure of it does
// to the transaction, says when it runs, and points at the function that does it. A
// family that owns a step fills its row through the sweep rows of its table (family_table.hpp),
// with the family's own condition on when it runs and the pass state it keeps for its later
// steps; the table's own gates read only what the engine's steps found. The driver only walks
// the tables. A row that no built family fills is skipped. The tables are built once and never
// change; a test replaces a row's function for one engine only (StateEngine::override_sweep),
// under the row's gate and condition.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "state/engine/verb.hpp"
#include "state/stores/due_index.hpp"

namespace tesmir::engine {

class StateEngine;

// What a failure of the step does: Abort ends the transaction with the error; Tolerated drops
// it, raises the engine's `sweep_pass_failed` and goes on (the step's partial writes stay in the bracket);
// Silent drops it without the flag.
enum class SweepFailure : std::uint8_t { Abort, Tolerated, Silent };

// When the step runs, judged from what the engine's own earlier steps of the same pass found;
// a family's condition on a row it fills is its fill's `when` (SweepFill), judged after this.
enum class SweepGate : std::uint8_t {
  Always,
  LockModelInactive,
  LockModelActive,
};

// What the steps of one pass learn and hand to later steps: the engine's own findings, and
// the state each family keeps for its later steps, one value of a type of the family's own.
class SweepPass {
 public:
  SweepPass() = default;
  SweepPass(const SweepPass&) = delete;
  SweepPass& operator=(const SweepPass&) = delete;

  bool lock_model_active = false;

  // The family's state of type T for this pass, value-initialised at its first use.
  template <class T>
  T& state() {
    for (const Entry& k : entries_)
      if (k.key == &kind_key<T>) return *static_cast<T*>(k.value.get());
    auto value = std::make_shared<T>();
    T& out = *value;
    entries_.push_back(Entry{&kind_key<T>, std::move(value)});
    return out;
  }

 private:
  template <class T>
  static constexpr char kind_key = 0;  // its address names the type, the same in every file
  struct Entry {
    const void* key;
    std::shared_ptr<void> value;
  };
  std::vector<Entry> entries_;
};

// What a sweep holds of its engine: the store's read view, the writes it makes now (each a
// journaled write of the store named by its function, as a verb's staging handle names them, or
// a meta or account write named here), the reference switch, the counters and notes the sweeps
// keep on the engine, what the families keep on it, and the engine's sealed figures. A sweep
// runs inside its transaction's bracket, before or after the actions: what it writes is undone
// with the transaction. It is never handed the mutable store or the engine.
class SweepHandle {
 public:
  SweepHandle(StateEngine& engine);  // NOLINT(google-explicit-constructor): SweepArgs{engine, ...}

  // Its writes are const members, so a read is never handed one (detail::WritesThroughConst).
  using tesmir_writes_through_const = void;

  // ---- reads
  const state::StateDb& view() const { return db_; }
  // The engine's sealed figures and test switches: plain values, copied out of the engine.
  EngineFigures figures() const;
  // The sweep brake: true inside a recorded halt interval and on any failure to read the
  // record (logged); never an error.
  std::expected<bool, TesmirError> halt_in_effect(std::int64_t now) const;
  // The test switch the node never sets: walk the whole trees instead of the due indexes.
  bool full_walks() const;
  // A record that cannot be settled until other state is written waits parked.
  bool park_blocked_records() const;
  // True the first time `key` is noted on this engine (StateEngine::first_notice).
  bool first_notice(std::string_view key) const;
  // The due filings and stored records a sweep read.
  void count_records_read(std::uint64_t n = 1) const;
  // What the families keep on the engine between transactions (state/engine/memos.hpp).
  FamilyMemos& memos() const;

  // Refuses unless the transaction's atomic bracket is open.
  VerbResult require_bracket() const;

  // ---- written now, through the journal of the open bracket
  template <auto Fn, class... Args>
    requires state::kJournaledWrite<Fn>
  auto write_now(Args&&... args) const {
    return Fn(db_, static_cast<Args&&>(args)...);
  }
  VerbResult put_meta_now(std::string_view key, std::span<const std::uint8_t> bytes) const;
  VerbResult remove_meta_now(std::string_view key) const;
  // Makes every change of every tree durable (a sweep that paid out before the transaction's
  // commit asks for it). It writes no row: the rows a sweep writes are the journaled writes it
  // names, a status row's atomic transition among them (`write_now<&state::transition_loan>`).
  template <class Db = state::StateDb>
  auto flush_store() const {
    return static_cast<Db&>(db_).flush();
  }
  // Outside the actions an account is written at once: no merge waits for it.
  VerbResult put_account_now(const records::Account& account) const;

 private:
  StateEngine& engine_;
  state::StateDb& db_;
};

struct SweepArgs {
  SweepHandle sweep;
  const Transaction& tx;
  std::int64_t chain_time;
  std::int64_t chain_now;
  SweepPass& pass;
  // The sender's working copy: present for the steps that run with it, before the actions.
  const records::Account* sender = nullptr;
  // What the actions staged: present only for the steps after the staged records are written.
  const Staging* staging = nullptr;
};

// The transaction's sender (so that a family's sweep need not parse the transaction).
const AccountId& sweep_sender(const SweepArgs& args);
// The day of the pass: chain_now / 86,400, 0 before the epoch.
std::uint64_t sweep_day(const SweepArgs& args);

using SweepFn = VerbResult (*)(const SweepArgs&);
// A family's condition on a row it fills: the row runs in a pass where it answers true; its
// error ends the transaction.
using SweepWhen = std::expected<bool, TesmirError> (*)(const SweepArgs&);

// Due entries grouped by record id, ascending (the record tree's key order), each id with the
// times it was found filed under: the order a due-index sweep settles its records in.
struct DueIds {
  Bytes32 id{};
  std::vector<std::uint64_t> filed_at;
};
std::vector<DueIds> due_by_id(std::vector<state::DueEntry> due);

// Says once for each engine that a sweep passed over a stored `what` that does not decode.
void note_undecodable_row(const SweepArgs& args, std::string_view what, const Bytes32& id);

struct SweepStep {
  std::string_view name;
  SweepFailure failure;
  SweepGate gate;
  SweepFn run = nullptr;  // empty: no built family fills the row yet
  SweepWhen when = nullptr;  // the filling family's condition, if any
};

// A family's fills of rows of the tables, by row name, each with the family's own condition
// on when the row runs (none: whenever the row's gate is open).
struct SweepFill {
  std::string_view name;
  SweepFn run;
  SweepWhen when = nullptr;
};
struct SweepRows {
  const SweepFill* rows = nullptr;
  std::size_t size = 0;
  template <std::size_t N>
  SweepRows(const SweepFill (&a)[N]) : rows(a), size(N) {}  // NOLINT(google-explicit-constructor)
  const SweepFill* begin() const { return rows; }
  const SweepFill* end() const { return rows + size; }
};

// The tables in running order: before the actions; with the sender's working copy, just
// before the first action; after the staged records are written.
struct SweepTables {
  std::vector<SweepStep> before_actions;
  std::vector<SweepStep> with_working_copy;
  std::vector<SweepStep> after_writes;
};
const SweepTables& sweep_tables();
bool is_sweep_row(std::string_view name);

// The refusal of a transaction during which this node's store failed while every reader it
// called answered: a failure passed over is still this node's alone.
TesmirError store_fault_passed_over(const state::StoreFaultMark& mark);

// The refusal of a transaction that ended in `error` while this node's store failed (`mark`
// moved): the store's own error, a failed rollback or a supply halt stands; a refusal of any
// other kind a reader made of the failure becomes a Storage error, so that no one (the peer
// that relayed it, the client that sent it) is told it was the transaction's fault.
TesmirError store_fault_refusal(const state::StoreFaultMark& mark, TesmirError error);

// Walk one table at `chain_now`; the first aborting failure is returned, and so is any failure
// of this node's own store during a step, whatever the step's row says of its failures.
VerbResult run_sweeps(StateEngine& engine, const Transaction& tx, std::int64_t chain_time, std::int64_t chain_now,
                      SweepPass& pass);
VerbResult run_working_copy_steps(StateEngine& engine, const Transaction& tx, std::int64_t chain_time,
                                  std::int64_t chain_now, SweepPass& pass, const records::Account& sender);
VerbResult run_after_write_steps(StateEngine& engine, const Transaction& tx, std::int64_t chain_time,
                                 std::int64_t chain_now, SweepPass& pass, const Staging& staging);

}  // namespace tesmir::engine
