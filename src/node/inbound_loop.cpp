#include "node/inbound_loop.hpp"

#include <random>
#include <set>

#include "core/channel_async.hpp"
#include "core/clock.hpp"
#include "core/pow.hpp"
#include "dag/vertex.hpp"
#include "node/log.hpp"
#include "node/named_ids.hpp"
#include "node/stored_copy.hpp"
#include "node/runtime_impl.hpp"
#include "node/vertex_origins.hpp"
#include "p2p/rejection_budget.hpp"
#include "state/db.hpp"
#include "state/store_health.hpp"

namespace tesmir::node {

using log::Field;
using log::Level;

namespace {
// One serve of the peers (an item, the tip announcement, the sync timeout): a failure of the
// store met meanwhile is told to the store's health when the serve ends, whatever the serve
// made of it, and is said in the log by that health, once for the fault.
class PeerServe {
 public:
  explicit PeerServe(state::StoreHealth* health) : health_(health) {}
  ~PeerServe() {
    if (health_ != nullptr && mark_.moved()) health_->failed("peer", mark_.last_text());
  }
  PeerServe(const PeerServe&) = delete;
  PeerServe& operator=(const PeerServe&) = delete;

 private:
  state::StoreHealth* health_;
  const state::StoreFaultMark mark_;
};

// In place: a moved variant temporary trips g++ 12's uninitialised-use analysis.
template <class A>
void add(InboundActions& out, A action) {
  out.emplace_back(std::in_place_type<A>, std::move(action));
}
}  // namespace

bool pow_precheck(const Transaction& tx, std::uint8_t difficulty) {
  if (tx.pow_witness.scheme != 1 && tx.pow_witness.scheme != 2) return false;
  return verify_pow(tx.body_bytes(), tx.pow_witness.nonce_u64(), difficulty);
}

InboundCore::InboundCore(const state::StateDb& db, std::shared_ptr<VertexOrigins> origins,
                         std::shared_ptr<p2p::RejectionBudget> budget, InboundSettings settings, const Clock& clock,
                         state::StoreHealth* health)
    : db_(db),
      health_(health),
      origins_(std::move(origins)),
      budget_(std::move(budget)),
      settings_(settings),
      quarantine_(settings.skew_secs, clock),
      backfill_(settings.unmetered),
      log_budget_(settings.log_budget ? settings.log_budget : std::make_shared<LogBudget>()) {
  // Each held vertex is one the current item's sender sent.
  quarantine_.set_log_gate([this] { return may_log(); });
}

bool InboundCore::may_log() { return log_budget_->allow_peer(item_source_, item_now_); }

std::optional<std::string> InboundCore::share_source() const {
  // A peer's share is the address group of the connection its message came on: its identities
  // are free, its addresses not. Every connection over TCP has one; only a peer on a link that
  // carries no address is its own. What a peer relays for other authors draws on a share of
  // its group apart from its own, so forwarding others' requests never costs it its own answers.
  if (item_source_.empty()) return std::nullopt;
  const std::string& key = item_group_.empty() ? item_source_ : item_group_;
  return item_relayed_ ? p2p::relayed_share_key(key) : key;
}

void InboundCore::log_suppressed(TimePoint now) {
  // The budget hands each window's counts out once, to whichever writer asks first.
  if (auto s = log_budget_->take_summary(now)) {
    log::event(Level::Info, log::kNode, "log lines caused by outside input suppressed",
               {Field("suppressed", static_cast<unsigned long long>(s->suppressed)),
                Field("sources", static_cast<unsigned long long>(s->sources)), Field("top_source", s->top_source),
                Field("top_suppressed", static_cast<unsigned long long>(s->top_suppressed)),
                Field("window_secs", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                log_budget_->settings().window)
                                                                .count()))});
  }
}

void InboundCore::hold_or_forward(Transaction tx, InboundActions& out) {
  auto outcome = quarantine_.hold(std::move(tx));
  if (auto* admit = std::get_if<p2p::Admit>(&outcome)) add(out, ForwardTx{std::move(admit->transaction)});
}

void InboundCore::note_named(std::span<const TxId> ids) {
  // Noted with the source that named them: its word vouches for what others send, not for what
  // it sends itself.
  if (settings_.named) settings_.named->note(ids, item_group_.empty() ? item_source_ : item_group_);
}

void InboundCore::release(InboundActions& out) {
  for (auto& tx : quarantine_.release_due()) add(out, ForwardTx{std::move(tx)});
}

void InboundCore::charge(const std::string& peer, std::string_view reason, InboundActions& out) {
  if (!budget_ || !budget_->record_rejection(peer)) return;
  if (may_log()) {
    log::event(Level::Warn, log::kNode, "peer exhausted its rejected-vertex budget — disconnecting",
               {Field("peer", peer), Field("rejections", static_cast<unsigned>(budget_->rejections(peer))),
                Field("budget", static_cast<unsigned>(budget_->limit())), Field("reason", reason)});
  }
  add(out, SendCommand{disconnect_request(peer, std::string(kBudgetDisconnectReason))});
}

std::optional<bool> InboundCore::publish_vertex(const TxId& id, InboundActions& out) {
  auto v = db_.get_vertex(id);
  if (!v) return std::nullopt;
  if (!*v) return false;
  add(out, PublishMsg{p2p::NewVertex{encode_transaction_wire((*v)->transaction)}});
  return true;
}

InboundActions InboundCore::on_release_tick() {
  log_suppressed(std::chrono::steady_clock::now());
  InboundActions out;
  release(out);
  return out;
}

void InboundCore::on_connected(TimePoint now) {
  // A burst of connections gives one announcement, after the last of them.
  if (settings_.unmetered) tip_announce_at_ = now + kTipAnnounceDelay;
}

InboundActions InboundCore::on_tip_announce() {
  const PeerServe serve(health_);
  tip_announce_at_.reset();
  InboundActions out;
  if (!settings_.unmetered) return out;
  auto tips = db_.get_dag_tips();
  if (!tips) return out;
  for (const TxId& t : *tips) publish_vertex(t, out);
  add(out, PublishMsg{p2p::SyncTips{*tips}});
  return out;
}

InboundActions InboundCore::on_sync_timeout() {
  const PeerServe serve(health_);
  sync_timeout_at_.reset();
  sync_requested_ = false;
  log::event(Level::Info, log::kNode, "backfill: sync timeout — resetting for retry");
  InboundActions out;
  if (!settings_.unmetered) return out;
  if (auto tips = db_.get_dag_tips()) add(out, PublishMsg{p2p::SyncTips{*tips}});
  return out;
}

void InboundCore::new_vertex(const p2p::NewVertex& m, const std::optional<std::string>& source, InboundActions& out) {
  auto tx = decode_wire(m.payload);
  if (!tx) {
    if (may_log()) log::event(Level::Warn, log::kNode, "failed to decode inbound vertex", {Field("error", tx.error().message())});
    if (source) charge(*source, "undecodable vertex", out);
    return;
  }
  if (!pow_precheck(*tx, settings_.difficulty)) {
    if (may_log()) {
      log::event(Level::Warn, log::kNode, "dropping vertex: invalid PoW (pre-quarantine check)",
                 {Field("tx_id", tx->tx_id.to_hex())});
    }
    if (source && relay_chargeable(db_, *tx)) charge(*source, "invalid PoW", out);
    return;
  }
  release(out);
  // Refused here for good: applied again it would be refused again. Its sender relays what it
  // holds, which is no fault of its own; a relayed copy shows nothing of what the peer stores.
  if (refused(tx->tx_id)) return;
  if (source && origins_) origins_->record(*tx, VertexOrigin{*source, item_group_});
  hold_or_forward(std::move(*tx), out);
}

void InboundCore::shown_held(std::span<const TxId> ids, const std::optional<std::string>& source) {
  // Under the source that showed them, so that one source's showings cannot put out another's.
  if (settings_.refusals && source && !ids.empty())
    settings_.refusals->shown(ids, *source, item_group_.empty() ? *source : item_group_);
}

void InboundCore::sync_tips(const p2p::SyncTips& m, const std::optional<std::string>& source, TimePoint now,
                            InboundActions& out) {
  // A metered node takes no part in the catch-up, but walks back from an announced tip by asks.
  // A tip stored here is wanted by nobody and is not noted; one the store cannot tell of is.
  std::vector<TxId> unstored;
  for (const TxId& t : m.tips) {
    if (unstored.size() == kNamedPerMessage) break;
    if (const auto held = db_.vertex_exists(t); held && *held) continue;
    unstored.push_back(t);
  }
  note_named(unstored);
  // The peer's tips are what it stores: each vouches for what it descends from here.
  shown_held(m.tips, source);
  if (!settings_.unmetered) return;
  // A store that cannot say which tips it holds, or what its own tips are, answers nothing:
  // read as "behind" or as no tips, it would ask the peer for the whole history, or tell it
  // this node holds none. The peer's next announcement asks again. A failure of the store is
  // said by the store's health, once for the fault.
  const state::StoreFaultMark mark;
  const auto unreadable = [&](const TesmirError& e) {
    if (!mark.moved() && may_log())
      log::event(Level::Warn, log::kNode, "backfill: SyncTips not answered: the store could not be read",
                 {Field("error", e.message())});
  };
  bool behind = false;
  bool names_refused = false;
  for (const TxId& t : m.tips) {
    if (refused(t)) {  // asked for, it would be refused again
      names_refused = true;
      continue;
    }
    const auto held = db_.vertex_exists(t);
    if (!held) return unreadable(held.error());
    if (!*held) {
      behind = true;
      break;
    }
  }
  if (may_log()) {
    log::event(Level::Info, log::kNode, "backfill: received SyncTips",
               {Field("peer_tips", static_cast<unsigned long long>(m.tips.size())), Field("behind", behind),
                Field("sync_requested", sync_requested_)});
  }
  if (behind) {
    if (sync_requested_) return;  // the outstanding request finishes or times out first
    auto tips = db_.get_dag_tips();
    if (!tips) return unreadable(tips.error());
    sync_requested_ = true;
    std::vector<TxId> ours = std::move(*tips);
    log::event(Level::Info, log::kNode, "backfill: sending BackfillRequest",
               {Field("our_tips", static_cast<unsigned long long>(ours.size()))});
    add(out, PublishMsg{p2p::BackfillRequest{std::move(ours)}});
    sync_timeout_at_ = now + kSyncTimeout;
    return;
  }
  auto tips = db_.get_dag_tips();
  if (!tips) return unreadable(tips.error());
  std::vector<TxId> ours = std::move(*tips);
  const std::set<TxId> mine(ours.begin(), ours.end());
  const std::set<TxId> theirs(m.tips.begin(), m.tips.end());
  // Not behind but different: the announcing peer may be the one behind. Not when it holds what
  // this node refused: the two differ for good, and each would answer the other's answer.
  if (mine != theirs && !names_refused) add(out, PublishMsg{p2p::SyncTips{std::move(ours)}});
}

void InboundCore::backfill_batch(const p2p::BackfillBatch& m, const std::optional<std::string>& source, TimePoint now,
                                 InboundActions& out) {
  if (!settings_.unmetered) return;
  if (may_log()) {
    log::event(Level::Info, log::kNode, "backfill: received BackfillBatch",
               {Field("count", static_cast<unsigned long long>(m.vertices.size())),
                Field("remaining", static_cast<unsigned long long>(m.remaining))});
  }
  // A batch's sender is never charged: it relays history it did not necessarily make.
  bool fresh = false;
  std::vector<TxId> carried;
  // What the answer carries comes from the peer's store: it holds each (its own id only).
  std::vector<TxId> held;
  for (const Bytes& bytes : m.vertices) {
    auto tx = decode_wire(bytes);
    if (!tx) {
      if (may_log()) log::event(Level::Warn, log::kNode, "failed to decode backfill vertex", {Field("error", tx.error().message())});
      continue;
    }
    if (!pow_precheck(*tx, settings_.difficulty)) {
      if (may_log()) log::event(Level::Warn, log::kNode, "dropping backfill vertex: invalid PoW", {Field("tx_id", tx->tx_id.to_hex())});
      continue;
    }
    if (tx->compute_tx_id() == tx->tx_id) held.push_back(tx->tx_id);
    if (refused(tx->tx_id)) continue;  // refused here for good: not fresh, not applied again
    // A vertex whose presence the store cannot read is not fresh: the request then times out
    // and is asked again, where counted fresh a failing store would keep it open with every batch.
    // Only a vertex not stored here is noted as named: what is stored is wanted by nobody.
    if (const auto stored = db_.vertex_exists(tx->tx_id); stored && !*stored) {
      fresh = true;
      carried.push_back(tx->tx_id);
    }
    if (source && origins_) origins_->record(*tx, VertexOrigin{*source, item_group_});
    hold_or_forward(std::move(*tx), out);
  }
  note_named(carried);
  shown_held(held, source);
  if (fresh) sync_timeout_at_ = now + kSyncTimeout;
}

InboundActions InboundCore::on_item(const p2p::InboundGossip& item, TimePoint now) {
  const PeerServe serve(health_);
  InboundActions out;
  std::optional<std::string> source;
  if (item.source) source = item.source->to_text();
  item_source_ = source.value_or("");
  item_group_ = item.group;
  item_relayed_ = item.relayed;
  item_now_ = now;
  log_suppressed(now);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, p2p::NewVertex>) {
          new_vertex(m, source, out);
        } else if constexpr (std::is_same_v<M, p2p::RequestVertex>) {
          const std::optional<std::string> share = share_source();
          // A request the admission would refuse unseen is looked up by key first: a stored id
          // is answered whoever asks.
          std::optional<bool> looked;
          const auto stored = [&]() -> std::optional<bool> {
            auto found = db_.vertex_exists(m.tx_id);
            if (!found) return std::nullopt;
            looked = *found;
            return *found;
          };
          // What a request found goes back to the gate that let it through: a sender that asks
          // for ids the node does not have is let through less (request_gate.hpp).
          const auto tell_gate = [&](bool found) {
            if (settings_.vertex_verdicts && !item_source_.empty())
              settings_.vertex_verdicts->found(item_source_, item_group_, found, item_relayed_);
          };
          if (requests_.admit_vertex(m.tx_id, now, share, stored)) {
            // What the read found sets the asker's cost: an id the node does not have costs more.
            if (auto stored = publish_vertex(m.tx_id, out)) {
              requests_.settle_vertex(share, *stored);
              tell_gate(*stored);
            }
          } else {
            if (looked) tell_gate(*looked);
            if (log::enabled(Level::Debug) && may_log()) {
              log::event(Level::Debug, log::kNode, "backfill: rate-limiting RequestVertex",
                         {Field("tx_id", m.tx_id.to_hex())});
            }
          }
        } else if constexpr (std::is_same_v<M, p2p::RequestTips>) {
          if (!requests_.admit_tips(now)) {
            if (log::enabled(Level::Debug) && may_log()) {
              log::event(Level::Debug, log::kNode, "backfill: rate-limiting RequestTips",
                         {Field("cooldown_secs", static_cast<long long>(kTipsCooldown.count()))});
            }
            return;
          }
          auto tips = db_.get_dag_tips();
          if (!tips) return;
          if (may_log()) {
            log::event(Level::Info, log::kNode, "backfill: responding to RequestTips",
                       {Field("tip_count", static_cast<unsigned long long>(tips->size()))});
          }
          add(out, PublishMsg{p2p::SyncTips{std::move(*tips)}});
        } else if constexpr (std::is_same_v<M, p2p::SyncTips>) {
          sync_tips(m, source, now, out);
        } else if constexpr (std::is_same_v<M, p2p::BackfillRequest>) {
          if (backfill_.admit(db_, m, now, share_source(), [this] { return may_log(); })) {
            for (auto& batch : backfill_.plan(db_, m, settings_.stop)) add(out, PublishMsg{std::move(batch)});
          }
        } else if constexpr (std::is_same_v<M, p2p::BackfillBatch>) {
          backfill_batch(m, source, now, out);
        }
        // PeerExchange: the network merges those itself.
      },
      item.message);
  return out;
}

namespace {

using std::chrono::steady_clock;

asio::awaitable<void> run_inbound_loop(Runtime& rt, Strand strand, InboundLoopInputs in) {
  const Clock& clock = in.clock ? *in.clock : system_clock();
  // An answer's walk runs on a thread that the node's stop joins: it ends at the stop.
  in.settings.stop = &rt.stop_flag();
  InboundCore core(*in.db, in.origins, in.budget, in.settings, clock, in.health);
  auto waiter = std::make_shared<TaskWaiter>(strand);
  std::minstd_rand rng(std::random_device{}());
  auto next_tick = steady_clock::now();  // the first release tick fires at once

  // Every send waits for room; a queue whose receiver is gone drops the item silently.
  auto perform = [&](InboundActions actions) -> asio::awaitable<void> {
    for (auto& a : actions) {
      if (auto* f = std::get_if<ForwardTx>(&a)) {
        co_await send_async(in.to_apply, preverified_inbound(rt, std::move(f->tx), in.signing_domain), waiter);
      } else if (auto* p = std::get_if<PublishMsg>(&a)) {
        co_await send_async(in.gossip, std::move(p->message), waiter);
      } else {
        co_await send_async(in.commands, std::move(std::get<SendCommand>(a).command), waiter);
      }
    }
  };

  constexpr unsigned kSources = 5;
  for (;;) {
    const unsigned first = rng() % kSources;
    bool handled = false;
    for (unsigned k = 0; k < kSources && !handled; ++k) {
      const auto now = steady_clock::now();
      switch ((first + k) % kSources) {
        case 0:
          if (auto item = in.inbound.try_receive()) {
            InboundActions actions;
            if (std::holds_alternative<p2p::BackfillRequest>(item->message)) {
              // An answer walks the store: it runs on the blocking pool while this task waits
              // (and so touches the core alone).
              // A walk the stop cut is counted there, on the thread the stop joins: this task
              // may never be resumed once the stop is raised.
              auto answer = [&]() -> asio::awaitable<InboundActions> {
                const std::uint64_t cut = core.backfill_walks_stopped();
                InboundActions a = core.on_item(*item, now);
                if (core.backfill_walks_stopped() != cut) rt.note_walk_stopped();
                co_return a;
              };
              actions = co_await asio::co_spawn(rt.impl().blocking, answer, asio::use_awaitable);
            } else {
              actions = core.on_item(*item, now);
            }
            co_await perform(std::move(actions));
            handled = true;
          } else if (in.inbound.ended()) {
            co_return;
          }
          break;
        case 1:
          if (now >= next_tick) {
            // Missed ticks are skipped, not made up in a burst.
            while (next_tick <= now) next_tick += kInboundReleasePeriod;
            co_await perform(core.on_release_tick());
            handled = true;
          }
          break;
        case 2:
          // An ended notice source stays quiet: it ends with the inbound queue, which ends the task.
          if (in.connected.try_receive()) {
            core.on_connected(now);
            handled = true;
          }
          break;
        case 3:
          if (core.tip_announce_at() && now >= *core.tip_announce_at()) {
            co_await perform(core.on_tip_announce());
            handled = true;
          }
          break;
        default:
          if (core.sync_timeout_at() && now >= *core.sync_timeout_at()) {
            co_await perform(core.on_sync_timeout());
            handled = true;
          }
          break;
      }
    }
    if (handled) continue;
    auto deadline = next_tick;
    if (core.tip_announce_at()) deadline = std::min(deadline, *core.tip_announce_at());
    if (core.sync_timeout_at()) deadline = std::min(deadline, *core.sync_timeout_at());
    in.inbound.watch(waiter);
    if (!in.connected.ended()) in.connected.watch(waiter);
    co_await waiter->wait_until(deadline);
  }
}

}  // namespace

void spawn_inbound_loop(Runtime& rt, InboundLoopInputs inputs) {
  Strand strand = asio::make_strand(rt.impl().workers);
  asio::co_spawn(strand, run_inbound_loop(rt, strand, std::move(inputs)), asio::detached);
}

}  // namespace tesmir::node
