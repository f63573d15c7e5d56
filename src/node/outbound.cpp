#include "node/outbound.hpp"

#include "node/log.hpp"

namespace tesmir::node {

std::string_view outbound_label(OutboundPath p) {
  static constexpr std::string_view labels[] = {"version-check", "notices-feed", "heartbeat",
                                                "executor-withdraw-alert", "operator-earnings"};
  return labels[static_cast<std::size_t>(p)];
}

std::unique_ptr<http::Client> outbound_client(bool offline, bool no_telemetry, OutboundPath path,
                                              std::uint64_t timeout_seconds) {
  using log::Field;
  if (offline || no_telemetry) {
    log::event(log::Level::Info, log::kOutbound, "outbound suppressed",
               {Field("path", outbound_label(path)), Field("offline", offline), Field("no_telemetry", no_telemetry)});
    return nullptr;
  }
  auto client = http::Client::create(timeout_seconds);
  if (!client) {
    log::event(log::Level::Warn, log::kOutbound, "HTTP client build failed",
               {Field("path", outbound_label(path)), Field("error", client.error())});
    return nullptr;
  }
  return std::move(*client);
}

void log_outbound_posture(const OutboundPosture& p) {
  using log::Field;
  log::event(log::Level::Info, log::kOutbound, "outbound posture",
             {Field("offline", p.offline), Field("no_telemetry", p.no_telemetry),
              Field("control_plane", p.control_plane()), Field("dht", p.dht()),
              Field("peer_dialling", p.peer_dialling())});
}

}  // namespace tesmir::node
