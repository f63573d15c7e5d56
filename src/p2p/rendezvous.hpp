#pragma once
// Finding nodes of the same chain through the BitTorrent Mainline DHT: every node derives the
// same 20-byte infohash from its chain's genesis parameters root, announces its peer-to-peer
// port under it once and looks it up once. The addresses found are candidates for a
// handshake only; nothing dials them.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace tesmir::p2p {

using Infohash = std::array<std::uint8_t, 20>;

// The first 20 bytes of BLAKE3("tesmir/rendezvous/v1" ‖ genesis_params_root).
Infohash rendezvous_infohash(const Bytes32& genesis_params_root);
std::string infohash_hex(const Infohash& h);

// The port announced for a listen address: the component after the first "tcp" or "udp"
// component that has one, as a decimal u16 (one leading "+" allowed); nothing otherwise.
std::optional<std::uint16_t> announce_port(std::string_view listen_addr);
// The port the node announces: that of the listen address, except that a listen address with
// port 0 (any free port) announces the port its listener was given, the first of `bound`
// (the listener's addresses with their real ports) that names one. Port 0 itself is never
// announced: the DHT would take it for the sender's own UDP port.
std::optional<std::uint16_t> announced_port(std::string_view listen_addr, const std::vector<std::string>& bound);

struct DhtSettings {
  // "host:port,host:port": the routers the node bootstraps from; nothing takes the DHT
  // component's built-in public routers. Tests give only 127.0.0.1 routers.
  std::optional<std::string> routers;
  // UDP port to bind on all IPv4 interfaces; another free port when it is taken.
  std::uint16_t port = 6881;
  // How long announce and lookup wait for their query to finish.
  std::chrono::milliseconds query_bound{30000};
};

// The running DHT node. It runs on a thread of its own until the process ends; every call
// blocks its caller.
class DhtNode {
 public:
  // Binds the socket and starts bootstrapping; waits for the first bootstrap to end (or for
  // `bootstrap_bound`, whichever is first).
  static std::expected<std::shared_ptr<DhtNode>, std::string> create(const DhtSettings& settings,
                                                                     std::chrono::milliseconds bootstrap_bound);
  ~DhtNode();
  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  // Announces `port` explicitly (not the implied-port form) and waits for the query to end.
  std::expected<void, std::string> announce(const Infohash& h, std::uint16_t port);
  // Every peer address ("ip:port") of every answer until the query ends, in the order found.
  std::expected<std::vector<std::string>, std::string> get_peers(const Infohash& h);
  std::uint16_t udp_port() const;

  struct Impl;

 private:
  explicit DhtNode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How many DHT starts shut their component's TCP listener down through the descriptor's name
// alone, since no copy of the descriptor could be taken (a kernel without pidfd_getfd, or a
// filter refusing it); each also logs a warning.
std::uint64_t dht_listener_fallbacks();
// Tests: the calls that copy a descriptor fail with `err` (ENOSYS, EPERM) in place of asking the
// kernel; 0 asks the kernel again.
void set_pidfd_failure_for_testing(int err);

// The routers setting: TESMIR_DHT_ROUTERS when set and not blank.
std::optional<std::string> dht_routers_from_env();

}  // namespace tesmir::p2p
