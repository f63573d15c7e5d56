#include "p2p/messages.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tesmir::p2p {

namespace {

constexpr std::uint32_t kVariants = std::variant_size_v<P2pMessage>;
// Records reserved ahead of a peer list, whatever its declared count.
constexpr std::uint64_t kMaxReservedRecords = 32768;

MessageDecodeError end_of_input(std::string detail) {
  return MessageDecodeError{MessageDecodeError::Kind::EndOfInput, 0, "end of input: " + std::move(detail)};
}

}  // namespace

Bytes encode_message(const P2pMessage& m) { return wire::encode(m); }

std::expected<P2pMessage, MessageDecodeError> decode_message(std::span<const std::uint8_t> in) {
  wire::Reader r(in);
  const std::uint32_t tag = r.u32();
  if (!r.ok()) return std::unexpected(end_of_input(r.error()));
  if (tag >= kVariants) {
    return std::unexpected(MessageDecodeError{MessageDecodeError::Kind::UnknownVariant, tag,
                                              fmt::format("unknown variant index {}, expected variant index 0 <= i < 7", tag)});
  }
  // The variants hold no text, so every failure past the tag is input that ends too soon.
  P2pMessage m;
  wire::Codec<P2pMessage>::decode_at(r, m, tag);
  if (!r.ok()) return std::unexpected(end_of_input(r.error()));
  return m;
}

Bytes encode_peer_gossip(std::span<const PeerRecord> peers) {
  std::size_t n = 1 + 8;
  for (const auto& p : peers) n += 8 + p.multiaddr.size() + 8;
  Bytes out;
  wire::Writer w = wire::Writer::sized(out, n);
  w.byte(1);
  w.u64(peers.size());
  for (const auto& p : peers) {
    w.u64(p.multiaddr.size());
    w.raw(p.multiaddr.data(), p.multiaddr.size());
    w.u64(p.last_seen);
  }
  w.finish();
  return out;
}

std::expected<PeerGossipMessage, MessageDecodeError> decode_peer_gossip(std::span<const std::uint8_t> in) {
  if (in.size() < 9) return std::unexpected(end_of_input(fmt::format("{} bytes, a peer list needs at least 9", in.size())));
  wire::Reader r(in);
  PeerGossipMessage msg;
  msg.version = r.byte();
  const std::uint64_t count = r.u64();
  msg.peers.reserve(static_cast<std::size_t>(count < kMaxReservedRecords ? count : kMaxReservedRecords));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t len = r.u64();
    if (!r.ok()) return std::unexpected(end_of_input(r.error()));
    if (len > r.remaining()) return std::unexpected(end_of_input(fmt::format("record {} declares {} address bytes, {} left", i, len, r.remaining())));
    const std::uint8_t* p = r.take(static_cast<std::size_t>(len));
    const std::span<const std::uint8_t> text(p, static_cast<std::size_t>(len));
    if (auto bad = wire::utf8_error(text)) {
      return std::unexpected(MessageDecodeError{MessageDecodeError::Kind::InvalidText, 0,
                                                fmt::format("invalid text in record {}: {}", i, *bad)});
    }
    PeerRecord rec;
    rec.multiaddr.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    rec.last_seen = r.u64();
    if (!r.ok()) return std::unexpected(end_of_input(r.error()));
    msg.peers.push_back(std::move(rec));
  }
  return msg;
}

std::string_view message_name(const P2pMessage& m) {
  static constexpr std::string_view names[] = {"NewVertex",    "RequestVertex",   "SyncTips",     "RequestTips",
                                               "PeerExchange", "BackfillRequest", "BackfillBatch"};
  return names[m.index()];
}

}  // namespace tesmir::p2p
