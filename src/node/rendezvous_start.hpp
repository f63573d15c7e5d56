#pragma once
// The node's one DHT rendezvous per run: the DHT node's creation bounded to ten seconds on the
// blocking pool, then, off the start-up's path, one announce of the peer-to-peer port and one
// lookup whose finds are logged as handshake candidates and never dialled.
#include <memory>
#include <string>
#include <string_view>

#include "core/types.hpp"
#include "p2p/rendezvous.hpp"

namespace tesmir::node {

class Runtime;

struct Rendezvous {
  p2p::Infohash infohash{};
  std::shared_ptr<p2p::DhtNode> node;  // none: disabled
};

// `allowed` is false under --offline: nothing is bound and the DISABLED line is logged.
Rendezvous rendezvous_start(Runtime& rt, const Bytes32& genesis_params_root, bool allowed,
                            const p2p::DhtSettings& settings);
// Announces the port of `listen_addr` (nothing when it names none); failures are logged.
void rendezvous_announce_once(const Rendezvous& r, std::string_view listen_addr);
// On the blocking pool: the one announce, then one lookup; then the task ends and lets the
// handle go.
void spawn_dht_announce_and_lookup(Runtime& rt, Rendezvous r, std::string listen_addr);

}  // namespace tesmir::node
