#pragma once
// Multiaddresses, in text ("/ip4/127.0.0.1/tcp/4001/p2p/12D3KooW...") and binary form (each
// component a varint protocol code and its value). The stack handles ip4, ip6, tcp, udp, dns,
// dns4, dns6 and p2p; any other protocol is refused by name or code.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/libp2p/error.hpp"
#include "p2p/libp2p/peer_id.hpp"

namespace tesmir::libp2p {

enum class Protocol : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  Ip6 = 41,
  Udp = 273,
  P2p = 421,
};

std::string_view protocol_name(Protocol p);

// Bounds on what we read from text or from peers.
inline constexpr std::size_t kMaxMultiaddrSize = 1024;
inline constexpr std::size_t kMaxDnsNameSize = 255;

struct Component {
  Protocol protocol;
  std::vector<std::uint8_t> value;  // the binary value without its length prefix

  std::string value_text() const;
  friend bool operator==(const Component&, const Component&) = default;
};

// Where a TCP dial or listen goes: the IP address in text form and the port.
struct TcpTarget {
  std::string ip;
  std::uint16_t port = 0;
  bool v6 = false;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  // "" and "/" are the empty address; one trailing "/" is tolerated.
  static Expected<Multiaddr> parse(std::string_view text);
  static Expected<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);

  static Multiaddr tcp(std::string_view ip, std::uint16_t port);  // refuses nothing: ip must be valid

  std::string to_string() const;
  std::vector<std::uint8_t> to_bytes() const;

  const std::vector<Component>& components() const noexcept { return components_; }
  bool empty() const noexcept { return components_.empty(); }

  // The peer id of a final /p2p component; one anywhere else does not count.
  std::optional<PeerId> peer_id() const;
  Multiaddr with_peer_id(const PeerId& id) const;
  Multiaddr without_peer_id() const;

  // ip4|ip6 followed by tcp, optionally followed by /p2p only.
  std::optional<TcpTarget> tcp_target() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<Component> components_;
};

}  // namespace tesmir::libp2p
