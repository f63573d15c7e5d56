#include "p2p/protocol_identity.hpp"

#include <spdlog/spdlog.h>


#include "core/kind_registry.hpp"
#include "crypto/encoding.hpp"
#include "crypto/siphash.hpp"

namespace tesmir::p2p {

namespace {

std::string tag_of(const Bytes32& b) { return crypto::hex_encode(std::span(b.data(), 8)); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

ProtocolIdentity protocol_identity_from(const Bytes32& root, const Bytes32& kinds_digest, std::string consensus_tag) {
  ProtocolIdentity id;
  id.chain_tag = tag_of(root);
  id.kinds_tag = tag_of(kinds_digest);
  id.consensus_tag = std::move(consensus_tag);
  id.protocol_version = "/tesmir/1.0.0/" + id.chain_tag + "/" + id.kinds_tag + "/" + id.consensus_tag;
  id.kad_protocol = "/tesmir/kad/1.0.0/" + id.chain_tag;
  id.meshsub_prefix = "/tesmir/meshsub/" + id.chain_tag;
  id.topic = "tesmir-vertices-" + id.chain_tag;
  return id;
}

std::expected<ProtocolIdentity, std::string> derive_protocol_identity(const std::optional<Bytes32>& root) {
  if (!root) return std::unexpected(std::string(kNoGenesisRootText));
  ProtocolIdentity id = protocol_identity_from(*root, kinds_digest(), consensus_constants_roster());
  spdlog::info("[tesmir_p2p::network] P2P identity bound to genesis root chain_tag={} kinds_tag={} consensus_tag={} protocol={} topic={}",
               id.chain_tag, id.kinds_tag, id.consensus_tag, id.protocol_version, id.topic);
  return id;
}

std::optional<std::string> protocol_tag(std::string_view s, std::size_t n) {
  constexpr std::string_view prefix = "/tesmir/1.0.0/";
  if (s.size() < prefix.size() || s.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = s.substr(prefix.size());
  for (std::size_t i = 0;; ++i) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (i == n) {
      if (piece.size() != 16) return std::nullopt;
      std::string out(piece);
      for (char& c : out) {
        if (!is_hex_digit(c)) return std::nullopt;
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      }
      return out;
    }
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
  }
}

std::string gossip_message_id(std::span<const std::uint8_t> data) {
  // The hash takes the length prefix as its first word and streams the data after it, so the
  // two are never joined (every message of every peer passes through here).
  return std::to_string(crypto::siphash13(0, 0, static_cast<std::uint64_t>(data.size()), data));
}

}  // namespace tesmir::p2p
