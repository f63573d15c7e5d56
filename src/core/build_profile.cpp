#include "core/build_profile.hpp"

#include <algorithm>
#include <mutex>

#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "crypto/encoding.hpp"

namespace tesmir {

namespace {

constexpr std::string_view kNoncanonical = "noncanonical embedded serialization source roster";
constexpr std::string_view kInvalidSource = "invalid embedded normalized serialization source";
constexpr std::string_view kInvalidProvenance = "invalid embedded serialization build provenance";
constexpr std::string_view kMismatched = "invalid or mismatched serialization build provenance";
constexpr std::string_view kIncompleteRoster = "serialization dependencies must match the complete classified ordered roster";
constexpr std::string_view kBadDependency = "invalid, patched or noncanonical serialization dependency provenance";
constexpr std::string_view kOtherTarget = "serialization build provenance names a different compilation target";

std::unexpected<std::string> profile_refusal(std::string_view text) { return std::unexpected(std::string(text)); }

bool path_ok(std::string_view p) {
  if (p.empty() || p.size() > MAX_ROSTER_PATH_BYTES || p.front() == '/') return false;
  if (p.find("..") != std::string_view::npos || p.find('\\') != std::string_view::npos) return false;
  return std::all_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool text_ok(std::string_view t) {
  if (t.size() > MAX_ROSTER_TEXT_BYTES) return false;
  if (t.starts_with("\xEF\xBB\xBF")) return false;
  if (t.find('\r') != std::string_view::npos || t.find('\0') != std::string_view::npos) return false;
  return !wire::utf8_error(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}

bool lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 1 to `max` characters of letters, digits, "+", "-", "." and "_".
bool token_ok(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

// At most 64 names, each a token, strictly ascending (so none twice).
bool feature_list_ok(const std::vector<std::string>& names) {
  if (names.size() > 64) return false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!token_ok(names[i], 64)) return false;
    if (i > 0 && !(names[i - 1] < names[i])) return false;
  }
  return true;
}

// The provenance record and its nested records must be objects: the typed reader would also
// take a record written as an array of its fields.
bool shaped_as_objects(const json::Value& v) {
  if (!v.is_object()) return false;
  const auto* deps = v.find("serialization_dependencies");
  if (deps && deps->is_array())
    for (const auto& d : deps->as_array())
      if (!d.is_object()) return false;
  const auto* compiler = v.find("compiler");
  return !compiler || compiler->is_object();
}

}  // namespace

std::string_view own_compilation_target() noexcept {
#if defined(__x86_64__) && defined(__linux__) && defined(__GLIBC__)
  return "x86_64-linux-gnu";
#elif defined(__aarch64__) && defined(__linux__) && defined(__GLIBC__)
  return "aarch64-linux-gnu";
#else
  return "unknown";
#endif
}

std::expected<SerializationSourceProfile, std::string> load_serialization_profile(
    std::span<const SourceRosterEntry> roster, std::string_view provenance_text, const ProfileExpectations& expect) {
  for (std::size_t i = 1; i < roster.size(); ++i)
    if (!(roster[i - 1].path < roster[i].path)) return profile_refusal(kNoncanonical);

  SerializationSourceProfile profile;
  profile.source_manifest.reserve(roster.size());
  for (const auto& e : roster) {
    if (!path_ok(e.path) || !text_ok(e.text)) return profile_refusal(kInvalidSource);
    profile.source_manifest.push_back(
        {std::string(e.path), std::to_string(e.text.size()), crypto::hex_encode(crypto::blake3(e.text))});
  }
  profile.source_digest = crypto::hex_encode(roster_digest(roster));

  auto shape = json::parse(provenance_text);
  if (!shape || !shaped_as_objects(*shape)) return profile_refusal(kInvalidProvenance);
  auto parsed = json::decode<DependencyBuildProvenance>(provenance_text);
  if (!parsed) return profile_refusal(kInvalidProvenance);
  const DependencyBuildProvenance& p = *parsed;

  if (p.format_version != 1 || !lower_hex64(p.source_digest) || p.source_digest != profile.source_digest)
    return profile_refusal(kMismatched);
  if (!lower_hex64(p.artifact_receipt_sha256)) return profile_refusal(kMismatched);
  if (!feature_list_ok(p.core_features)) return profile_refusal(kMismatched);
  for (const auto& f : p.core_features)
    if (std::find(CORE_FEATURE_NAMES.begin(), CORE_FEATURE_NAMES.end(), f) == CORE_FEATURE_NAMES.end())
      return profile_refusal(kMismatched);
  if (!token_ok(p.compiler.cxx, 64) || !token_ok(p.compiler.target, 128)) return profile_refusal(kMismatched);

  if (p.serialization_dependencies.size() != expect.dependency_names.size()) return profile_refusal(kIncompleteRoster);
  for (std::size_t i = 0; i < expect.dependency_names.size(); ++i)
    if (p.serialization_dependencies[i].name != expect.dependency_names[i]) return profile_refusal(kIncompleteRoster);
  for (const auto& d : p.serialization_dependencies)
    if (!token_ok(d.version, 64) || d.source != expect.dependency_source || !lower_hex64(d.checksum) ||
        !feature_list_ok(d.features))
      return profile_refusal(kBadDependency);
  if (p.compiler.target != expect.target) return profile_refusal(kOtherTarget);

  profile.dependency_build_provenance = std::move(*parsed);
  return profile;
}

namespace {

const std::expected<SerializationSourceProfile, std::string>& embedded_profile() {
  // A function-local static: the first caller loads, concurrent first callers wait for it,
  // and the outcome (a profile or its error) is kept for the life of the process.
  static const std::expected<SerializationSourceProfile, std::string> loaded = load_serialization_profile(
      std::span(build_profile_data::ROSTER, build_profile_data::ROSTER_SIZE), build_profile_data::PROVENANCE);
  return loaded;
}

}  // namespace

std::expected<SerializationSourceProfile, std::string> serialization_source_profile() { return embedded_profile(); }

std::optional<std::string> serialization_build_profile_blake3() {
  if (!embedded_profile()) return std::nullopt;
  return crypto::hex_encode(crypto::blake3(build_profile_data::PROVENANCE));
}

std::string serialization_profile_json(const SerializationSourceProfile& p) { return json::encode(p); }

}  // namespace tesmir
