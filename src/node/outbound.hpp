#pragma once
// The outbound gate: the one place that decides whether the node may call its maker's
// service on its own initiative. Every such call takes its HTTP client from
// `outbound_client`; no client means nothing is sent.
#include <cstdint>
#include <memory>
#include <string_view>

#include "node/http.hpp"

namespace tesmir::node {

struct OutboundPosture {
  bool offline = false;
  bool no_telemetry = false;
  bool control_plane() const { return !offline && !no_telemetry; }
  bool dht() const { return !offline; }
  bool peer_dialling() const { return !offline; }
};

enum class OutboundPath : std::uint8_t { VersionCheck, NoticesFeed, Heartbeat, ExecutorWithdrawAlert, OperatorEarnings };
std::string_view outbound_label(OutboundPath p);

// Logs "outbound suppressed" and gives nothing under either flag; otherwise a fresh client
// with the given whole-request time-out (nothing, with a warning, when it cannot be built).
std::unique_ptr<http::Client> outbound_client(bool offline, bool no_telemetry, OutboundPath path,
                                              std::uint64_t timeout_seconds);

// The start-up line that shows the posture.
void log_outbound_posture(const OutboundPosture& p);

}  // namespace tesmir::node
