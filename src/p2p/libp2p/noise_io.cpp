#include "p2p/libp2p/noise_io.hpp"

#include <algorithm>
#include <cstring>

namespace tesmir::libp2p {

namespace {

constexpr std::size_t kLengthPrefix = 2;
// Plaintext cut per write of the channel: a few full messages per write to the inner stream.
constexpr std::size_t kWriteBatch = 4 * kNoiseMaxPlaintext;

// Reads length-prefixed Noise messages from a stream. It reads ahead in large chunks but never
// holds more than one message and one read's worth of bytes, whatever the peer sends.
class FrameReader {
 public:
  asio::awaitable<Expected<std::span<const std::uint8_t>>> next(ByteStream& stream) {
    start_ += consumed_;  // drop the previous message
    consumed_ = 0;
    for (;;) {
      const std::size_t avail = buf_.size() - start_;
      if (avail >= kLengthPrefix) {
        const std::size_t len = (std::size_t{buf_[start_]} << 8) | buf_[start_ + 1];
        if (avail >= kLengthPrefix + len) {
          consumed_ = kLengthPrefix + len;
          co_return std::span<const std::uint8_t>(buf_.data() + start_ + kLengthPrefix, len);
        }
      }
      // Only an incomplete message is kept; it moves to the front before the buffer grows.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, avail);
        buf_.resize(avail);
        start_ = 0;
      }
      const std::size_t at = buf_.size();
      buf_.resize(std::max(at + 4096, kLengthPrefix + kNoiseMaxMessage));
      auto n = co_await stream.read_some(std::span(buf_).subspan(at));
      if (!n) {
        buf_.resize(at);
        co_return std::unexpected(n.error());
      }
      buf_.resize(at + *n);
    }
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t consumed_ = 0;
};

std::vector<std::uint8_t> with_length(std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out(kLengthPrefix + message.size());
  out[0] = static_cast<std::uint8_t>(message.size() >> 8);
  out[1] = static_cast<std::uint8_t>(message.size());
  std::memcpy(out.data() + kLengthPrefix, message.data(), message.size());
  return out;
}

class NoiseStream final : public ForwardingByteStream {
 public:
  NoiseStream(std::unique_ptr<ByteStream> inner, FrameReader reader, XXHandshake::Split keys)
      : ForwardingByteStream(std::move(inner)),
        reader_(std::move(reader)),
        send_(std::move(keys.send)),
        recv_(std::move(keys.recv)) {}

  asio::awaitable<Expected<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    while (plain_pos_ == plain_.size()) {
      if (failed_) co_return fail(ErrorKind::Crypto, "secure channel failed");
      auto frame = co_await reader_.next(*inner_);
      if (!frame) co_return std::unexpected(frame.error());
      plain_.clear();
      plain_pos_ = 0;
      // A message that fits goes straight into the caller's buffer.
      // (An empty message, or a short one that fails, takes the buffered path below.)
      if (frame->size() > kNoiseTagSize && frame->size() - kNoiseTagSize <= buf.size()) {
        auto n = recv_.decrypt_to(*frame, buf.data());
        if (!n) {
          failed_ = true;
          inner_->abort();
          co_return std::unexpected(n.error());
        }
        co_return *n;
      }
      if (auto r = recv_.decrypt_with_ad({}, *frame, plain_); !r) {
        // A message that fails authentication ends the channel: the nonces are out of step.
        failed_ = true;
        inner_->abort();
        co_return std::unexpected(r.error());
      }
    }
    const std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
    std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    co_return n;
  }

  asio::awaitable<Expected<void>> write_all(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      const auto batch = data.first(std::min(data.size(), kWriteBatch));
      const std::size_t frames = (batch.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
      out_.resize(batch.size() + frames * (kLengthPrefix + kNoiseTagSize));
      std::size_t at = 0;
      for (std::size_t off = 0; off < batch.size(); off += kNoiseMaxPlaintext) {
        const auto piece = batch.subspan(off, std::min(kNoiseMaxPlaintext, batch.size() - off));
        const std::size_t len = piece.size() + kNoiseTagSize;
        out_[at] = static_cast<std::uint8_t>(len >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(len);
        if (auto r = send_.encrypt_to(piece, out_.data() + at + kLengthPrefix); !r) co_return r;
        at += kLengthPrefix + len;
      }
      if (auto r = co_await inner_->write_all(std::span(out_).first(at)); !r) co_return r;
      data = data.subspan(batch.size());
    }
    co_return Expected<void>{};
  }


 private:
  FrameReader reader_;
  CipherState send_;
  CipherState recv_;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_pos_ = 0;
  std::vector<std::uint8_t> out_;
  bool failed_ = false;
};

struct Verified {
  HandshakePayload payload;
  PeerId peer;
};

Expected<Verified> check_remote(XXHandshake& hs, std::span<const std::uint8_t> payload,
                                const std::optional<PeerId>& expected) {
  auto verified = verify_handshake_payload(payload, *hs.remote_static());
  if (!verified) return std::unexpected(verified.error());
  auto peer = PeerId::from_public_key(verified->identity_key);
  if (expected && *expected != peer) {
    return fail(ErrorKind::Crypto, "peer proved identity " + peer.to_text() + ", not the expected " + expected->to_text());
  }
  return Verified{std::move(*verified), std::move(peer)};
}

// One handshake's moving parts; its member coroutines are awaited in turn, never at once.
struct HandshakeRun {
  ByteStream& inner;
  XXHandshake hs;
  FrameReader reader;

  asio::awaitable<Expected<void>> send(std::span<const std::uint8_t> payload) {
    auto msg = hs.write_message(payload);
    if (!msg) co_return std::unexpected(msg.error());
    co_return co_await inner.write_all(with_length(*msg));
  }

  asio::awaitable<Expected<std::vector<std::uint8_t>>> receive() {
    auto frame = co_await reader.next(inner);
    if (!frame) co_return std::unexpected(frame.error());
    co_return hs.read_message(*frame);
  }
};

asio::awaitable<Expected<SecureSession>> run_handshake(ByteStream& inner, std::unique_ptr<ByteStream>& owner,
                                                       const NoiseIdentity& identity, bool initiator,
                                                       std::optional<PeerId> expected) {
  auto hs = XXHandshake::create(initiator, identity.static_key());
  if (!hs) co_return std::unexpected(hs.error());
  HandshakeRun run{inner, std::move(*hs), FrameReader{}};
  std::optional<Verified> remote;

  if (initiator) {
    if (auto r = co_await run.send({}); !r) co_return std::unexpected(r.error());
    auto payload = co_await run.receive();
    if (!payload) co_return std::unexpected(payload.error());
    auto v = check_remote(run.hs, *payload, expected);
    if (!v) co_return std::unexpected(v.error());
    remote = std::move(*v);
    if (auto r = co_await run.send(identity.payload()); !r) co_return std::unexpected(r.error());
  } else {
    // The first message's payload is not used; it is covered by the handshake hash all the same.
    if (auto first = co_await run.receive(); !first) co_return std::unexpected(first.error());
    if (auto r = co_await run.send(identity.payload()); !r) co_return std::unexpected(r.error());
    auto payload = co_await run.receive();
    if (!payload) co_return std::unexpected(payload.error());
    auto v = check_remote(run.hs, *payload, std::nullopt);
    if (!v) co_return std::unexpected(v.error());
    remote = std::move(*v);
  }
  auto keys = run.hs.split();
  if (!keys) co_return std::unexpected(keys.error());
  SecureSession session{std::make_unique<NoiseStream>(std::move(owner), std::move(run.reader), std::move(*keys)),
                        std::move(remote->peer), std::move(remote->payload.identity_key),
                        std::move(remote->payload.stream_muxers)};
  co_return session;
}

asio::awaitable<Expected<SecureSession>> secure(std::unique_ptr<ByteStream> inner,
                                                std::shared_ptr<const NoiseIdentity> identity, bool initiator,
                                                std::optional<PeerId> expected, NoiseOptions options) {
  ByteStream& raw = *inner;
  auto result = co_await with_deadline(raw, options.handshake_timeout,
                                       run_handshake(raw, inner, *identity, initiator, std::move(expected)));
  if (!result && inner) inner->abort();
  co_return result;
}

}  // namespace

Expected<std::shared_ptr<const NoiseIdentity>> NoiseIdentity::create(const IdentityKey& identity,
                                                                     std::vector<std::string> stream_muxers) {
  auto ni = std::shared_ptr<NoiseIdentity>(new NoiseIdentity());
  auto s = crypto::X25519KeyPair::generate();
  if (!s) return fail(ErrorKind::Crypto, s.error().message);
  ni->static_key_ = std::move(*s);
  auto payload = encode_handshake_payload(identity, ni->static_key_.public_key, stream_muxers);
  if (!payload) return std::unexpected(payload.error());
  ni->payload_ = std::move(*payload);
  ni->peer_id_ = PeerId::from_public_key(identity.public_key());
  return std::shared_ptr<const NoiseIdentity>(std::move(ni));
}

asio::awaitable<Expected<SecureSession>> noise_secure_outbound(std::unique_ptr<ByteStream> inner,
                                                               std::shared_ptr<const NoiseIdentity> identity,
                                                               std::optional<PeerId> expected_peer,
                                                               NoiseOptions options) {
  return secure(std::move(inner), std::move(identity), true, std::move(expected_peer), options);
}

asio::awaitable<Expected<SecureSession>> noise_secure_inbound(std::unique_ptr<ByteStream> inner,
                                                              std::shared_ptr<const NoiseIdentity> identity,
                                                              NoiseOptions options) {
  return secure(std::move(inner), std::move(identity), false, std::nullopt, options);
}

}  // namespace tesmir::libp2p
