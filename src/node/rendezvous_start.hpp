#pragma once
// The node's one DHT rendezvous per run: the DHT node's creation bounded to ten seconds on the
// blocking pool, one announce of the peer-to-peer port, one lookup whose finds are logged as
// handshake candidates and never dialled. A creation that outlasts the bound does not hold the
// start up, and is not lost either: the node it makes is taken up when it ends, with one line,
// and the announce and the lookup run from then on.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"
#include "p2p/rendezvous.hpp"

namespace tesmir::node {

class Runtime;

struct Rendezvous {
  p2p::Infohash infohash{};
  std::shared_ptr<p2p::DhtNode> node;  // none: disabled
};

// What takes up a DHT node created after the start's bound: called once, on the thread that
// created it (one of the outside pool, which a stop may leave behind: it must not reach the
// runtime).
using LateRendezvous = std::function<void(Rendezvous)>;

// `allowed` is false under --offline: nothing is bound and the DISABLED line is logged.
Rendezvous rendezvous_start(Runtime& rt, const Bytes32& genesis_params_root, bool allowed,
                            const p2p::DhtSettings& settings, LateRendezvous late = {});

// The same with the creation and its bound given (tests: a creation that ends when told to).
using DhtCreation = std::function<std::expected<std::shared_ptr<p2p::DhtNode>, std::string>()>;
Rendezvous rendezvous_start_with(Runtime& rt, const Bytes32& genesis_params_root, DhtCreation create,
                                 std::chrono::milliseconds bound, LateRendezvous late);
// Announces the port of `listen_addr` (nothing when it names none; the port the listener was
// given, from `bound`, when it names port 0); failures are logged.
void rendezvous_announce_once(const Rendezvous& r, std::string_view listen_addr, const std::vector<std::string>& bound);
// One lookup on the blocking pool, then the task ends and lets the handle go.
void spawn_dht_lookup(Runtime& rt, Rendezvous r);
// The lookup itself, on the caller's thread (one that may block).
void run_dht_lookup(const Rendezvous& r);

}  // namespace tesmir::node
