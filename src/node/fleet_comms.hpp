#pragma once
// Two stretches of the main task's start-up that decide the operator's services: the storage
// provider (with --storage-provider or --storage-earn) before the operator key is loaded, and
// the fleet-communications step after the background tasks, which decides from the command
// line and the loaded key which of the notices poller, heartbeat telemetry, the on-chain
// heartbeat emitter and auto-enrolment start, builds the operator submit lane they share and
// logs each decision. The tasks end when the returned handle is stopped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/transaction.hpp"
#include "node/cli.hpp"
#include "node/error_report.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

class LedgerEngine;
class Runtime;
class RuntimeTaskClock;
class StorageProvider;
struct KeyPair;

// Nothing unless --storage-provider or --storage-earn is given, or when the provider could not
// start (which is logged, and the node runs on).
std::shared_ptr<StorageProvider> start_storage_provider(const Args& args, std::shared_ptr<state::StateDb> db,
                                                        const EnvLookup& env);

// The notices feeds to poll: --notices-feeds in the order given, else the maker's default.
std::vector<std::string> notices_feed_urls(const Args& args);

struct FleetInputs {
  std::shared_ptr<const KeyPair> operator_key;  // none: no key was loaded
  std::shared_ptr<state::StateDb> db;
  std::shared_ptr<LedgerEngine> engine;  // prices the lane's proof of work
  Sender<Transaction> node_tx;           // the node tx pipeline
  std::string peer_id;
  std::shared_ptr<const std::atomic<std::uint64_t>> peer_count;
  std::chrono::steady_clock::time_point started;
  std::filesystem::path data_dir;
};

// The fleet tasks' clock: stopping it ends every task at its next wait.
class FleetComms {
 public:
  explicit FleetComms(std::shared_ptr<RuntimeTaskClock> clock) : clock_(std::move(clock)) {}
  void stop();

 private:
  std::shared_ptr<RuntimeTaskClock> clock_;
};

// Fails only for an operator key the emitter cannot sign with ("invalid operator secret key")
// or an executable whose hash cannot be taken.
std::expected<FleetComms, NodeError> start_fleet_comms(Runtime& rt, const Args& args, FleetInputs in);

}  // namespace tesmir::node
