/*
 * Turns the command line and the loaded operator key into running services. The storage provider
 * is set up on its own, while the fleet step first reduces its inputs to a few flags and then
 * starts the tasks those flags allow. The signer, the store view, the submit lane and the clock
 * are built once and shared between the tasks, so the blocks must run in this order: signer,
 * telemetry, lane, on-chain heartbeat, auto-enrolment. The clock is also kept by the returned
 * handle, which is how the tasks are stopped later.
 */
#include "node/fleet_comms.hpp"

#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "node/auto_enroll.hpp"
#include "node/fleet_state.hpp"
#include "node/heartbeat.hpp"
#include "node/keyfile.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/notices.hpp"
#include "node/onchain_heartbeat.hpp"
#include "node/outbound.hpp"
#include "node/runtime_impl.hpp"
#include "node/service.hpp"
#include "node/startup.hpp"
#include "node/storage_provider.hpp"
#include "node/submit_lane.hpp"
#include "node/supply_halt.hpp"
#include "state/engine/engine.hpp"

namespace tesmir::node {

namespace {

using log::Field;
using log::Level;

}  // namespace

std::shared_ptr<StorageProvider> start_storage_provider(const Args& args, std::shared_ptr<state::StateDb> db,
                                                        const EnvLookup& env) {
  // An earning node is registered as a storage provider by auto-enrolment: it serves from its
  // storage root whether or not --storage-provider was given too.
  if (!args.storage_provider && !args.storage_earn) return nullptr;
  // A wallet that does not decode leaves `op` empty, just like one that was not given. The
  // provider is still set up in that case, with no operator in its configuration.
  std::optional<AccountId> op;
  if (args.operator_wallet)
    if (auto id = AccountId::from_b58(*args.operator_wallet)) op = *id;
  if (args.storage_earn) {
    if (op)
      log::event(Level::Info, log::kNode, "storage earning enabled (stake check deferred to P3)",
                 {Field("operator", *args.operator_wallet)});
    else
      log::event(Level::Warn, log::kNode, "storage_earn enabled but no operator_wallet — running serve-only (no earning)");
  }
  StorageProviderConfig config{args.storage_capacity_bytes, home_dir(args.storage_path, env), op, args.storage_earn};
  auto provider = StorageProvider::init(std::move(config), fleet_state_of(std::move(db)));
  if (!provider) {
    log::event(Level::Warn, log::kNode, "failed to initialize storage provider", {Field("error", provider.error().joined())});
    return nullptr;
  }
  log::event(Level::Info, log::kNode, "storage provider initialized");
  return std::move(*provider);
}

// Feeds given on the command line replace the default feed; they are not added to it.
std::vector<std::string> notices_feed_urls(const Args& args) {
  if (!args.notices_feeds.empty()) return args.notices_feeds;
  return {service::url(service::kNoticesPath)};
}

// The pointer is null in a handle that has been moved from, and stopping such a handle does
// nothing.
void FleetComms::stop() {
  if (clock_) clock_->stop();
}

std::expected<FleetComms, NodeError> start_fleet_comms(Runtime& rt, const Args& args, FleetInputs in) {
  auto clock = std::make_shared<RuntimeTaskClock>();
  FleetComms handle(clock);
  const bool key_loaded = in.operator_key != nullptr;
  const bool opted_in = args.payee.has_value() || args.storage_earn;
  // The flags build on each other, and the outbound one stands apart. With a key, a payee and
  // --no-telemetry, the emitter and auto-enrolment are on and `outbound_allowed` is false:
  // on-chain heartbeats are submitted while the telemetry sender and the notices poller stay off.
  const bool emitter_enabled = key_loaded && !args.no_emitter;
  const bool auto_enroll_enabled = emitter_enabled && opted_in;
  const bool outbound_allowed = !args.offline && !args.no_telemetry;
  const std::string payee_debug = debug_optional(args.payee);

  if (key_loaded && args.no_emitter)
    log::event(Level::Warn, log::kNode,
               "--no-emitter: operator keyfile loaded, but the on-chain heartbeat emitter, heartbeat telemetry and "
               "auto-enroll are all DISABLED");
  // Logged at error level, but start-up goes on without the enrolment. It does not depend on a key
  // being loaded, so it also appears when there is none.
  if (args.no_emitter && opted_in)
    log::event(Level::Error, log::kNode,
               "--no-emitter REFUSES --payee/--storage-earn: no EnrollOperator, operator_profile or RegisterProvider "
               "will be submitted by this node",
               {Field("payee", payee_debug), Field("storage_earn", args.storage_earn)});

  // The notices poller does not depend on the operator key.
  if (!outbound_allowed) {
    log::event(Level::Info, log::kNode, "operator notices poller disabled (offline or --no-telemetry)");
  } else {
    std::vector<std::string> feeds = notices_feed_urls(args);
    std::shared_ptr<const http::Client> client =
        outbound_client(args.offline, args.no_telemetry, OutboundPath::NoticesFeed, kNoticesTimeoutSeconds);
    spawn_notices_poller(rt, std::move(feeds), std::move(client), in.data_dir / "operator-notices.json", clock);
    log::event(Level::Info, log::kNode, "operator notices poller started");
  }

  // The warning does not turn anything off: --storage-earn alone still counts as opting in, so
  // auto-enrolment starts below if the emitter is enabled.
  if (args.payee)
    log::event(Level::Info, log::kNode, "payee address configured (rewards → pending_rewards keyed by payee)",
               {Field("payee", *args.payee)});
  else if (args.storage_earn)
    log::event(Level::Warn, log::kNode, "--storage-earn set but --payee missing: rewards cannot route per Node 10.1 contract");

  std::shared_ptr<const ::tesmir::KeyPair> signer;
  std::string binary_sha256;
  auto state = fleet_state_of(in.db);
  if (emitter_enabled) {
    // The key is checked before the signer is made from it, and a key that fails ends the step
    // with an error. With --no-emitter a loaded key is not examined here at all.
    if (in.operator_key->secret_key.size() != crypto::mldsa44::kSecretKeyBytes)
      return std::unexpected(NodeError::plain("invalid operator secret key"));
    // A public key of another length signs for no account the lane could submit from.
    signer = signer_of(*in.operator_key);
    if (!signer) return std::unexpected(NodeError::plain("invalid operator public key"));
    // Taken even when telemetry is off, because the on-chain heartbeat carries the hash too.
    auto sha = own_binary_sha256();
    if (!sha) return std::unexpected(std::move(sha.error()));
    binary_sha256 = std::move(*sha);

    std::shared_ptr<const http::Client> client =
        outbound_client(args.offline, args.no_telemetry, OutboundPath::Heartbeat, kHeartbeatTimeoutSeconds);
    // The outbound check comes before the wallet check, so a node that is offline and also lacks a
    // wallet logs the first reason alone. Neither case is an error, and the on-chain heartbeat
    // below starts regardless.
    if (!outbound_allowed) {
      log::event(Level::Info, kHeartbeatTarget, "heartbeat sender disabled (--no-telemetry)");
    } else if (!args.operator_wallet) {
      log::event(Level::Warn, kHeartbeatTarget, "heartbeat sender: operator key or wallet not configured, skipping");
    } else {
      HeartbeatTelemetry t;
      t.operator_wallet = *args.operator_wallet;
      t.key = signer;
      t.peer_id = in.peer_id;
      t.version = TESMIR_VERSION;
      t.binary_sha256 = binary_sha256;
      t.started = in.started;
      t.peer_count = in.peer_count;
      t.state = state;
      // The client can be moved since telemetry is its last user; `signer`, `state` and
      // `binary_sha256` are copied because the lane, the on-chain heartbeat or auto-enrolment need
      // them afterwards.
      t.client = std::move(client);
      t.url = args.heartbeat_url;
      t.clock = clock;
      spawn_heartbeat_telemetry(rt, std::move(t));
      log::event(Level::Info, log::kNode, "heartbeat telemetry started");
    }
  }

  // One lane, tied to the signer's account, serves both the on-chain heartbeat and auto-enrolment.
  // It stays null when the emitter is off.
  std::shared_ptr<SubmitLane> lane;
  if (emitter_enabled) {
    SubmitLane::Config c;
    c.account = signer->account_id();
    c.state = state;
    c.pipeline = in.node_tx;
    c.apply_timeout = std::chrono::seconds(5);
    c.poll_interval = std::chrono::milliseconds(25);
    c.clock = clock;
    c.blocking = rt.impl().blocking.get_executor();
    // Without an engine the latches and the difficulty callback keep the defaults of the lane's
    // configuration.
    if (in.engine) {
      c.latches = shared_engine_latches(*in.engine);
      // The callback holds its own reference to the engine, which therefore lives at least as long
      // as the callback does. Difficulty is asked for the parents of each call instead of being
      // fixed at start.
      c.required_difficulty = [engine = in.engine](const std::vector<TxId>& parents) {
        return state_engine(*engine).required_pow_difficulty(parents);
      };
    }
    lane = std::make_shared<SubmitLane>(std::move(c));

    OnchainHeartbeat h;
    h.key = signer;
    h.state = state;
    h.lane = lane;
    h.peer_count = in.peer_count;
    h.peer_id = in.peer_id;
    h.version = TESMIR_VERSION;
    h.binary_sha256 = binary_sha256;
    h.started = in.started;
    h.pow_difficulty = args.pow_difficulty;
    h.clock = clock;
    spawn_onchain_heartbeat(rt, std::move(h));
    log::event(Level::Info, log::kNode, "on-chain heartbeat emitter started (P2-b3)");
  } else if (args.no_emitter) {
    log::event(Level::Info, log::kNode, "on-chain heartbeat emitter disabled (--no-emitter)");
  }

  // This flag implies `emitter_enabled`, so `signer` and `lane` are both set here. A new condition
  // that let enrolment run without the emitter would pass null pointers.
  if (auto_enroll_enabled) {
    AutoEnroll a{args.payee, args.storage_earn, signer, state, lane, args.pow_difficulty, clock};
    spawn_auto_enroll(rt, std::move(a));
    log::event(Level::Info, log::kNode, "auto-enroll expander started (self-enroll on start / funded detection)",
               {Field("payee", payee_debug), Field("storage_earn", args.storage_earn)});
  } else if (emitter_enabled) {
    log::event(Level::Info, log::kNode, "auto-enroll idle (no --payee / --storage-earn opt-in)");
  }
  return handle;
}

}  // namespace tesmir::node
