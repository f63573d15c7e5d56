#pragma once
// Release trust: whether the maker's published release manifest can be believed. The
// manifest and its detached ML-DSA-44 signature are fetched under the service base address
// and checked against the release key built into the node; `--verify-update` prints the
// verdict.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/types.hpp"
#include "node/error_report.hpp"
#include "node/http.hpp"

namespace tesmir::node {

inline constexpr std::size_t kManifestLimit = 65'536;
inline constexpr std::size_t kSignatureLimit = 32'768;
inline constexpr std::uint64_t kVerifyUpdateTimeoutSeconds = 15;

struct ReleaseTrustError {
  enum class Kind : std::uint8_t {
    KeyPlaceholder, KeyMalformed, FetchFailed, HttpStatus, TooLarge, SignatureMalformed, SignatureInvalid,
    ManifestNotJson,
  };
  Kind kind;
  std::string message;
};

std::expected<Bytes, ReleaseTrustError> release_verification_key(std::string_view key_hex);
std::expected<std::string, ReleaseTrustError> fetch_bounded(const http::Client& client, const std::string& url,
                                                            std::size_t limit);

struct VerifiedManifest {
  std::string bytes;
  json::Value value;
};
// Checks the key, fetches both files, verifies the signature and parses the manifest.
std::expected<VerifiedManifest, ReleaseTrustError> verify_release_manifest(const http::Client& client,
                                                                           std::string_view key_hex);

// The `--verify-update` mode: the verdict on standard output, or the refusal on standard
// error and the error the process ends with.
std::expected<void, NodeError> run_verify_update();

}  // namespace tesmir::node
