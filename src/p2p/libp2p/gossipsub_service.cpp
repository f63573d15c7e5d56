/*
 * Runs the gossipsub router over the swarm's connections. Each peer has a link that holds one
 * outbound stream, a queue of frames to write on it and the inbound streams being read. Received
 * frames, heartbeats, publishes and subscription changes go into the router, and dispatch() then
 * moves its outputs into the link queues or to the message callback. Links can be dropped or
 * replaced while a coroutine is suspended, so coroutines keep shared pointers and recheck state
 * after resuming.
 */
#include "p2p/libp2p/gossipsub_service.hpp"

#include <algorithm>

#include "p2p/libp2p/task_group.hpp"
#include "p2p/libp2p/varint.hpp"

namespace tesmir::libp2p {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

GossipsubService::GossipsubService(std::shared_ptr<Swarm> swarm, IdentityKey identity, GossipsubConfig config)
    : swarm_(std::move(swarm)),
      router_(std::move(identity), std::move(config)),
      origin_(std::chrono::steady_clock::now()),
      heartbeat_timer_(swarm_->executor()) {}

GossipsubService::~GossipsubService() = default;

std::shared_ptr<GossipsubService> GossipsubService::start(std::shared_ptr<Swarm> swarm, IdentityKey identity,
                                                          GossipsubConfig config) {
  // Sequence numbers start at the wall clock in nanoseconds, so a restarted node does not reuse
  // the numbers of its previous run.
  if (config.first_seqno == 0)
    config.first_seqno = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::shared_ptr<GossipsubService> self(new GossipsubService(std::move(swarm), std::move(identity), std::move(config)));
  // The loop's first poll() depends on this start time, so it is set before the loop is spawned.
  self->router_.set_start(self->now());
  // The service owns the swarm and the swarm keeps these handlers, so a strong pointer here would
  // form a cycle that frees neither.
  std::weak_ptr<GossipsubService> weak = self;
  for (const auto& protocol : self->router_.config().protocol_ids) {
    self->swarm_->set_handler(protocol, [weak](InboundStream in) -> asio::awaitable<void> {
      if (auto s = weak.lock()) co_await s->serve_inbound(std::move(in));
    });
  }
  // Once running, the loop holds a strong reference until stop(), so dropping the returned pointer
  // does not end the service.
  self->swarm_->tasks()->spawn(self->heartbeat_loop());
  return self;
}

// Router time counts milliseconds from origin_; heartbeat_loop adds origin_ back to turn a router
// deadline into a timer expiry.
GossipClock GossipsubService::now() const {
  return std::chrono::duration_cast<GossipClock>(std::chrono::steady_clock::now() - origin_);
}

// Only the call that creates the link spawns the opening coroutine, so a link that failed is not
// retried until drop_link removes it. The outbound mark is only raised: an inbound stream passing
// false does not clear it.
GossipsubService::Link& GossipsubService::ensure_link(const PeerId& peer, bool outbound) {
  auto [it, fresh] = links_.try_emplace(peer, std::make_shared<Link>());
  Link& link = *it->second;
  if (outbound) link.outbound = true;
  if (fresh && !stopped_) {
    link.opening = true;
    swarm_->tasks()->spawn(open_outbound(peer, it->second));
  }
  return link;
}

void GossipsubService::on_connection_established(const PeerId& peer, bool outbound) {
  if (stopped_ || router_.is_blacklisted(peer)) return;
  ensure_link(peer, outbound);
}

void GossipsubService::on_connection_closed(const PeerId& peer, std::size_t remaining) {
  if (remaining > 0) return;
  router_.remove_peer(peer);
  drop_link(peer);
}

void GossipsubService::blacklist(const PeerId& peer) {
  router_.blacklist(peer);
  drop_link(peer);
}

void GossipsubService::unblacklist(const PeerId& peer) { router_.unblacklist(peer); }

void GossipsubService::drop_link(const PeerId& peer) {
  auto it = links_.find(peer);
  if (it == links_.end()) return;
  auto link = it->second;
  links_.erase(it);
  if (link->out) link->out->abort();
  for (auto* s : link->inbound) s->abort();
}

asio::awaitable<void> GossipsubService::open_outbound(PeerId peer, std::shared_ptr<Link> link) {
  auto self = shared_from_this();
  auto stream = co_await swarm_->open_stream(peer, router_.config().protocol_ids);
  // The peer may have gone, and come back with a new link, while we negotiated.
  auto it = links_.find(peer);
  // Comparing the pointer, not just the peer, catches a link that was replaced meanwhile. The new
  // stream then has no owner and is aborted.
  if (it == links_.end() || it->second != link || link->out) {
    if (stream) stream->stream->abort();
    co_return;
  }
  link->opening = false;
  if (!stream || stopped_) {
    // The peer does not speak our protocols: nothing will be sent to it.
    link->failed = true;
    link->queue.clear();
    link->queued_bytes = 0;
    if (stream) stream->stream->abort();
    co_return;
  }
  // The stream is stored first because kick_writer does nothing without it. The final kick_writer
  // covers frames queued while the stream was opening, even if dispatch() has nothing new for this
  // peer.
  link->out = std::move(stream->stream);
  router_.add_peer(peer, stream->protocol, link->outbound);
  dispatch();
  kick_writer(link);
}

void GossipsubService::kick_writer(const std::shared_ptr<Link>& link) {
  if (link->writing || !link->out || link->queue.empty()) return;
  // Set before the spawn, so another call made before the coroutine first runs cannot start a
  // second writer.
  link->writing = true;
  swarm_->tasks()->spawn(write_frames(link));
}

// One writer per link at a time (the `writing` flag), so frames leave in order and a stream
// never has two writes in flight. The link stays alive while we write, even if the peer goes.
asio::awaitable<void> GossipsubService::write_frames(std::shared_ptr<Link> link) {
  auto self = shared_from_this();
  while (!link->queue.empty() && link->out) {
    auto frame = std::move(link->queue.front());
    link->queue.pop_front();
    // queued_bytes covers waiting frames only, not the one being written.
    link->queued_bytes -= frame.size();
    auto written = co_await link->out->write_all(frame);
    if (!stopped_) router_.recycle_frame(std::move(frame));
    if (!written) {
      // From here dispatch() skips this link, until the peer gets a new one.
      link->failed = true;
      link->queue.clear();
      link->queued_bytes = 0;
      break;
    }
  }
  link->writing = false;
}

void GossipsubService::dispatch() {
  for (auto& out : router_.take_outputs()) {
    if (auto* send = std::get_if<SendRpc>(&out)) {
      auto it = links_.find(send->peer);
      if (it == links_.end() || it->second->failed) continue;
      const auto& link = it->second;
      auto frame = std::move(send->frame);
      // Frames waiting for a stream still being opened count too. One that lands exactly on the
      // limit is accepted; one that would pass it is dropped and counted, while a smaller later
      // one may still fit.
      if (link->queued_bytes + frame.size() > kMaxQueuedBytes) {
        ++dropped_frames_;
        router_.recycle_frame(std::move(frame));
        continue;
      }
      link->queued_bytes += frame.size();
      link->queue.push_back(std::move(frame));
      kick_writer(link);
    } else if (on_message_) {
      on_message_(std::get<DeliverMessage>(std::move(out)));
    }
  }
}

asio::awaitable<void> GossipsubService::serve_inbound(InboundStream in) {
  auto self = shared_from_this();
  if (stopped_) co_return;
  const PeerId peer = in.peer;
  // A blacklisted peer's stream is not read at all: nothing it sends reaches the router.
  if (router_.is_blacklisted(peer)) {
    in.stream->abort();
    co_return;
  }
  Link& link = ensure_link(peer, false);
  // The list does not own the stream; this coroutine does through `in`, so the entry is removed
  // before the coroutine ends.
  link.inbound.push_back(in.stream.get());
  // The peer may speak before our own stream to it is ready; its subscriptions must count.
  router_.add_peer(peer, in.protocol, false);
  router_.set_peer_group(peer, in.group);
  dispatch();

  const std::size_t limit = router_.config().max_transmit_size;
  std::vector<std::uint8_t> buf;
  std::size_t start = 0;
  std::vector<std::uint8_t> chunk(kReadChunk);
  for (;;) {
    auto got = co_await in.stream->read_some(chunk);
    if (!got || stopped_) break;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    bool broken = false;
    for (;;) {
      auto frame = frame_decode(std::span(buf).subspan(start), limit);
      if (!frame) {
        broken = true;  // a frame above the limit, or a bad length prefix
        break;
      }
      // An empty result means the frame is still incomplete: its bytes stay in buf until more
      // arrive.
      if (!*frame) break;
      auto handled = router_.handle_rpc(peer, (*frame)->body, now());
      start += (*frame)->consumed;
      if (!handled) {
        broken = true;  // an undecodable RPC, or one full of forged messages
        break;
      }
    }
    if (broken) break;
    dispatch();
    // Compacts once per read, not per frame. With 100 bytes buffered and two frames of 40, start
    // reaches 80 and the remaining 20 bytes move to the front.
    if (start > 0) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
      start = 0;
    }
  }
  // A broken frame leaves the loop before its dispatch(), so outputs from frames handled earlier
  // in that read are sent here.
  dispatch();
  in.stream->abort();
  if (auto it = links_.find(peer); it != links_.end()) std::erase(it->second->inbound, in.stream.get());
}

asio::awaitable<void> GossipsubService::heartbeat_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    const GossipClock next = router_.poll(now());
    dispatch();
    heartbeat_timer_.expires_at(origin_ + next);
    boost::system::error_code ec;
    // The error is ignored because a cancelled wait simply returns to the loop condition, which
    // ends the loop after stop().
    co_await heartbeat_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void GossipsubService::subscribe(const std::string& topic) {
  router_.subscribe(topic, now());
  dispatch();
}

void GossipsubService::unsubscribe(const std::string& topic) {
  router_.unsubscribe(topic, now());
  dispatch();
}

std::expected<MessageId, PublishError> GossipsubService::publish(const std::string& topic,
                                                                 std::span<const std::uint8_t> data) {
  auto id = router_.publish(topic, data, now());
  dispatch();
  return id;
}

void GossipsubService::stop() {
  // Set before the cancel and aborts, so that the coroutines they wake see it and finish.
  stopped_ = true;
  heartbeat_timer_.cancel();
  for (auto& [peer, link] : links_) {
    if (link->out) link->out->abort();
    for (auto* s : link->inbound) s->abort();
  }
  links_.clear();
}

}  // namespace tesmir::libp2p
