#include "node/version_check.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "node/log.hpp"
#include "node/outbound.hpp"
#include "node/release_trust.hpp"
#include "node/semver.hpp"
#include "node/service.hpp"

namespace tesmir::node {

namespace {

std::string border(std::string_view left, std::string_view right) {
  std::string s(left);
  for (int i = 0; i < 54; ++i) s += "═";
  s += right;
  return s;
}

std::string padded(std::string_view head, std::string_view version) {
  return fmt::format("║{}{:<35}║", head, version);
}

std::string download_line(std::string_view head) {
  return "║" + std::string(head) + service::url(service::kDownloadPath) + "        ║";
}

}  // namespace

VersionAdvice advise(std::string_view body, std::string_view running) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return {};
  const json::Value* latest = value->find("node_version");
  const json::Value* minimum = value->find("node_min_version");
  if (latest == nullptr || minimum == nullptr || !latest->is_string() || !minimum->is_string() ||
      latest->as_string().empty() || minimum->as_string().empty())
    return {};
  auto cur = parse_semver(running);
  auto lat = parse_semver(latest->as_string());
  auto min = parse_semver(minimum->as_string());
  if (!cur || !lat || !min) return {};
  if (version_cmp(*cur, *min) < 0) return {VersionAdvice::Kind::BelowMinimum, minimum->as_string()};
  if (version_cmp(*cur, *lat) < 0) return {VersionAdvice::Kind::UpdateAvailable, latest->as_string()};
  return {};
}

std::string minimum_banner(std::string_view running, std::string_view minimum) {
  std::string out = "\n\x1b[33m" + border("╔", "╗") + "\n";
  out += "║  ⚠  Tesmir Node Version Below Published Minimum     ║\n";
  out += padded("  Your version:   v", running) + "\n";
  out += padded("  Minimum (adv):  v", minimum) + "\n";
  out += "║  Continuing anyway — remote kill switch DISABLED.  ║\n";
  out += download_line("  Please update:  ") + "\n";
  out += border("╚", "╝") + "\x1b[0m\n\n";
  return out;
}

std::string update_banner(std::string_view running, std::string_view latest) {
  std::string out = "\n\x1b[33m" + border("╔", "╗") + "\n";
  out += "║  ⚠  Tesmir Node Update Available                    ║\n";
  out += padded("  Your version:   v", running) + "\n";
  out += padded("  Latest version: v", latest) + "\n";
  out += download_line("  Download at:    ") + "\n";
  out += border("╚", "╝") + "\x1b[0m\n\n";
  return out;
}

void check_node_version(bool offline, bool no_telemetry) {
  auto client = outbound_client(offline, no_telemetry, OutboundPath::VersionCheck, kVersionCheckTimeoutSeconds);
  if (!client) return;
  // The status is not examined: whatever comes back must read as the manifest or is ignored.
  auto r = client->get(service::url(service::kManifestPath), kManifestLimit);
  if (!r) return;
  const VersionAdvice advice = advise(r->body, TESMIR_VERSION);
  if (advice.kind == VersionAdvice::Kind::BelowMinimum) {
    std::string b = minimum_banner(TESMIR_VERSION, advice.published);
    std::fwrite(b.data(), 1, b.size(), stderr);
    std::fflush(stderr);
    log::event(log::Level::Warn, log::kNode, "F1: node version below published minimum — advisory only, NOT exiting",
               {log::Field("current", TESMIR_VERSION), log::Field("minimum", advice.published)});
  } else if (advice.kind == VersionAdvice::Kind::UpdateAvailable) {
    std::string b = update_banner(TESMIR_VERSION, advice.published);
    std::fwrite(b.data(), 1, b.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace tesmir::node
