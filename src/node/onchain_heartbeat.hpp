#pragma once
// The on-chain heartbeat emitter: an operator node writes a signed heartbeat record onto the
// ledger through the operator submit lane, once per rotated epoch while it is enrolled and in
// step with chain time, once a minute while its chain clock lags or it is not enrolled yet, so
// that its liveness is on record and chain time keeps moving. A node that latched a supply
// halt stops for good. Task code only.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "node/task_clock.hpp"

namespace tesmir::records {
struct HeartbeatRecord;
}

namespace tesmir::node {

class FleetState;
class Runtime;
class SubmitLane;

inline constexpr std::string_view kOnchainHeartbeatTarget = "tesmir_node::fleet_comms::onchain_heartbeat";
inline constexpr std::string_view kBirthWitnessUnavailable =
    "birth witness could not be mined: the faucet proof of work is not available on this node";

// How far ahead of its newest parent a heartbeat may be dated: 300 seconds once the heartbeat
// rail is active (or when its slot cannot be read), 14,400 before.
std::int64_t heartbeat_stamp_bound(const FleetState& state, std::int64_t high_water);
// The margin kept below the bound: a tenth of it, at most 300 seconds.
std::int64_t heartbeat_stamp_margin(std::int64_t bound);
// The stamp moved to no earlier than the newest parent and no later than the bound allows.
Timestamp clamp_heartbeat_stamp(Timestamp stamp, Timestamp newest_parent, std::int64_t bound);

// The action of one heartbeat: the record in namespace "heartbeat" under
// "heartbeat:hb:{epoch}:{operator}", its payload hash and the owner's signature over it.
ChildChainRecord heartbeat_action(const records::HeartbeatRecord& hb, const ::tesmir::KeyPair& key);

struct OnchainHeartbeat {
  std::shared_ptr<const ::tesmir::KeyPair> key;
  std::shared_ptr<FleetState> state;
  std::shared_ptr<SubmitLane> lane;
  std::shared_ptr<const std::atomic<std::uint64_t>> peer_count;
  std::string peer_id;
  std::string version;
  std::string binary_sha256;
  TaskClock::Mono started{};
  std::uint8_t pow_difficulty = 20;
  std::shared_ptr<TaskClock> clock;
};

class HeartbeatEmitter {
 public:
  explicit HeartbeatEmitter(OnchainHeartbeat h) : h_(std::move(h)) {}
  // One pass; false once the supply-halt latch has stopped the emitter.
  asio::awaitable<bool> pass();
  std::uint64_t last_sent_epoch() const { return last_sent_epoch_; }

 private:
  OnchainHeartbeat h_;
  std::uint64_t last_sent_epoch_ = 0;
};

// The task body: a random delay of 0 to 29 seconds, then a pass every 60 seconds.
asio::awaitable<void> run_onchain_heartbeat(OnchainHeartbeat h);
void spawn_onchain_heartbeat(Runtime& rt, OnchainHeartbeat h);

}  // namespace tesmir::node
