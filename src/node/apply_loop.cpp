#include "node/apply_loop.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include "core/atomic_file.hpp"
#include "core/log_budget.hpp"
#include "crypto/encoding.hpp"
#include "node/cli.hpp"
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

// The kept file: this line, then each transaction's wire bytes after their length (4 bytes,
// most significant first), in the order they were kept.
constexpr std::string_view kKeptFileHead = "tesmir kept transactions 1\n";

std::vector<std::uint8_t> encode_kept_file(const std::vector<Bytes>& wires) {
  std::vector<std::uint8_t> out(kKeptFileHead.begin(), kKeptFileHead.end());
  for (const Bytes& w : wires) {
    const auto n = static_cast<std::uint32_t>(w.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

std::expected<std::vector<Transaction>, std::string> decode_kept_file(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kKeptFileHead.size() ||
      !std::equal(kKeptFileHead.begin(), kKeptFileHead.end(), bytes.begin()))
    return std::unexpected(std::string("not a file of kept transactions"));
  std::vector<Transaction> out;
  std::size_t at = kKeptFileHead.size();
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return std::unexpected("a length cut short at byte " + std::to_string(at));
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | bytes[at + i];
    at += 4;
    if (n > bytes.size() - at) return std::unexpected("a transaction cut short at byte " + std::to_string(at));
    auto tx = decode_wire(bytes.subspan(at, n));
    if (!tx) return std::unexpected("transaction " + std::to_string(out.size()) + ": " + tx.error().message());
    out.push_back(std::move(*tx));
    at += n;
  }
  return out;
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

void ApplyLoop::keep(const Transaction& tx, std::optional<VertexOrigin> origin, bool from_ready) {
  state::StoreHealth& health = state_engine(*ctx_.engine).db().store_health();
  const std::size_t bytes = encode_transaction_wire(tx).size();
  if (kept_.size() >= ctx_.kept_max || kept_bytes_ + bytes > ctx_.kept_max_bytes) {
    // Counted, not said one by one: the line that ends the fault carries the count.
    health.gave_up(tx.tx_id.bytes);
    health.refused();
    return;
  }
  hold(Kept{tx, std::move(origin), from_ready, bytes}, false);
}

void ApplyLoop::hold(Kept k, bool at_front) {
  if (kept_.empty()) {
    retry_wait_ = ctx_.retry_first;
    next_retry_ = ctx_.held_now() + retry_wait_;
    // Other rows the store answers meanwhile say nothing of those this one needs.
    state_engine(*ctx_.engine).db().store_health().hold_open(true);
  }
  kept_bytes_ += k.bytes;
  if (at_front) kept_.push_front(std::move(k));
  else kept_.push_back(std::move(k));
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
  // A store that stopped taking writes after it failed one (a full disk) takes none until it
  // is resumed, whatever the disk does since: it is asked to at each try, paced as the tries
  // are, and counted in the store's health, not logged. Until it does, the try below meets
  // its refusal at the first write, which leaves nothing to undo.
  if (db.writes_stopped())
    if (auto resumed = db.resume_writes(); !resumed) health.failed("resume", resumed.error().message());
  // A batch at a time, so that a signal and the asks for parents are not kept waiting.
  // Taken off the queue while it is tried: a group that fails its sync during the try goes
  // back to the queue's front. A latch met on the way (by the try, or by the supply audit)
  // stops the batch with the rest still kept.
  for (int n = 0; n < 64 && !kept_.empty() && !latched(); ++n) {
    Kept k = std::move(kept_.front());
    kept_.pop_front();
    kept_bytes_ -= std::min(kept_bytes_, k.bytes);
    health.retried();
    if (!attempt(k.tx, k.origin, k.from_ready, nullptr)) {
      kept_bytes_ += k.bytes;
      kept_.push_front(std::move(k));
      retry_wait_ = std::min(ctx_.retry_max, std::max(ctx_.retry_first, retry_wait_ * 2));
      next_retry_ = ctx_.held_now() + retry_wait_;
      return;
    }
  }
  if (kept_.empty()) health.hold_open(false);
  // The store answered: the rest, if any, go on at once.
  retry_wait_ = ctx_.retry_first;
  next_retry_ = ctx_.held_now();
}

void ApplyLoop::give_up_kept() {
  if (kept_.empty()) return;
  state::StoreHealth& health = state_engine(*ctx_.engine).db().store_health();
  const auto count = static_cast<unsigned long long>(kept_.size());
  for (const Kept& k : kept_) health.gave_up(k.tx.tx_id.bytes);
  kept_.clear();
  kept_bytes_ = 0;
  health.hold_open(false);
  log::event(Level::Warn, log::kNode,
             "stopping with transactions kept for a failure of the store: they were not applied, and the status "
             "reads answer so while the node runs",
             {Field("kept", count)});
}

std::expected<void, std::string> ApplyLoop::write_kept_file() const {
  std::vector<Bytes> wires;
  wires.reserve(kept_.size());
  for (const Kept& k : kept_) wires.push_back(encode_transaction_wire(k.tx));
  return core::write_file_atomic(ctx_.kept_file, std::span<const std::uint8_t>(encode_kept_file(wires)), 0600);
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
  if (kept_.empty()) return;
  if (!ctx_.kept_file.empty()) {
    const auto count = static_cast<unsigned long long>(kept_.size());
    if (auto written = write_kept_file(); written) {
      kept_.clear();
      kept_bytes_ = 0;
      state_engine(*ctx_.engine).db().store_health().hold_open(false);
      log::event(Level::Warn, log::kNode,
                 "stopping with transactions kept for a failure of the store: they are written to be queued again "
                 "first at the next start",
                 {Field("kept", count), Field("file", ctx_.kept_file.string())});
      return;
    } else {
      log::event(Level::Error, log::kNode, "failed to write the transactions kept for a failure of the store",
                 {Field("kept", count), Field("file", ctx_.kept_file.string()), Field("error", written.error())});
    }
  }
  give_up_kept();
}

void ApplyLoop::take_up_kept_file() {
  if (ctx_.kept_file.empty()) return;
  core::remove_stale_temporaries(ctx_.kept_file);
  std::error_code ec;
  const bool present = std::filesystem::exists(ctx_.kept_file, ec);
  if (ec || !present) {
    if (ec)
      log::event(Level::Error, log::kNode, "failed to look for the transactions a stop left kept",
                 {Field("file", ctx_.kept_file.string()), Field("error", ec.message())});
    return;
  }
  // What a stop wrote is within the queue's bounds; anything larger is not such a file.
  const std::uintmax_t limit = ctx_.kept_max_bytes + 4 * ctx_.kept_max + kKeptFileHead.size();
  const std::uintmax_t size = std::filesystem::file_size(ctx_.kept_file, ec);
  std::expected<std::vector<Transaction>, std::string> txs = std::unexpected(std::string());
  if (ec) {
    txs = std::unexpected("size: " + ec.message());
  } else if (size > limit) {
    txs = std::unexpected("larger than the queue's bound (" + std::to_string(size) + " bytes)");
  } else {
    std::ifstream in(ctx_.kept_file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      // Not read: it stays for the next start.
      log::event(Level::Error, log::kNode, "failed to read the transactions a stop left kept",
                 {Field("file", ctx_.kept_file.string())});
      return;
    }
    txs = decode_kept_file(bytes);
  }
  if (!txs) {
    std::filesystem::path aside = ctx_.kept_file;
    aside += ".unreadable";
    std::filesystem::rename(ctx_.kept_file, aside, ec);
    log::event(Level::Error, log::kNode,
               "the transactions a stop left kept could not be read: the file is set aside and they are not queued",
               {Field("file", aside.string()), Field("error", txs.error()),
                Field("set_aside", ec ? ec.message() : std::string("yes"))});
    return;
  }
  const auto count = static_cast<unsigned long long>(txs->size());
  // Each was acknowledged by an earlier run: once one latches the node, those after it are
  // kept as they are, for this run's stop to write again.
  for (const Transaction& tx : *txs) {
    if (latched()) keep(tx, std::nullopt, false);
    else process(tx, std::nullopt, false, nullptr);
  }
  // Durable, or kept again, before the file goes.
  settle();
  std::filesystem::remove(ctx_.kept_file, ec);
  log::event(ec ? Level::Error : Level::Info, log::kNode, "queued again the transactions a stop left kept",
             {Field("count", count), Field("still_kept", static_cast<unsigned long long>(kept_.size())),
              Field("removed", ec ? ec.message() : std::string("yes"))});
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
  if (origin && ctx_.budget) {
    if (outcome) ctx_.budget->reset(origin->peer);
    else if (!exempt_from_charge(outcome.error()) && relay_chargeable(state_engine(*ctx_.engine).db(), tx))
      charge(origin->peer, outcome.error());
  }

  // A wanted vertex that is stored now, or was already, is asked for no more.
  if (outcome || outcome.error().is(ErrorKind::DuplicateVertex)) parent_arrived(tx.tx_id);

  if (!outcome) {
    const TesmirError& error = outcome.error();
    if (auto parent = missing_parent(error); parent && origin) {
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
      if (parked.kind != ParkOutcome::Kind::NotParkable) {
        want_parent(tx, *parent, *origin);
        after_each();
        return true;
      }
    }
    if (!error.is(ErrorKind::DuplicateVertex)) parent_refused(tx.tx_id);
    // A peer's rejected vertices are outside input; a wallet's (no origin) are the operator's.
    if (!origin || !ctx_.log_budget || ctx_.log_budget->allow_peer(origin->peer, std::chrono::steady_clock::now()))
      log::event(Level::Warn, log::kNode, "transaction rejected (not stored, not re-gossiped)",
                 {Field("tx_id", tx.tx_id.to_hex()), Field("verbs", verbs_text(tx)), Field("error", error.message())});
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
  auto synced = state_engine(*ctx_.engine).db().sync_commits();
  if (synced) {
    for (const auto& p : group) acknowledge(p.tx, p.from_ready);
    return;
  }
  // Some of the group may be on disk and some not; only start-up recovery can tell, so the
  // node stops admitting, as after any uncertain commit, and acknowledges none of them.
  latch_supply_halt(engine_latches(*ctx_.engine));
  const TesmirError error = TesmirError::Storage(
      engine::refusal_message<engine::Refusal::DurableCommitUncertain>(synced.error().message()));
  // They were acknowledged to whoever sent them and came before everything still kept: they go
  // to the queue's front, in order, for the stop to write (the next start's checks refuse as a
  // duplicate any that did reach the disk). The group is within its own bound.
  for (const auto& p : group) say_kept_as_latched(p.tx, error);
  for (auto p = group.rbegin(); p != group.rend(); ++p) {
    const std::size_t bytes = encode_transaction_wire(p->tx).size();
    hold(Kept{std::move(p->tx), std::nullopt, p->from_ready, bytes}, true);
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
  const std::optional<Evidence> child_want = asker_.evidence(tx.tx_id);
  const std::string* child_source = asker_.source_of(tx.tx_id);
  const bool answered_by_other = child_source && *child_source != from.source();
  const bool deep = asker_.pause(tx.tx_id);
  if (!pool_.holds_id(parent)) {
    const Vouched v = parent_evidence(tx, parent, from, child_want, answered_by_other);
    asker_.want(parent, from, deep, ctx_.held_now(), v.evidence, v.own_word);
  }
  if (asker_.wanted() == 0) say_asks_ended();
}

ApplyLoop::Vouched ApplyLoop::parent_evidence(const Transaction& child, const TxId& parent, const VertexOrigin& from,
                                              std::optional<Evidence> child_want, bool answered_by_other) const {
  // The child answered an ask: whoever sent it held it, and its parent is the next step back.
  // An answer from the source whose child the ask was for is that source's own word.
  if (child_want)
    return {*child_want == Evidence::Lone ? Evidence::Named : Evidence::Proven, !answered_by_other};
  if (ctx_.named) {
    const std::string& source = from.source();
    if (ctx_.named->named_by_other(child.tx_id, source) || ctx_.named->named_by_other(parent, source))
      return {Evidence::Named, false};
    if (ctx_.named->contains(child.tx_id) || ctx_.named->contains(parent)) return {Evidence::Named, true};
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
  // A want takes a peer's word as another source's when that source is not the want's own.
  const auto raise = [&](const TxId& id) {
    const std::string* source = asker_.source_of(id);
    if (!source) return;
    asker_.raise(id, Evidence::Named, !ctx_.named->named_by_other(id, *source));
  };
  for (const TxId& id : ctx_.named->noted_since(named_seen_)) {
    raise(id);
    if (auto lacks = pool_.missing_parent_of(id)) raise(*lacks);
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
  c.named = pipeline.named;
  c.budget = pipeline.budget;
  c.log_budget = pipeline.log_budget;
  // The lines of the store's faults draw from the same budget.
  ledger.db->store_health().set_log_budget(pipeline.log_budget);
  c.termination = std::move(termination);
  if (!ledger.data_dir.empty()) c.kept_file = ledger.data_dir / "kept-transactions.bin";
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
  for (;;) {
    if (asker_.wanted() > 0) ask_parents();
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
    if (handled) continue;
    // Nothing is ready: the group ends here, and what arrived during its sync is looked at
    // before the loop waits.
    if (!pending_.empty()) {
      settle();
      continue;
    }
    ctx_.inbound.watch(waiter);
    auto due = asker_.next_due();
    if (auto retry = next_retry()) due = due ? std::min(*due, *retry) : *retry;
    if (due) waiter->wait_until(*due);
    else waiter->wait();
  }
}

}  // namespace tesmir::node
