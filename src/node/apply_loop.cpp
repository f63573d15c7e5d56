#include "node/apply_loop.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <utility>

#include "core/clock.hpp"
#include "core/log_budget.hpp"
#include "crypto/encoding.hpp"
#include "node/cli.hpp"
#include "node/disk_watch.hpp"
#include "node/ledger_engine.hpp"
#include "node/startup.hpp"
#include "node/stored_copy.hpp"
#include "node/log.hpp"
#include "node/named_ids.hpp"
#include "node/runtime.hpp"
#include "node/supply_halt.hpp"
#include "node/tasks.hpp"
#include "node/vertex_origins.hpp"
#include "node/withdraw_alert.hpp"
#include "p2p/rejection_budget.hpp"
#include "state/db.hpp"
#include "state/store_health.hpp"
#include "state/stores/applied_nonces.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/refusals.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

// Refusals that say nothing about the peer that relayed the vertex: a stale nonce, a copy or
// an early arrival, and faults of this node's own store or supply.
bool exempt_from_charge(const TesmirError& e) {
  return e.is(ErrorKind::InvalidNonce) || e.is(ErrorKind::DuplicateVertex) || e.is(ErrorKind::UnknownParent) ||
         e.is(ErrorKind::Serialization) || e.is(ErrorKind::Storage) || e.is(ErrorKind::SupplyHaltLatched);
}

// The parent an UnknownParent refusal names, when its text is 32 bytes of hexadecimal.
std::optional<TxId> missing_parent(const TesmirError& e) {
  if (!e.is(ErrorKind::UnknownParent)) return std::nullopt;
  const FieldValue* f = e.field("0");
  if (f == nullptr) return std::nullopt;
  const auto* text = std::get_if<std::string>(&f->storage());
  if (text == nullptr) return std::nullopt;
  auto bytes = crypto::hex_decode_array<32>(*text);
  if (!bytes) return std::nullopt;
  return TxId{*bytes};
}

}  // namespace

std::string verbs_text(const Transaction& tx) {
  std::string out = "[";
  for (std::size_t i = 0; i < tx.actions.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += tx.actions[i].verb_name();
    out += '"';
  }
  out += ']';
  return out;
}

std::optional<std::uint8_t> PowDifficultyEstimate::record(Timestamp timestamp) {
  timestamps_ms.push_back(static_cast<std::uint64_t>(timestamp) * 1'000);
  const std::size_t n = timestamps_ms.size();
  if (n < window || n < 2) return std::nullopt;
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t a = timestamps_ms[i - 1], b = timestamps_ms[i];
    if (b > a) sum += b - a;
  }
  std::uint8_t next;
  if (sum < n - 1) {
    next = static_cast<std::uint8_t>(std::min<unsigned>(difficulty + 1u, engine::POW_MAX_DIFFICULTY));
  } else {
    const std::uint64_t mean = sum / (n - 1);
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(difficulty), target_interval_ms, &product))
      product = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t raw = product / mean;
    next = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(raw, engine::POW_MIN_DIFFICULTY, engine::POW_MAX_DIFFICULTY));
  }
  difficulty = next;
  timestamps_ms.clear();
  return next;
}

ApplyLoop::ApplyLoop(ApplyLoopContext ctx)
    : ctx_(std::move(ctx)), pool_(ctx_.held_limits, ctx_.held_now) {
  estimate_.difficulty = ctx_.pow_difficulty;
  if (ctx_.engine) state_engine(*ctx_.engine).defer_commit_sync = ctx_.group_commits;
}

Result<void> ApplyLoop::apply(const Transaction& tx, const SignatureVerdicts* verdicts) {
  if (latched()) return fail(TesmirError::SupplyHaltLatched());
  // From before the bracket opens until it is committed or rolled back: a sweep write waits
  // for the transaction to end instead of joining its bracket.
  engine::StateEngine& e = state_engine(*ctx_.engine);
  std::lock_guard exclusive(e.ledger_writes());
  return engine::apply_transaction(e, tx, verdicts);
}

void ApplyLoop::credit(const std::string& peer) {
  // Eviction only asks which peers delivered last: one notice a second of the same peer is
  // enough, and a full command queue (disconnects waiting) skips it rather than waiting.
  const auto now = std::chrono::steady_clock::now();
  if (peer == credited_peer_ && now - credited_at_ < std::chrono::seconds(1)) return;
  p2p::PeerCommand c{p2p::PeerCommand::Kind::Delivered, peer, {}};
  if (ctx_.commands.try_send(c) != SendOutcome::Sent) return;
  credited_peer_ = peer;
  credited_at_ = now;
}

void ApplyLoop::charge(const std::string& peer, const TesmirError& error) {
  if (!ctx_.budget || !ctx_.budget->record_rejection(peer)) return;
  if (!ctx_.log_budget || ctx_.log_budget->allow_peer(peer, std::chrono::steady_clock::now()))
    log::event(Level::Warn, log::kNode, "peer exhausted its rejected-vertex budget at apply — disconnecting",
             {Field("peer", peer), Field("rejections", static_cast<unsigned>(ctx_.budget->rejections(peer))),
              Field("budget", static_cast<unsigned>(ctx_.budget->limit())), Field("error", error.message())});
  // A closed command queue ends the wait without further effect.
  (void)ctx_.commands.send_blocking(disconnect_request(peer, std::string(kDisconnectAtApply)));
}

namespace {
void save_failed(const state::StateDb& db, const TesmirError& error) {
  const auto failures = db.account_tree_save_failures();
  if (failures.in_a_row != 1) return;
  log::event(Level::Warn, log::kNode,
             "failed to keep the account state tree; a start after a kill re-reads the rows written since the last keep",
             {Field("error", error.message()), Field("failures", static_cast<unsigned long long>(failures.total))});
}
}  // namespace

void write_saved_account_tree(state::StateDb& db) {
  const auto before = db.account_tree_save_failures();
  auto saved = db.write_account_tree_save();
  if (!saved) return save_failed(db, saved.error());
  if (!*saved) return;
  const auto epoch = static_cast<unsigned long long>(db.saved_account_tree_epoch().value_or(0));
  if (before.in_a_row > 0)
    log::event(Level::Info, log::kNode, "account state tree kept again",
               {Field("failures", static_cast<unsigned long long>(before.total)), Field("epoch", epoch)});
  else
    log::event(Level::Info, log::kNode, "account state tree kept", {Field("epoch", epoch)});
}

void ApplyLoop::after_each() {
  // Between transactions, with no bracket of this loop open: the account tree is saved anew
  // once enough rows changed, which bounds what a start after a kill re-reads. The loop
  // takes the tree's copy; its bytes are written beside the loop.
  if (ctx_.engine) {
    state::StateDb& db = state_engine(*ctx_.engine).db();
    auto begun = db.begin_account_tree_save(true);
    if (!begun) save_failed(db, begun.error());
    else if (*begun && !(ctx_.write_save_later && ctx_.write_save_later())) write_saved_account_tree(db);
  }
  if (applied_ > 0 && ready_.empty()) {
    log::event(Level::Info, log::kNode, "backfill: applied held vertices once their parents arrived",
               {Field("applied", static_cast<unsigned long long>(applied_)),
                Field("still_held", static_cast<unsigned long long>(pool_.len())), Field("pool_empty", pool_.len() == 0)});
    applied_ = 0;
  }
}

void ApplyLoop::process(const Transaction& tx, std::optional<VertexOrigin> origin, bool from_ready,
                        const SignatureVerdicts* verdicts) {
  // Behind a transaction kept for a failure of the store, in order: each is tried once those
  // before it applied. A latched node applies nothing, so there it is refused, with the
  // latch's reason, as any other.
  if (!kept_.empty() && !latched()) return keep(tx, std::move(origin), from_ready);
  if (!attempt(tx, origin, from_ready, verdicts)) keep(tx, std::move(origin), from_ready);
}

ApplyLoop::Kept ApplyLoop::kept_of(const Transaction& tx, std::optional<VertexOrigin> origin, bool from_ready,
                                   std::size_t bytes) const {
  Kept k{tx, std::move(origin), from_ready, bytes, 0, KeptFrom::wallet, {}};
  if (k.origin || from_ready) k.from = KeptFrom::peer;
  if (k.origin) k.peer = k.origin->peer;
  return k;
}

void ApplyLoop::keep(const Transaction& tx, std::optional<VertexOrigin> origin, bool from_ready) {
  // One entry per transaction: a copy sent again while it is kept is answered by the first.
  if (kept_ids_.contains(tx.tx_id)) return;
  state::StateDb& db = state_engine(*ctx_.engine).db();
  state::StoreHealth& health = db.store_health();
  const bool from_peer = origin || from_ready;
  // A copy of a stored vertex is not kept: it would only be refused as one once the store
  // answers. A peer's vertex whose presence cannot be read is dropped without a charge (the
  // fault is this node's, and the peer can send it again); a wallet's is kept. A latched node
  // cannot vouch for what it reads as stored, and keeps what it was given, as does one whose
  // store still holds the rows of a refused bracket (its own vertex among them).
  if (!latched() && !db.undo_owed()) {
    if (const auto stored = db.vertex_exists(tx.tx_id); stored && *stored) {
      return settled(tx.tx_id);
    } else if (!stored && from_peer) {
      health.refused();
      return;
    }
  }
  const std::size_t bytes = encode_transaction_wire(tx).size();
  // Peers' vertices take at most half of either bound, so that what peers send (replayed or
  // new) never pushes out a wallet's transaction.
  const bool past_peer_share =
      from_peer && (peer_kept_ >= ctx_.kept_max / 2 || peer_kept_bytes_ + bytes > ctx_.kept_max_bytes / 2);
  if (past_peer_share || kept_.size() >= ctx_.kept_max || kept_bytes_ + bytes > ctx_.kept_max_bytes) {
    // Counted, not said one by one: the line that ends the fault carries the count.
    health.gave_up(tx.tx_id.bytes);
    health.refused();
    return;
  }
  Kept k = kept_of(tx, std::move(origin), from_ready, bytes);
  k.place = ++back_place_;
  hold(std::move(k), false);
}

void ApplyLoop::hold(Kept k, bool at_front) {
  if (kept_.empty()) {
    retry_wait_ = ctx_.retry_first;
    next_retry_ = ctx_.held_now() + retry_wait_;
    // Other rows the store answers meanwhile say nothing of those this one needs.
    state_engine(*ctx_.engine).db().store_health().hold_open(true);
  }
  // On disk from this pass on (a transaction the file holds already keeps its record).
  if (KeptFile* f = file()) {
    f->keep(KeptEntry{k.place, k.from, k.peer, k.tx, 0, 0});
    if (!file_dirty_since_) file_dirty_since_ = ctx_.held_now();
  }
  kept_bytes_ += k.bytes;
  if (k.from == KeptFrom::peer) {
    ++peer_kept_;
    peer_kept_bytes_ += k.bytes;
  }
  kept_ids_.insert(k.tx.tx_id);
  if (at_front) kept_.push_front(std::move(k));
  else kept_.push_back(std::move(k));
}

ApplyLoop::Kept ApplyLoop::take_front() {
  Kept k = std::move(kept_.front());
  kept_.pop_front();
  kept_ids_.erase(k.tx.tx_id);
  kept_bytes_ -= std::min(kept_bytes_, k.bytes);
  if (k.from == KeptFrom::peer) {
    peer_kept_ -= std::min<std::size_t>(peer_kept_, 1);
    peer_kept_bytes_ -= std::min(peer_kept_bytes_, k.bytes);
  }
  return k;
}

KeptFile* ApplyLoop::file() {
  if (file_ || file_tried_ || ctx_.kept_file.empty()) return file_.get();
  file_tried_ = true;
  auto opened = KeptFile::open(KeptFile::Settings{ctx_.kept_file, ctx_.kept_file_reserve});
  if (!opened) {
    // Left as it is for the next start; this run keeps what it keeps in memory only.
    log::event(Level::Error, log::kNode,
               "failed to open the file of transactions kept for a failure of the store: it is left as it is, and "
               "what this run keeps is kept in memory only",
               {Field("file", ctx_.kept_file.string()), Field("error", opened.error())});
    return nullptr;
  }
  file_ = std::move(opened->file);
  KeptFileRead& read = opened->read;
  if (!read.damage.empty())
    log::event(Level::Error, log::kNode,
               "the file of transactions kept for a failure of the store is damaged: the records written whole before "
               "the damage are queued again, and the rest is set aside",
               {Field("file", ctx_.kept_file.string()), Field("error", read.damage),
                Field("whole_bytes", static_cast<unsigned long long>(read.whole)),
                Field("kept", static_cast<unsigned long long>(read.kept.size())),
                Field("set_aside", opened->set_aside ? opened->set_aside->string() : std::string()),
                Field("set_aside_error", opened->set_aside_error)});
  if (read.undecodable > 0)
    log::event(Level::Error, log::kNode,
               "kept transactions this binary cannot decode are passed over",
               {Field("file", ctx_.kept_file.string()), Field("count", static_cast<unsigned long long>(read.undecodable)),
                Field("error", read.undecodable_error)});
  if (file_->reserve_failures() > 0)
    log::event(Level::Warn, log::kNode,
               "no space could be reserved ahead for the file of kept transactions: a full disk may stop its writes",
               {Field("file", ctx_.kept_file.string()), Field("error", file_->last_reserve_error())});
  // The refusals it remembers answer the status reads again.
  if (ctx_.refused)
    for (const KeptRefusal& r : read.refusals)
      ctx_.refused->record(RefusedTransactions::Refusal{
          r.id, r.from == KeptFrom::peer ? RefusedTransactions::Origin::peer : RefusedTransactions::Origin::wallet,
          {}, {}, r.kind, r.text, r.at, r.applied_in_place, std::nullopt, r.applied_in_place.has_value()});
  for (const KeptEntry& e : read.kept) {
    back_place_ = std::max(back_place_, e.place);
    front_place_ = std::min(front_place_, e.place);
  }
  file_entries_ = std::move(read.kept);
  if (file_->dirty()) file_dirty_since_ = ctx_.held_now();
  return file_.get();
}

template <class Match>
const Transaction* ApplyLoop::awaiting_sync(const Match& match) const {
  for (const auto* group : {&unsynced_, &pending_})
    for (const Pending& p : *group)
      if (match(p.tx)) return &p.tx;
  return nullptr;
}

void ApplyLoop::settled(const TxId& id) {
  // Applied and not yet durable: its record stays until its group is acknowledged.
  if (awaiting_sync([&id](const Transaction& tx) { return tx.tx_id == id; })) return;
  if (file_ && file_->holds(id)) {
    file_->done(id);
    if (!file_dirty_since_) file_dirty_since_ = ctx_.held_now();
  }
  if (ctx_.refused) ctx_.refused->forget(id);
}

bool ApplyLoop::remember_refusal(const Transaction& tx, const std::optional<VertexOrigin>& origin, bool from_ready,
                                 const TesmirError& error, bool signed_nonce, const std::optional<TxId>& refused_parent) {
  KeptFrom from = origin || from_ready ? KeptFrom::peer : KeptFrom::wallet;
  std::string peer = origin ? origin->peer : std::string();
  const bool in_file = file_ && file_->holds(tx.tx_id);
  // One the file kept was taken up from it: it came as the file says.
  if (in_file && !origin && !from_ready)
    if (auto f = file_->from_of(tx.tx_id)) {
      from = f->first;
      peer = f->second;
    }
  const std::int64_t at = ctx_.refused ? ctx_.refused->now() : system_clock().unix_seconds().value_or(0);
  // A nonce spent here by another transaction names it.
  std::optional<TxId> in_place;
  if (signed_nonce) in_place = applied_in_place(tx);
  bool told = false;
  if (ctx_.refused) {
    // What a holder could have applied: a signed spend of a nonce another transaction spent
    // here, or a signed vertex whose refused parent is one (what anyone can write divides nothing).
    const bool divides =
        in_place.has_value() || (refused_parent && ctx_.refused->divides(*refused_parent) && sender_signed(tx));
    const bool known = ctx_.refused->find(tx.tx_id).has_value();
    ctx_.refused->record(RefusedTransactions::Refusal{
        tx.tx_id, from == KeptFrom::peer ? RefusedTransactions::Origin::peer : RefusedTransactions::Origin::wallet, peer,
        origin ? origin->source() : std::string(), std::string(error.name()), error.message(), at, in_place,
        refused_parent, divides});
    if (divides && from == KeptFrom::peer) {
      // Told once for the vertex, in place of the refusal's own line: whether it stands for a
      // division is the signal's to say, once a peer shows it holds the vertex.
      if (!known) {
        told = true;
        const auto entry = ctx_.refused->find(tx.tx_id);
        if (!ctx_.log_budget || peer.empty() || ctx_.log_budget->allow_peer(peer, std::chrono::steady_clock::now()))
          log::event(Level::Warn, log::kNode,
                     "transaction rejected (not stored, not re-gossiped): a conflicting spend was offered and refused",
                     {Field("tx_id", tx.tx_id.to_hex()), Field("verbs", verbs_text(tx)), Field("error", error.message()),
                      Field("applied_in_place", in_place ? in_place->to_hex() : std::string()),
                      Field("refused_parent", refused_parent ? refused_parent->to_hex() : std::string()),
                      Field("held_by_a_peer", entry && entry->last_held > 0), Field("peer", peer)});
      }
      watch_disagreement();
    }
  }
  if (in_file) {
    file_->refused(KeptRefusal{tx.tx_id, from, at, std::string(error.name()), error.message(), in_place});
    if (!file_dirty_since_) file_dirty_since_ = ctx_.held_now();
  }
  return told;
}

std::optional<TxId> ApplyLoop::applied_in_place(const Transaction& tx) const {
  // Applied in a group not yet synced, or before: the store files every applied transaction
  // under its sender and nonce, so the name outlives this run and any number of applies.
  if (const Transaction* other = awaiting_sync([&tx](const Transaction& p) {
        return p.from == tx.from && p.nonce == tx.nonce && p.tx_id != tx.tx_id;
      }))
    return other->tx_id;
  if (!ctx_.engine) return std::nullopt;
  state::StateDb& db = state_engine(*ctx_.engine).db();
  const state::StoreFaultMark mark;
  const auto found = state::applied_for_nonce(db, tx.from, tx.nonce);
  if (!found) {
    // The refusal stands; only the name of what took its place is missing, and the status read
    // answers without it. The failure is the store's health's (its signal red), so a division
    // this read could not see is never passed off as agreement.
    if (mark.moved()) db.store_health().failed("peer", mark.last_text());
    db.store_health().refused();
    log::event(Level::Warn, log::kNode, "failed to read which transaction spent a refused transaction's nonce",
               {Field("tx_id", tx.tx_id.to_hex()), Field("error", found.error().message())});
    return std::nullopt;
  }
  if (!*found || **found == tx.tx_id) return std::nullopt;
  return *found;
}

bool ApplyLoop::sender_signed(const Transaction& tx) const {
  if (!ctx_.engine) return false;
  const auto signed_by = engine::signed_by_its_sender(state_engine(*ctx_.engine), tx);
  // A signature the store cannot read the account for marks nothing: the refusal is kept as
  // a refusal, without the name of another history.
  return signed_by.has_value() && *signed_by;
}

void ApplyLoop::remember_waiting(const Transaction& tx, const VertexOrigin& from, const TxId& parent) {
  // Only a signed vertex whose parent divides: one held for a parent refused for what anyone can
  // write (an unknown account, a bad signature) waits on nothing a holder could have applied.
  if (!ctx_.refused || !ctx_.refused->divides(parent) || !sender_signed(tx)) return;
  ctx_.refused->record(RefusedTransactions::Refusal{
      tx.tx_id, RefusedTransactions::Origin::peer, from.peer, from.source(), "UnknownParent",
      "waiting on its parent " + parent.to_hex() + ", which is refused here", 0, std::nullopt, parent, true});
  watch_disagreement();
}

void ApplyLoop::watch_disagreement() {
  if (!ctx_.refused) return;
  next_disagreement_check_ = ctx_.held_now() + std::chrono::seconds{10};
  const RefusedTransactions::Disagreement d = ctx_.refused->disagreement();
  if (d.count > 0 && !disagreeing_) {
    disagreeing_ = Disagreeing{ctx_.held_now(), ctx_.refused->recorded(), d.count};
    const RefusedTransactions::Entry& e = *d.first;
    log::event(Level::Warn, log::kNode,
               "this node disagrees with its peers: a vertex they hold is refused here (it is not asked for as a "
               "missing one, and the health answer says so until no peer offers such a vertex)",
               {Field("vertices", static_cast<unsigned long long>(d.count)), Field("tx_id", e.id.to_hex()),
                Field("error", e.text),
                Field("applied_in_place", e.applied_in_place ? e.applied_in_place->to_hex() : std::string()),
                Field("refused_parent", e.refused_parent ? e.refused_parent->to_hex() : std::string()),
                Field("peer", e.peers.empty() ? std::string() : e.peers.front())});
    return;
  }
  if (!disagreeing_) return;
  if (d.count > 0) {
    disagreeing_->most = std::max(disagreeing_->most, d.count);
    return;
  }
  const Disagreeing was = *disagreeing_;
  disagreeing_.reset();
  log::event(Level::Info, log::kNode,
             "this node no longer disagrees with its peers: no peer offers a vertex refused here any more",
             {Field("vertices", static_cast<unsigned long long>(was.most)),
              Field("refusals", static_cast<unsigned long long>(ctx_.refused->recorded() - was.recorded_at_start)),
              Field("secs", static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::seconds>(ctx_.held_now() - was.began).count()))});
}

std::optional<std::chrono::steady_clock::time_point> ApplyLoop::next_retry() const {
  // A latched node tries nothing again: what it keeps waits for the stop.
  if (kept_.empty() || latched()) return std::nullopt;
  return next_retry_;
}

bool ApplyLoop::latched() const { return supply_halt_latched(engine_latches(*ctx_.engine)); }

void ApplyLoop::retry_kept() {
  if (kept_.empty() || ctx_.held_now() < next_retry_) return;
  // A latched node applies nothing until a corrected binary starts on its store: what it keeps
  // waits for the stop, which writes it to be queued again at that start.
  if (latched()) return;
  state::StateDb& db = state_engine(*ctx_.engine).db();
  state::StoreHealth& health = db.store_health();
  // Nothing is tried while the store cannot take it: its disk below the floor, or the store
  // stopped after a failed write until tend_store has opened it again. The kept wait, paced as
  // the tries are.
  if (health.disk_full() || db.writes_stopped()) {
    retry_wait_ = next_wait(retry_wait_);
    next_retry_ = ctx_.held_now() + retry_wait_;
    return;
  }
  // A batch at a time, so that a signal and the asks for parents are not kept waiting.
  // Taken off the queue while it is tried: a group that fails its sync during the try goes
  // back to the queue's front. A latch met on the way (by the try, or by the supply audit)
  // stops the batch with the rest still kept.
  for (int n = 0; n < 64 && !kept_.empty() && !latched(); ++n) {
    Kept k = take_front();
    health.retried();
    if (!attempt(k.tx, k.origin, k.from_ready, nullptr)) {
      const auto wait = retry_wait_;
      hold(std::move(k), true);
      retry_wait_ = next_wait(wait);
      next_retry_ = ctx_.held_now() + retry_wait_;
      return;
    }
  }
  if (kept_.empty()) {
    // Durable before anything new joins a group behind them: a group put back at the queue's
    // front (its sync failed) then never mixes what the kept file holds with what it does not,
    // so the file's order stays the queue's.
    settle();
    health.hold_open(false);
  }
  // The store answered: the rest, if any, go on at once.
  retry_wait_ = ctx_.retry_first;
  next_retry_ = ctx_.held_now();
}

namespace {
// How long a reopen waits for the reads that hold the store to end before it tries later.
constexpr std::chrono::milliseconds kReopenWaitForReads{1'000};
}  // namespace

std::optional<std::chrono::steady_clock::time_point> ApplyLoop::next_store_try() const {
  if (store_lost_ || !state_engine(*ctx_.engine).db().writes_stopped() || latched()) return std::nullopt;
  return next_reopen_;
}

void ApplyLoop::tend_store() {
  // A group whose sync was refused by a store that then said no stop is tried again once.
  if (auto u = next_unsynced_try(); u && ctx_.held_now() >= *u) settle_unsynced();
  auto due = next_store_try();
  if (!due || ctx_.held_now() < *due) return;
  engine::StateEngine& e = state_engine(*ctx_.engine);
  state::StateDb& db = e.db();
  state::StoreHealth& health = db.store_health();
  // A stop met by the store's own work (a compaction that failed a read) reaches the health
  // here, whether or not a transaction met it, and holds the fault open until the store takes
  // writes again: the reads it answers meanwhile prove nothing of that.
  if (!stop_noticed_) {
    stop_noticed_ = true;
    health.failed("store", db.write_stop_text());
    health.hold_open(true);
  }
  // Paced as the tries are; a store that stops again soon after it was opened is opened again
  // no faster than the slowest of them.
  reopen_wait_ = next_wait(reopen_wait_);
  next_reopen_ = ctx_.held_now() + reopen_wait_;
  // Its disk must have room first: the open in place writes (a new log, the memtables out).
  if (health.disk_full()) return;
  const auto began = std::chrono::steady_clock::now();
  state::StateDb::Reopen r;
  {
    std::lock_guard exclusive(e.ledger_writes());
    r = db.reopen(kReopenWaitForReads);
  }
  using Outcome = state::StateDb::Reopen::Outcome;
  switch (r.outcome) {
    case Outcome::opened: {
      stop_noticed_ = false;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      log::event(Level::Info, log::kNode, "store opened again in place after it stopped taking writes",
                 {Field("elapsed_ms", static_cast<unsigned long long>(ms.count()))});
      // With nothing kept, the store holding what it held is proof enough that it answers;
      // with transactions kept, the first of them applied is.
      health.hold_open(!kept_.empty());
      health.answered("reopen", state::StoreHealth::Answer::whole_state);
      // What was applied before the stop came first, and is acknowledged first.
      settle_unsynced();
      next_retry_ = ctx_.held_now();
      return;
    }
    case Outcome::busy:
      return;
    case Outcome::failed:
      health.failed("reopen", r.text);
      return;
    case Outcome::differs:
      store_lost_ = true;
      if (!unsynced_.empty())
        keep_uncertain(std::exchange(unsynced_, {}), TesmirError::Storage(ErrorText(std::move(r.text))));
      return;
  }
}

void ApplyLoop::give_up_kept() {
  if (kept_.empty()) return;
  state::StoreHealth& health = state_engine(*ctx_.engine).db().store_health();
  const auto count = static_cast<unsigned long long>(kept_.size());
  for (const Kept& k : kept_) health.gave_up(k.tx.tx_id.bytes);
  clear_kept();
  health.hold_open(false);
  log::event(Level::Warn, log::kNode,
             "stopping with transactions kept for a failure of the store: they were not applied, and the status "
             "reads answer so while the node runs",
             {Field("kept", count)});
}

void ApplyLoop::clear_kept() {
  kept_.clear();
  kept_ids_.clear();
  kept_bytes_ = 0;
  peer_kept_ = 0;
  peer_kept_bytes_ = 0;
}

void ApplyLoop::stop_keeping() {
  settle();
  // Once more without waiting: the store may answer now. A latched node tries nothing (and
  // retry_kept would leave the next try due at once, so the latch must end this loop).
  while (!kept_.empty() && !latched()) {
    next_retry_ = ctx_.held_now();
    retry_kept();
    if (next_retry_ > ctx_.held_now()) break;  // it failed again
  }
  settle();
  // Applied and never synced, the store stopped: the stop writes them to the kept file ahead of
  // the rest, and the next start's checks refuse as a duplicate whatever of them reached the
  // disk. Nothing is tried after this.
  if (!unsynced_.empty()) {
    const std::vector<Pending> group = std::exchange(unsynced_, {});
    for (const auto& p : group)
      log::event(Level::Warn, log::kNode,
                 "transaction kept: applied, its sync refused by the stopped store when the node stopped; the stop "
                 "writes it to be queued again, and the next start refuses it as a duplicate if it reached the disk",
                 {Field("tx_id", p.tx.tx_id.to_hex()), Field("verbs", verbs_text(p.tx))});
    keep_at_front(group);
  }
  // Whatever waits to be written goes now, without waiting out a failure's pace.
  file_retry_at_.reset();
  sync_kept_file();
  // A disk filled to its last byte: the room the node holds for this write is let go.
  if (file_ && file_->dirty() && release_disk_reserve(ctx_.kept_file.parent_path())) {
    file_retry_at_.reset();
    sync_kept_file();
  }
  if (kept_.empty()) return;
  const auto count = static_cast<unsigned long long>(kept_.size());
  if (file_) {
    state::StoreHealth& health = state_engine(*ctx_.engine).db().store_health();
    // What is on disk is queued again at the next start; only what the file could not take is
    // let go (and remembered for the status reads).
    std::size_t lost = 0;
    for (const Kept& k : kept_)
      if (!file_->durable(k.tx.tx_id)) {
        health.gave_up(k.tx.tx_id.bytes);
        ++lost;
      }
    clear_kept();
    health.hold_open(false);
    if (lost == 0) {
      log::event(Level::Warn, log::kNode,
                 "stopping with transactions kept for a failure of the store: they are written to be queued again "
                 "first at the next start",
                 {Field("kept", count), Field("file", ctx_.kept_file.string())});
      return;
    }
    log::event(Level::Error, log::kNode,
               "failed to write the transactions kept for a failure of the store: those written are queued again at "
               "the next start; the rest were not applied, and the status reads answer so while the node runs",
               {Field("kept", count), Field("lost", static_cast<unsigned long long>(lost)),
                Field("file", ctx_.kept_file.string())});
    // The process ends with an error naming them.
    kept_unwritten_ = lost;
    return;
  }
  // No file to hold them (it could not be opened): the process ends with an error naming them.
  if (!ctx_.kept_file.empty()) kept_unwritten_ = kept_.size();
  give_up_kept();
}

void ApplyLoop::take_up_kept_file() {
  if (!file()) return;
  std::vector<KeptEntry> entries = std::move(file_entries_);
  file_entries_.clear();
  if (entries.empty()) return sync_kept_file();
  const auto count = static_cast<unsigned long long>(entries.size());
  // Each was acknowledged by an earlier run, and stays in the file until it is applied or
  // refused. Once one latches the node, those after it are kept as they are, for the next
  // start; behind one kept again, each waits its turn.
  for (KeptEntry& e : entries) {
    const std::size_t bytes = encode_transaction_wire(e.tx).size();
    Kept k{std::move(e.tx), std::nullopt, false, bytes, e.place, e.from, std::move(e.peer)};
    if (latched() || !kept_.empty() || !attempt(k.tx, std::nullopt, false, nullptr)) hold(std::move(k), false);
  }
  // Durable, or kept again, before their records go.
  settle();
  sync_kept_file();
  log::event(Level::Info, log::kNode, "queued again the transactions a stop left kept",
             {Field("count", count), Field("still_kept", static_cast<unsigned long long>(kept_.size()))});
}

std::optional<std::chrono::steady_clock::time_point> ApplyLoop::next_file_write() const {
  if (!file_dirty_since_) return std::nullopt;
  return file_retry_at_ ? *file_retry_at_ : *file_dirty_since_;
}

void ApplyLoop::sync_kept_file() {
  // A record goes once its transaction is durable in the store: the group applied meanwhile
  // is synced first (one that fails goes back to the kept queue, and so to the file).
  if (file_ && file_->dirty() && !pending_.empty()) settle();
  if (!file_ || !file_->dirty()) {
    file_dirty_since_.reset();
    return;
  }
  const auto now = ctx_.held_now();
  if (file_retry_at_ && now < *file_retry_at_) return;
  auto synced = file_->sync();
  if (synced) {
    if (file_failures_ > 0)
      log::event(Level::Info, log::kNode, "the transactions kept for a failure of the store are written to their file again",
                 {Field("file", ctx_.kept_file.string()), Field("failures", static_cast<unsigned long long>(file_failures_))});
    file_failures_ = 0;
    file_wait_ = std::chrono::milliseconds{0};
    file_retry_at_.reset();
    file_dirty_since_.reset();
    return;
  }
  // Kept in memory meanwhile, and written whole at the next try; one line for a run of failures.
  if (file_failures_++ == 0)
    log::event(Level::Error, log::kNode,
               "failed to write the transactions kept for a failure of the store to their file: they stay kept, and "
               "the file is written again",
               {Field("file", ctx_.kept_file.string()), Field("error", synced.error()),
                Field("unwritten_bytes", static_cast<unsigned long long>(file_->unwritten_bytes()))});
  file_wait_ = next_wait(file_wait_);
  file_retry_at_ = now + file_wait_;
}

bool ApplyLoop::attempt(const Transaction& tx, const std::optional<VertexOrigin>& origin, bool from_ready,
                        const SignatureVerdicts* verdicts) {
  const state::StoreFaultMark mark;
  auto outcome = apply(tx, verdicts);
  // Refused uncommitted for this node's own store: kept to be tried again. That includes the
  // one whose rollback failed and latched the node: it was acknowledged and is not stored, so
  // it is kept for the stop to write (what the node receives once latched is refused before
  // any read, and so not kept).
  if (!outcome && mark.moved()) {
    if (latched()) say_kept_as_latched(tx, outcome.error());
    return false;
  }

  if (origin && outcome) credit(origin->peer);
  // A vertex whose parent was refused here for good is refused with it, not held for a parent
  // that will not come: both are then passed over wherever peers offer them.
  const auto missing = outcome ? std::nullopt : missing_parent(outcome.error());
  const bool of_refused = missing && ctx_.refused_vertices && ctx_.refused_vertices->refused(*missing);
  // Such a child costs its sender as any refused vertex does, unless its sender signed it (one a
  // holder of the refused parent could have applied): unsigned children naming a refused vertex
  // are free to write, and uncharged they would flush the refused set.
  const bool signed_child = of_refused && sender_signed(tx);
  if (origin && ctx_.budget) {
    if (outcome) ctx_.budget->reset(origin->peer);
    else if ((!exempt_from_charge(outcome.error()) || (of_refused && !signed_child)) &&
             relay_chargeable(state_engine(*ctx_.engine).db(), tx))
      charge(origin->peer, outcome.error());
  }

  // A wanted vertex that is stored now, or was already, is asked for no more.
  if (outcome || outcome.error().is(ErrorKind::DuplicateVertex)) parent_arrived(tx.tx_id);
  if (!outcome && outcome.error().is(ErrorKind::DuplicateVertex)) settled(tx.tx_id);

  if (!outcome) {
    const TesmirError& error = outcome.error();
    // Only what its sender signed marks another history (anyone can write a body with a spent
    // nonce), and a vertex is remembered only under its own id: admission meets a missing parent
    // before it checks the id a peer carried with the vertex.
    const bool signed_nonce = error.is(ErrorKind::InvalidNonce) && sender_signed(tx);
    const bool own_id = !of_refused || tx.compute_tx_id() == tx.tx_id;
    const bool for_good =
        ctx_.refused_vertices && ((of_refused && own_id) || (signed_nonce && refused_for_good(tx, error)));
    if (for_good) ctx_.refused_vertices->record(tx.tx_id, origin ? origin->source() : std::string());
    if (auto parent = missing; parent && origin && !of_refused) {
      const ParkOutcome parked = pool_.park(tx, origin->peer, *parent, origin->group);
      if (parked.kind == ParkOutcome::Kind::Parked) {
        ++parked_total_;
        dropped_by_bound_ += parked.expired + parked.evicted;
        if (parked_total_ % 1'024 == 1)
          log::event(Level::Info, log::kNode, "backfill: holding vertices whose parent has not arrived yet",
                     {Field("held", static_cast<unsigned long long>(pool_.len())),
                      Field("held_bytes", static_cast<unsigned long long>(pool_.held_bytes())),
                      Field("parked_total", static_cast<unsigned long long>(parked_total_)),
                      Field("dropped_by_bound", static_cast<unsigned long long>(dropped_by_bound_))});
      }
      // A want paused for a copy the pool has just put out is asked for again while children
      // still wait for it.
      for (const TxId& gone : parked.dropped) parent_refused(gone);
      if (parked.kind != ParkOutcome::Kind::NotParkable && ctx_.refused && tx.compute_tx_id() == tx.tx_id)
        remember_waiting(tx, *origin, *parent);
      if (parked.kind != ParkOutcome::Kind::NotParkable) {
        want_parent(tx, *parent, *origin);
        after_each();
        return true;
      }
    }
    // A child of a refused parent answers which parent, under its own id only.
    const std::optional<TxId> refused_parent = of_refused && own_id ? missing : std::nullopt;
    const bool told =
        !error.is(ErrorKind::DuplicateVertex) && remember_refusal(tx, origin, from_ready, error, signed_nonce, refused_parent);
    if (for_good) {
      // What was held for it is refused with it (its children are tried at once and meet the
      // refusal of their parent), and nothing is asked for it any more.
      for (auto& child : pool_.take_children(tx.tx_id))
        ready_.emplace_back(std::move(child.transaction), VertexOrigin{std::move(child.peer), std::move(child.group)});
      parent_arrived(tx.tx_id);
    } else if (!error.is(ErrorKind::DuplicateVertex)) {
      parent_refused(tx.tx_id);
    }
    // A peer's rejected vertices are outside input; a wallet's (no origin) are the operator's.
    if (!told && (!origin || !ctx_.log_budget || ctx_.log_budget->allow_peer(origin->peer, std::chrono::steady_clock::now())))
      log::event(Level::Warn, log::kNode, "transaction rejected (not stored, not re-gossiped)",
                 {Field("tx_id", tx.tx_id.to_hex()), Field("verbs", verbs_text(tx)),
                  Field("error", of_refused ? "its parent " + missing->to_hex() + " was refused here" : error.message())});
    after_each();
    return true;
  }

  // Held children join the ready queue at once, so that they can be applied in the same
  // group as their parent.
  for (auto& child : pool_.take_children(tx.tx_id))
    ready_.emplace_back(std::move(child.transaction), VertexOrigin{std::move(child.peer), std::move(child.group)});
  if (!ctx_.group_commits) {
    acknowledge(tx, from_ready);
    return true;
  }
  if (pending_.empty()) group_started_ = std::chrono::steady_clock::now();
  pending_.push_back(Pending{tx, from_ready});
  if (pending_.size() >= ctx_.group_max || std::chrono::steady_clock::now() - group_started_ >= ctx_.group_max_age)
    settle();
  return true;
}

void ApplyLoop::acknowledge(const Transaction& tx, bool from_ready) {
  settled(tx.tx_id);
  if (ctx_.spawn_executor_withdraw_alerts) ctx_.spawn_executor_withdraw_alerts(tx);

  // The network task publishes the vertex; a closed queue leaves it applied.
  if (ctx_.gossip.send_blocking(p2p::P2pMessage(p2p::NewVertex{encode_transaction_wire(tx)})))
    log::event(Level::Info, log::kNode, "vertex applied — gossip NewVertex enqueued",
               {Field("tx_id", tx.tx_id.to_hex()), Field("verbs", verbs_text(tx))});
  else
    log::event(Level::Warn, log::kNode, "failed to enqueue vertex for gossip (channel closed?)",
               {Field("tx_id", tx.tx_id.to_hex()), Field("verbs", verbs_text(tx)),
                Field("error", "sending on a closed channel")});

  if (auto d = estimate_.record(tx.timestamp))
    log::event(Level::Info, log::kNode, "PoW difficulty adjusted", {Field("difficulty", static_cast<unsigned>(*d))});

  if (from_ready) ++applied_;
  after_each();
}

void ApplyLoop::settle() {
  if (pending_.empty()) return;
  std::vector<Pending> group = std::move(pending_);
  pending_.clear();
  state::StateDb& db = state_engine(*ctx_.engine).db();
  auto synced = db.sync_commits();
  if (synced) {
    // The sync took every earlier write too: what waited goes first.
    take_unsynced();
    for (const auto& p : group) acknowledge(p.tx, p.from_ready);
    return;
  }
  if (store_lost_) return keep_uncertain(std::move(group), synced.error());
  // A store refuses a sync when it stopped taking writes, and says so on its own thread (maybe
  // a moment after the refusal): it holds the group as it took it, and once it is opened again
  // holding what it held, a sync there makes the group durable. Until then the group waits,
  // unacknowledged; nothing is applied meanwhile, since the store takes no write. A store that
  // has said no stop when the group is tried again failed the sync itself (settle_unsynced).
  log::event(Level::Warn, log::kNode,
             "applied transactions wait for the store to be opened again before they are acknowledged: it refused "
             "their sync",
             {Field("count", static_cast<unsigned long long>(group.size())), Field("error", synced.error().message())});
  std::move(group.begin(), group.end(), std::back_inserter(unsynced_));
  next_unsynced_try_ = ctx_.held_now() + ctx_.retry_first;
}

void ApplyLoop::take_unsynced() {
  if (unsynced_.empty()) return;
  const std::vector<Pending> group = std::exchange(unsynced_, {});
  log::event(Level::Info, log::kNode, "applied transactions that waited for the store are durable and acknowledged",
             {Field("count", static_cast<unsigned long long>(group.size()))});
  for (const auto& p : group) acknowledge(p.tx, p.from_ready);
}

std::optional<std::chrono::steady_clock::time_point> ApplyLoop::next_unsynced_try() const {
  if (unsynced_.empty() || store_lost_ || state_engine(*ctx_.engine).db().writes_stopped()) return std::nullopt;
  return next_unsynced_try_;
}

void ApplyLoop::settle_unsynced() {
  if (unsynced_.empty()) return;
  state::StateDb& db = state_engine(*ctx_.engine).db();
  auto synced = db.sync_commits();
  if (synced) return take_unsynced();
  if (db.writes_stopped() && !store_lost_) return;
  keep_uncertain(std::exchange(unsynced_, {}), synced.error());
}

void ApplyLoop::keep_uncertain(std::vector<Pending> group, const TesmirError& cause) {
  // Some of the group may be on disk and some not; only start-up recovery can tell, so the
  // node stops admitting, as after any uncertain commit, and acknowledges none of them.
  latch_supply_halt(engine_latches(*ctx_.engine));
  const TesmirError error =
      TesmirError::Storage(engine::refusal_message<engine::Refusal::DurableCommitUncertain>(cause.message()));
  // They were acknowledged to whoever sent them and came before everything still kept: they go
  // to the queue's front, in order, for the stop to write (the next start's checks refuse as a
  // duplicate any that did reach the disk). The group is within its own bound.
  for (const auto& p : group) say_kept_as_latched(p.tx, error);
  keep_at_front(group);
}

void ApplyLoop::keep_at_front(const std::vector<Pending>& group) {
  for (auto p = group.rbegin(); p != group.rend(); ++p) {
    const std::size_t bytes = encode_transaction_wire(p->tx).size();
    Kept k = kept_of(p->tx, std::nullopt, p->from_ready, bytes);
    k.place = --front_place_;
    hold(std::move(k), true);
  }
}

void ApplyLoop::say_kept_as_latched(const Transaction& tx, const TesmirError& error) const {
  log::event(Level::Warn, log::kNode,
             ctx_.kept_file.empty()
                 ? "transaction kept: this node latched while applying it; whether any of it reached the store only "
                   "a start can tell, and the stop lets it go"
                 : "transaction kept: this node latched while applying it; whether any of it reached the store only "
                   "the next start can tell, and the stop writes it to be queued again there",
             {Field("tx_id", tx.tx_id.to_hex()), Field("verbs", verbs_text(tx)), Field("error", error.message())});
}

void ApplyLoop::want_parent(const Transaction& tx, const TxId& parent, const VertexOrigin& from) {
  // A copy of the held vertex came: its asks wait while the copy is held (it may yet be refused
  // for what the id does not cover, its signatures); if it was wanted, the gap is deeper than
  // one vertex.
  const std::optional<Evidence> child_want = asker_.line_level(tx.tx_id);
  const std::string* child_source = asker_.source_of(tx.tx_id);
  const bool answered_by_other = child_source && *child_source != from.source();
  // The parent of an answer is the next step of the line of the want it answered: that want's
  // group's turn, whoever answered (the answerer is charged should it lead nowhere).
  const VertexOrigin line = child_source ? VertexOrigin{from.peer, *child_source} : from;
  const unsigned step = child_want ? asker_.line_step(tx.tx_id) + 1 : 0;
  const bool deep = asker_.pause(tx.tx_id);
  if (!pool_.holds_id(parent)) {
    const Vouched v = parent_evidence(tx, parent, from, child_want, answered_by_other);
    asker_.want(parent, line, deep, ctx_.held_now(), v.evidence, v.own_word, step);
  }
  if (asker_.wanted() == 0) say_asks_ended();
}

ApplyLoop::Vouched ApplyLoop::parent_evidence(const Transaction& child, const TxId& parent, const VertexOrigin& from,
                                              std::optional<Evidence> child_want, bool answered_by_other) const {
  // The child answered an ask: its parent is the next step of the same line, at the level of
  // that ask. A group answering its own lone ask shows no more than its lone vertex did; another
  // group's answer shows the child is held beyond the word of the group that wanted it.
  if (child_want) {
    if (*child_want == Evidence::Lone) return answered_by_other ? Vouched{Evidence::Named, false} : Vouched{};
    return {*child_want, !answered_by_other};
  }
  if (ctx_.named) {
    const std::string& source = from.source();
    // A vertex its sender announced (a tip, or a vertex of its back-fill answer): a walk back from
    // what the peer holds begins at its parent.
    if (ctx_.named->named_by(child.tx_id, source)) return {Evidence::Walk, true};
    if (ctx_.named->named_by_other(child.tx_id, source) || ctx_.named->named_by_other(parent, source))
      return {Evidence::Named, false};
    if (ctx_.named->contains(parent)) return {Evidence::Named, true};
  }
  // A child whose other parents are all stored here was built on this node's history: its
  // sender's word. A read that fails shows nothing: the want stays a lone vertex's, asked in its
  // turn, and the failure is the store's health's, as any failure a serve of the peers meets.
  if (!ctx_.engine) return {Evidence::Lone, false};
  state::StateDb& db = state_engine(*ctx_.engine).db();
  bool other = false;
  for (const TxId& p : child.parents) {
    if (p == parent) continue;
    const state::StoreFaultMark mark;
    const auto stored = db.vertex_exists(p);
    if (!stored) {
      if (mark.moved()) db.store_health().failed("peer", mark.last_text());
      db.store_health().refused();
      return {Evidence::Lone, false};
    }
    if (!*stored) return {Evidence::Lone, false};
    other = true;
  }
  return other ? Vouched{Evidence::Named, true} : Vouched{Evidence::Lone, false};
}

void ApplyLoop::take_named() {
  if (!ctx_.named) return;
  for (const TxId& id : ctx_.named->noted_since(named_seen_)) {
    // A wanted id a peer named: named, on the want's own group's word when only it named it.
    if (const std::string* source = asker_.source_of(id))
      asker_.raise(id, Evidence::Named, !ctx_.named->named_by_other(id, *source));
    // A held vertex a peer named vouches for what it lacks; named by the group it came from, it
    // is where a walk back from that peer's tip begins.
    if (auto lacks = pool_.missing_parent_of(id)) {
      const std::string* source = asker_.source_of(*lacks);
      if (!source) continue;
      if (ctx_.named->named_by(id, *source)) asker_.raise(*lacks, Evidence::Walk, true);
      else asker_.raise(*lacks, Evidence::Named, !ctx_.named->named_by_other(id, *source));
    }
  }
}

void ApplyLoop::parent_arrived(const TxId& id) {
  if (asker_.settle(id) && asker_.wanted() == 0) say_asks_ended();
}

void ApplyLoop::parent_refused(const TxId& id) {
  if (pool_.holds_id(id)) return;  // another copy is held: its children wait for it
  const HeldEntry* child = pool_.first_child(id);
  if (!child) {
    parent_arrived(id);
    return;
  }
  // Its held child waits on a refused parent (once: it was not offered again).
  if (ctx_.refused && ctx_.refused->find(id) && !ctx_.refused->find(child->transaction.tx_id))
    remember_waiting(child->transaction, VertexOrigin{child->peer, child->group}, id);
  if (!asker_.resume(id, ctx_.held_now())) asker_.want(id, VertexOrigin{child->peer, child->group}, false, ctx_.held_now());
}

void ApplyLoop::say_asks_ended() {
  if (!ask_run_) return;
  const AskRun run = *ask_run_;
  ask_run_.reset();
  if (!run.said) return;
  const auto secs = std::chrono::duration<double>(ctx_.held_now() - run.began).count();
  log::event(Level::Info, log::kNode, "backfill: no parent of a held vertex is wanted any more",
             {Field("asks", static_cast<unsigned long long>(asker_.vertex_asks() - run.vertex_asks)),
              Field("backfill_requests", static_cast<unsigned long long>(backfill_requests_ - run.backfill_requests)),
              Field("given_up", static_cast<unsigned long long>(asker_.given_up() - run.given_up)),
              Field("ms", static_cast<long long>(secs * 1'000))});
}

void ApplyLoop::ask_parents() {
  const auto now = ctx_.held_now();
  if (auto due = asker_.next_due(); !due || now < *due) return;
  take_named();
  const std::uint64_t vertex_asks = asker_.vertex_asks(), given_up = asker_.given_up();
  ParentAsks asks = asker_.take_due(now);
  // A child whose parent no peer brought after every ask is a vertex the node cannot take, as
  // one refused is: the peer that sent it is charged.
  for (const ParentAsk& g : asks.given_up)
    if (ctx_.budget) charge(g.peer, TesmirError::UnknownParent(ErrorText(g.id.to_hex())));
  if (!asks.vertices.empty() && !ask_run_) {
    ask_run_ = AskRun{false, vertex_asks, backfill_requests_, given_up, now};
    // The children a peer sent are outside input: the line draws from that peer's budget.
    const ParentAsk& first = asks.vertices.front();
    ask_run_->said = !ctx_.log_budget || ctx_.log_budget->allow_peer(first.peer, std::chrono::steady_clock::now());
    if (ask_run_->said)
      log::event(Level::Info, log::kNode, "backfill: asking peers for the missing parents of held vertices",
                 {Field("tx_id", first.id.to_hex()), Field("peer", first.peer),
                  Field("wanted", static_cast<unsigned long long>(asker_.wanted())),
                  Field("held", static_cast<unsigned long long>(pool_.len()))});
  }
  // The asks go without waiting: a full gossip queue (the network behind) makes this one count
  // as sent, and the id is asked for again after its wait.
  for (const ParentAsk& a : asks.vertices) {
    p2p::P2pMessage m(std::in_place_type<p2p::RequestVertex>, p2p::RequestVertex{a.id});
    (void)ctx_.gossip.try_send(m);
    if (log::enabled(Level::Debug))
      log::event(Level::Debug, log::kNode, "backfill: sending RequestVertex for the parent of a held vertex",
                 {Field("tx_id", a.id.to_hex()), Field("attempt", a.attempt), Field("peer", a.peer)});
  }
  if (asks.backfill && ctx_.ask_backfill && ctx_.engine) {
    // Tips that cannot be read give no request; the parents are still asked for one by one.
    if (auto tips = state_engine(*ctx_.engine).db().get_dag_tips()) {
      const auto count = static_cast<unsigned long long>(tips->size());
      p2p::P2pMessage m(std::in_place_type<p2p::BackfillRequest>, p2p::BackfillRequest{std::move(*tips)});
      if (ctx_.gossip.try_send(m) == SendOutcome::Sent) {
        ++backfill_requests_;
        // Called for by the children a peer sent: the line draws from that peer's budget.
        if (!ctx_.log_budget || ctx_.log_budget->allow_peer(asks.backfill_peer, std::chrono::steady_clock::now()))
          log::event(Level::Info, log::kNode, "backfill: sending BackfillRequest",
                     {Field("our_tips", count), Field("reason", "held vertices lack more than one parent")});
      }
    }
  }
  if (asker_.wanted() == 0) say_asks_ended();
}

bool ApplyLoop::step_ready() {
  if (ready_.empty()) return false;
  auto [tx, peer] = std::move(ready_.front());
  ready_.pop_front();
  process(tx, std::move(peer), true, nullptr);
  return true;
}

ApplyLoopContext apply_loop_context(Runtime& rt, Ledger& ledger, NodePipeline& pipeline, const Args& args,
                                    std::shared_ptr<Termination> termination) {
  ApplyLoopContext c;
  c.engine = ledger.engine.get();
  c.inbound = std::move(pipeline.inbound_rx);
  c.gossip = pipeline.gossip;
  c.commands = pipeline.commands;
  c.origins = pipeline.origins;
  c.refused_vertices = pipeline.refused_vertices;
  c.named = pipeline.named;
  c.budget = pipeline.budget;
  c.log_budget = pipeline.log_budget;
  // The lines of the store's faults draw from the same budget.
  ledger.db->store_health().set_log_budget(pipeline.log_budget);
  c.termination = std::move(termination);
  if (!ledger.data_dir.empty()) c.kept_file = ledger.data_dir / "kept-transactions.bin";
  c.refused = ledger.refused;
  c.pow_difficulty = args.pow_difficulty;
  c.offline = args.offline;
  c.no_telemetry = args.no_telemetry;
  c.group_commits = true;
  c.ask_backfill = !args.p2p_metered;
  // On a lane of its own, so that a save never waits behind a walk of the whole state. The job
  // holds the store open until it has run; one still queued at shutdown is dropped, and the
  // shutdown's own save takes its place.
  c.write_save_later = [&rt, db = ledger.db] {
    return rt.post_save([db] { write_saved_account_tree(*db); });
  };
  c.spawn_executor_withdraw_alerts = [&rt, db = ledger.db, offline = args.offline,
                                      no_telemetry = args.no_telemetry](const Transaction& tx) {
    spawn_executor_withdraw_alerts(rt, *db, tx, offline, no_telemetry);
  };
  return c;
}

std::optional<std::string> ApplyLoop::run() {
  auto waiter = std::make_shared<ThreadWaiter>();
  if (ctx_.termination) ctx_.termination->watch(waiter);
  std::minstd_rand rng(std::random_device{}());
  take_up_kept_file();
  state::StateDb& db = state_engine(*ctx_.engine).db();
  db.on_write_stop([waiter] { waiter->notify(); });
  struct Unheard {
    state::StateDb& db;
    ~Unheard() { db.on_write_stop({}); }
  } unheard{db};
  for (;;) {
    if (asker_.wanted() > 0) ask_parents();
    tend_store();
    if (store_lost_) {
      stop_keeping();
      log::event(Level::Error, log::kNode,
                 "shutdown: this node's store cannot be brought back without a restart — stopping");
      return std::string("store");
    }
    if (!kept_.empty()) retry_kept();
    const unsigned start = rng() % 3;
    bool handled = false;
    for (unsigned k = 0; k < 3 && !handled; ++k) {
      switch ((start + k) % 3) {
        case 0: {
          auto item = ctx_.inbound.try_receive();
          if (!item) {
            if (ctx_.inbound.ended()) {
              stop_keeping();
              log::event(Level::Info, log::kNode, "shutdown: inbound transaction channel closed");
              return std::nullopt;
            }
            break;
          }
          const Transaction& tx = *item->tx;
          std::optional<VertexOrigin> origin;
          if (ctx_.origins) origin = ctx_.origins->take(wire_digest(tx));
          const SignatureVerdicts* verdicts = item->verdicts ? &item->verdicts->verdicts() : nullptr;
          process(tx, std::move(origin), false, verdicts);
          handled = true;
          break;
        }
        case 1:
          handled = step_ready();
          break;
        default: {
          if (!ctx_.termination) break;
          if (auto name = ctx_.termination->fired()) {
            stop_keeping();
            log::event(Level::Info, log::kNode, "shutdown: signal received — beginning graceful shutdown",
                       {Field("signal", *name)});
            return name;
          }
          break;
        }
      }
    }
    if (handled) {
      // While busy, what was journaled is written once the group's age has passed.
      if (file_dirty_since_ && ctx_.held_now() - *file_dirty_since_ >= ctx_.group_max_age) sync_kept_file();
      continue;
    }
    // Nothing is ready: the group ends here, and what arrived during its sync is looked at
    // before the loop waits.
    if (!pending_.empty()) {
      settle();
      continue;
    }
    sync_kept_file();
    if (disagreeing_ && ctx_.held_now() >= next_disagreement_check_) watch_disagreement();
    ctx_.inbound.watch(waiter);
    auto due = asker_.next_due();
    if (auto retry = next_retry()) due = due ? std::min(*due, *retry) : *retry;
    if (auto store = next_store_try()) due = due ? std::min(*due, *store) : *store;
    if (auto unsynced = next_unsynced_try()) due = due ? std::min(*due, *unsynced) : *unsynced;
    if (auto write = next_file_write()) due = due ? std::min(*due, *write) : *write;
    if (disagreeing_) due = due ? std::min(*due, next_disagreement_check_) : next_disagreement_check_;
    if (due) waiter->wait_until(*due);
    else waiter->wait();
  }
}

}  // namespace tesmir::node
