#pragma once
// The apply loop: the one place where transactions reach the ledger state. It runs on the
// main thread after "node ready", taking in a random rotating order from the inbound
// transaction channel, the ready queue of held vertices whose parent was just applied, and
// the termination signal. Each transaction is admitted and applied inside one atomic bracket;
// an applied one is gossiped and releases its held children, a peer's vertex missing a parent
// is parked in the held pool and the parent asked of the peers (parent_asker.hpp), anything
// else refused is logged and dropped, and the delivering peer is charged against its
// rejected-vertex budget unless the refusal is not its fault.
#include <cstdint>
#include <deque>
#include <expected>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log_budget.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "core/channel.hpp"
#include "node/held_pool.hpp"
#include "node/parent_asker.hpp"
#include "node/pipeline.hpp"

namespace tesmir::p2p {
class RejectionBudget;
}
namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

class LedgerEngine;
class NamedIds;
class Termination;
class VertexOrigins;

inline constexpr std::string_view kDisconnectAtApply = "rejected-vertex budget exhausted at apply";

// The logged estimate of the proof-of-work difficulty over windows of applied transactions.
// Admission never reads it.
struct PowDifficultyEstimate {
  std::uint8_t difficulty = 20;
  std::uint64_t target_interval_ms = 10'000;
  std::uint32_t window = 100;
  std::vector<std::uint64_t> timestamps_ms;

  // Adds an applied transaction's timestamp; the new difficulty when a window closed.
  std::optional<std::uint8_t> record(Timestamp timestamp);
};

struct ApplyLoopContext {
  LedgerEngine* engine = nullptr;
  Receiver<InboundTransaction> inbound;
  Sender<p2p::P2pMessage> gossip;
  Sender<p2p::PeerCommand> commands;
  std::shared_ptr<VertexOrigins> origins;
  // The ids peers have vouched for (named_ids.hpp), which order the asks for missing parents
  // (null: every want is a lone vertex's).
  std::shared_ptr<NamedIds> named;
  std::shared_ptr<p2p::RejectionBudget> budget;
  // The node's budget of lines caused by outside input: a peer's rejected vertices draw from
  // it (null: every line is written).
  std::shared_ptr<LogBudget> log_budget;
  std::shared_ptr<Termination> termination;  // may be null: the loop then ends only with the channel
  std::uint8_t pow_difficulty = 20;
  bool offline = false;
  bool no_telemetry = false;
  // Spawns the executor-withdrawal alerts of an applied transaction (one per ExecutorWithdraw
  // action); empty while that task does not exist.
  std::function<void(const Transaction&)> spawn_executor_withdraw_alerts;
  HeldPool::Limits held_limits{};
  // The clock of the held pool and of the asks for missing parents.
  HeldPool::Now held_now = [] { return std::chrono::steady_clock::now(); };
  // Whether a gap of more than one missing parent is also asked for with a back-fill request:
  // a metered node takes no back-fill answers, so it asks for each parent alone.
  bool ask_backfill = false;
  // Commit in groups: while transactions keep arriving, each one's bracket closes without a
  // sync of the store's log and the loop syncs once for the group, then acknowledges its
  // transactions in order (alerts, gossip, the applied line). Nothing is acknowledged before
  // it is durable. Off, every transaction is synced and acknowledged on its own.
  bool group_commits = false;
  // Hands the writing of an account tree save the loop has begun to the node's background
  // lane (the loop only takes the tree's copy); false when the lane cannot take it. Empty:
  // the loop writes it itself.
  std::function<bool()> write_save_later;
  std::size_t group_max = 256;
  std::chrono::milliseconds group_max_age{20};
  // A transaction whose apply met a failure of this node's store is kept, and every one after
  // it joins it in order, until the store answers: at most this many, of at most these bytes
  // (one past either is let go, and the store's health remembers it for the status reads).
  // The front is tried again after the first wait, the wait doubling up to the last while the
  // store keeps failing.
  std::size_t kept_max = 1'024;
  std::size_t kept_max_bytes = 64u << 20;
  std::chrono::milliseconds retry_first{200};
  std::chrono::milliseconds retry_max{2'000};
  // Where a stop writes the transactions it still keeps, to be queued again, first and in
  // their order, at the next start (empty: nowhere; a stop lets them go).
  std::filesystem::path kept_file;
};

class ApplyLoop {
 public:
  explicit ApplyLoop(ApplyLoopContext ctx);

  // Runs until a signal arrives or every producer is gone; logs why it ended and returns the
  // signal's name, or nothing for a closed channel.
  std::optional<std::string> run();

  // One transaction as the loop processes it. With group commits an applied transaction is
  // acknowledged by the next settle().
  void process(const Transaction& tx, std::optional<VertexOrigin> origin, bool from_ready,
               const SignatureVerdicts* verdicts);

  // Processes the front of the ready queue, if any (what an iteration does when it picks that
  // source); false when the queue was empty.
  bool step_ready();

  // Tries the kept transactions again from the front, in order, when their wait is over: until
  // one meets the store's failure again or a batch is done (what an iteration does first
  // whenever it is due).
  void retry_kept();
  std::size_t kept_len() const { return kept_.size(); }
  // When the kept transactions are next tried: none while nothing is kept or the node latched.
  std::optional<std::chrono::steady_clock::time_point> next_retry() const;
  // The kept transactions are let go (the loop is ending): the store's health remembers each
  // for the status reads, and one line says how many.
  void give_up_kept();
  // What the loop does as it ends: the pending group is settled, the kept transactions are
  // tried once more without waiting, and those the store still refuses are written to the
  // kept file (let go as give_up_kept() does when there is none or it cannot be written).
  void stop_keeping();
  // Queues again, in their order, the transactions a stop wrote to the kept file, and removes
  // the file once they are (what the loop does before anything else). Each goes through the
  // checks any transaction does; a file that does not decode is set aside with a line.
  void take_up_kept_file();

  // Sends the asks for missing parents that are due, within their pace (what an iteration does
  // first whenever one is due).
  void ask_parents();

  // Makes the pending group durable and acknowledges its transactions in order; when the
  // sync fails, the node latches and each of them is reported as uncertain.
  void settle();
  std::size_t pending_len() const { return pending_.size(); }

  const HeldPool& held() const { return pool_; }
  const ParentAsker& asker() const { return asker_; }
  std::size_t ready_len() const { return ready_.size(); }
  std::uint64_t parked_total() const { return parked_total_; }
  std::uint64_t dropped_by_bound() const { return dropped_by_bound_; }
  const PowDifficultyEstimate& difficulty() const { return estimate_; }

 private:
  Result<void> apply(const Transaction& tx, const SignatureVerdicts* verdicts);
  // What process() does with a transaction nothing is kept ahead of; false when its apply met a
  // failure of the store, so that it is to be kept (the store refused it uncommitted).
  bool attempt(const Transaction& tx, const std::optional<VertexOrigin>& origin, bool from_ready,
               const SignatureVerdicts* verdicts);
  // Keeps `tx` behind those kept already, within the bound.
  void keep(const Transaction& tx, std::optional<VertexOrigin> origin, bool from_ready);
  // Writes the kept transactions to the kept file in their order, replacing it whole.
  std::expected<void, std::string> write_kept_file() const;
  void charge(const std::string& peer, const TesmirError& error);
  void credit(const std::string& peer);
  void after_each();
  void acknowledge(const Transaction& tx, bool from_ready);
  // The held vertex `tx` from `from` lacks `parent`: it is asked for unless it is held itself.
  void want_parent(const Transaction& tx, const TxId& parent, const VertexOrigin& from);
  // What the peers have shown of `parent`, which the held vertex `child` lacks; `child_want` the
  // evidence of the want of `child` when it was itself wanted (it answered an ask).
  // What the peers have shown of `parent`, which `child` from `from` lacks; `own_word` when
  // that rests on the word of the child's source alone (parent_asker.hpp: kOwnWordWants).
  struct Vouched {
    Evidence evidence = Evidence::Lone;
    bool own_word = false;
  };
  Vouched parent_evidence(const Transaction& child, const TxId& parent, const VertexOrigin& from,
                          std::optional<Evidence> child_want, bool answered_by_other) const;
  // The ids peers named since the last look raise the wants of them, and of what their held
  // vertices lack.
  void take_named();
  // The vertex `id` is stored now, or was already: it is asked for no more.
  void parent_arrived(const TxId& id);
  // The vertex `id` was refused: when no other copy of it is held and children still wait for
  // it, it is asked for again; when none waits, it is wanted no more.
  void parent_refused(const TxId& id);
  void say_asks_ended();

  struct Pending {
    Transaction tx;
    bool from_ready = false;
  };
  // Whether the node latched a supply halt (it applies nothing from then on).
  bool latched() const;
  // The line for a transaction kept because the node latched while applying it.
  void say_kept_as_latched(const Transaction& tx, const TesmirError& error) const;

  ApplyLoopContext ctx_;
  struct Kept {
    Transaction tx;
    std::optional<VertexOrigin> origin;
    bool from_ready = false;
    std::size_t bytes = 0;
  };
  // Puts one on the kept queue, at its back or its front; the first to wait holds the store's
  // fault open and starts the waits between tries.
  void hold(Kept k, bool at_front);
  std::deque<Kept> kept_;
  std::size_t kept_bytes_ = 0;
  std::chrono::steady_clock::time_point next_retry_{};
  std::chrono::milliseconds retry_wait_{0};
  std::vector<Pending> pending_;
  std::chrono::steady_clock::time_point group_started_{};
  HeldPool pool_;
  std::deque<std::pair<Transaction, VertexOrigin>> ready_;
  ParentAsker asker_;
  // While a run of asks is under way (from its first ask until no parent is wanted): whether it
  // was said, and the asker's counts at its start.
  struct AskRun {
    bool said = false;
    std::uint64_t vertex_asks = 0;
    std::uint64_t backfill_requests = 0;
    std::uint64_t given_up = 0;
    std::chrono::steady_clock::time_point began{};
  };
  std::optional<AskRun> ask_run_;
  std::uint64_t named_seen_ = 0;  // the last of the named ids taken
  std::uint64_t backfill_requests_ = 0;  // sent for missing parents
  PowDifficultyEstimate estimate_;
  std::uint64_t parked_total_ = 0;
  std::uint64_t dropped_by_bound_ = 0;
  std::uint64_t applied_ = 0;
  // The last peer told to the network as having delivered an applied vertex, and when.
  std::string credited_peer_;
  std::chrono::steady_clock::time_point credited_at_{};
};

// The loop's context from the started ledger and pipeline: the apply loop's ends of the
// queues, the shared origin map and budget, the posture, the difficulty and the
// executor-withdrawal alerts on the runtime.
struct Ledger;
struct Args;
class Runtime;
ApplyLoopContext apply_loop_context(Runtime& rt, Ledger& ledger, NodePipeline& pipeline, const Args& args,
                                    std::shared_ptr<Termination> termination);

// Writes the account tree save begun last, if any, and says it with its epoch (what the
// start-up line of a later start names when it takes the save up); a failure is counted by
// the store and said once for each run of failures, and the save that holds after them is
// said too.
void write_saved_account_tree(state::StateDb& db);

// The verb names of a transaction's actions as the log lines show them: ["Transfer", ...].
std::string verbs_text(const Transaction& tx);

}  // namespace tesmir::node
