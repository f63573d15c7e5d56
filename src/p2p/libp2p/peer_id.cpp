#include "p2p/libp2p/peer_id.hpp"

#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "p2p/libp2p/varint.hpp"

namespace tesmir::libp2p {

namespace {

constexpr std::uint64_t kIdentityCode = 0x00;
constexpr std::uint64_t kSha256Code = 0x12;
constexpr std::uint64_t kCidVersion1 = 0x01;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;
// Far above any real peer id; keeps the quadratic Base58 decoder cheap on hostile text.
constexpr std::size_t kMaxTextSize = 128;

// RFC 4648 base32, lower case, no padding (the CID multibase "b").
Expected<std::vector<std::uint8_t>> base32_decode_lower(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return fail(ErrorKind::Malformed, "peer id CID has a character outside base32");
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Leftover bits must be padding zeros and fewer than a whole character's worth.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return fail(ErrorKind::Malformed, "peer id CID has a bad ending");
  return out;
}

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  auto encoded = key.to_protobuf();
  std::vector<std::uint8_t> mh;
  if (encoded.size() <= kMaxInlineKeySize) {
    varint_append(mh, kIdentityCode);
    varint_append(mh, encoded.size());
    mh.insert(mh.end(), encoded.begin(), encoded.end());
  } else {
    auto digest = crypto::sha256(encoded);
    varint_append(mh, kSha256Code);
    varint_append(mh, digest.size());
    mh.insert(mh.end(), digest.begin(), digest.end());
  }
  return PeerId(std::move(mh));
}

Expected<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> bytes) {
  auto code = varint_decode(bytes);
  if (!code) return fail(ErrorKind::Malformed, "peer id multihash: " + code.error().message);
  auto rest = bytes.subspan(code->consumed);
  auto len = varint_decode(rest);
  if (!len) return fail(ErrorKind::Malformed, "peer id multihash: " + len.error().message);
  if (rest.size() - len->consumed != len->value) {
    return fail(ErrorKind::Malformed, "peer id multihash length does not match its digest");
  }
  if (code->value == kIdentityCode) {
    if (len->value > kMaxInlineKeySize) return fail(ErrorKind::Malformed, "peer id inlines a key longer than 42 bytes");
  } else if (code->value == kSha256Code) {
    if (len->value != 32) return fail(ErrorKind::Malformed, "peer id SHA-256 digest must be 32 bytes");
  } else {
    return fail(ErrorKind::Unsupported, "peer id uses an unsupported multihash code " + std::to_string(code->value));
  }
  return PeerId(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Expected<PeerId> PeerId::from_text(std::string_view text) {
  if (text.empty()) return fail(ErrorKind::Malformed, "peer id is empty");
  if (text.size() > kMaxTextSize) return fail(ErrorKind::Malformed, "peer id text is too long");
  // Base58 multihashes start with '1' (identity) or 'Q' (SHA-256); CIDs carry the multibase 'b'.
  if (text.front() == 'b') {
    auto raw = base32_decode_lower(text.substr(1));
    if (!raw) return std::unexpected(raw.error());
    std::span<const std::uint8_t> in(*raw);
    auto version = varint_decode(in);
    if (!version || version->value != kCidVersion1) return fail(ErrorKind::Malformed, "peer id CID is not version 1");
    in = in.subspan(version->consumed);
    auto codec = varint_decode(in);
    if (!codec || codec->value != kLibp2pKeyCodec) return fail(ErrorKind::Malformed, "peer id CID is not a libp2p key");
    return from_bytes(in.subspan(codec->consumed));
  }
  auto raw = crypto::base58_decode(text);
  if (!raw) return fail(ErrorKind::Malformed, "peer id is not Base58: " + raw.error().message());
  return from_bytes(*raw);
}

std::string PeerId::to_text() const { return crypto::base58_encode(bytes_); }

std::optional<PublicKey> PeerId::inline_public_key() const {
  if (bytes_.size() < 2 || bytes_[0] != kIdentityCode) return std::nullopt;
  auto key = PublicKey::from_protobuf(std::span(bytes_).subspan(2));
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace tesmir::libp2p
