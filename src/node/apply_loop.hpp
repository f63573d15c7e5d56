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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log_budget.hpp"
#include "core/refusals/refused_transactions.hpp"
#include "core/result.hpp"
#include "core/transaction.hpp"
#include "core/channel.hpp"
#include "node/held_pool.hpp"
#include "node/kept_file.hpp"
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
  // Where a vertex refused for good is recorded, and a parent looked up before its child is held
  // for it (null: nothing recorded, every missing parent waited for).
  std::shared_ptr<RefusedVertices> refused_vertices;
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
  // Where the kept transactions are journaled, from the loop pass that kept each until it is
  // applied or refused (node/kept_file.hpp), to be queued again, first and in their order, at
  // the next start (empty: nowhere; a stop lets them go). The file keeps this many bytes
  // allocated ahead of its end, so that a full disk does not stop its writes.
  std::filesystem::path kept_file;
  std::size_t kept_file_reserve = std::size_t{4} << 20;
  // The transactions refused at apply, for the status reads (may be null: none remembered).
  std::shared_ptr<RefusedTransactions> refused;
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
  // A store that stopped taking writes after it failed one is opened again in place, once its
  // disk has room, at the pace of the tries (what an iteration does first whenever it is due);
  // when it cannot be brought back in this process, the loop ends (store_lost).
  void tend_store();
  std::optional<std::chrono::steady_clock::time_point> next_store_try() const;
  bool store_lost() const { return store_lost_; }
  // How many kept transactions a stop could not write to the kept file (0: none was lost).
  std::size_t kept_unwritten() const { return kept_unwritten_; }
  // The kept transactions are let go (the loop is ending): the store's health remembers each
  // for the status reads, and one line says how many.
  void give_up_kept();
  // What the loop does as it ends: the pending group is settled, the kept transactions are
  // tried once more without waiting, and the kept file is synced with those the store still
  // refuses (those it does not hold on disk then are let go as give_up_kept() does; all of
  // them when there is no file).
  void stop_keeping();
  // Opens the kept file and queues again, in their order, the transactions it keeps (what the
  // loop does before anything else): each goes through the checks any transaction does, and
  // its record is removed once it is applied or refused, so that a kill meanwhile loses none.
  // Damage loses only what follows it: the rest is set aside with a line.
  void take_up_kept_file();
  // Writes and syncs what was journaled to the kept file since the last time (what the loop
  // does once for each pass: when it waits, or while it is busy once the group's age has
  // passed); a failure is tried again after a wait, the transactions kept in memory meanwhile.
  void sync_kept_file();
  const KeptFile* kept_file() const { return file_.get(); }
  // Says when this node begins to disagree with its peers (a vertex a peer shows it holds is
  // refused here for a nonce spent here by another transaction, or descends from such a vertex)
  // and when no peer shows such a vertex any more: one line each, the refusals counted between
  // (what the loop does after each such refusal, and on a pace while one stands).
  void watch_disagreement();

  // Sends the asks for missing parents that are due, within their pace (what an iteration does
  // first whenever one is due).
  void ask_parents();

  // Makes the pending group durable and acknowledges its transactions in order. When the store
  // refused the sync with a stop of its writes, the group waits for the store to be opened again
  // and is acknowledged after a sync there (tend_store); when the sync fails otherwise, the node
  // latches and each of them is reported as uncertain.
  void settle();
  std::size_t pending_len() const { return pending_.size(); }
  std::size_t unsynced_len() const { return unsynced_.size(); }
  // When a group whose sync was refused is tried again without a reopen (the store said no
  // stop): none while none waits or the store is stopped (tend_store does both).
  std::optional<std::chrono::steady_clock::time_point> next_unsynced_try() const;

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
  // Keeps `tx` behind those kept already, within the bound: once (a copy of one kept already,
  // or of a stored vertex, is not kept again), and a peer's within its share. A peer's vertex
  // whose presence in the store cannot be read is dropped uncharged (the peer can send it
  // again); a wallet's is kept.
  void keep(const Transaction& tx, std::optional<VertexOrigin> origin, bool from_ready);
  // The kept file, opened at its first use (the take-up, or the first transaction kept);
  // null when there is none or it cannot be opened.
  KeptFile* file();
  // `tx` is stored now (applied, or a copy of a stored one): its record is removed and any
  // refusal remembered of it is forgotten.
  void settled(const TxId& id);
  // Remembers a refusal the loop logs, in the register and in the kept file; `refused_parent`
  // the parent refused here for good that `tx` was refused with. True when it wrote the
  // refusal's line itself (a conflicting spend met for the first time).
  bool remember_refusal(const Transaction& tx, const std::optional<VertexOrigin>& origin, bool from_ready,
                        const TesmirError& error, bool signed_nonce, const std::optional<TxId>& refused_parent);
  // Whether `tx`'s sender signed it (engine::signed_by_its_sender); false where the store
  // cannot tell.
  bool sender_signed(const Transaction& tx) const;
  // The wait after one that failed: doubled, from the first wait up to the last.
  std::chrono::milliseconds next_wait(std::chrono::milliseconds wait) const {
    return std::min(ctx_.retry_max, std::max(ctx_.retry_first, wait * 2));
  }
  // A peer's vertex held for a parent refused here: when its sender signed it and the parent
  // divides, it waits on a refused parent, and is remembered so (it will not apply here while
  // the parent is refused).
  void remember_waiting(const Transaction& tx, const VertexOrigin& from, const TxId& parent);
  // The transaction applied here with `tx`'s sender and nonce, in this run or before (the
  // store's index of them).
  std::optional<TxId> applied_in_place(const Transaction& tx) const;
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
  // The groups whose sync the stopped store refused, acknowledged once a reopen's sync takes
  // them; and a group whose sync failed otherwise, kept for the next start with the node
  // latched, since only start-up recovery can tell what of it reached the disk.
  void settle_unsynced();
  void take_unsynced();
  void keep_uncertain(std::vector<Pending> group, const TesmirError& cause);
  // They were acknowledged to whoever sent them and came before everything still kept: they go
  // to the queue's front, in order, for the stop to write.
  void keep_at_front(const std::vector<Pending>& group);
  // The first transaction applied and not yet durable (in a group that waits for its sync or
  // for the store's reopen) that `match` takes, if any.
  template <class Match>
  const Transaction* awaiting_sync(const Match& match) const;

  ApplyLoopContext ctx_;
  struct Kept {
    Transaction tx;
    std::optional<VertexOrigin> origin;
    bool from_ready = false;
    std::size_t bytes = 0;
    std::int64_t place = 0;  // its order in the kept file
    KeptFrom from = KeptFrom::wallet;
    std::string peer;  // for the kept file: the peer that delivered it, if known
  };
  Kept kept_of(const Transaction& tx, std::optional<VertexOrigin> origin, bool from_ready, std::size_t bytes) const;
  // Puts one on the kept queue, at its back or its front, and journals it; the first to wait
  // holds the store's fault open and starts the waits between tries.
  void hold(Kept k, bool at_front);
  // Takes the front off the queue (it is tried).
  Kept take_front();
  void clear_kept();
  std::deque<Kept> kept_;
  std::set<TxId> kept_ids_;
  std::size_t kept_bytes_ = 0;
  std::size_t peer_kept_ = 0;
  std::size_t peer_kept_bytes_ = 0;
  std::int64_t back_place_ = 0;
  std::int64_t front_place_ = 0;
  // The kept file; what a start found in it, until taken up.
  std::unique_ptr<KeptFile> file_;
  bool file_tried_ = false;
  std::vector<KeptEntry> file_entries_;
  std::optional<std::chrono::steady_clock::time_point> file_dirty_since_;
  std::optional<std::chrono::steady_clock::time_point> file_retry_at_;
  std::chrono::milliseconds file_wait_{0};
  std::uint64_t file_failures_ = 0;
  // When the kept file is next written, if anything waits for it.
  std::optional<std::chrono::steady_clock::time_point> next_file_write() const;
  // The disagreement with the peers standing, as said (its start, the refusals recorded then).
  struct Disagreeing {
    std::chrono::steady_clock::time_point began;
    std::uint64_t recorded_at_start = 0;
    std::size_t most = 0;
  };
  std::optional<Disagreeing> disagreeing_;
  std::chrono::steady_clock::time_point next_disagreement_check_{};
  std::chrono::steady_clock::time_point next_retry_{};
  std::chrono::milliseconds retry_wait_{0};
  // tend_store's pace (0: the stop it looks after is not met yet), and whether it gave up.
  std::chrono::steady_clock::time_point next_reopen_{};
  std::chrono::milliseconds reopen_wait_{0};
  bool stop_noticed_ = false;
  bool store_lost_ = false;
  std::size_t kept_unwritten_ = 0;
  std::vector<Pending> pending_;
  // Applied, their sync refused by a store that stopped taking writes: they wait for it to be
  // opened again (settle_unsynced), in the order they were applied.
  std::vector<Pending> unsynced_;
  std::chrono::steady_clock::time_point next_unsynced_try_{};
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
