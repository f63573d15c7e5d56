#pragma once
// The gossipsub router (meshsub v1.1, speaking v1.0 to older peers) as a state machine without
// I/O. Its inputs are peers coming and going, RPC bodies received from a peer, publishes,
// subscriptions and heartbeats, each with the caller's monotonic time; its outputs are RPC
// bodies to send to a peer and messages to deliver to the application, collected until the
// caller takes them. The stream adapter (gossipsub_service.hpp) runs it on real connections;
// tests drive it directly.
//
// Every message we publish is signed with the identity key and carries its author, a sequence
// number and the signature; a received message without a valid signature from its author is
// dropped (strict signing). Message ids come from a function the caller installs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "p2p/libp2p/error.hpp"
#include "p2p/libp2p/keys.hpp"
#include "p2p/libp2p/peer_id.hpp"

namespace tesmir::libp2p {

namespace pb {
class PubsubRpc;
}

using GossipClock = std::chrono::milliseconds;  // the caller's monotonic time, any origin
using MessageId = std::string;                  // raw id bytes

// ---- the wire form, decoded ----

struct RpcMessage {
  std::optional<std::vector<std::uint8_t>> from;
  std::vector<std::uint8_t> data;
  std::optional<std::vector<std::uint8_t>> seqno;
  std::string topic;
  std::optional<std::vector<std::uint8_t>> signature;
  std::optional<std::vector<std::uint8_t>> key;
  friend bool operator==(const RpcMessage&, const RpcMessage&) = default;
};

struct RpcSubscription {
  bool subscribe = false;
  std::string topic;
  friend bool operator==(const RpcSubscription&, const RpcSubscription&) = default;
};

struct RpcIHave {
  std::string topic;
  std::vector<MessageId> ids;
  friend bool operator==(const RpcIHave&, const RpcIHave&) = default;
};

struct RpcPrune {
  std::string topic;
  std::optional<std::uint64_t> backoff_seconds;
  friend bool operator==(const RpcPrune&, const RpcPrune&) = default;
};

struct Rpc {
  std::vector<RpcSubscription> subscriptions;
  std::vector<RpcMessage> messages;
  std::vector<RpcIHave> ihave;
  std::vector<MessageId> iwant;  // all IWANT entries flattened
  std::vector<std::string> graft;
  std::vector<RpcPrune> prune;
  bool has_control() const { return !ihave.empty() || !iwant.empty() || !graft.empty() || !prune.empty(); }
  friend bool operator==(const Rpc&, const Rpc&) = default;
};

std::vector<std::uint8_t> rpc_encode(const Rpc& rpc);
Expected<Rpc> rpc_decode(std::span<const std::uint8_t> body);

// The bytes a message's signature covers: the fixed prefix "libp2p-pubsub:" and the message's
// encoding without its signature and key.
std::vector<std::uint8_t> message_signing_bytes(const RpcMessage& message);
// One message's PubsubMessage encoding, as it travels inside an RPC.
std::string message_encode(const RpcMessage& message);

// ---- settings ----

// A received or published message as the application sees it.
struct GossipMessage {
  std::optional<PeerId> source;  // the author
  std::vector<std::uint8_t> data;
  std::optional<std::uint64_t> seqno;
  std::string topic;
};

using MessageIdFn = std::function<MessageId(const GossipMessage&)>;

// The author's peer id bytes followed by the sequence number in decimal, for routers that are
// given no function of their own.
MessageId default_message_id(const GossipMessage& message);

struct GossipsubConfig {
  // Offered in order; the first is the v1.1 protocol, later ones are treated as v1.0 unless they
  // end in "/1.1.0" too.
  std::vector<std::string> protocol_ids = {"/meshsub/1.1.0", "/meshsub/1.0.0"};
  std::size_t mesh_n = 8;        // D
  std::size_t mesh_n_low = 6;    // D_low
  std::size_t mesh_n_high = 12;  // D_high
  std::size_t mesh_outbound_min = 3;  // D_out
  std::size_t gossip_lazy = 6;        // D_lazy
  double gossip_factor = 0.25;
  GossipClock heartbeat_interval{1000};
  GossipClock heartbeat_initial_delay{5000};
  std::size_t history_length = 5;  // mcache_len
  std::size_t history_gossip = 3;  // mcache_gossip
  // The message cache also holds no more than this many bytes of messages: past it the oldest
  // go first, whatever their age, so a flood of large messages within the cache's time is
  // bounded too.
  std::size_t max_cache_bytes = std::size_t{128} << 20;
  GossipClock seen_ttl{5000};
  GossipClock fanout_ttl{60000};
  GossipClock prune_backoff{60000};
  GossipClock unsubscribe_backoff{10000};
  std::size_t backoff_slack_heartbeats = 1;
  std::size_t max_ihave_length = 5000;
  std::size_t max_ihave_messages = 10;
  std::size_t gossip_retransmission = 3;
  bool flood_publish = true;
  std::size_t max_transmit_size = 524288;
  // Hostile peers cannot grow our state without bound: topics remembered per peer and the
  // longest topic name kept.
  std::size_t max_topics_per_peer = 256;
  std::size_t max_topic_length = 256;
  // Badly signed messages tolerated in one RPC before the rest of it is dropped unread.
  std::size_t max_invalid_per_rpc = 8;
  MessageIdFn message_id = default_message_id;
  std::uint64_t first_seqno = 0;  // the service sets the wall clock in nanoseconds when left 0
  std::uint64_t random_seed = 0;  // 0: seeded from the system
};

// The publish refusals; text() is the form logged and matched by callers ("InsufficientPeers").
struct PublishError {
  enum class Kind : std::uint8_t { Duplicate, SigningError, InsufficientPeers, MessageTooLarge, TransformFailed };
  Kind kind = Kind::InsufficientPeers;
  std::string detail;
  std::string text() const;
  friend bool operator==(const PublishError&, const PublishError&) = default;
};

// ---- outputs ----

struct SendRpc {
  PeerId peer;
  std::vector<std::uint8_t> frame;  // the length prefix, then one encoded Rpc
  std::size_t body_offset = 0;      // where the Rpc starts in `frame`
  std::span<const std::uint8_t> body() const { return std::span(frame).subspan(body_offset); }
};

struct DeliverMessage {
  MessageId id;
  PeerId propagation_source;  // the peer that sent it to us
  GossipMessage message;
  std::string group;  // the address group of the connection it came on ("" when none is known)
};

using GossipOutput = std::variant<SendRpc, DeliverMessage>;

// What a peer's RPC cost us and what we dropped from it; the adapter and the tests read these.
struct GossipStats {
  std::uint64_t delivered = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t invalid_signature = 0;  // missing or wrong author, sequence number or signature
  std::uint64_t own_echoes = 0;
  std::uint64_t malformed_rpcs = 0;
  std::uint64_t blacklisted = 0;  // RPCs from, and messages by, blacklisted peers
  std::uint64_t gated = 0;        // messages the message gate refused
  std::uint64_t kept = 0;         // delivered to us alone: the gate said they go no further
};

// Says, for each new message a peer sends (not a duplicate, not yet checked for its signature),
// whether the router takes it further: `from` is the peer that sent it, `group` the address
// group of the connection it came on ("" when none is known), `relayed` whether its author is
// another peer than `from`, `data` its payload. A refused message costs no signature check, is
// neither relayed nor delivered, and is not remembered as seen. A message kept is checked
// and delivered, but not remembered as seen (the same bytes from another peer are that peer's
// own) and neither relayed nor offered to others in gossip: what a
// peer asks of this node is this node's to answer, and relayed it would be charged at every
// further peer to this node, not to the one that asked.
enum class GateVerdict : std::uint8_t { Refuse, Keep, Relay };
using MessageGate =
    std::function<GateVerdict(const PeerId& from, std::string_view group, bool relayed, std::span<const std::uint8_t> data)>;

class Gossipsub {
 public:
  Gossipsub(IdentityKey identity, GossipsubConfig config);
  ~Gossipsub();
  Gossipsub(Gossipsub&&) noexcept = default;

  const PeerId& local_peer_id() const noexcept { return local_id_; }
  const GossipsubConfig& config() const noexcept { return config_; }

  // A peer with which a stream under `protocol` (one of ours) was negotiated; `outbound` when we
  // dialled the connection. Our subscriptions are announced to it.
  void add_peer(const PeerId& peer, std::string_view protocol, bool outbound);
  void remove_peer(const PeerId& peer);
  // The address group of the connection the peer's messages come on, for the message gate.
  void set_peer_group(const PeerId& peer, std::string group);
  void set_message_gate(MessageGate gate) { gate_ = std::move(gate); }

  // A blacklisted peer is dropped at once and never added again: its RPCs are refused unread,
  // messages it authored are neither delivered nor relayed, and it never joins a mesh.
  void blacklist(const PeerId& peer);
  void unblacklist(const PeerId& peer);
  bool is_blacklisted(const PeerId& peer) const { return blacklist_.contains(peer); }

  // One RPC body received from a peer. A body that does not decode is refused as a whole (the
  // caller may count it against the peer); messages inside that fail the checks are dropped one
  // by one and counted in stats(), and past max_invalid_per_rpc of them the remaining messages
  // are skipped and the RPC is refused (its control part still counts).
  Expected<void> handle_rpc(const PeerId& from, std::span<const std::uint8_t> body, GossipClock now);

  // Joining a topic announces it and builds its mesh; leaving prunes the mesh.
  void subscribe(const std::string& topic, GossipClock now);
  void unsubscribe(const std::string& topic, GossipClock now);

  // Signs and sends a message of ours; returns its id.
  std::expected<MessageId, PublishError> publish(const std::string& topic, std::span<const std::uint8_t> data,
                                                 GossipClock now);

  // Mesh and fanout maintenance, gossip emission and cache upkeep.
  void heartbeat(GossipClock now);
  // Runs the heartbeat when it is due (the first one heartbeat_initial_delay after construction
  // time `start`, see set_start); returns the time of the next one.
  GossipClock poll(GossipClock now);
  void set_start(GossipClock start) { next_heartbeat_ = start + config_.heartbeat_initial_delay; }

  std::vector<GossipOutput> take_outputs();
  // Hands back the frame of a SendRpc once it has been written, to be reused for a later one.
  void recycle_frame(std::vector<std::uint8_t>&& frame);

  struct BufferPool;

  // ---- read-only views (tests, logs) ----
  std::set<PeerId> mesh_peers(const std::string& topic) const;
  std::set<PeerId> fanout_peers(const std::string& topic) const;
  std::set<PeerId> topic_peers(const std::string& topic) const;
  bool is_subscribed(const std::string& topic) const { return mesh_.contains(topic); }
  bool has_seen(const MessageId& id) const { return seen_.contains(id); }
  bool in_cache(const MessageId& id) const { return mcache_.contains(id); }
  std::size_t peer_count() const noexcept { return peers_.size(); }
  const GossipStats& stats() const noexcept { return stats_; }

 private:
  struct PeerState {
    bool v11 = true;
    bool outbound = false;
    std::set<std::string> topics;
    std::size_t ihaves_this_heartbeat = 0;
    std::size_t ids_asked_this_heartbeat = 0;
    std::string group;  // of the connection its messages come on
  };
  struct CachedMessage {
    std::string topic;
    std::shared_ptr<const std::string> encoded;  // the PubsubMessage as forwarded
    std::map<PeerId, std::size_t> served;  // IWANT answers per peer
  };
  struct Pending {
    std::vector<RpcSubscription> subscriptions;
    std::vector<RpcIHave> ihave;
    std::vector<MessageId> iwant;
    std::vector<std::string> graft;
    std::vector<RpcPrune> prune;
    std::vector<std::shared_ptr<const std::string>> messages;  // encoded PubsubMessage bodies
  };

  void flush();
  Pending& pending(const PeerId& peer) { return pending_.try_emplace(peer).first->second; }
  void queue_message(const PeerId& peer, const std::shared_ptr<const std::string>& encoded) {
    pending(peer).messages.push_back(encoded);
  }
  void handle_message(const PeerId& from, RpcMessage&& m, GossipClock now);
  // On success `signed_bytes` holds what the signature covers, with room for the rest.
  bool verify_signature(const RpcMessage& m, PeerId& author, std::string& signed_bytes);
  void handle_graft(const PeerId& from, const std::string& topic, GossipClock now);
  void handle_prune(const PeerId& from, const RpcPrune& prune, GossipClock now);
  void handle_ihave(const PeerId& from, const RpcIHave& ihave);
  void handle_iwant(const PeerId& from, const MessageId& id);
  void send_prune(const PeerId& peer, const std::string& topic, GossipClock backoff);
  void set_backoff(const PeerId& peer, const std::string& topic, GossipClock until);
  bool backed_off(const PeerId& peer, const std::string& topic, GossipClock now) const;
  void peer_left_topic(const PeerId& peer, const std::string& topic);
  std::vector<PeerId> pick(std::vector<PeerId> from, std::size_t n);
  void remember_seen(const MessageId& id, GossipClock now);
  void expire_seen(GossipClock now);
  void cache_put(const MessageId& id, const std::string& topic, std::shared_ptr<const std::string> encoded);
  void emit_gossip();
  void mcache_shift();
  // Drops the oldest cached messages until the cache is within its byte bound.
  void mcache_bound();
  std::size_t mcache_erase(const MessageId& id);  // the bytes let go, 0 when it was not cached

  IdentityKey identity_;
  GossipsubConfig config_;
  PeerId local_id_;
  std::vector<std::uint8_t> local_id_bytes_;
  std::shared_ptr<BufferPool> buffers_;  // shared with the buffers it lends
  static constexpr std::size_t kMaxSpareFrames = 256;
  static constexpr std::size_t kMaxSpareFrameCapacity = 16 * 1024;
  static constexpr std::size_t kMaxScratchRpc = 64 * 1024;
  std::vector<std::vector<std::uint8_t>> spare_frames_;
  std::unique_ptr<pb::PubsubRpc> parse_scratch_;  // reused by every parse
  std::uint64_t next_seqno_;
  std::mt19937_64 rng_;

  std::map<PeerId, PeerState> peers_;
  std::set<PeerId> blacklist_;
  std::map<std::string, std::set<PeerId>> topic_peers_;
  std::map<std::string, std::set<PeerId>> mesh_;    // our subscriptions are its keys
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, GossipClock> fanout_last_publish_;
  std::map<std::pair<PeerId, std::string>, GossipClock> backoff_;

  std::unordered_map<MessageId, GossipClock> seen_;  // id -> expiry
  std::deque<std::pair<GossipClock, MessageId>> seen_order_;
  std::unordered_map<MessageId, CachedMessage> mcache_;
  std::deque<std::deque<MessageId>> mcache_windows_;  // front = newest
  std::size_t mcache_bytes_ = 0;  // what the cached messages cost, by cache_cost()
  std::set<MessageId> iwant_asked_;  // ids requested since the last heartbeat

  // Prepared keys of recent authors (42 KiB each), and the authors seen once with a good
  // signature; both bounded, the oldest entry going first.
  static constexpr std::size_t kVerifierCacheSize = 64;
  std::unordered_map<std::string, std::unique_ptr<crypto::Ed25519VerifyingKey>> verifiers_;
  std::deque<std::string> verifier_order_;
  std::set<std::string> verified_once_;
  std::deque<std::string> verified_once_order_;

  std::map<PeerId, Pending> pending_;
  std::vector<GossipOutput> outputs_;
  MessageGate gate_;
  GossipClock next_heartbeat_{0};
  GossipStats stats_;
};

}  // namespace tesmir::libp2p
