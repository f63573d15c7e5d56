#pragma once
// Kademlia: a routing table of k-buckets keyed by the SHA-256 of peer ids, the message forms,
// the answers to every request (records and providers come from a KadStore, kad_store.hpp),
// and the FIND_NODE query itself.
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "p2p/libp2p/byte_stream.hpp"
#include "p2p/libp2p/multiaddr.hpp"
#include "p2p/libp2p/peer_id.hpp"

namespace tesmir::libp2p {

inline constexpr std::size_t kKadBucketSize = 20;  // k
inline constexpr std::size_t kKadMaxMessage = 64 * 1024;
inline constexpr std::size_t kKadMaxAddrsPerPeer = 16;

using KadKey = std::array<std::uint8_t, 32>;
KadKey kad_key(std::span<const std::uint8_t> bytes);  // SHA-256

struct KadPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  bool connected = false;
};

class RoutingTable {
 public:
  explicit RoutingTable(const PeerId& local);
  // Adds or refreshes a peer (its addresses merged, newest last, at most 16). An address is
  // kept without a final /p2p/ of the peer's own id, and one whose /p2p/ names another peer is
  // left out. A full bucket keeps its peers; the newcomer is dropped. Our own id is never added.
  bool add(const PeerId& id, std::span<const Multiaddr> addrs);
  void remove(const PeerId& id);
  void set_connected(const PeerId& id, bool connected);
  // Up to `count` peers closest to `target` by XOR distance of their keys, nearest first,
  // leaving out `exclude`.
  std::vector<KadPeer> closest(std::span<const std::uint8_t> target, std::size_t count,
                               const std::optional<PeerId>& exclude = std::nullopt) const;
  std::size_t size() const;

 private:
  std::size_t bucket_of(const KadKey& key) const;
  // The network loop writes while stream handlers read, possibly on other threads.
  mutable std::mutex mutex_;
  PeerId local_;
  KadKey local_key_;
  std::array<std::vector<KadPeer>, 257> buckets_;
};

enum class KadMessageType : int { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };

struct KadRecord {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  std::string time_received;  // RFC 3339, set by the peer that holds the record
  friend bool operator==(const KadRecord&, const KadRecord&) = default;
};

// One message of either direction; a field a message type does not use stays empty.
struct KadMessage {
  KadMessageType type = KadMessageType::FindNode;
  std::vector<std::uint8_t> key;
  std::optional<KadRecord> record;   // PUT_VALUE, GET_VALUE
  std::vector<KadPeer> closer;       // answers to GET_VALUE, GET_PROVIDERS, FIND_NODE
  std::vector<KadPeer> providers;    // ADD_PROVIDER, answers to GET_PROVIDERS
};

// A request of the routing kinds: its type and key only.
struct KadRequest {
  KadMessageType type = KadMessageType::FindNode;
  std::vector<std::uint8_t> key;
};

// The protobuf bodies (no length prefix). Decoding refuses what is not a message; peers
// whose id or addresses do not parse are left out and lists are cut at k (addresses at 16).
std::vector<std::uint8_t> kad_encode_message(const KadMessage& m);
Expected<KadMessage> kad_decode_message(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> kad_encode_request(const KadRequest& r);
Expected<KadRequest> kad_decode_request(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> kad_encode_response(KadMessageType type, std::span<const std::uint8_t> key,
                                              std::span<const KadPeer> closer);
Expected<std::vector<KadPeer>> kad_decode_closer_peers(std::span<const std::uint8_t> body);

class KadStore;

// Serves one inbound stream: each request read is answered from the table and the store
// (an ADD_PROVIDER, which has no answer, is recorded for the requester only), until the peer
// closes the stream, breaks the protocol or has a record refused. `requester` is the
// connection's authenticated peer. The stream, table and store must outlive the task; the peer
// ids are taken by value, as the task may run on after its caller's temporaries are gone.
asio::awaitable<void> kad_serve(ByteStream& stream, const RoutingTable& table, KadStore& store, PeerId requester);
// Sends one FIND_NODE for `target` on an open stream and reads the closer peers.
asio::awaitable<Expected<std::vector<KadPeer>>> kad_find_node(ByteStream& stream, PeerId target);

}  // namespace tesmir::libp2p
