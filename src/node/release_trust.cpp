#include "node/release_trust.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "node/log.hpp"
#include "node/service.hpp"
#include "node/text.hpp"

namespace tesmir::node {

namespace {

using Kind = ReleaseTrustError::Kind;

std::unexpected<ReleaseTrustError> trust_failure(Kind k, std::string message) {
  return std::unexpected(ReleaseTrustError{k, std::move(message)});
}

std::string_view trim_space(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

ReleaseTrustError too_large(const std::string& url, std::uint64_t size, std::size_t limit) {
  return ReleaseTrustError{Kind::TooLarge, fmt::format("{} is {} bytes, over the {}-byte limit", url, size, limit)};
}

std::string member_or_absent(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (m == nullptr || !m->is_string()) return "(absent)";
  return m->as_string();
}

void write_stderr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

}  // namespace

std::expected<Bytes, ReleaseTrustError> release_verification_key(std::string_view key_hex) {
  std::string_view text = trim_space(key_hex);
  if (text.empty())
    return trust_failure(Kind::KeyPlaceholder,
                "update path is CLOSED: no release signing key is compiled into this binary (RELEASE_SIGNING_KEY_HEX "
                "is still the placeholder). Refusing to act on version.json. This is not a warning — no update can be "
                "verified, so no update may be applied.");
  auto key = crypto::hex_decode(text);
  if (!key) return trust_failure(Kind::KeyMalformed, "compiled release signing key is malformed: not hex: " + key.error().message());
  if (key->size() != crypto::mldsa44::kPublicKeyBytes)
    return trust_failure(Kind::KeyMalformed, fmt::format("compiled release signing key is malformed: expected {} bytes, got {}",
                                                crypto::mldsa44::kPublicKeyBytes, key->size()));
  return std::move(*key);
}

std::expected<std::string, ReleaseTrustError> fetch_bounded(const http::Client& client, const std::string& url,
                                                            std::size_t limit) {
  auto r = client.get(url, limit);
  if (!r) {
    if (r.error().kind == http::Failure::Kind::TooLarge) return std::unexpected(too_large(url, r.error().size, limit));
    return trust_failure(Kind::FetchFailed, "could not fetch " + url + ": " + r.error().text);
  }
  if (r->status < 200 || r->status > 299) return trust_failure(Kind::HttpStatus, fmt::format("{} returned HTTP {}", url, r->status));
  return std::move(r->body);
}

std::expected<VerifiedManifest, ReleaseTrustError> verify_release_manifest(const http::Client& client,
                                                                           std::string_view key_hex) {
  if (auto k = release_verification_key(key_hex); !k) return std::unexpected(k.error());
  const std::string manifest_url = service::url(service::kManifestPath);
  const std::string signature_url = service::url(service::kSignaturePath);
  auto manifest = fetch_bounded(client, manifest_url, kManifestLimit);
  if (!manifest) return std::unexpected(manifest.error());
  auto signature = fetch_bounded(client, signature_url, kSignatureLimit);
  if (!signature) return std::unexpected(signature.error());
  if (!is_valid_utf8(*signature)) return trust_failure(Kind::SignatureMalformed, "malformed detached signature: not UTF-8");
  auto key = release_verification_key(key_hex);
  if (!key) return std::unexpected(key.error());
  if (manifest->size() > kManifestLimit) return std::unexpected(too_large(manifest_url, manifest->size(), kManifestLimit));
  if (signature->size() > kSignatureLimit)
    return std::unexpected(too_large(signature_url, signature->size(), kSignatureLimit));
  auto sig = crypto::hex_decode(trim_space(*signature));
  if (!sig) return trust_failure(Kind::SignatureMalformed, "malformed detached signature: not hex: " + sig.error().message());
  const auto* m = reinterpret_cast<const std::uint8_t*>(manifest->data());
  if (!crypto::mldsa44::verify(*key, std::span<const std::uint8_t>(m, manifest->size()), *sig))
    return trust_failure(Kind::SignatureInvalid,
                "SIGNATURE VERIFICATION FAILED for version.json — the manifest was not signed by the pinned release "
                "key. Refusing to act on its contents.");
  auto value = json::parse(*manifest);
  if (!value) return trust_failure(Kind::ManifestNotJson, "signed manifest is not valid JSON: " + value.error().to_string());
  return VerifiedManifest{std::move(*manifest), std::move(*value)};
}

std::expected<void, NodeError> run_verify_update() {
  auto client = http::Client::create(kVerifyUpdateTimeoutSeconds);
  if (!client) return std::unexpected(NodeError::caused("building HTTP client for update verification", client.error()));
  auto verdict = verify_release_manifest(**client, service::RELEASE_SIGNING_KEY_HEX);
  if (!verdict) {
    const std::string& msg = verdict.error().message;
    write_stderr("\n\x1b[31mUPDATE REFUSED — " + msg + "\x1b[0m\n");
    write_stderr("\x1b[31mThe node has NOT been stopped and NO binary has been touched.\x1b[0m\n");
    write_stderr("\n");
    std::fflush(stderr);
    log::event(log::Level::Warn, log::kNode, "update verification FAILED — refusing the update path",
               {log::Field("error", msg)});
    return std::unexpected(NodeError::plain("update verification failed: " + msg));
  }
  const auto& bytes = verdict->bytes;
  auto digest = crypto::sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::string out = "update manifest signature: VERIFIED against pinned release key\n";
  out += "  manifest sha256: " + crypto::hex_encode(digest) + "\n";
  out += "  node_version:     " + member_or_absent(verdict->value, "node_version") + "\n";
  out += "  node_min_version: " + member_or_absent(verdict->value, "node_min_version") + "\n";
  out += std::string("  running version:  ") + TESMIR_VERSION + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return std::unexpected(NodeError::plain("writing the update verdict to standard output failed"));
  log::event(log::Level::Info, log::kNode, "update verification succeeded — safe for an updater to proceed");
  return {};
}

}  // namespace tesmir::node
