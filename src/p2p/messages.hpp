#pragma once
// What two nodes say to each other above the peer-to-peer stack: one P2pMessage per gossip
// message on the chain's topic, in the ledger's binary encoding, and the peer list that a
// PeerExchange carries.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir::p2p {

// One remembered peer: an address in multiaddress text form and when it was last seen (Unix
// seconds). The line of peers.jsonl and the element of a peer exchange.
struct PeerRecord {
  std::string multiaddr;
  std::uint64_t last_seen = 0;
  TESMIR_FIELDS(PeerRecord, multiaddr, last_seen)
};

// One transaction in the transaction wire format.
struct NewVertex {
  Bytes payload;
  TESMIR_FIELDS(NewVertex, payload)
};
struct RequestVertex {
  TxId tx_id;
  TESMIR_FIELDS(RequestVertex, tx_id)
};
struct SyncTips {
  std::vector<TxId> tips;
  TESMIR_FIELDS(SyncTips, tips)
};
struct RequestTips {
  friend bool operator==(const RequestTips&, const RequestTips&) = default;
};
// An encoded PeerGossipMessage.
struct PeerExchange {
  Bytes payload;
  TESMIR_FIELDS(PeerExchange, payload)
};
struct BackfillRequest {
  std::vector<TxId> known_tips;
  TESMIR_FIELDS(BackfillRequest, known_tips)
};
// One batch of a backfill answer; `remaining` counts the vertices of the same answer still to
// come after this batch.
struct BackfillBatch {
  std::vector<Bytes> vertices;
  std::uint64_t remaining = 0;
  TESMIR_FIELDS(BackfillBatch, vertices, remaining)
};

// The wire tag is the alternative's position.
using P2pMessage =
    std::variant<NewVertex, RequestVertex, SyncTips, RequestTips, PeerExchange, BackfillRequest, BackfillBatch>;

struct PeerGossipMessage {
  std::uint8_t version = 1;
  std::vector<PeerRecord> peers;
  friend bool operator==(const PeerGossipMessage&, const PeerGossipMessage&) = default;
};

struct MessageDecodeError {
  enum class Kind : std::uint8_t { EndOfInput, UnknownVariant, InvalidText };
  Kind kind = Kind::EndOfInput;
  std::uint64_t tag = 0;  // UnknownVariant: the tag read
  std::string text;       // for the log
};

// Exact size first, one allocation.
Bytes encode_message(const P2pMessage& m);
// Bytes after a complete message are ignored; declared counts never reserve more than the
// input can back (1 MiB of payload, 32,768 ids, 43,690 byte strings ahead).
std::expected<P2pMessage, MessageDecodeError> decode_message(std::span<const std::uint8_t> in);

// Writes version 1 and the records in the order given.
Bytes encode_peer_gossip(std::span<const PeerRecord> peers);
std::expected<PeerGossipMessage, MessageDecodeError> decode_peer_gossip(std::span<const std::uint8_t> in);

// The kind of a message, for log lines ("NewVertex", "SyncTips", ...).
std::string_view message_name(const P2pMessage& m);

}  // namespace tesmir::p2p

namespace tesmir::wire {
template <>
struct Codec<p2p::RequestTips> {
  static void encode(Writer&, const p2p::RequestTips&) {}
  static void decode(Reader&, p2p::RequestTips&) {}
  static constexpr std::size_t size(const p2p::RequestTips&) { return 0; }
};
}  // namespace tesmir::wire
