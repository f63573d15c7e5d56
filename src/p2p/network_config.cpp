#include "p2p/network_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/strings.hpp"
#include "core/utf8.hpp"

namespace tesmir::p2p {

std::string SeedPeerError::display() const {
  return std::visit(
      Overload{
          [](const NotAMultiaddr& e) {
            return fmt::format(
                "seed peer `{}` is not a multiaddr ({}). A bare hostname or host:port will not do — the peer-to-peer "
                "stack dials multiaddrs, which name the transport and the peer identity explicitly. Expected something "
                "like `{}`. Set seeds with --bootstrap, --dns-seeds or TESMIR_SEED_PEERS.",
                e.entry, e.detail, kSeedExample);
          },
          [](const MissingPeerId& e) {
            return fmt::format(
                "seed peer `{}` parses as a multiaddr but carries no trailing `/p2p/<PeerId>`, so there is no identity "
                "to authenticate the far end against and nothing to key the bootstrap entry by. Expected something like "
                "`{}`.",
                e.raw, kSeedExample);
          },
          [](const EmptyEntry& e) {
            return fmt::format(
                "seed list entry {} is empty, in `{}`. An empty segment is refused rather than skipped, because a hole "
                "where a seed used to be is indistinguishable from a seed that was never configured. Remove the stray "
                "comma, or unset the variable entirely to run with no seeds.",
                e.position, e.raw);
          },
          [](const EnvNotUnicode& e) {
            return fmt::format(
                "environment variable {} is present but is not valid Unicode, so the seed list cannot be read. Refusing "
                "to start rather than proceed as if it were unset.",
                e.var);
          },
      },
      value);
}

std::string SeedPeerError::debug() const {
  return std::visit(Overload{
                        [](const NotAMultiaddr& e) { return fmt::format("NotAMultiaddr {{ entry: {:?}, detail: {:?} }}", e.entry, e.detail); },
                        [](const MissingPeerId& e) { return fmt::format("MissingPeerId {{ raw: {:?} }}", e.raw); },
                        [](const EmptyEntry& e) { return fmt::format("EmptyEntry {{ position: {}, raw: {:?} }}", e.position, e.raw); },
                        [](const EnvNotUnicode& e) { return fmt::format("EnvNotUnicode {{ var: {:?} }}", e.var); },
                    },
                    value);
}

std::expected<std::vector<std::string>, SeedPeerError> seed_peers_from_env(const EnvRead& env) {
  const char* raw = env("TESMIR_SEED_PEERS");
  if (raw == nullptr) return std::vector<std::string>{};
  const std::string_view value(raw);
  if (!utf8::is_valid(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()))) {
    return std::unexpected(SeedPeerError{SeedPeerError::EnvNotUnicode{"TESMIR_SEED_PEERS"}});
  }
  if (trim_ascii_space(value).empty()) return std::vector<std::string>{};
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t position = 0;; ++position) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece =
        trim_ascii_space(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.empty()) return std::unexpected(SeedPeerError{SeedPeerError::EmptyEntry{position, std::string(value)}});
    if (auto p = parse_seed_multiaddr(piece); !p) return std::unexpected(p.error());
    if (std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::expected<SeedPeer, SeedPeerError> parse_seed_multiaddr(std::string_view text) {
  auto addr = libp2p::Multiaddr::parse(text);
  if (!addr) {
    return std::unexpected(SeedPeerError{SeedPeerError::NotAMultiaddr{std::string(text), addr.error().message}});
  }
  auto id = addr->peer_id();
  if (!id) return std::unexpected(SeedPeerError{SeedPeerError::MissingPeerId{std::string(text)}});
  return SeedPeer{std::move(*id), std::move(*addr)};
}

std::expected<void, SeedPeerError> check_configured_seeds(const NetworkConfig& cfg, const std::vector<std::string>& env_seeds) {
  std::set<std::string> checked;
  for (const auto* list : {&cfg.bootstrap, &cfg.dns_seeds, &env_seeds}) {
    for (const auto& text : *list) {
      if (!checked.insert(text).second) continue;
      if (auto p = parse_seed_multiaddr(text); !p) return std::unexpected(p.error());
    }
  }
  return {};
}

std::vector<std::string> dial_targets(const NetworkConfig& cfg, const std::vector<std::string>& env_seeds) {
  if (cfg.offline) return {};
  std::vector<std::string> out = cfg.bootstrap;
  out.insert(out.end(), cfg.dns_seeds.begin(), cfg.dns_seeds.end());
  for (const auto& s : env_seeds) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::expected<std::vector<SeedPeer>, SeedPeerError> parse_bootstrap_peers(const std::vector<std::string>& texts) {
  std::vector<SeedPeer> out;
  std::set<std::vector<std::uint8_t>> seen;
  for (const auto& t : texts) {
    auto p = parse_seed_multiaddr(t);
    if (!p) return std::unexpected(p.error());
    if (!seen.insert(p->second.to_bytes()).second) continue;
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace tesmir::p2p
