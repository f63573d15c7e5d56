#pragma once
// What this node knows of its own store's failures, for the health answer and the log. Every
// part of the node that meets a failure of the store says so here (the apply path, submission,
// the RPC reads, the audits); a fault begins with the first failure and ends when the store
// answers again. The log has one line when a fault begins and one when it ends, with what was
// refused and retried meanwhile; the pair draws once from the node's log budget, at the begin. Owned by
// the store handle it watches: two stores in one process share nothing.
//
// A fault ends only on what proves the disk answers: a transaction applied, a walk of the whole
// state, or a test read of the store's table files (StateDb::test_read). One read answered is
// no proof: the store's cache may have answered it from memory while the disk still fails.
//
// What it tells a caller never holds a local path: the store's texts name its files, and the
// health answer and the RPC errors are read by whoever can reach the node.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tesmir {
class LogBudget;
}

namespace tesmir::state {

// What a client is told of a failure of the store, in place of the store's own text.
inline constexpr std::string_view kStoreUnreadableText = "storage error: the node's store could not be read";

struct StoreFaultFigures {
  std::string store;               // the store watched
  bool failing = false;            // a fault stands
  std::uint64_t faults = 0;        // the faults begun since the node started
  std::uint64_t failures = 0;      // failures met in the standing fault (the last one when none stands)
  std::uint64_t refused = 0;       // transactions and answers refused for it, likewise
  std::uint64_t retries = 0;       // transactions tried again while it stood, likewise
  std::uint64_t resumes = 0;       // times the store, stopped after a failed write, was asked to take writes again
  std::string where;               // what met the last failure: "apply", "submission", "read", "audit"
  std::string last_error;          // the last failure's text, without any local path
  std::int64_t last_failed_at = 0;  // unix seconds of the last failure; 0: never failed
  std::int64_t since = 0;           // unix seconds the standing (or last) fault began
  std::int64_t answered_at = 0;     // unix seconds the last fault ended; 0: none ended
  // The free space of the store's disk as last seen, against the floor below which the node
  // takes no writes of its own (0: no floor is watched); below it the disk is full.
  bool disk_full = false;
  std::uint64_t disk_free_bytes = 0;
  std::uint64_t disk_floor_bytes = 0;
  // Unix seconds the disk was last seen below its floor (0: never), and whether it is held full
  // though it has room again (a disk that filled again soon after it had room must keep room
  // for `disk_hold_ms` before the node writes again).
  std::int64_t disk_full_at = 0;
  bool disk_held = false;
  std::uint64_t disk_hold_ms = 0;
  // Why only a restart brings the store back, once this process could not (empty: it can).
  std::string restart_needed;
};

class StoreHealth {
 public:
  using TxKey = std::array<std::uint8_t, 32>;
  using WallNow = std::function<std::int64_t()>;
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // `local_paths`: the directory texts the store's errors may name, taken out of every text
  // this hands on.
  explicit StoreHealth(std::string store, std::vector<std::string> local_paths = {});

  void set_local_paths(std::vector<std::string> local_paths);
  // The budget the begin and end lines draw from (none: each is written).
  void set_log_budget(std::shared_ptr<LogBudget> budget);
  // The wall clock the times are read from (default: the system clock).
  void set_wall_clock(WallNow now);
  // The monotonic clock the settle and hold times are read from (default: steady_clock).
  void set_steady_clock(SteadyNow now);

  // A failure met by `where`, with the store's whole text (logged once a fault, never answered).
  void failed(std::string_view where, std::string_view text);
  // How much an answer of the store proves.
  enum class Answer {
    read,         // one read answered (perhaps from the store's cache): proves nothing of the disk
    test_read,    // a test read of the store's table files reached them and answered
    whole_state,  // a walk of the whole state answered
    applied,      // a transaction applied
  };
  // The store answered `where`. A transaction applied, or a walk of the whole state, is proof
  // enough; a test read ends the fault once a moment has passed since the last failure, so
  // that a read between two that failed does not end and begin it again; a read alone never
  // ends it. While the fault is held open, only a transaction applied ends it.
  void answered(std::string_view where, Answer proof = Answer::read);
  // While the apply loop keeps transactions the store refused, what other parts of the store
  // answer proves nothing of the part those need: the fault stands until one of them applies
  // (or the loop lets them go).
  void hold_open(bool held);
  // Counts a transaction or answer refused for the fault, and a transaction tried again.
  void refused(std::uint64_t n = 1);
  void retried();
  // Counts one request that the store take writes again after it stopped taking them.
  void resumed();
  // The disk's free space as just seen, against the floor. Below the floor the disk is full:
  // one line when that begins, one when it has room again (a sixteenth of the floor above it,
  // so that a disk at its floor does not say so again and again), the pair one draw from the
  // budget; a failure met meanwhile is the full disk's and begins no fault of its own. A disk
  // that fills again soon after it had room is held full until it has kept room for a while,
  // that while doubling with each such swing: a disk swinging around its floor gives a few
  // pairs of lines, not one a swing.
  void disk_seen(std::uint64_t free_bytes, std::uint64_t floor_bytes);
  // How long the room must stay before a full disk that swung ends (0: not held), and the
  // longest such hold.
  static constexpr std::chrono::milliseconds kDiskHoldFirst{1'000};
  static constexpr std::chrono::milliseconds kDiskHoldMost{8'000};
  // A disk full again within this of its last end swung.
  static constexpr std::chrono::milliseconds kDiskSwingWindow{30'000};
  bool disk_full() const;
  std::uint64_t disk_free_bytes() const;
  // This process cannot bring the store back: said once, with why, and shown from then on.
  void restart_needed(std::string_view why);

  // A transaction this node acknowledged and then let go unapplied for a fault of its store
  // (pushed out of its bounded queue, or left there by a stop): remembered for the status
  // reads, the latest `kRefusedKept` of them.
  static constexpr std::size_t kRefusedKept = 4096;
  void gave_up(const TxKey& id);
  bool gave_up_on(const TxKey& id) const;
  std::uint64_t given_up() const;

  StoreFaultFigures figures() const;
  bool failing() const;
  // `text` with every local path taken out: the store's directories, and each word that begins
  // with a path separator, read as "<file>".
  std::string without_paths(std::string_view text) const;
  // Whether `text` names one of the store's directories.
  bool holds_local_path(std::string_view text) const;

 private:
  void say_ended_locked(std::int64_t now_wall);
  void set_failing_locked(bool failing);
  bool allow_line();

  mutable std::mutex mu_;
  // f_.failing as the callers that only ask read it, without the lock.
  std::atomic<bool> failing_{false};
  std::vector<std::string> paths_;
  std::shared_ptr<LogBudget> budget_;
  WallNow wall_;
  SteadyNow steady_;
  StoreFaultFigures f_;
  std::chrono::steady_clock::time_point last_failed_{};
  std::chrono::steady_clock::time_point began_{};
  bool held_open_ = false;
  // Whether the standing (or last) fault's begin line was written: its end line is written
  // only then, so that the two are one draw from the budget and never an end without a begin.
  bool said_begin_ = false;
  std::atomic<bool> disk_full_{false};
  std::atomic<std::uint64_t> disk_free_{0};
  bool said_disk_begin_ = false;
  std::chrono::steady_clock::time_point disk_began_{};
  // When the disk was last seen to end a full spell (to tell a swing), and since when the
  // room of a held disk has stood (none: not seen yet).
  std::chrono::steady_clock::time_point disk_ended_{};
  bool disk_ended_once_ = false;
  std::optional<std::chrono::steady_clock::time_point> disk_room_since_;
  std::chrono::milliseconds disk_hold_{0};
  std::set<TxKey> given_up_;
  std::deque<TxKey> given_up_order_;
  std::uint64_t given_up_total_ = 0;
};

}  // namespace tesmir::state
