#pragma once
// What the node hands the network builder: where to listen, whom to dial first, where the
// identity key and the peer store live, the outbound posture and the chain identity. Seeds
// come from --bootstrap, --dns-seeds and TESMIR_SEED_PEERS; each must be a multiaddress
// ending in /p2p/ and the peer id of the node it names.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/types.hpp"
#include "p2p/libp2p/multiaddr.hpp"

namespace tesmir::p2p {

struct NetworkConfig {
  std::string listen_addr = "/ip4/0.0.0.0/tcp/7777";
  std::vector<std::string> bootstrap;
  std::vector<std::string> dns_seeds;
  std::optional<std::filesystem::path> identity_file;
  std::optional<std::filesystem::path> data_dir;
  bool metered = false;
  std::optional<Bytes32> genesis_params_root;
  bool offline = false;
  // The identify agent version of a named node (`agent_version`); unnamed: the swarm's default.
  std::string agent_version;
};

struct SeedPeerError {
  struct NotAMultiaddr {
    std::string entry;
    std::string detail;
  };
  struct MissingPeerId {
    std::string raw;
  };
  struct EmptyEntry {
    std::size_t position = 0;
    std::string raw;
  };
  struct EnvNotUnicode {
    std::string var;
  };
  std::variant<NotAMultiaddr, MissingPeerId, EmptyEntry, EnvNotUnicode> value;

  std::string display() const;
  std::string debug() const;
};

inline constexpr std::string_view kSeedExample = "/dns4/seed.example.org/tcp/7777/p2p/12D3KooWSomePeerIdentityInBase58";

using SeedPeer = std::pair<libp2p::PeerId, libp2p::Multiaddr>;

// `env` reads an environment variable (nullptr when unset); tests pass their own.
using EnvRead = std::function<const char*(const char*)>;

std::expected<std::vector<std::string>, SeedPeerError> seed_peers_from_env(const EnvRead& env);
std::expected<SeedPeer, SeedPeerError> parse_seed_multiaddr(std::string_view text);
// Every configured seed must parse, even when offline: bootstrap, DNS seeds, then the
// environment's, each text once.
std::expected<void, SeedPeerError> check_configured_seeds(const NetworkConfig& cfg, const std::vector<std::string>& env_seeds);
std::vector<std::string> dial_targets(const NetworkConfig& cfg, const std::vector<std::string>& env_seeds);
// Drops a pair whose address (in binary form) is already in the result.
std::expected<std::vector<SeedPeer>, SeedPeerError> parse_bootstrap_peers(const std::vector<std::string>& texts);

}  // namespace tesmir::p2p
