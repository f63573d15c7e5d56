#pragma once
// The state engine: the handle through which the node admits and applies transactions. It
// carries the store and the chain's sealed anti-DoS parameters (proof-of-work floor, ceiling
// and step, balance tiers, work multipliers, group size), read once from the committed meta
// at start-up, and answers the small questions admission and background tasks ask of the
// stored switches and reserved slots. A verb and a sweep never hold it: they are handed its
// figures (state/engine/figures.hpp) and read those switches through their views.
// Admission, the driver and the sweeps live in their own files beside it.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/memos.hpp"
#include "state/engine/latches.hpp"
#include "state/engine/write_exclusion.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/engine/sweep_table.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::engine {

struct ApplyProfile;

struct FaucetDispenseParams;

// No chain may ask less than this of a transaction, whatever its meta says.
inline constexpr std::uint8_t POW_INITIAL_DIFFICULTY = 20;
inline constexpr std::size_t DAG_MAX_PARENTS = 8;
// How many ancestor timestamps the difficulty looks at, whatever the depth of the graph.
inline constexpr std::size_t POW_ANCESTRY_WINDOW = 32;
inline constexpr std::int64_t POW_TARGET_SPACING_SECONDS = 10;

// The engine holds its figures as a private base, for the names its start-up and tests set; a
// handler or a sweep is handed a copy (`figures()`), which lies inside no engine, so that no
// cast of what it holds reaches the engine's store, latches or memos.
class StateEngine : private EngineFigures {
 public:
  // Every field at its built-in value; read_sealed_admission_params replaces the sealed ones.
  StateEngine(std::shared_ptr<state::StateDb> db, bool start_flag);

  // Its const face still reaches the latches, the write exclusion and what families keep, so
  // a read is never handed one (detail::WritesThroughConst).
  using tesmir_writes_through_const = void;

  // The store: read-only through a const engine, writable only to the driver and the sweeps
  // that own the engine.
  const state::StateDb& db() const { return *db_; }
  state::StateDb& db() { return *db_; }

  // The engine's flags (the supply halt among them), writable through a const engine: a
  // reader that sees a clamp or a failure raises its flag.
  EngineLatches& latches() const { return *latches_; }
  // The same flags, for a task that outlives the caller's hold on the engine.
  std::shared_ptr<EngineLatches> shared_latches() const { return latches_; }
  // Held by the apply loop around each bracket and by each of the node's sweep writes to this
  // engine's store (state/engine/write_exclusion.hpp).
  LedgerWriteExclusion& ledger_writes() const { return *ledger_writes_; }

  // The sealed figures and test switches, as handlers and sweeps read them: a copy, never a
  // reference into the engine. Each is also a field of the engine, for the start-up that seals
  // them and the tests that switch them.
  EngineFigures figures() const { return *this; }
  using EngineFigures::account_creation_work_multiple;
  using EngineFigures::balance_tier_thresholds;
  using EngineFigures::literal_faucet_map;
  using EngineFigures::literal_namespace_registry;
  using EngineFigures::literal_node_reward_selection;
  using EngineFigures::max_group_members;
  using EngineFigures::park_blocked_records;
  using EngineFigures::pow_difficulty_ceiling;
  using EngineFigures::pow_difficulty_floor;
  using EngineFigures::pow_in_lieu_multiplier_k;
  using EngineFigures::pow_max_step_per_epoch;
  using EngineFigures::reserved_area;
  using EngineFigures::reserved_flag_a;
  using EngineFigures::reserved_flag_b;
  using EngineFigures::secondary_rate_limit;
  using EngineFigures::skip_core_allowlist;
  using EngineFigures::skip_pow_requirement;
  using EngineFigures::start_flag;
  using EngineFigures::sweep_full_walks;
  using EngineFigures::sweep_retry_blocked;
  using EngineFigures::tx_rate_limit_per_window;

  // The families' memos on this engine between transactions (state/engine/memos.hpp),
  // shared by its copies, which share its store.
  FamilyMemos& memos() const { return *memos_; }

  // The apply loop's own: the committed supply totals it keeps between transactions, and
  // whether a transaction's totals may follow from its writes instead of a walk. The tracker
  // counts the whole-state walks the apply path ran (`supply_tracker.walks()`).
  SupplyTracker supply_tracker;
  bool incremental_supply = true;
  std::optional<SupplyTotals> applied_totals;
  // Set by an apply loop that commits in groups: each transaction's bracket closes without
  // syncing the store's log, and the loop syncs once for the group before it acknowledges
  // any of them.
  bool defer_commit_sync = false;
  // A bench switch the node never sets: where this engine's applies spend their time
  // (engine::ApplyProfile, state/engine/driver.hpp), summed while one is installed.
  ApplyProfile* apply_profile = nullptr;

  // The due filings and stored records those sweeps have read on this engine: the work a
  // transaction's sweeps did is the difference across it.
  std::uint64_t sweep_records_read = 0;

  // True the first time `key` is noted on this engine: a record a sweep passes over is
  // logged once, not on every transaction that passes it over again. The keys are kept in a
  // bounded memory, a few thousand of each kind (the key's text before its first space or
  // colon), the oldest let go first, so records that outside input creates without end cannot
  // grow it; a key let go and noted again answers true once more.
  bool first_notice(std::string_view key) const;

  // ---- sweep rows replaced for this engine only (tests); the tables themselves are fixed
  // False when no row has that name.
  bool override_sweep(std::string_view name, SweepFn run);
  void clear_sweep_overrides() { sweep_overrides_.clear(); }
  // The function the row runs on this engine: an override, else the table's.
  SweepFn sweep_function(std::string_view name, SweepFn table_fn) const;

  // ---- proof of work
  // The difficulty a transaction with these parents must meet. Absent or empty meta falls back
  // to the engine's fields and vertices that are not stored are left out of the walk; a store
  // that cannot read the floor, the ceiling or an ancestor is its error.
  Result<std::uint8_t> required_pow_difficulty(std::span<const TxId> parents) const;

  // ---- clocks
  // Days since meta "genesis_timestamp" (genesis_day_index); 0 before it.
  Result<std::uint64_t> epoch_at(Timestamp t) const;

  // ---- switches and slots read fresh at every call
  Result<bool> is_verb_disabled(std::string_view verb) const;
  Result<bool> friendly_loan_verb_retired(std::string_view verb, Timestamp chain_now) const;
  Result<std::optional<Timestamp>> lock_model_activated_at() const;
  Result<bool> lock_transition_model_active(Timestamp chain_now) const;
  // The first recorded halt interval holding `t` strictly inside it; an unreadable, oversized
  // or undecodable record is a Storage error, which every caller treats as a halt.
  struct HaltHit {
    Timestamp halt_ts = 0;
    std::optional<Timestamp> resume_ts;
    std::string ordered_by;
  };
  Result<std::optional<HaltHit>> halt_interval_at(Timestamp t) const;
  // Every recorded halt interval; refused when the record is present but unreadable.
  Result<std::vector<HaltHit>> halt_intervals() const;
  // The sweep brake: true inside an interval and on any failure to read the record (logged);
  // never an error.
  Result<bool> halt_in_effect(Timestamp t) const;
  Result<void> require_registered_sig_scheme(std::uint16_t scheme) const;
  // The claimed purpose (a valid label), or nothing when absent, undecodable or not a valid
  // label; a store that cannot read the claim is its error.
  Result<std::optional<std::string>> read_slot_claim(std::string_view slot) const;
  Result<u128> meta_u128_or(std::string_view key, u128 fallback) const;
  // The chain domain for the engine's own signers and admission; a verb reads it through its
  // view (genesis_params_root, state/engine/services.hpp), which fails with the store's error.
  Bytes32 genesis_params_root_or_zero() const;
  // Meta "signal_schemes" and "contract_kinds": id to name, the entries that read as a
  // registry entry (a nonzero u32 id, a valid name); absent or undecodable reads as empty, and
  // a store that cannot read it is its error (never an empty registry, which would refuse every
  // scheme as unknown).
  Result<std::map<std::uint32_t, std::string>> load_signal_schemes() const;
  Result<std::map<std::uint32_t, std::string>> load_contract_kinds() const;
  // The faucet dispense requirement from its governed slots (defaults where they give none).
  Result<FaucetDispenseParams> faucet_dispense_params() const;
  // The greater of the chain-time mark and `wall` (never below 0): the submission path's now.
  Result<Timestamp> submission_clock(Timestamp wall) const;

  // ---- readers of stored switches and slots for background tasks
  Result<bool> typed_governance_readers_active() const;

 private:
  std::shared_ptr<state::StateDb> db_;
  std::shared_ptr<EngineLatches> latches_;
  std::shared_ptr<LedgerWriteExclusion> ledger_writes_;
  std::shared_ptr<FamilyMemos> memos_;
  struct Notices;
  std::shared_ptr<Notices> notices_;
  struct SweepOverride {
    std::string name;
    SweepFn run;
  };
  std::vector<SweepOverride> sweep_overrides_;
};

// The JSON unsigned integer under `key`, or `fallback` when it is absent or not such an
// integer: the one reading of the engine's numeric meta settings. A store failure is an
// error: a default standing in for a stored value this node could not read would apply the
// transaction differently from every node that could.
Result<u128> meta_u128_or(const state::StateDb& db, std::string_view key, u128 fallback);

// ---- stored switches and slots a verb reads through its view (`c.view.read<&fn>`), never
// through the engine: each fails with the store's error when the store cannot be read.
// The slot's value when it is claimed and set; ReservedSlotNotResolvable otherwise.
Result<std::uint64_t> resolve_reserved_slot(const state::StateDb& db, std::string_view slot);
// The same with "not resolvable" as nothing: only the store's error fails.
Result<std::optional<std::uint64_t>> resolved_reserved_slot(const state::StateDb& db, std::string_view slot);
// Whether the slot is claimed for `purpose`, and its value: a missing claim, a claim naming
// another purpose, or a value that does not read as one counts as not claimed; a store that
// cannot read the slot is its error.
struct ClaimedSlot {
  bool claimed = false;
  std::uint64_t value = 0;
};
Result<ClaimedSlot> claimed_slot_value(const state::StateDb& db, std::string_view slot, std::string_view purpose);
// Meta "loan_chargeoff_enabled": absent is true; present, the sealed JSON boolean, anything
// else a Serialization error.
Result<bool> loan_chargeoff_enabled(const state::StateDb& db);
// The per-wallet share cap of a node-reward payout, in basis points (at most 10,000): the
// governed slot once typed readers are active, else the resolved slot when it holds a valid
// figure, else meta "node_reward_per_wallet_share_cap_bps" (10,000 by default).
Result<std::uint32_t> node_reward_per_wallet_share_cap_bps(const state::StateDb& db);

// Consumes the engine and returns it with the seven sealed values read from the committed
// meta; a key that is absent or malformed stops start-up (no compiled default stands in).
Result<StateEngine> read_sealed_admission_params(StateEngine engine);

struct DerivedDifficulty {
  std::uint8_t difficulty = 0;
  bool clamped = false;
  friend bool operator==(const DerivedDifficulty&, const DerivedDifficulty&) = default;
};
// The derivation alone: closely spaced ancestors raise the floor by up to `max_step`.
DerivedDifficulty derive_pow_difficulty(std::uint8_t floor_cfg, std::uint8_t ceiling_cfg, std::uint8_t max_step,
                                        std::span<const Timestamp> timestamps);

// What the difficulty's ancestry walk keeps of one vertex.
struct PowAncestor {
  Timestamp timestamp = 0;
  std::vector<TxId> parents;
};
// One vertex for the walk: its ancestor view, nothing to leave it out of the walk, or an
// error that ends the walk.
using PowAncestorLoad = std::function<Result<std::optional<PowAncestor>>(const TxId&)>;
// The timestamps the difficulty is derived from: breadth first over the ancestry of
// `parents`, each level in ascending byte order without repeats, each vertex counted once,
// at most POW_ANCESTRY_WINDOW of them. Admission and the work quote read their vertices
// differently but walk them only here, so that both see the same ancestors.
Result<std::vector<Timestamp>> pow_ancestry_timestamps(std::span<const TxId> parents, const PowAncestorLoad& load);

// The floor as admission and the transaction builders see it (never below 20); a store that
// cannot read it is its error.
Result<std::uint8_t> effective_pow_floor(const state::StateDb& db, std::uint8_t fallback);

// The day number stored in meta "last_rotated_epoch" × 86,400 (the largest time when the
// product does not fit); 0 when absent or not 8 bytes. A store failure is an error: read as
// 0 it would tell every sweep timed by it that nothing is due.
Result<Timestamp> last_rotated_epoch_secs(const state::StateDb& db);

}  // namespace tesmir::engine
