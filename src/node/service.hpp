#pragma once
// The maker's service as this build knows it: one base address (a setting) under which the
// fixed paths lie, and the public keys that its signed documents are checked against. The
// keys are this project's own development keys; their secret halves exist only in test
// fixtures.
#include <string>
#include <string_view>

namespace tesmir::node::service {

// The built-in base address; TESMIR_SERVICE_BASE_URL replaces it (a trailing "/" dropped).
inline constexpr std::string_view kBuiltInBaseUrl = "https://service.tesmir.example";
std::string base_url();

inline constexpr std::string_view kManifestPath = "/version.json";
inline constexpr std::string_view kSignaturePath = "/version.json.sig";
inline constexpr std::string_view kNoticesPath = "/api/notices.json";
inline constexpr std::string_view kHeartbeatPath = "/api/heartbeat.php";
inline constexpr std::string_view kDownloadPath = "/node.html";

std::string url(std::string_view path);

// ML-DSA-44 public keys as hexadecimal text (2624 digits, 1312 bytes).
extern const std::string_view RELEASE_SIGNING_KEY_HEX;
extern const std::string_view NOTICES_FEED_ACTIVE_KEY_HEX;
extern const std::string_view NOTICES_FEED_RESERVE_KEY_HEX;

}  // namespace tesmir::node::service
