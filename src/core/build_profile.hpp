#pragma once
// Serialization provenance: two nodes agree about the ledger only if they encode and decode
// its records identically. The executable therefore carries, as data, the normalized text of
// the source files that define its serialized types (the source roster) and a provenance
// record naming the libraries and compiler that built its serialization code and committing
// to the roster by digest. Both are written by the build step (the roster generator) and
// checked here at first use, so an operator, or a peer's tooling, can compare two nodes'
// serialization provenance over RPC.
//
// The roster digest is defined in this header so that the build step computes it with the
// very code the node checks it with.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/wire.hpp"
#include "crypto/blake3.hpp"

namespace tesmir {

// One embedded source file: its path relative to the source tree and its normalized text.
struct SourceRosterEntry {
  std::string_view path;
  std::string_view text;
};

inline constexpr std::string_view SERIALIZATION_PROFILE_TAG = "tesmir:serialization-source-profile:v1";
inline constexpr std::uint16_t SOURCE_FORMAT_VERSION = 1;
inline constexpr std::size_t MAX_ROSTER_PATH_BYTES = 512;
inline constexpr std::size_t MAX_ROSTER_TEXT_BYTES = 8'388'608;

// BLAKE3 over the tag and its terminating zero byte, the entry count (u32 LE), then for each
// entry in roster order: the path length (u32 LE), the path, the text length (u64 LE) and the
// BLAKE3 of the text.
inline crypto::Hash32 roster_digest(std::span<const SourceRosterEntry> roster) {
  auto le = [](std::uint64_t v, int n) {
    std::array<std::uint8_t, 8> b{};
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  crypto::Blake3Hasher h;
  h.update(SERIALIZATION_PROFILE_TAG);
  const std::uint8_t zero[1] = {0};
  h.update(std::span<const std::uint8_t>(zero));
  h.update(std::span<const std::uint8_t>(le(roster.size(), 4).data(), 4));
  for (const auto& e : roster) {
    h.update(std::span<const std::uint8_t>(le(e.path.size(), 4).data(), 4));
    h.update(e.path);
    h.update(std::span<const std::uint8_t>(le(e.text.size(), 8).data(), 8));
    h.update(crypto::blake3(e.text));
  }
  return h.finalize();
}

// ---------------------------------------------------------------------------------------
// The profile

struct SourceManifestEntry {
  std::string path;
  std::string normalized_bytes;  // the text's length in bytes, in decimal
  std::string blake3;            // 64 lower-case hex digits of the text's BLAKE3
  TESMIR_FIELDS(SourceManifestEntry, path, normalized_bytes, blake3)
};

struct SerializationDependency {
  std::string name;
  std::string version;
  std::string source;
  std::string checksum;
  std::vector<std::string> features;
  TESMIR_FIELDS(SerializationDependency, name, version, source, checksum, features)
  TESMIR_JSON_DENY_UNKNOWN()
};

// `cxx` is the compiler release ("GNU-12.2.0"), `target` the multiarch triplet built for.
struct CompilerProvenance {
  std::string cxx;
  std::string target;
  TESMIR_FIELDS(CompilerProvenance, cxx, target)
  TESMIR_JSON_DENY_UNKNOWN()
};

// The provenance record is read strictly: every member (of it and of its nested records)
// required, none unknown or repeated.
struct DependencyBuildProvenance {
  std::uint16_t format_version = 0;
  std::string source_digest;
  std::vector<std::string> core_features;
  std::vector<SerializationDependency> serialization_dependencies;
  CompilerProvenance compiler;
  std::string artifact_receipt_sha256;
  TESMIR_FIELDS(DependencyBuildProvenance, format_version, source_digest, core_features, serialization_dependencies,
                compiler, artifact_receipt_sha256)
  TESMIR_JSON_DENY_UNKNOWN()
};

struct SerializationSourceProfile {
  std::uint16_t source_format_version = SOURCE_FORMAT_VERSION;
  std::string source_digest;
  std::vector<SourceManifestEntry> source_manifest;
  DependencyBuildProvenance dependency_build_provenance;
  TESMIR_FIELDS(SerializationSourceProfile, source_format_version, source_digest, source_manifest,
                dependency_build_provenance)
};

// ---------------------------------------------------------------------------------------
// What a provenance record must name

// The libraries through which ledger bytes and texts pass in this build, in their fixed
// order: the binary codec, the JSON module, the C++ standard library under both, the text
// formatter of refusals and diagnostics, and the hash of every id and digest.
inline constexpr std::array<std::string_view, 5> SERIALIZATION_DEPENDENCY_ROSTER = {
    "tesmir-wire", "tesmir-json", "libstdc++", "fmt", "blake3"};

// Where every dependency of this build comes from: the distribution's packages and this
// node's own tree, without patches (53 bytes).
inline constexpr std::string_view SERIALIZATION_DEPENDENCY_SOURCE = "registry+debian:bookworm/main,tesmir-node:own-tree/v1";

// The optional parts of the core model a build may include.
inline constexpr std::array<std::string_view, 6> CORE_FEATURE_NAMES = {"default", "rgz_all", "torch",
                                                                       "type_b",  "type_d",  "type_h"};

// The node's own compilation target, from the compiler's predefined macros.
std::string_view own_compilation_target() noexcept;

struct ProfileExpectations {
  std::span<const std::string_view> dependency_names = SERIALIZATION_DEPENDENCY_ROSTER;
  std::string_view dependency_source = SERIALIZATION_DEPENDENCY_SOURCE;
  std::string_view target = own_compilation_target();
};

// Checks a roster and a provenance text and builds the profile, or gives the text of the
// first failing check.
std::expected<SerializationSourceProfile, std::string> load_serialization_profile(
    std::span<const SourceRosterEntry> roster, std::string_view provenance_text, const ProfileExpectations& expect = {});

// The profile of the data embedded in this executable, loaded once by the first caller
// (concurrent first callers wait for the one load); every call gives its own copy. A failed
// load is kept and never retried.
std::expected<SerializationSourceProfile, std::string> serialization_source_profile();

// The 64 lower-case hex digits of BLAKE3 over the embedded provenance text, given only when
// the profile is available.
std::optional<std::string> serialization_build_profile_blake3();

// The RPC form: members in declaration order, every value a string except the two version
// numbers.
std::string serialization_profile_json(const SerializationSourceProfile& profile);

// The data the build step embeds (a generated source file).
namespace build_profile_data {
extern const SourceRosterEntry ROSTER[];
extern const std::size_t ROSTER_SIZE;
extern const std::string_view PROVENANCE;
}  // namespace build_profile_data

}  // namespace tesmir
