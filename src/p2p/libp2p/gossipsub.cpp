#include "p2p/libp2p/gossipsub.hpp"

#include <algorithm>
#include <cstring>

#include "gossipsub_rpc.pb.h"
#include "p2p/libp2p/memory.hpp"
#include "p2p/libp2p/varint.hpp"
#include "p2p/libp2p/wire_guard.hpp"

namespace tesmir::libp2p {

namespace {

constexpr std::string_view kSigningPrefix = "libp2p-pubsub:";
// A peer's PRUNE may ask for any backoff; more than a day is taken as a day so the deadline
// arithmetic cannot overflow.
constexpr std::uint64_t kMaxBackoffSeconds = 86400;

std::string as_string(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// A string's bytes as bytes: copies from it are then one memmove, not a loop converting each char.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::vector<std::uint8_t> as_bytes(const std::string& s) { return {as_span(s).begin(), as_span(s).end()}; }

void fill_message(pb::PubsubMessage& out, const RpcMessage& m, bool with_signature) {
  if (m.from) out.set_from(as_string(*m.from));
  out.set_data(as_string(m.data));
  if (m.seqno) out.set_seqno(as_string(*m.seqno));
  out.set_topic(m.topic);
  if (with_signature) {
    if (m.signature) out.set_signature(as_string(*m.signature));
    if (m.key) out.set_key(as_string(*m.key));
  }
}

// The PubsubMessage encoding written directly, as the protobuf library would write it: the
// fields present in the order of their numbers, each as its tag, length and bytes (data and
// topic are always present). A test holds it to the library's output. Fields 5 and 6 come last,
// so the signed form (without them) is a prefix of the full one.
template <class Out>
void put_field(Out& out, std::uint8_t tag, std::span<const std::uint8_t> bytes) {
  std::uint8_t head[1 + kMaxVarintBytes];
  head[0] = tag;
  std::size_t n = 1;
  for (std::uint64_t v = bytes.size(); ; v >>= 7) {
    if (v < 0x80) {
      head[n++] = static_cast<std::uint8_t>(v);
      break;
    }
    head[n++] = static_cast<std::uint8_t>(v | 0x80);
  }
  out.append(reinterpret_cast<const char*>(head), n);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::size_t field_size(std::size_t n) { return 1 + varint_size(n) + n; }

std::size_t unsigned_size(const RpcMessage& m) {
  return (m.from ? field_size(m.from->size()) : 0) + field_size(m.data.size()) +
         (m.seqno ? field_size(m.seqno->size()) : 0) + field_size(m.topic.size());
}

void append_unsigned_fields(std::string& out, const RpcMessage& m) {
  if (m.from) put_field(out, 0x0a, *m.from);
  put_field(out, 0x12, m.data);
  if (m.seqno) put_field(out, 0x1a, *m.seqno);
  put_field(out, 0x22, as_span(m.topic));
}

void append_signature_fields(std::string& out, const RpcMessage& m) {
  if (m.signature) put_field(out, 0x2a, *m.signature);
  if (m.key) put_field(out, 0x32, *m.key);
}

std::size_t signature_fields_size(const RpcMessage& m) {
  return (m.signature ? field_size(m.signature->size()) : 0) + (m.key ? field_size(m.key->size()) : 0);
}

// The signing prefix and the unsigned fields, with room for the signature fields to follow;
// written into `out`, a spare buffer whose capacity is reused.
std::string signing_buffer(const RpcMessage& m, std::size_t room, std::string out = {}) {
  out.clear();
  out.reserve(kSigningPrefix.size() + unsigned_size(m) + room);
  out.append(kSigningPrefix);
  append_unsigned_fields(out, m);
  return out;
}

}  // namespace

// Buffers of encoded messages come back here when the last reference to them goes (the message
// cache lets go of a heartbeat's worth at once), and serve the next messages. Without it every
// message takes a fresh block of a few KiB from the allocator while thousands of others are
// released in bulk around it, which fragments the heap and makes each allocation slow.
struct Gossipsub::BufferPool {
  // At most this many spare buffers, each kept only up to this capacity (larger messages are
  // rare and go back to the allocator): a few MiB at worst.
  static constexpr std::size_t kMaxSpare = 512;
  static constexpr std::size_t kMaxCapacity = 16 * 1024;
  std::vector<std::string> spare;

  std::string take() {
    if (spare.empty()) return {};
    std::string s = std::move(spare.back());
    spare.pop_back();
    return s;
  }
  static std::shared_ptr<const std::string> share(const std::shared_ptr<BufferPool>& pool, std::string&& buf) {
    return std::shared_ptr<const std::string>(new std::string(std::move(buf)), [pool](const std::string* s) {
      if (pool->spare.size() < kMaxSpare && s->capacity() <= kMaxCapacity)
        pool->spare.push_back(std::move(*const_cast<std::string*>(s)));
      delete s;
    });
  }
};

namespace {

// Turns a signing buffer into the message's full encoding, as forwarded.
std::shared_ptr<const std::string> seal(std::string&& buf, const RpcMessage& m,
                                        const std::shared_ptr<Gossipsub::BufferPool>& pool) {
  append_signature_fields(buf, m);
  buf.erase(0, kSigningPrefix.size());
  return Gossipsub::BufferPool::share(pool, std::move(buf));
}

std::vector<std::uint8_t> seqno_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

// The size of one message entry (field 2 of the RPC) around an encoded message.
std::size_t message_entry_size(std::size_t encoded) { return 1 + varint_size(encoded) + encoded; }

}  // namespace

// ---- codec ----

std::vector<std::uint8_t> rpc_encode(const Rpc& rpc) {
  pb::PubsubRpc out;
  for (const auto& s : rpc.subscriptions) {
    auto* o = out.add_subscriptions();
    o->set_subscribe(s.subscribe);
    o->set_topic(s.topic);
  }
  for (const auto& m : rpc.messages) fill_message(*out.add_publish(), m, true);
  if (rpc.has_control()) {
    auto* c = out.mutable_control();
    for (const auto& h : rpc.ihave) {
      auto* o = c->add_ihave();
      o->set_topic(h.topic);
      for (const auto& id : h.ids) o->add_message_ids(id);
    }
    if (!rpc.iwant.empty()) {
      auto* o = c->add_iwant();
      for (const auto& id : rpc.iwant) o->add_message_ids(id);
    }
    for (const auto& g : rpc.graft) c->add_graft()->set_topic(g);
    for (const auto& p : rpc.prune) {
      auto* o = c->add_prune();
      o->set_topic(p.topic);
      if (p.backoff_seconds) o->set_backoff(*p.backoff_seconds);
    }
  }
  return as_bytes(out.SerializeAsString());
}

namespace {
Expected<Rpc> rpc_decode_into(pb::PubsubRpc& in, std::span<const std::uint8_t> body);
}

Expected<Rpc> rpc_decode(std::span<const std::uint8_t> body) {
  pb::PubsubRpc in;
  return rpc_decode_into(in, body);
}

namespace {

// The nested messages of an RPC, for the length check before the parse.
constexpr WireShape kRpcLeaf{};
constexpr std::pair<std::uint32_t, const WireShape*> kPruneFields[] = {{2, &kRpcLeaf}};
constexpr WireShape kPruneShape{kPruneFields};
constexpr std::pair<std::uint32_t, const WireShape*> kControlFields[] = {
    {1, &kRpcLeaf}, {2, &kRpcLeaf}, {3, &kRpcLeaf}, {4, &kPruneShape}};
constexpr WireShape kControlShape{kControlFields};
constexpr std::pair<std::uint32_t, const WireShape*> kRpcFields[] = {{1, &kRpcLeaf}, {2, &kRpcLeaf}, {3, &kControlShape}};
constexpr WireShape kRpcShape{kRpcFields};

// Parses into `in`, which may be reused: the library clears it first and keeps the storage of
// its strings and messages for the next parse.
Expected<Rpc> rpc_decode_into(pb::PubsubRpc& in, std::span<const std::uint8_t> body) {
  if (body.size() > static_cast<std::size_t>(INT32_MAX) || !wire_lengths_fit(body, kRpcShape) ||
      !in.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return fail(ErrorKind::Malformed, "gossipsub: RPC does not decode");
  Rpc rpc;
  rpc.subscriptions.reserve(static_cast<std::size_t>(in.subscriptions_size()));
  for (const auto& s : in.subscriptions()) rpc.subscriptions.push_back({s.subscribe(), s.topic()});
  rpc.messages.reserve(static_cast<std::size_t>(in.publish_size()));
  for (auto& m : *in.mutable_publish()) {
    RpcMessage out;
    if (m.has_from()) out.from = as_bytes(m.from());
    out.data = as_bytes(m.data());
    if (m.has_seqno()) out.seqno = as_bytes(m.seqno());
    out.topic = std::move(*m.mutable_topic());
    if (m.has_signature()) out.signature = as_bytes(m.signature());
    if (m.has_key()) out.key = as_bytes(m.key());
    rpc.messages.push_back(std::move(out));
  }
  if (in.has_control()) {
    auto& c = *in.mutable_control();
    for (auto& h : *c.mutable_ihave()) {
      RpcIHave out{std::move(*h.mutable_topic()), {}};
      out.ids.assign(h.message_ids().begin(), h.message_ids().end());
      rpc.ihave.push_back(std::move(out));
    }
    for (const auto& w : c.iwant()) rpc.iwant.insert(rpc.iwant.end(), w.message_ids().begin(), w.message_ids().end());
    for (const auto& g : c.graft()) rpc.graft.push_back(g.topic());
    for (const auto& p : c.prune()) {
      RpcPrune out{p.topic(), std::nullopt};
      if (p.has_backoff()) out.backoff_seconds = p.backoff();
      rpc.prune.push_back(std::move(out));
    }
  }
  return rpc;
}

}  // namespace

std::vector<std::uint8_t> message_signing_bytes(const RpcMessage& message) {
  const std::string buf = signing_buffer(message, 0);
  return as_bytes(buf);
}

std::string message_encode(const RpcMessage& message) {
  std::string out;
  out.reserve(unsigned_size(message) + signature_fields_size(message));
  append_unsigned_fields(out, message);
  append_signature_fields(out, message);
  return out;
}

MessageId default_message_id(const GossipMessage& message) {
  MessageId id;
  if (message.source) id = as_string(message.source->bytes());
  id += std::to_string(message.seqno.value_or(0));
  return id;
}

std::string PublishError::text() const {
  switch (kind) {
    case Kind::Duplicate: return "Duplicate";
    case Kind::SigningError: return "SigningError(" + detail + ")";
    case Kind::InsufficientPeers: return "InsufficientPeers";
    case Kind::MessageTooLarge: return "MessageTooLarge";
    case Kind::TransformFailed: return "TransformFailed(" + detail + ")";
  }
  return "Unknown";
}

// ---- router ----

Gossipsub::~Gossipsub() = default;

Gossipsub::Gossipsub(IdentityKey identity, GossipsubConfig config)
    : identity_(std::move(identity)),
      config_(std::move(config)),
      local_id_(PeerId::from_public_key(identity_.public_key())),
      local_id_bytes_(local_id_.bytes()),
      buffers_(std::make_shared<BufferPool>()),
      parse_scratch_(std::make_unique<pb::PubsubRpc>()),
      next_seqno_(config_.first_seqno),
      rng_(config_.random_seed != 0 ? config_.random_seed : (std::uint64_t{std::random_device{}()} << 32 | std::random_device{}())) {
  if (!config_.message_id) config_.message_id = default_message_id;
  if (config_.history_length == 0) config_.history_length = 1;
  mcache_windows_.emplace_front();
}

void Gossipsub::add_peer(const PeerId& peer, std::string_view protocol, bool outbound) {
  if (blacklist_.contains(peer)) return;
  auto [it, fresh] = peers_.try_emplace(peer);
  if (!fresh) {
    // A second stream of a known peer: only a direction learnt later can change.
    if (outbound) it->second.outbound = true;
    return;
  }
  it->second.v11 = protocol.ends_with("/1.1.0");
  it->second.outbound = outbound;
  if (!mesh_.empty()) {
    auto& p = pending(peer);
    for (const auto& [topic, _] : mesh_) p.subscriptions.push_back({true, topic});
  }
  flush();
}

void Gossipsub::set_peer_group(const PeerId& peer, std::string group) {
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.group = std::move(group);
}

void Gossipsub::remove_peer(const PeerId& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (const auto& topic : it->second.topics) peer_left_topic(peer, topic);
  for (auto& [_, set] : mesh_) set.erase(peer);
  for (auto& [_, set] : fanout_) set.erase(peer);
  pending_.erase(peer);
  peers_.erase(it);
}

void Gossipsub::blacklist(const PeerId& peer) {
  blacklist_.insert(peer);
  remove_peer(peer);
}

void Gossipsub::unblacklist(const PeerId& peer) { blacklist_.erase(peer); }

void Gossipsub::peer_left_topic(const PeerId& peer, const std::string& topic) {
  if (auto t = topic_peers_.find(topic); t != topic_peers_.end()) {
    t->second.erase(peer);
    if (t->second.empty()) topic_peers_.erase(t);
  }
  if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(peer);
  if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(peer);
}

Expected<void> Gossipsub::handle_rpc(const PeerId& from, std::span<const std::uint8_t> body, GossipClock now) {
  auto decoded = rpc_decode_into(*parse_scratch_, body);
  // The parse keeps its storage for the next one; after an unusually large RPC it is let go.
  if (body.size() > kMaxScratchRpc) parse_scratch_ = std::make_unique<pb::PubsubRpc>();
  if (!decoded) {
    ++stats_.malformed_rpcs;
    return std::unexpected(decoded.error());
  }
  if (blacklist_.contains(from)) {
    ++stats_.blacklisted;
    return fail(ErrorKind::Refused, "gossipsub: peer is blacklisted");
  }
  auto pit = peers_.find(from);
  if (pit == peers_.end()) return {};  // no stream of ours with it: nothing to route to
  Rpc& rpc = *decoded;

  for (auto& s : rpc.subscriptions) {
    if (s.topic.size() > config_.max_topic_length) continue;
    auto& topics = pit->second.topics;
    if (s.subscribe) {
      if (topics.size() >= config_.max_topics_per_peer && !topics.contains(s.topic)) continue;
      topics.insert(s.topic);
      topic_peers_[s.topic].insert(from);
    } else if (topics.erase(s.topic) > 0) {
      peer_left_topic(from, s.topic);
    }
  }
  // Each bad signature costs a verification; an RPC with more than a few is a hostile one, and
  // the rest of its messages are not looked at.
  const std::uint64_t invalid_before = stats_.invalid_signature;
  bool refused = false;
  for (auto& m : rpc.messages) {
    if (stats_.invalid_signature - invalid_before >= config_.max_invalid_per_rpc) {
      refused = true;
      break;
    }
    handle_message(from, std::move(m), now);
  }
  for (const auto& g : rpc.graft) handle_graft(from, g, now);
  for (const auto& p : rpc.prune) handle_prune(from, p, now);
  for (const auto& h : rpc.ihave) handle_ihave(from, h);
  const std::size_t wants = std::min(rpc.iwant.size(), config_.max_ihave_length);
  for (std::size_t i = 0; i < wants; ++i) handle_iwant(from, rpc.iwant[i]);
  flush();
  if (refused) return fail(ErrorKind::Protocol, "gossipsub: too many badly signed messages in one RPC");
  return {};
}

bool Gossipsub::verify_signature(const RpcMessage& m, PeerId& author, std::string& signed_bytes) {
  if (!m.seqno || m.seqno->size() != 8 || !m.signature) return false;
  PublicKey key;
  if (m.key) {
    auto k = PublicKey::from_protobuf(*m.key);
    if (!k || !author.matches(*k)) return false;
    key = std::move(*k);
  } else if (auto inl = author.inline_public_key()) {
    key = std::move(*inl);
  } else {
    return false;
  }
  signed_bytes = signing_buffer(m, signature_fields_size(m), buffers_->take());
  const auto signed_span = as_span(signed_bytes);
  if (key.type != KeyType::Ed25519) return key.verify(signed_span, *m.signature).has_value();
  // Authors who keep publishing get a prepared key, which verifies in about half the time
  // with the same result; it is built at an author's second good signature, so one-off
  // authors and forgers never cost a table.
  std::string raw(key.data.begin(), key.data.end());
  if (auto it = verifiers_.find(raw); it != verifiers_.end())
    return it->second->verify(signed_span, *m.signature).has_value();
  if (!key.verify(signed_span, *m.signature)) return false;
  if (verified_once_.erase(raw) == 0) {
    if (verified_once_order_.size() >= kVerifierCacheSize) {
      verified_once_.erase(verified_once_order_.front());
      verified_once_order_.pop_front();
    }
    verified_once_.insert(raw);
    verified_once_order_.push_back(std::move(raw));
    return true;
  }
  if (verifier_order_.size() >= kVerifierCacheSize) {
    verifiers_.erase(verifier_order_.front());
    verifier_order_.pop_front();
  }
  verifier_order_.push_back(raw);
  verifiers_.emplace(std::move(raw), std::make_unique<crypto::Ed25519VerifyingKey>(key.data));
  return true;
}

void Gossipsub::handle_message(const PeerId& from, RpcMessage&& m, GossipClock now) {
  auto mesh = mesh_.find(m.topic);
  if (mesh == mesh_.end()) return;  // not a topic of ours: neither delivered nor relayed
  std::optional<PeerId> author;
  if (m.from) {
    if (auto a = PeerId::from_bytes(*m.from)) author = std::move(*a);
  }
  if (!author) {
    ++stats_.invalid_signature;
    return;
  }
  if (blacklist_.contains(*author)) {
    ++stats_.blacklisted;
    return;
  }
  GossipMessage msg{*author, {}, std::nullopt, m.topic};
  if (m.seqno && m.seqno->size() == 8) {
    std::uint64_t v = 0;
    for (auto b : *m.seqno) v = v << 8 | b;
    msg.seqno = v;
  }
  msg.data.swap(m.data);
  MessageId id = config_.message_id(msg);
  msg.data.swap(m.data);
  // Duplicates are recognised before the signature is checked, so a flood of copies costs no
  // verification; only a verified message enters the seen cache, so a forged copy cannot hide
  // the genuine one.
  if (seen_.contains(id)) {
    ++stats_.duplicates;
    return;
  }
  // What the owner would refuse anyway goes no further than this: a crowd of such messages
  // costs a parse each, not a verification, a relay and a place in the owner's queues.
  const auto sender = peers_.find(from);
  std::string group = sender == peers_.end() ? std::string() : sender->second.group;
  GateVerdict verdict = GateVerdict::Relay;
  if (gate_) {
    verdict = gate_(from, group, *author != from, m.data);
    if (verdict == GateVerdict::Refuse) {
      ++stats_.gated;
      return;
    }
  }
  std::string signed_bytes;
  if (!verify_signature(m, *author, signed_bytes)) {
    ++stats_.invalid_signature;
    return;
  }
  // A message kept is not remembered as seen: the same bytes from another peer are that peer's
  // own request, to be let through or refused on its share. Remembered, a peer past its share
  // that sent first the request another is about to send (a retry is known once asked) would
  // have the other's copy dropped as a duplicate after its own was refused.
  if (verdict == GateVerdict::Relay) remember_seen(id, now);
  if (*author == local_id_) {
    ++stats_.own_echoes;
    return;
  }
  if (verdict == GateVerdict::Relay) {
    auto encoded = seal(std::move(signed_bytes), m, buffers_);
    for (const auto& peer : mesh->second) {
      if (peer == from || peer == *author) continue;
      queue_message(peer, encoded);
    }
    cache_put(id, msg.topic, std::move(encoded));
  } else {
    ++stats_.kept;
  }
  msg.data = std::move(m.data);
  ++stats_.delivered;
  outputs_.emplace_back(std::in_place_type<DeliverMessage>, std::move(id), from, std::move(msg), std::move(group));
}

void Gossipsub::handle_graft(const PeerId& from, const std::string& topic, GossipClock now) {
  auto mesh = mesh_.find(topic);
  if (mesh == mesh_.end() || mesh->second.contains(from)) return;  // unknown topics are ignored
  const auto& peer = peers_.at(from);
  if (backed_off(from, topic, now)) {
    // Grafting back within the backoff: refuse and start the backoff over.
    send_prune(from, topic, config_.prune_backoff);
    set_backoff(from, topic, now + config_.prune_backoff);
    return;
  }
  if (mesh->second.size() >= config_.mesh_n_high && !peer.outbound) {
    send_prune(from, topic, config_.prune_backoff);
    set_backoff(from, topic, now + config_.prune_backoff);
    return;
  }
  mesh->second.insert(from);
}

void Gossipsub::handle_prune(const PeerId& from, const RpcPrune& prune, GossipClock now) {
  auto mesh = mesh_.find(prune.topic);
  if (mesh == mesh_.end()) return;
  mesh->second.erase(from);
  GossipClock backoff = config_.prune_backoff;
  if (prune.backoff_seconds)
    backoff = GossipClock{static_cast<std::int64_t>(std::min(*prune.backoff_seconds, kMaxBackoffSeconds)) * 1000};
  set_backoff(from, prune.topic, now + backoff);
}

void Gossipsub::handle_ihave(const PeerId& from, const RpcIHave& ihave) {
  auto& peer = peers_.at(from);
  if (++peer.ihaves_this_heartbeat > config_.max_ihave_messages) return;
  if (peer.ids_asked_this_heartbeat >= config_.max_ihave_length) return;
  if (!mesh_.contains(ihave.topic)) return;
  std::vector<MessageId> want;
  for (const auto& id : ihave.ids) {
    if (peer.ids_asked_this_heartbeat + want.size() >= config_.max_ihave_length) break;
    if (seen_.contains(id) || iwant_asked_.contains(id)) continue;
    iwant_asked_.insert(id);
    want.push_back(id);
  }
  if (want.empty()) return;
  peer.ids_asked_this_heartbeat += want.size();
  auto& p = pending(from);
  p.iwant.insert(p.iwant.end(), std::make_move_iterator(want.begin()), std::make_move_iterator(want.end()));
}

void Gossipsub::handle_iwant(const PeerId& from, const MessageId& id) {
  auto it = mcache_.find(id);
  if (it == mcache_.end()) return;
  auto& served = it->second.served.try_emplace(from, 0).first->second;
  if (served >= config_.gossip_retransmission) return;
  ++served;
  queue_message(from, it->second.encoded);
}

void Gossipsub::send_prune(const PeerId& peer, const std::string& topic, GossipClock backoff) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  RpcPrune prune{topic, std::nullopt};
  if (it->second.v11) prune.backoff_seconds = static_cast<std::uint64_t>(backoff.count() / 1000);
  pending(peer).prune.push_back(std::move(prune));
}

void Gossipsub::set_backoff(const PeerId& peer, const std::string& topic, GossipClock until) {
  auto& slot = backoff_[{peer, topic}];
  slot = std::max(slot, until);
}

bool Gossipsub::backed_off(const PeerId& peer, const std::string& topic, GossipClock now) const {
  auto it = backoff_.find({peer, topic});
  return it != backoff_.end() && it->second > now;
}

void Gossipsub::subscribe(const std::string& topic, GossipClock now) {
  if (mesh_.contains(topic)) return;
  auto& mesh = mesh_[topic];
  for (const auto& [peer, _] : peers_) pending(peer).subscriptions.push_back({true, topic});
  if (auto f = fanout_.find(topic); f != fanout_.end()) {
    for (const auto& peer : f->second) {
      if (mesh.size() >= config_.mesh_n) break;
      if (!backed_off(peer, topic, now)) mesh.insert(peer);
    }
    fanout_.erase(f);
    fanout_last_publish_.erase(topic);
  }
  if (mesh.size() < config_.mesh_n) {
    std::vector<PeerId> candidates;
    if (auto t = topic_peers_.find(topic); t != topic_peers_.end())
      for (const auto& peer : t->second)
        if (!mesh.contains(peer) && !backed_off(peer, topic, now)) candidates.push_back(peer);
    for (auto& peer : pick(std::move(candidates), config_.mesh_n - mesh.size())) mesh.insert(std::move(peer));
  }
  for (const auto& peer : mesh) pending(peer).graft.push_back(topic);
  flush();
}

void Gossipsub::unsubscribe(const std::string& topic, GossipClock now) {
  auto mesh = mesh_.find(topic);
  if (mesh == mesh_.end()) return;
  for (const auto& [peer, _] : peers_) pending(peer).subscriptions.push_back({false, topic});
  for (const auto& peer : mesh->second) {
    send_prune(peer, topic, config_.unsubscribe_backoff);
    set_backoff(peer, topic, now + config_.unsubscribe_backoff);
  }
  mesh_.erase(mesh);
  flush();
}

std::expected<MessageId, PublishError> Gossipsub::publish(const std::string& topic,
                                                          std::span<const std::uint8_t> data, GossipClock now) {
  RpcMessage m;
  m.from = local_id_bytes_;
  m.data.assign(data.begin(), data.end());
  m.seqno = seqno_bytes(next_seqno_);
  m.topic = topic;
  std::string signed_bytes =
      signing_buffer(m, field_size(std::tuple_size_v<crypto::Ed25519Signature>), buffers_->take());
  auto signature = identity_.sign(as_span(signed_bytes));
  if (!signature) return std::unexpected(PublishError{PublishError::Kind::SigningError, signature.error().message});
  m.signature.emplace(signature->begin(), signature->end());
  auto encoded = seal(std::move(signed_bytes), m, buffers_);
  if (message_entry_size(encoded->size()) > config_.max_transmit_size)
    return std::unexpected(PublishError{PublishError::Kind::MessageTooLarge, {}});

  GossipMessage msg{local_id_, std::move(m.data), next_seqno_, topic};
  MessageId id = config_.message_id(msg);
  if (seen_.contains(id)) return std::unexpected(PublishError{PublishError::Kind::Duplicate, {}});

  std::vector<PeerId> recipients;
  auto tp = topic_peers_.find(topic);
  auto mesh = mesh_.find(topic);
  if (config_.flood_publish) {
    if (tp != topic_peers_.end()) recipients.assign(tp->second.begin(), tp->second.end());
  } else if (mesh != mesh_.end()) {
    recipients.assign(mesh->second.begin(), mesh->second.end());
  }
  if (mesh == mesh_.end()) {
    // Not subscribed: keep a fanout set so later publishes and gossip reach the topic.
    auto& fanout = fanout_[topic];
    if (fanout.empty() && tp != topic_peers_.end())
      for (auto& peer : pick({tp->second.begin(), tp->second.end()}, config_.mesh_n)) fanout.insert(std::move(peer));
    if (!config_.flood_publish) recipients.assign(fanout.begin(), fanout.end());
    if (fanout.empty()) fanout_.erase(topic);
    else fanout_last_publish_[topic] = now;
  }
  if (recipients.empty()) return std::unexpected(PublishError{PublishError::Kind::InsufficientPeers, {}});

  ++next_seqno_;
  remember_seen(id, now);
  for (const auto& peer : recipients) queue_message(peer, encoded);
  cache_put(id, topic, std::move(encoded));
  flush();
  return id;
}

std::vector<PeerId> Gossipsub::pick(std::vector<PeerId> from, std::size_t n) {
  std::shuffle(from.begin(), from.end(), rng_);
  if (from.size() > n) from.erase(from.begin() + static_cast<std::ptrdiff_t>(n), from.end());
  return from;
}

void Gossipsub::remember_seen(const MessageId& id, GossipClock now) {
  expire_seen(now);
  if (seen_.insert_or_assign(id, now + config_.seen_ttl).second) seen_order_.emplace_back(now + config_.seen_ttl, id);
}

void Gossipsub::expire_seen(GossipClock now) {
  while (!seen_order_.empty() && seen_order_.front().first <= now) {
    seen_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
}

namespace {
// A cached message costs its encoding, its id and about this much of bookkeeping besides.
constexpr std::size_t kCacheEntryOverhead = 256;
std::size_t cache_cost(const MessageId& id, const std::string& topic, const std::string& encoded) {
  return encoded.size() + id.size() + topic.size() + kCacheEntryOverhead;
}
}  // namespace

void Gossipsub::cache_put(const MessageId& id, const std::string& topic, std::shared_ptr<const std::string> encoded) {
  const std::size_t cost = cache_cost(id, topic, *encoded);
  if (mcache_.try_emplace(id, CachedMessage{topic, std::move(encoded), {}}).second) {
    mcache_windows_.front().push_back(id);
    mcache_bytes_ += cost;
    mcache_bound();
  }
}

std::size_t Gossipsub::mcache_erase(const MessageId& id) {
  auto it = mcache_.find(id);
  if (it == mcache_.end()) return 0;
  const std::size_t cost = cache_cost(id, it->second.topic, *it->second.encoded);
  mcache_bytes_ -= cost;
  mcache_.erase(it);
  return cost;
}

void Gossipsub::mcache_bound() {
  std::size_t released = 0;
  while (mcache_bytes_ > config_.max_cache_bytes && !mcache_.empty()) {
    auto& oldest = mcache_windows_.back();
    if (oldest.empty()) {
      if (mcache_windows_.size() == 1) break;
      mcache_windows_.pop_back();
      continue;
    }
    released += mcache_erase(oldest.front());
    oldest.pop_front();
  }
  if (released != 0) memory_released(released);
}

void Gossipsub::mcache_shift() {
  mcache_windows_.emplace_front();
  std::size_t released = 0;
  while (mcache_windows_.size() > config_.history_length) {
    for (const auto& id : mcache_windows_.back()) released += mcache_erase(id);
    mcache_windows_.pop_back();
  }
  if (released != 0) memory_released(released);
}

void Gossipsub::emit_gossip() {
  // Only topics with a peer outside the mesh (or fanout) get gossip; the ids are gathered for
  // those alone, so a node whose peers are all in its mesh does no work here.
  auto has_gossip_peer = [&](const std::string& topic) {
    const std::set<PeerId>* inner = nullptr;
    if (auto m = mesh_.find(topic); m != mesh_.end()) inner = &m->second;
    else if (auto f = fanout_.find(topic); f != fanout_.end()) inner = &f->second;
    else return false;
    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end()) return false;
    return std::any_of(tp->second.begin(), tp->second.end(), [&](const PeerId& p) { return !inner->contains(p); });
  };
  // Only a topic of the mesh or the fanout can have such a peer: with none, the cache is not walked.
  const auto any_of_keys = [&](const auto& by_topic) {
    return std::any_of(by_topic.begin(), by_topic.end(), [&](const auto& e) { return has_gossip_peer(e.first); });
  };
  if (!any_of_keys(mesh_) && !any_of_keys(fanout_)) return;
  std::map<std::string, bool> wanted;
  std::map<std::string, std::vector<MessageId>> ids_by_topic;
  const std::size_t windows = std::min(config_.history_gossip, mcache_windows_.size());
  for (std::size_t w = 0; w < windows; ++w)
    for (const auto& id : mcache_windows_[w])
      if (auto it = mcache_.find(id); it != mcache_.end()) {
        const std::string& topic = it->second.topic;
        auto [want, fresh] = wanted.try_emplace(topic, false);
        if (fresh) want->second = has_gossip_peer(topic);
        if (want->second) ids_by_topic[topic].push_back(id);
      }

  for (auto& [topic, ids] : ids_by_topic) {
    const std::set<PeerId>* inner = nullptr;
    if (auto m = mesh_.find(topic); m != mesh_.end()) inner = &m->second;
    else if (auto f = fanout_.find(topic); f != fanout_.end()) inner = &f->second;
    else continue;
    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end()) continue;
    std::vector<PeerId> candidates;
    for (const auto& peer : tp->second)
      if (!inner->contains(peer)) candidates.push_back(peer);
    if (candidates.empty()) continue;
    const auto by_factor = static_cast<std::size_t>(config_.gossip_factor * static_cast<double>(candidates.size()));
    const std::size_t n = std::max(config_.gossip_lazy, by_factor);
    if (ids.size() > config_.max_ihave_length) {
      std::shuffle(ids.begin(), ids.end(), rng_);
      ids.resize(config_.max_ihave_length);
    }
    for (const auto& peer : pick(std::move(candidates), n)) pending(peer).ihave.push_back({topic, ids});
  }
}

void Gossipsub::heartbeat(GossipClock now) {
  const GossipClock slack = config_.heartbeat_interval * static_cast<std::int64_t>(config_.backoff_slack_heartbeats);
  std::erase_if(backoff_, [&](const auto& e) { return e.second + slack <= now; });
  expire_seen(now);
  iwant_asked_.clear();
  // A burst leaves the tables' bucket arrays at their largest; once it has expired they are
  // sized to what is left.
  const auto shrink = [](auto& table) {
    if (table.bucket_count() > 4 * table.size() + 4096) table.rehash(0);
  };
  shrink(seen_);
  shrink(mcache_);
  for (auto& [_, peer] : peers_) peer.ihaves_this_heartbeat = peer.ids_asked_this_heartbeat = 0;

  for (auto& [topic, mesh] : mesh_) {
    auto candidates = [&](bool outbound_only) {
      std::vector<PeerId> out;
      if (auto t = topic_peers_.find(topic); t != topic_peers_.end())
        for (const auto& peer : t->second)
          if (!mesh.contains(peer) && !backed_off(peer, topic, now) && (!outbound_only || peers_.at(peer).outbound))
            out.push_back(peer);
      return out;
    };
    auto graft = [&](std::vector<PeerId> chosen) {
      for (auto& peer : chosen) {
        pending(peer).graft.push_back(topic);
        mesh.insert(std::move(peer));
      }
    };

    if (mesh.size() < config_.mesh_n_low) graft(pick(candidates(false), config_.mesh_n - mesh.size()));

    if (mesh.size() > config_.mesh_n_high) {
      std::vector<PeerId> order(mesh.begin(), mesh.end());
      std::shuffle(order.begin(), order.end(), rng_);
      const std::size_t keep = config_.mesh_n;
      auto is_out = [&](const PeerId& p) { return peers_.at(p).outbound; };
      std::size_t outbound = static_cast<std::size_t>(std::count_if(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), is_out));
      // Keep at least D_out outbound peers: swap outbound peers from the pruned tail in place of
      // the last inbound peers kept.
      std::size_t last_inbound = keep;
      for (std::size_t i = keep; i < order.size() && outbound < config_.mesh_outbound_min; ++i) {
        if (!is_out(order[i])) continue;
        while (last_inbound > 0 && is_out(order[last_inbound - 1])) --last_inbound;
        if (last_inbound == 0) break;
        std::swap(order[i], order[--last_inbound]);
        ++outbound;
      }
      for (std::size_t i = keep; i < order.size(); ++i) {
        mesh.erase(order[i]);
        send_prune(order[i], topic, config_.prune_backoff);
        set_backoff(order[i], topic, now + config_.prune_backoff);
      }
    }

    if (mesh.size() >= config_.mesh_n_low) {
      const auto outbound = static_cast<std::size_t>(
          std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& p) { return peers_.at(p).outbound; }));
      if (outbound < config_.mesh_outbound_min) graft(pick(candidates(true), config_.mesh_outbound_min - outbound));
    }
  }

  for (auto it = fanout_.begin(); it != fanout_.end();) {
    auto last = fanout_last_publish_.find(it->first);
    if (last == fanout_last_publish_.end() || last->second + config_.fanout_ttl < now) {
      fanout_last_publish_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    if (it->second.size() < config_.mesh_n) {
      std::vector<PeerId> more;
      if (auto t = topic_peers_.find(it->first); t != topic_peers_.end())
        for (const auto& peer : t->second)
          if (!it->second.contains(peer)) more.push_back(peer);
      for (auto& peer : pick(std::move(more), config_.mesh_n - it->second.size())) it->second.insert(std::move(peer));
    }
    ++it;
  }

  emit_gossip();
  mcache_shift();
  flush();
}

GossipClock Gossipsub::poll(GossipClock now) {
  if (now >= next_heartbeat_) {
    heartbeat(now);
    next_heartbeat_ = now + config_.heartbeat_interval;
  }
  return next_heartbeat_;
}

void Gossipsub::flush() {
  for (auto& [peer, p] : pending_) {
    pb::PubsubRpc head;
    for (const auto& s : p.subscriptions) {
      auto* o = head.add_subscriptions();
      o->set_subscribe(s.subscribe);
      o->set_topic(s.topic);
    }
    if (!p.ihave.empty() || !p.iwant.empty() || !p.graft.empty() || !p.prune.empty()) {
      auto* c = head.mutable_control();
      for (const auto& h : p.ihave) {
        auto* o = c->add_ihave();
        o->set_topic(h.topic);
        for (const auto& id : h.ids) o->add_message_ids(id);
      }
      if (!p.iwant.empty()) {
        auto* o = c->add_iwant();
        for (const auto& id : p.iwant) o->add_message_ids(id);
      }
      for (const auto& g : p.graft) c->add_graft()->set_topic(g);
      for (const auto& pr : p.prune) {
        auto* o = c->add_prune();
        o->set_topic(pr.topic);
        if (pr.backoff_seconds) o->set_backoff(*pr.backoff_seconds);
      }
    }
    const std::string head_bytes = head.SerializeAsString();
    // Messages follow as repeated field 2; a body that would outgrow the frame limit is sent and
    // the rest starts a new one (no single message entry exceeds it, publish refuses those).
    // Each frame is built once, with its length prefix, at its final size.
    std::size_t next = 0;
    bool first = true;
    while (first || next < p.messages.size()) {
      std::size_t size = first ? head_bytes.size() : 0;
      std::size_t end = next;
      for (; end < p.messages.size(); ++end) {
        const std::size_t entry = message_entry_size(p.messages[end]->size());
        if (size > 0 && size + entry > config_.max_transmit_size) break;
        size += entry;
      }
      if (size == 0) break;
      SendRpc out{peer, {}, 0};
      if (!spare_frames_.empty()) {
        out.frame = std::move(spare_frames_.back());
        spare_frames_.pop_back();
        out.frame.clear();
      }
      out.frame.reserve(varint_size(size) + size);
      varint_append(out.frame, size);
      out.body_offset = out.frame.size();
      if (first) out.frame.insert(out.frame.end(), as_span(head_bytes).begin(), as_span(head_bytes).end());
      for (std::size_t i = next; i < end; ++i) {
        const auto& m = *p.messages[i];
        out.frame.push_back(0x12);
        varint_append(out.frame, m.size());
        out.frame.insert(out.frame.end(), as_span(m).begin(), as_span(m).end());
      }
      outputs_.push_back(std::move(out));
      first = false;
      next = end;
    }
  }
  pending_.clear();
}

void Gossipsub::recycle_frame(std::vector<std::uint8_t>&& frame) {
  if (spare_frames_.size() < kMaxSpareFrames && frame.capacity() > 0 && frame.capacity() <= kMaxSpareFrameCapacity)
    spare_frames_.push_back(std::move(frame));
}

std::vector<GossipOutput> Gossipsub::take_outputs() {
  std::vector<GossipOutput> out;
  out.swap(outputs_);
  return out;
}

std::set<PeerId> Gossipsub::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  return it == mesh_.end() ? std::set<PeerId>{} : it->second;
}

std::set<PeerId> Gossipsub::fanout_peers(const std::string& topic) const {
  auto it = fanout_.find(topic);
  return it == fanout_.end() ? std::set<PeerId>{} : it->second;
}

std::set<PeerId> Gossipsub::topic_peers(const std::string& topic) const {
  auto it = topic_peers_.find(topic);
  return it == topic_peers_.end() ? std::set<PeerId>{} : it->second;
}

}  // namespace tesmir::libp2p
