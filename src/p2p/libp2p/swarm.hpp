#pragma once
// The swarm: owns every connection and stream of the stack. It listens and dials TCP, upgrades
// each connection (multistream-select → Noise → multistream-select → yamux), answers identify
// and ping, hands inbound streams of other protocols to their handlers, opens negotiated
// streams on request, and reports what happens as events for the network loop to drain.
//
// Everything runs on the executor given at creation (a strand, or a single-threaded context);
// call the swarm only from it. Includes Asio: only asynchronous code includes this header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "p2p/libp2p/byte_stream.hpp"
#include "p2p/libp2p/identify.hpp"
#include "p2p/libp2p/keys.hpp"
#include "p2p/libp2p/multiaddr.hpp"
#include "p2p/libp2p/peer_slots.hpp"
#include "p2p/libp2p/peer_id.hpp"
#include "p2p/libp2p/yamux.hpp"

namespace tesmir::libp2p {

struct SwarmConfig {
  std::string protocol_version;
  std::string agent_version{kDefaultAgentVersion};
  // From TCP connect to a running yamux session, and for each stream's protocol negotiation.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // An inbound connection that has carried no useful message this long is closed while three
  // quarters of the slots are taken, whatever streams it holds open: a stream kept open says
  // nothing, and identify and ping are the stack's own. What is useful is the owner's to say
  // (note_useful). Connections this side dialled are never closed for idleness, nor the few
  // inbound ones eviction sets aside (peer_slots.hpp); a dead one is, for silence (below).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds ping_interval{std::chrono::seconds(15)};
  std::chrono::milliseconds ping_timeout{std::chrono::seconds(20)};
  // A connection on which not one byte has arrived this long is closed, whichever side dialled
  // it: the peer is gone or the link to it is dead, though no close came through (a silent
  // link closes nothing). Each side pings the other once per ping_interval and a live peer
  // echoes, so a healthy connection hears something at least once per interval and a ping's
  // time to answer (ping_timeout at most: a peer that only answers the pings is heard then);
  // past both, a dead link is seen at most this long after the last byte it carried (its peer
  // shown gone, a bootstrap peer redialled).
  std::chrono::milliseconds silence_timeout{std::chrono::seconds(40)};
  std::chrono::milliseconds identify_interval{std::chrono::minutes(5)};
  // Established connections. When all are taken, a peer that finishes its handshake takes the
  // slot of an inbound connection chosen by `choose_eviction` (peer_slots.hpp), or is refused
  // when there is none.
  std::size_t max_connections = 256;
  // The inbound connections set aside from that choice, for what a stranger cannot cheaply
  // fake (peer_slots.hpp).
  SlotProtection protection;
  // Inbound connections still upgrading, and outbound dials in progress (each on its own).
  // A new inbound socket never waits for room: when its source address already has
  // max_pending_per_ip handshakes under way the oldest of those is dropped for it, and when
  // all max_pending are taken the oldest of all is, so stalled handshakes cannot shut out
  // the peers that finish theirs in a moment.
  std::size_t max_pending = 64;
  std::size_t max_pending_per_ip = 8;  // of one source group
  // Established inbound connections from one source group (an address range, or a whole
  // address for loopback and private ones: address_group.hpp); beyond it a new socket of that
  // group is closed at once. A thirty-second of the table: a few peers behind one range (a
  // household, an office, a hosting network) all get in, and a host needs many ranges before
  // it holds a large part of the table (which the eviction rule then takes back from it first).
  std::size_t max_inbound_per_ip = 8;
  // A connection whose peer has not answered identify this long after the upgrade is closed:
  // the peer's identity tags are checked on that answer, and a peer that never gives it must
  // not keep a slot.
  std::chrono::milliseconds identify_deadline{std::chrono::seconds(10)};
  // Past this without an identify answer, a connection's slot goes to the first newcomer that
  // needs one, before the deadline has closed it.
  std::chrono::milliseconds identify_grace{std::chrono::seconds(2)};
  // Events not yet drained by the loop; beyond it the oldest are dropped (and counted).
  std::size_t max_queued_events = 8192;
  // Data received on all connections together and not yet read (each connection is held to
  // yamux.max_unread of its own); 0 for no such bound. Unless yamux.memory is given, the swarm
  // makes one of this size for its connections.
  std::size_t max_unread_total = 256u << 20;
  YamuxConfig yamux;
};

using ConnectionId = std::uint64_t;

class TaskGroup;

enum class SwarmEventKind {
  NewListenAddr,          // address
  ConnectionEstablished,  // connection, peer, address, outbound
  ConnectionClosed,       // connection, peer, address, outbound, remaining, error
  DialFailed,             // address, error (peer when the address named one)
  InboundFailed,          // address, error: an inbound connection that did not finish upgrading
  IdentifyReceived,       // connection, peer, identify
  IdentifyFailed,         // connection, peer, error
  PingSucceeded,          // connection, peer, rtt
  PingFailed,             // connection, peer, error
};

struct SwarmEvent {
  SwarmEvent() = default;
  explicit SwarmEvent(SwarmEventKind k) : kind(k) {}
  SwarmEventKind kind = SwarmEventKind::NewListenAddr;
  ConnectionId connection = 0;
  std::optional<PeerId> peer;
  Multiaddr address;  // the remote end: the address dialled, or where the peer came from
  bool outbound = false;
  std::size_t remaining = 0;  // connections of the peer still open (ConnectionClosed)
  std::optional<IdentifyInfo> identify;
  std::chrono::nanoseconds rtt{0};
  std::optional<Error> error;
};

// An inbound stream handed to a protocol handler.
struct InboundStream {
  PeerId peer;
  ConnectionId connection = 0;
  std::string protocol;
  std::unique_ptr<ByteStream> stream;
  // The address group of the connection (address_group.hpp): of the address the peer came
  // from, or of the one this side dialled; "" when the address carries no IP.
  std::string group;
};

// An outbound stream with the protocol the peer agreed to.
struct NegotiatedStream {
  std::string protocol;
  std::unique_ptr<ByteStream> stream;
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  using Handler = std::function<asio::awaitable<void>(InboundStream)>;

  static Expected<std::shared_ptr<Swarm>> create(asio::any_io_executor ex, const IdentityKey& identity,
                                                 SwarmConfig config);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const;
  const asio::any_io_executor& executor() const;

  // Serves `protocol` on inbound streams; the handler runs as its own task per stream.
  void set_handler(std::string protocol, Handler handler);

  // Binds and starts accepting; returns the bound address (the real port for port 0). Refuses
  // an address without IP and TCP components, or one that cannot be bound.
  Expected<Multiaddr> listen(const Multiaddr& addr);
  std::vector<Multiaddr> listen_addrs() const;

  // Starts a dial in the background; refused at once for an address that cannot be dialled
  // (no IP and TCP components). The outcome arrives as ConnectionEstablished or DialFailed.
  Expected<void> dial(const Multiaddr& addr);
  // Dials and waits for the upgraded connection.
  asio::awaitable<Expected<ConnectionId>> connect(Multiaddr addr);

  // A stream to `peer` on its newest connection, negotiating the first of `protocols` it takes.
  asio::awaitable<Expected<NegotiatedStream>> open_stream(PeerId peer, std::vector<std::string> protocols);

  // Closes every connection of `peer`.
  void disconnect(const PeerId& peer);
  // `peer` has just sent something of use: its connections are not idle.
  void note_useful(const PeerId& peer);
  // The ledger applied a new vertex that `peer` delivered: its connections earn a place among
  // those eviction sets aside.
  void note_vertex(const PeerId& peer);
  // Stops listening, aborts the upgrades under way and closes every connection (each with a
  // go-away, then its socket once that is written or a short guard has passed). The swarm's
  // tasks then end on their own; wait for them on tasks().
  void shutdown();

  bool is_connected(const PeerId& peer) const;
  std::size_t connection_count() const;
  std::vector<PeerId> connected_peers() const;
  // The newest identify answer of the peer, if any.
  std::optional<IdentifyInfo> peer_info(const PeerId& peer) const;

  // The next event; waits while there is none.
  asio::awaitable<SwarmEvent> next_event();
  // The same, but nothing once the swarm is shut down (a waiter then returns at once).
  asio::awaitable<std::optional<SwarmEvent>> next_event_until_shutdown();
  std::optional<SwarmEvent> poll_event();
  std::uint64_t dropped_events() const;
  // The bound on unread data of all connections (absent when there is none).
  const std::shared_ptr<YamuxMemory>& yamux_memory() const;
  // Every task the swarm runs, its connections' sessions included. Its owner's tasks on the
  // same executor join it too, so that one wait covers everything before the executor stops.
  const std::shared_ptr<TaskGroup>& tasks() const;

  struct Impl;

 private:
  Swarm() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesmir::libp2p
