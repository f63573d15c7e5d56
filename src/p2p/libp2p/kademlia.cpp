#include "p2p/libp2p/kademlia.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/sha.hpp"
#include "kad.pb.h"
#include "p2p/libp2p/identify.hpp"
#include "p2p/libp2p/kad_store.hpp"
#include "p2p/libp2p/varint.hpp"
#include "p2p/libp2p/wire_guard.hpp"

namespace tesmir::libp2p {

namespace {

using Proto = tesmir::libp2p::kad::Message;

// The record and the two peer lists are the message's nested messages; their declared lengths
// are checked before the library sees them (p2p/libp2p/wire_guard.hpp).
constexpr WireShape kKadLeaf{};
constexpr std::pair<std::uint32_t, const WireShape*> kKadFields[] = {{3, &kKadLeaf}, {8, &kKadLeaf}, {9, &kKadLeaf}};
constexpr WireShape kKadShape{kKadFields};

bool kad_parse(Proto& m, std::span<const std::uint8_t> body) {
  return body.size() <= static_cast<std::size_t>(INT32_MAX) && wire_lengths_fit(body, kKadShape) &&
         m.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

int leading_zero_bits(const KadKey& a, const KadKey& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint8_t x = a[i] ^ b[i];
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

bool closer(const KadKey& target, const KadKey& a, const KadKey& b) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const std::uint8_t da = a[i] ^ target[i];
    const std::uint8_t db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  return false;
}

std::vector<KadPeer> peers_of(const google::protobuf::RepeatedPtrField<Proto::Peer>& list,
                              std::size_t limit = kKadBucketSize) {
  std::vector<KadPeer> out;
  for (const auto& p : list) {
    if (out.size() == limit) break;
    auto id = PeerId::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(p.id().data()), p.id().size()));
    if (!id) continue;
    KadPeer peer{std::move(*id), {}, p.connection() == Proto::CONNECTED};
    for (const auto& a : p.addrs()) {
      if (peer.addrs.size() == kKadMaxAddrsPerPeer) break;
      auto addr = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
      if (addr) peer.addrs.push_back(std::move(*addr));
    }
    out.push_back(std::move(peer));
  }
  return out;
}

void add_peers(google::protobuf::RepeatedPtrField<Proto::Peer>& list, std::span<const KadPeer> peers) {
  for (const auto& p : peers) {
    auto* out = list.Add();
    out->set_id(std::string(p.id.bytes().begin(), p.id.bytes().end()));
    for (const auto& a : p.addrs) {
      const auto b = a.to_bytes();
      out->add_addrs(std::string(b.begin(), b.end()));
    }
    out->set_connection(p.connected ? Proto::CONNECTED : Proto::NOT_CONNECTED);
  }
}

std::vector<std::uint8_t> owned_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Provider keys are multihashes: a varint code, a varint digest length and exactly that many
// digest bytes.
bool is_multihash(std::span<const std::uint8_t> key) {
  auto code = varint_decode(key);
  if (!code) return false;
  auto size = varint_decode(key.subspan(code->consumed));
  if (!size) return false;
  return key.size() - code->consumed - size->consumed == size->value;
}

}  // namespace

KadKey kad_key(std::span<const std::uint8_t> bytes) {
  const auto h = crypto::sha256(bytes);
  KadKey k{};
  std::memcpy(k.data(), h.data(), k.size());
  return k;
}

RoutingTable::RoutingTable(const PeerId& local) : local_(local), local_key_(kad_key(local.bytes())) {}

std::size_t RoutingTable::bucket_of(const KadKey& key) const {
  return static_cast<std::size_t>(leading_zero_bits(local_key_, key));
}

bool RoutingTable::add(const PeerId& id, std::span<const Multiaddr> addrs) {
  std::lock_guard lock(mutex_);
  if (id == local_) return false;
  auto& bucket = buckets_[bucket_of(kad_key(id.bytes()))];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const KadPeer& p) { return p.id == id; });
  if (it == bucket.end()) {
    if (bucket.size() >= kKadBucketSize) return false;
    bucket.push_back(KadPeer{id, {}, false});
    it = bucket.end() - 1;
  }
  for (const auto& given : addrs) {
    // Answers carry the id beside the addresses, so the table keeps transport addresses only;
    // one that names another peer is not an address of this one.
    if (auto named = given.peer_id(); named && *named != id) continue;
    const Multiaddr a = given.without_peer_id();
    if (a.empty()) continue;
    auto& known = it->addrs;
    known.erase(std::remove(known.begin(), known.end(), a), known.end());
    known.push_back(a);
    if (known.size() > kKadMaxAddrsPerPeer) known.erase(known.begin());
  }
  return true;
}

void RoutingTable::remove(const PeerId& id) {
  std::lock_guard lock(mutex_);
  auto& bucket = buckets_[bucket_of(kad_key(id.bytes()))];
  bucket.erase(std::remove_if(bucket.begin(), bucket.end(), [&](const KadPeer& p) { return p.id == id; }), bucket.end());
}

void RoutingTable::set_connected(const PeerId& id, bool connected) {
  std::lock_guard lock(mutex_);
  auto& bucket = buckets_[bucket_of(kad_key(id.bytes()))];
  for (auto& p : bucket) {
    if (p.id == id) p.connected = connected;
  }
}

std::vector<KadPeer> RoutingTable::closest(std::span<const std::uint8_t> target, std::size_t count,
                                           const std::optional<PeerId>& exclude) const {
  std::lock_guard lock(mutex_);
  const KadKey t = kad_key(target);
  std::vector<std::pair<KadKey, const KadPeer*>> all;
  for (const auto& bucket : buckets_) {
    for (const auto& p : bucket) {
      if (exclude && p.id == *exclude) continue;
      all.emplace_back(kad_key(p.id.bytes()), &p);
    }
  }
  const std::size_t n = std::min(count, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [&](const auto& a, const auto& b) { return closer(t, a.first, b.first); });
  std::vector<KadPeer> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
  return out;
}

std::size_t RoutingTable::size() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.size();
  return n;
}

std::vector<std::uint8_t> kad_encode_message(const KadMessage& r) {
  Proto m;
  m.set_type(static_cast<Proto::MessageType>(r.type));
  m.set_key(std::string(r.key.begin(), r.key.end()));
  if (r.record) {
    auto* rec = m.mutable_record();
    rec->set_key(std::string(r.record->key.begin(), r.record->key.end()));
    rec->set_value(std::string(r.record->value.begin(), r.record->value.end()));
    rec->set_timereceived(r.record->time_received);
  }
  add_peers(*m.mutable_closerpeers(), r.closer);
  add_peers(*m.mutable_providerpeers(), r.providers);
  return owned_bytes(m.SerializeAsString());
}

Expected<KadMessage> kad_decode_message(std::span<const std::uint8_t> body) {
  Proto m;
  if (!kad_parse(m, body)) return fail(ErrorKind::Malformed, "kademlia message does not parse");
  if (m.type() < Proto::PUT_VALUE || m.type() > Proto::PING) return fail(ErrorKind::Unsupported, "unknown kademlia message type");
  KadMessage r;
  r.type = static_cast<KadMessageType>(m.type());
  r.key.assign(m.key().begin(), m.key().end());
  if (m.has_record()) r.record = KadRecord{owned_bytes(m.record().key()), owned_bytes(m.record().value()), m.record().timereceived()};
  r.closer = peers_of(m.closerpeers());
  // Not cut at k: the sender of an ADD_PROVIDER may list itself after any number of others.
  // The whole message's bound holds the list to a few hundred entries.
  r.providers = peers_of(m.providerpeers(), static_cast<std::size_t>(m.providerpeers_size()));
  return r;
}

std::vector<std::uint8_t> kad_encode_request(const KadRequest& r) {
  return kad_encode_message(KadMessage{r.type, r.key, std::nullopt, {}, {}});
}

Expected<KadRequest> kad_decode_request(std::span<const std::uint8_t> body) {
  auto m = kad_decode_message(body);
  if (!m) return std::unexpected(m.error());
  return KadRequest{m->type, std::move(m->key)};
}

std::vector<std::uint8_t> kad_encode_response(KadMessageType type, std::span<const std::uint8_t> key,
                                              std::span<const KadPeer> closer_peers) {
  return kad_encode_message(
      KadMessage{type, {key.begin(), key.end()}, std::nullopt, {closer_peers.begin(), closer_peers.end()}, {}});
}

Expected<std::vector<KadPeer>> kad_decode_closer_peers(std::span<const std::uint8_t> body) {
  Proto m;
  if (!kad_parse(m, body)) return fail(ErrorKind::Malformed, "kademlia message does not parse");
  return peers_of(m.closerpeers());
}

namespace {

// What one request gets: an answer to write, nothing (the stream stays open), or the end of
// the stream.
struct KadReply {
  enum class Kind { Answer, Nothing, End } kind = Kind::Nothing;
  std::vector<std::uint8_t> bytes;
};

KadReply kad_reply(const KadMessage& req, std::span<const std::uint8_t> body, const RoutingTable& table, KadStore& store,
                   const PeerId& requester) {
  using Kind = KadReply::Kind;
  switch (req.type) {
    case KadMessageType::Ping:
      return {Kind::Answer, kad_encode_response(req.type, req.key, {})};
    case KadMessageType::FindNode:
      return {Kind::Answer, kad_encode_response(req.type, req.key, table.closest(req.key, kKadBucketSize, requester))};
    case KadMessageType::PutValue: {
      // The answer to a put is the request echoed back, and it tells the putter that we hold
      // the record; the message has no way to say "not stored". A refused put therefore gets
      // no answer and the stream is reset, which is how this protocol reports any error: the
      // putter counts the put as failed here instead of taking us for a holder.
      if (!req.record || req.record->key != req.key) return {Kind::End, {}};
      if (!store.put(req.key, req.record->value)) return {Kind::End, {}};
      return {Kind::Answer, std::vector<std::uint8_t>(body.begin(), body.end())};
    }
    case KadMessageType::GetValue: {
      KadMessage answer{req.type, req.key, store.get(req.key), table.closest(req.key, kKadBucketSize, requester), {}};
      return {Kind::Answer, kad_encode_message(answer)};
    }
    case KadMessageType::GetProviders: {
      KadMessage answer{req.type, req.key, std::nullopt, table.closest(req.key, kKadBucketSize, requester),
                        store.providers(req.key)};
      return {Kind::Answer, kad_encode_message(answer)};
    }
    case KadMessageType::AddProvider:
      // A provider announcement has no answer: a peer that sends more requests on the same
      // stream would take one for the answer to its next request. Only the sender may announce
      // itself; entries naming anyone else are ignored, as is a key that is no multihash, and
      // a full store's refusal is not the sender's fault to be punished for.
      if (!is_multihash(req.key)) return {};
      for (const auto& p : req.providers) {
        if (p.id == requester) (void)store.add_provider(req.key, requester, p.addrs);
      }
      return {};
  }
  return {Kind::End, {}};
}

}  // namespace

asio::awaitable<void> kad_serve(ByteStream& stream, const RoutingTable& table, KadStore& store, PeerId requester) {
  while (true) {
    auto body = co_await read_length_prefixed(stream, kKadMaxMessage);
    if (!body) break;
    auto req = kad_decode_message(*body);
    if (!req) break;
    const auto reply = kad_reply(*req, *body, table, store, requester);
    if (reply.kind == KadReply::Kind::End) break;
    if (reply.kind == KadReply::Kind::Nothing) continue;
    auto w = co_await stream.write_all(frame_encode(reply.bytes));
    if (!w) break;
  }
  stream.abort();
}

asio::awaitable<Expected<std::vector<KadPeer>>> kad_find_node(ByteStream& stream, PeerId target) {
  KadRequest r;
  r.type = KadMessageType::FindNode;
  r.key = target.bytes();
  auto w = co_await stream.write_all(frame_encode(kad_encode_request(r)));
  if (!w) co_return std::unexpected(w.error());
  auto body = co_await read_length_prefixed(stream, kKadMaxMessage);
  if (!body) co_return std::unexpected(body.error());
  co_return kad_decode_closer_peers(*body);
}

}  // namespace tesmir::libp2p
