#pragma once
// The supply and xQV totals without walking the whole state for every transaction. The
// tracker keeps the ledger of the committed state (what each supply bucket's rows add up to)
// and moves it by what was written since: for every row a bracket wrote, and every row written
// outside a bracket, its old share out and its new share in, both read by the one share
// function the walk reads every row with. Where a row counts is the one table of the supply
// walk; a write the table does not name, a row the walk would refuse, or a state written
// where the tracker could not follow it, makes the tracker walk instead (logged, counted), so
// the answer is always the walk's.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir::state {
class StateDb;
struct UndoEntry;
struct SupplyLedger;
struct SupplyBreakdown;
}

namespace tesmir::engine {

struct SupplyTotals {
  u128 qv = 0;
  u128 xqv = 0;
  friend bool operator==(const SupplyTotals&, const SupplyTotals&) = default;
};

// The full walk, both totals from one reading of the state.
Result<SupplyTotals> walk_supply_totals(const state::StateDb& db);
Result<SupplyTotals> fold_supply_totals(const state::SupplyLedger& ledger);

// Why the ledger could not follow some writes; the text names the kind of write.
struct SupplyUnfollowed {
  std::string kind;
};
// Moves `ledger` by journal entries in write order, `earlier` then `later` (the first entry
// of a key holds its value before them; the store holds its value after them). An unfollowed
// write leaves `ledger` half moved: the caller drops it.
Result<std::optional<SupplyUnfollowed>> follow_supply_writes(const state::StateDb& db,
                                                             std::span<const state::UndoEntry> earlier,
                                                             std::span<const state::UndoEntry> later,
                                                             state::SupplyLedger& ledger);

// `before` (the totals of the state the open bracket opened on) moved by the bracket's writes,
// or nothing when a write is one the tracker does not follow, or the totals move beyond what a
// plain sum shows (a bucket at its saturation or overflow, the Commons index). For inspection.
Result<std::optional<SupplyTotals>> supply_after_bracket(const state::StateDb& db, const SupplyTotals& before);

class SupplyTracker {
 public:
  explicit SupplyTracker(state::StateDb* db = nullptr);
  ~SupplyTracker();
  SupplyTracker(SupplyTracker&&) noexcept;
  SupplyTracker& operator=(SupplyTracker&&) noexcept;

  // ---- the apply path
  // The committed state's totals: the kept ones moved by what the store logged as changed
  // since (writes outside brackets, brackets committed by others), else walked.
  Result<SupplyTotals> before(state::StateDb& db);
  // The totals of the open bracket's state: the kept ones moved by what changed before it
  // opened and by its own writes, else walked.
  Result<SupplyTotals> after(state::StateDb& db);
  // The bracket is about to commit: its writes after `after` are followed too.
  void sealing(state::StateDb& db);
  // It committed: its state is the committed one now.
  void committed(state::StateDb& db);
  // It was rolled back whole: the state is again the one it opened on.
  void rolled_back(const state::StateDb& db);
  // Nothing kept holds any more (a commit of uncertain outcome, a latched node).
  void drop();
  // A walk the caller asked for in place of the tracker's totals (counted, nothing kept).
  Result<SupplyTotals> walk_on_request(state::StateDb& db, std::string cause);

  // ---- outside the apply path
  // Takes the totals from a walk of the state as it is now (start-up, a fixture that wrote
  // behind the store's journal). Not counted as an apply-path walk.
  Result<void> prime(state::StateDb& db);
  // A ledger walked elsewhere for the state as it is now (start-up's own reading).
  void adopt(state::StateDb& db, const state::SupplyLedger& ledger);
  // A ledger walked elsewhere for the state as it was when the store's log of changes under
  // `token` started (`StateDb::follow_outside_writes`, taken before that walk with nothing
  // writing meanwhile): what was written since is followed at the next reading, as any write
  // outside a bracket is.
  void adopt(state::SupplyLedger ledger, std::uint64_t token);
  // The store was changed where no journal saw it: the totals are taken again now, from the
  // store this tracker's engine holds (dropped when that walk fails, or there is no store).
  void forget();

  // ---- what happened
  // Whole-state walks run on the apply path, and why the last one ran.
  std::uint64_t walks() const { return walks_; }
  const std::string& last_walk_cause() const { return last_walk_cause_; }
  // The kept ledger's breakdown and xQV total, brought up to the store as it is now (none when
  // nothing is kept, or only a walk could bring it up). Not a walk, and not counted.
  std::optional<Result<std::pair<state::SupplyBreakdown, u128>>> kept_breakdown(state::StateDb& db);

  // A test switch the node never sets: every answer of `before` and `after` is checked
  // against a walk of the same state (buckets, totals and refusals alike), not counted as a
  // walk, and left out while a read hook counts or fails reads; a difference is counted and
  // the first one described.
  bool verify_with_walks = false;
  std::uint64_t verify_mismatches() const { return mismatches_; }
  const std::string& first_mismatch() const { return first_mismatch_; }

 private:
  Result<SupplyTotals> walk(state::StateDb& db, std::string cause, bool in_bracket);
  std::optional<std::string> take_changes(state::StateDb& db);
  void verify(const state::StateDb& db, std::string_view where, const Result<SupplyTotals>& answer);

  state::StateDb* db_ = nullptr;
  // The committed state's ledger, as of the store's log of changes started under `token_`.
  std::unique_ptr<state::SupplyLedger> kept_;
  std::uint64_t token_ = 0;
  // Changes taken from the store's log that the kept ledger does not have yet: taken when a
  // bracket needed them, and carried to the next reading when that bracket did not commit.
  std::vector<state::UndoEntry> carried_;
  // The open bracket's ledger and how many of its journal entries it has followed.
  std::unique_ptr<state::SupplyLedger> pending_;
  std::size_t pending_entries_ = 0;
  // Why nothing is kept, when something the tracker could not follow dropped it.
  std::string stale_cause_;
  std::uint64_t walks_ = 0;
  std::string last_walk_cause_;
  std::uint64_t mismatches_ = 0;
  std::string first_mismatch_;
};

}  // namespace tesmir::engine
