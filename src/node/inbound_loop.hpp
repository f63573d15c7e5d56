#pragma once
// The inbound peer-message loop: every gossip message the network hands the node passes
// through here. Vertices (gossiped or back-filled) are decoded, given a cheap proof-of-work
// pre-check and a time quarantine of their own, and sent to the apply loop with their origin
// recorded; peers that send undecodable or under-worked vertices are charged against their
// rejected-vertex budget and disconnected when it is spent; requests for a vertex, for the
// tips and for a back-fill are answered; and tip announcements drive the node's own catch-up.
//
// `InboundCore` holds the decisions and the timers as plain state (no I/O of its own but
// reads of the state database); the task around it waits on the sources and carries out the
// actions each event returns, in order, waiting for room in each queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/refusals/refused_transactions.hpp"
#include "core/transaction.hpp"
#include "node/backfill.hpp"
#include "node/pipeline.hpp"
#include "core/log_budget.hpp"
#include "p2p/network.hpp"
#include "p2p/time_quarantine.hpp"
#include "state/db.hpp"
#include "state/store_health.hpp"

namespace tesmir {
class Clock;
}
namespace tesmir::p2p {
class RejectionBudget;
}

namespace tesmir::node {

class NamedIds;
class Runtime;
class VertexOrigins;

inline constexpr std::chrono::seconds kInboundReleasePeriod{30};
inline constexpr std::chrono::seconds kTipAnnounceDelay{4};
inline constexpr std::chrono::seconds kSyncTimeout{5};
inline constexpr std::string_view kBudgetDisconnectReason = "rejected-vertex budget exhausted";

struct InboundSettings {
  std::uint8_t difficulty = 20;  // the pre-check's proof-of-work floor
  std::uint32_t skew_secs = 300;  // the quarantine threshold
  bool unmetered = true;          // back-fill and tip announcements on
  // The node's budget of lines caused by outside input (the rest are counted and
  // summarised); the core makes one of its own when none is given.
  std::shared_ptr<LogBudget> log_budget;
  // The node's stop, which a back-fill answer's walk looks at as it goes (none: never cut).
  const std::atomic<bool>* stop = nullptr;
  // Where what a vertex request found goes back to the network's request gate (none: nowhere).
  std::shared_ptr<p2p::VertexVerdicts> vertex_verdicts = nullptr;
  // The vertices refused here for good: not a reason to ask for a back-fill, nor sent to be
  // applied again (none: every vertex is).
  std::shared_ptr<const RefusedVertices> refused_vertices = nullptr;
  // The register of refusals the status reads and the health answer use: what a peer shows it
  // stores (its tips, a back-fill answer's vertices) is told to it, for the signal of a
  // division with the peers (none: not told).
  std::shared_ptr<RefusedTransactions> refusals = nullptr;
  // Where the ids peers vouch for go, for the apply loop's asks for missing parents (none: nowhere).
  std::shared_ptr<NamedIds> named = nullptr;
};

// Passes when the witness scheme is one the ledger accepts (1 or 2) and the body's digest
// with the witness nonce meets `difficulty`.
bool pow_precheck(const Transaction& tx, std::uint8_t difficulty);

struct ForwardTx {
  Transaction tx;
};
struct PublishMsg {
  p2p::P2pMessage message;
};
struct SendCommand {
  p2p::PeerCommand command;
};
using InboundAction = std::variant<ForwardTx, PublishMsg, SendCommand>;
using InboundActions = std::vector<InboundAction>;

class InboundCore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `db`, `clock` and `health` must outlive the core; `origins` and `budget` may be null (nothing
  // recorded, nobody charged). The core reads the store and tells `health` (the store's own, which
  // a reader of the store cannot reach) of a failure a serve met; null tells nobody.
  InboundCore(const state::StateDb& db, std::shared_ptr<VertexOrigins> origins,
              std::shared_ptr<p2p::RejectionBudget> budget, InboundSettings settings, const Clock& clock,
              state::StoreHealth* health);
  // The same over a store it may tell: its failures go to that store's health.
  InboundCore(state::StateDb& db, std::shared_ptr<VertexOrigins> origins,
              std::shared_ptr<p2p::RejectionBudget> budget, InboundSettings settings, const Clock& clock)
      : InboundCore(std::as_const(db), std::move(origins), std::move(budget), settings, clock, &db.store_health()) {}
  // The quarantine's log gate points back at the core: it stays where it was made.
  InboundCore(const InboundCore&) = delete;
  InboundCore& operator=(const InboundCore&) = delete;

  InboundActions on_item(const p2p::InboundGossip& item, TimePoint now);
  InboundActions on_release_tick();
  void on_connected(TimePoint now);
  // The tip announcement and the sync timeout, called when their instants have come.
  InboundActions on_tip_announce();
  InboundActions on_sync_timeout();

  std::optional<TimePoint> tip_announce_at() const { return tip_announce_at_; }
  std::optional<TimePoint> sync_timeout_at() const { return sync_timeout_at_; }
  bool sync_requested() const { return sync_requested_; }
  // Back-fill answers whose walk the stop ended.
  std::uint64_t backfill_walks_stopped() const { return backfill_.walks_stopped(); }
  std::size_t quarantined() const { return quarantine_.len(); }

 private:
  void new_vertex(const p2p::NewVertex& m, const std::optional<std::string>& source, InboundActions& out);
  void sync_tips(const p2p::SyncTips& m, const std::optional<std::string>& source, TimePoint now,
                 InboundActions& out);
  // `ids` were shown held by the item's source (its tips, a back-fill answer's vertices).
  void shown_held(std::span<const TxId> ids, const std::optional<std::string>& source);
  void backfill_batch(const p2p::BackfillBatch& m, const std::optional<std::string>& source, TimePoint now,
                      InboundActions& out);
  void hold_or_forward(Transaction tx, InboundActions& out);
  bool refused(const TxId& id) const { return settings_.refused_vertices && settings_.refused_vertices->refused(id); }
  // A peer vouched for `ids` (tips it announced, vertices its back-fill answer carried): the
  // apply loop asks for them, and for what their vertices lack, before what a lone vertex names.
  void note_named(std::span<const TxId> ids);
  void release(InboundActions& out);
  void charge(const std::string& peer, std::string_view reason, InboundActions& out);
  // Whether the store holds `id` (its answer then added to `out`); nothing when the read failed.
  std::optional<bool> publish_vertex(const TxId& id, InboundActions& out);
  // Whether a line about what the current item's sender sent may be written.
  bool may_log();
  // Whose share the current item's request draws from: its sender's address group, or the
  // sender itself when its group is not known; none when the item names no sender.
  std::optional<std::string> share_source() const;
  void log_suppressed(TimePoint now);

  const state::StateDb& db_;
  state::StoreHealth* health_;
  std::shared_ptr<VertexOrigins> origins_;
  std::shared_ptr<p2p::RejectionBudget> budget_;
  InboundSettings settings_;
  p2p::Quarantine quarantine_;
  BackfillServer backfill_;
  RequestAdmission requests_;
  std::shared_ptr<LogBudget> log_budget_;
  std::string item_source_;  // of the item being handled ("" when it names none)
  std::string item_group_;   // the group of the connection it came on ("" when none is known)
  bool item_relayed_ = false;
  TimePoint item_now_{};
  bool sync_requested_ = false;
  std::optional<TimePoint> tip_announce_at_;
  std::optional<TimePoint> sync_timeout_at_;
};

struct InboundLoopInputs {
  Receiver<p2p::InboundGossip> inbound;
  Receiver<p2p::PeerConnected> connected;
  Sender<p2p::P2pMessage> gossip;
  Sender<p2p::PeerCommand> commands;
  Sender<InboundTransaction> to_apply;
  std::shared_ptr<VertexOrigins> origins;
  std::shared_ptr<p2p::RejectionBudget> budget;
  std::shared_ptr<const state::StateDb> db;
  state::StoreHealth* health = nullptr;  // the store's health, told of what the serves meet
  InboundSettings settings;
  Bytes32 signing_domain{};      // the chain domain the signatures are verified over ahead
  const Clock* clock = nullptr;  // the device clock; the system clock when null
};

// Starts the task, detached, on a strand of the runtime's workers. It ends when the inbound
// queue ends.
void spawn_inbound_loop(Runtime& rt, InboundLoopInputs inputs);

}  // namespace tesmir::node
