#pragma once
// The gossipsub router on the swarm's streams. Each peer that speaks one of our meshsub
// protocols gets one outbound stream for what we send and one inbound stream for what it sends;
// both carry RPC bodies as frames behind an unsigned varint length. A frame above the router's
// transmit limit, or an RPC the router refuses, ends the stream that carried it.
//
// The network loop owns the swarm's events and tells the service about connections; the
// service runs the heartbeat itself and hands delivered messages to the installed handler.
// Everything runs on the swarm's executor, its tasks among the swarm's (Swarm::tasks), so that
// they end with the swarm's. Includes Asio: only asynchronous code includes this.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "p2p/libp2p/gossipsub.hpp"
#include "p2p/libp2p/swarm.hpp"

namespace tesmir::libp2p {

class GossipsubService : public std::enable_shared_from_this<GossipsubService> {
 public:
  using MessageHandler = std::function<void(DeliverMessage)>;

  // Registers the stream handlers on the swarm and starts the heartbeat.
  static std::shared_ptr<GossipsubService> start(std::shared_ptr<Swarm> swarm, IdentityKey identity,
                                                 GossipsubConfig config);
  ~GossipsubService();

  void set_message_handler(MessageHandler handler) { on_message_ = std::move(handler); }
  // The router's message gate (gossipsub.hpp); each peer's messages are counted in the group
  // of the connection whose stream carried them.
  void set_message_gate(MessageGate gate) { router_.set_message_gate(std::move(gate)); }

  // From the network loop's swarm events.
  void on_connection_established(const PeerId& peer, bool outbound);
  void on_connection_closed(const PeerId& peer, std::size_t remaining);
  // The router refuses the peer from now on, and its streams are closed.
  void blacklist(const PeerId& peer);
  void unblacklist(const PeerId& peer);

  void subscribe(const std::string& topic);
  void unsubscribe(const std::string& topic);
  std::expected<MessageId, PublishError> publish(const std::string& topic, std::span<const std::uint8_t> data);

  // Stops the heartbeat and closes every stream; its tasks end at their next step.
  void stop();

  const Gossipsub& router() const noexcept { return router_; }
  std::uint64_t dropped_frames() const noexcept { return dropped_frames_; }

 private:
  // What is queued for one peer. Its frames wait until our outbound stream is negotiated.
  struct Link {
    bool outbound = false;
    bool opening = false;
    bool writing = false;
    bool failed = false;
    std::unique_ptr<ByteStream> out;
    std::deque<std::vector<std::uint8_t>> queue;  // length-prefixed frames
    std::size_t queued_bytes = 0;
    std::vector<ByteStream*> inbound;  // streams the peer opened, aborted when it goes
  };

  GossipsubService(std::shared_ptr<Swarm> swarm, IdentityKey identity, GossipsubConfig config);
  GossipClock now() const;
  Link& ensure_link(const PeerId& peer, bool outbound);
  void drop_link(const PeerId& peer);
  void dispatch();
  void kick_writer(const std::shared_ptr<Link>& link);
  asio::awaitable<void> open_outbound(PeerId peer, std::shared_ptr<Link> link);
  asio::awaitable<void> write_frames(std::shared_ptr<Link> link);
  asio::awaitable<void> serve_inbound(InboundStream in);
  asio::awaitable<void> heartbeat_loop();

  std::shared_ptr<Swarm> swarm_;
  Gossipsub router_;
  std::chrono::steady_clock::time_point origin_;
  std::map<PeerId, std::shared_ptr<Link>> links_;
  MessageHandler on_message_;
  asio::steady_timer heartbeat_timer_;
  bool stopped_ = false;
  std::uint64_t dropped_frames_ = 0;
  // A peer that stops reading costs at most this much queued output; newer frames are dropped.
  static constexpr std::size_t kMaxQueuedBytes = 8u << 20;
};

}  // namespace tesmir::libp2p
