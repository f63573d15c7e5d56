#pragma once
// Heartbeat telemetry: every 900 seconds (after a random delay of up to 119 seconds) an
// operator node posts a report of who runs it, which build, how long it has been up and how
// it sees the network and the ledger, signed with the operator key, to the maker's telemetry
// endpoint through the outbound gate. Advisory: a failure is logged and the next report
// follows on schedule. Also the SHA-256 of the node's own executable, which both heartbeats
// report. Task code only.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/signatures.hpp"
#include "node/error_report.hpp"
#include "node/task_clock.hpp"

namespace tesmir::node {

namespace http {
class Client;
}
class FleetState;
class Runtime;

inline constexpr std::string_view kHeartbeatTarget = "tesmir_node::fleet_comms::heartbeat";
inline constexpr std::uint64_t kHeartbeatTimeoutSeconds = 10;

// The node's view of the ledger both heartbeats report: the number of DAG tips (0 when they
// cannot be read) and whether a second read of them succeeds.
struct TipHealth {
  std::uint64_t vertex_count = 0;
  bool invariant_holds = false;
};
TipHealth tip_health(const FleetState& state);

struct TelemetryReport {
  std::string operator_wallet;
  std::string operator_pubkey;  // lower-case hexadecimal
  std::string peer_id;
  std::string version;
  std::string binary_sha256;
  std::uint64_t uptime_s = 0;
  std::uint64_t peer_count = 0;
  std::uint64_t vertex_count = 0;
  bool invariant_holds = false;
  std::int64_t ts = 0;
};
// The compact form without `sig`: the bytes the signature covers.
std::string telemetry_unsigned_form(const TelemetryReport& r);
// The same members with `sig` (the signature in hexadecimal) added last.
std::string telemetry_posted_form(std::string_view unsigned_form, std::string_view sig_hex);

void heartbeat_rejected_event(long status);

// Lower-case hexadecimal SHA-256 of the running executable.
std::expected<std::string, NodeError> own_binary_sha256();

struct HeartbeatTelemetry {
  std::string operator_wallet;
  std::shared_ptr<const ::tesmir::KeyPair> key;
  std::string peer_id;
  std::string version;
  std::string binary_sha256;
  TaskClock::Mono started{};
  std::shared_ptr<const std::atomic<std::uint64_t>> peer_count;
  std::shared_ptr<FleetState> state;
  std::shared_ptr<const http::Client> client;  // none when the outbound gate gave none
  std::string url;
  std::shared_ptr<TaskClock> clock;
  asio::any_io_executor blocking;  // where the signature and the request run
  // Once raised, a request in flight is abandoned and the task ends.
  const std::atomic<bool>* stop = nullptr;
};

// The task body; ends only when the clock stops.
asio::awaitable<void> run_heartbeat_telemetry(HeartbeatTelemetry t);
void spawn_heartbeat_telemetry(Runtime& rt, HeartbeatTelemetry t);

}  // namespace tesmir::node
