#include "p2p/libp2p/noise.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "crypto/secret.hpp"
#include "crypto/sodium.hpp"
#include "noise_payload.pb.h"
#include "p2p/libp2p/wire_guard.hpp"

namespace tesmir::libp2p {

namespace {

using Key32 = std::array<std::uint8_t, 32>;

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  // 32 zero bits, then the counter little-endian.
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// The cipher context takes lengths as int; far above any Noise message.
constexpr std::size_t kMaxCipherInput = std::size_t{1} << 30;

// The largest nonce is reserved; reaching it means the key has been used up.
constexpr std::uint64_t kNonceLimit = ~std::uint64_t{0};

Key32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                  std::span<const std::uint8_t> b = {}) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  Key32 out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(&st), sizeof st));
  return out;
}

crypto::X25519KeyPair clone_pair(const crypto::X25519KeyPair& p) {
  return crypto::X25519KeyPair{p.secret.clone(), p.public_key};
}

// The payload's extensions are its one nested message; its declared length is checked before
// the library parses it (p2p/libp2p/wire_guard.hpp).
constexpr WireShape kPayloadLeaf{};
constexpr std::pair<std::uint32_t, const WireShape*> kPayloadFields[] = {{4, &kPayloadLeaf}};
constexpr WireShape kPayloadShape{kPayloadFields};

}  // namespace

// ---- CipherState ----

CipherState::~CipherState() {
  free_contexts();
  crypto::secure_zero(key_);
}

// EVP_CIPHER_CTX_free clears the key schedule it holds.
void CipherState::free_contexts() noexcept {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  enc_ = dec_ = nullptr;
}

CipherState::CipherState(CipherState&& o) noexcept
    : key_(o.key_), has_key_(o.has_key_), nonce_(o.nonce_), enc_(o.enc_), dec_(o.dec_) {
  crypto::secure_zero(o.key_);
  o.has_key_ = false;
  o.enc_ = o.dec_ = nullptr;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    free_contexts();
    key_ = o.key_;
    has_key_ = o.has_key_;
    nonce_ = o.nonce_;
    enc_ = o.enc_;
    dec_ = o.dec_;
    crypto::secure_zero(o.key_);
    o.has_key_ = false;
    o.enc_ = o.dec_ = nullptr;
  }
  return *this;
}

evp_cipher_ctx_st* CipherState::context(bool encrypt) {
  auto*& slot = encrypt ? enc_ : dec_;
  if (slot) return slot;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  slot = ctx;
  return slot;
}

Expected<void> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                            std::vector<std::uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  if (nonce_ == kNonceLimit) return fail(ErrorKind::Crypto, "Noise nonce space exhausted");
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + kNoiseTagSize);
  auto n = nonce_bytes(nonce_);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, &clen, plaintext.data(), plaintext.size(), ad.data(),
                                            ad.size(), nullptr, n.data(), key_.data());
  ++nonce_;
  return {};
}

Expected<void> CipherState::encrypt_to(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  if (!has_key_) return fail(ErrorKind::Crypto, "transport cipher has no key");
  if (nonce_ == kNonceLimit) return fail(ErrorKind::Crypto, "Noise nonce space exhausted");
  if (plaintext.size() > kMaxCipherInput) return fail(ErrorKind::Protocol, "Noise message too long");
  auto n = nonce_bytes(nonce_);
  EVP_CIPHER_CTX* ctx = context(true);
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, n.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + len, &tail) != 1 ||
      static_cast<std::size_t>(len + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, out + plaintext.size()) != 1)
    return fail(ErrorKind::Crypto, "Noise encryption failed");
  ++nonce_;
  return {};
}

Expected<void> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                            std::vector<std::uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (ciphertext.size() < kNoiseTagSize) return fail(ErrorKind::Protocol, "Noise ciphertext shorter than its tag");
  if (nonce_ == kNonceLimit) return fail(ErrorKind::Crypto, "Noise nonce space exhausted");
  const std::size_t at = out.size();
  out.resize(at + ciphertext.size() - kNoiseTagSize);
  auto n = nonce_bytes(nonce_);
  unsigned long long mlen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + at, &mlen, nullptr, ciphertext.data(), ciphertext.size(),
                                                ad.data(), ad.size(), n.data(), key_.data()) != 0) {
    out.resize(at);
    return fail(ErrorKind::Crypto, "Noise message failed authentication");
  }
  ++nonce_;
  return {};
}

Expected<std::size_t> CipherState::decrypt_to(std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
  if (!has_key_) return fail(ErrorKind::Crypto, "transport cipher has no key");
  if (ciphertext.size() < kNoiseTagSize) return fail(ErrorKind::Protocol, "Noise ciphertext shorter than its tag");
  if (nonce_ == kNonceLimit) return fail(ErrorKind::Crypto, "Noise nonce space exhausted");
  if (ciphertext.size() > kMaxCipherInput) return fail(ErrorKind::Protocol, "Noise message too long");
  const std::size_t plain = ciphertext.size() - kNoiseTagSize;
  auto n = nonce_bytes(nonce_);
  EVP_CIPHER_CTX* ctx = context(false);
  std::array<std::uint8_t, kNoiseTagSize> tag;
  std::memcpy(tag.data(), ciphertext.data() + plain, kNoiseTagSize);
  int len = 0, tail = 0;
  const bool ok = ctx && EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, n.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, out, &len, ciphertext.data(), static_cast<int>(plain)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out + len, &tail) == 1 && static_cast<std::size_t>(len + tail) == plain;
  if (!ok) {
    // Nothing of a message that fails authentication is left for the caller.
    crypto::secure_zero(std::span(out, plain));
    return fail(ErrorKind::Crypto, "Noise message failed authentication");
  }
  ++nonce_;
  return plain;
}

// ---- HKDF ----

void noise_hkdf(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm, std::size_t outputs,
                std::span<Key32> out) {
  Key32 temp = hmac_sha256(chaining_key, ikm);
  const std::uint8_t one = 1;
  out[0] = hmac_sha256(temp, std::span(&one, 1));
  for (std::size_t i = 1; i < outputs; ++i) {
    const std::uint8_t idx = static_cast<std::uint8_t>(i + 1);
    out[i] = hmac_sha256(temp, out[i - 1], std::span(&idx, 1));
  }
  crypto::secure_zero(temp);
}

// ---- XXHandshake ----

Expected<XXHandshake> XXHandshake::create(bool initiator, const crypto::X25519KeyPair& static_key,
                                          std::span<const std::uint8_t> prologue,
                                          const crypto::X25519KeyPair* ephemeral) {
  if (!crypto::detail::sodium_ready()) return fail(ErrorKind::Crypto, "libsodium cannot be initialised");
  XXHandshake hs;
  hs.initiator_ = initiator;
  hs.s_ = clone_pair(static_key);
  if (ephemeral) {
    hs.e_ = clone_pair(*ephemeral);
  } else {
    auto e = crypto::X25519KeyPair::generate();
    if (!e) return fail(ErrorKind::Crypto, e.error().message);
    hs.e_ = std::move(*e);
  }
  // The protocol name is exactly 32 bytes, the hash length, so it is h itself, unhashed.
  static_assert(kNoiseProtocolName.size() == 32);
  std::memcpy(hs.h_.data(), kNoiseProtocolName.data(), 32);
  hs.ck_ = hs.h_;
  hs.mix_hash(prologue);
  return hs;
}

bool XXHandshake::is_my_turn() const noexcept {
  if (step_ >= 3) return false;
  // The initiator writes messages 0 and 2, the responder message 1.
  return initiator_ == (step_ % 2 == 0);
}

void XXHandshake::mix_hash(std::span<const std::uint8_t> data) {
  crypto::Sha256Hasher hasher;
  hasher.update(h_);
  hasher.update(data);
  h_ = hasher.finalize();
}

void XXHandshake::mix_key(std::span<const std::uint8_t> ikm) {
  std::array<Key32, 2> out{};
  noise_hkdf(ck_, ikm, 2, out);
  ck_ = out[0];
  cipher_ = CipherState(out[1]);
  crypto::secure_zero(out[1]);
}

Expected<void> XXHandshake::mix_dh(std::span<const std::uint8_t> secret, const crypto::X25519PublicKey& peer) {
  auto shared = crypto::x25519(secret, peer);
  if (!shared) return fail(ErrorKind::Crypto, "Noise key agreement failed: " + shared.error().message);
  mix_key(shared->span());
  return {};
}

Expected<void> XXHandshake::encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  if (auto r = cipher_.encrypt_with_ad(h_, plaintext, out); !r) return r;
  mix_hash(std::span(out).subspan(at));
  return {};
}

Expected<std::vector<std::uint8_t>> XXHandshake::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
  std::vector<std::uint8_t> plain;
  if (auto r = cipher_.decrypt_with_ad(h_, ciphertext, plain); !r) return std::unexpected(r.error());
  mix_hash(ciphertext);
  return plain;
}

Expected<std::vector<std::uint8_t>> XXHandshake::write_message(std::span<const std::uint8_t> payload) {
  if (!is_my_turn()) return fail(ErrorKind::Protocol, "not this side's turn to write a handshake message");
  std::vector<std::uint8_t> out;
  out.reserve(96 + payload.size() + kNoiseTagSize);
  if (step_ == 0) {
    out.insert(out.end(), e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
  } else if (step_ == 1) {
    out.insert(out.end(), e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);
    if (auto r = mix_dh(e_.secret.span(), *re_); !r) return std::unexpected(r.error());  // ee
    if (auto r = encrypt_and_hash(s_.public_key, out); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(s_.secret.span(), *re_); !r) return std::unexpected(r.error());  // es
  } else {
    if (auto r = encrypt_and_hash(s_.public_key, out); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(s_.secret.span(), *re_); !r) return std::unexpected(r.error());  // se
  }
  if (auto r = encrypt_and_hash(payload, out); !r) return std::unexpected(r.error());
  if (out.size() > kNoiseMaxMessage) return fail(ErrorKind::Protocol, "Noise handshake message too large");
  ++step_;
  return out;
}

Expected<std::vector<std::uint8_t>> XXHandshake::read_message(std::span<const std::uint8_t> message) {
  if (step_ >= 3 || is_my_turn()) return fail(ErrorKind::Protocol, "not this side's turn to read a handshake message");
  if (message.size() > kNoiseMaxMessage) return fail(ErrorKind::Protocol, "Noise handshake message too large");
  auto take_key = [&](crypto::X25519PublicKey& key) -> bool {
    if (message.size() < key.size()) return false;
    std::copy_n(message.begin(), key.size(), key.begin());
    message = message.subspan(key.size());
    return true;
  };
  // Decrypts the peer's static key (32 bytes and a tag under the current key).
  auto take_static = [&]() -> Expected<void> {
    constexpr std::size_t n = 32 + kNoiseTagSize;
    if (message.size() < n) return fail(ErrorKind::Protocol, "Noise handshake message too short");
    auto plain = decrypt_and_hash(message.first(n));
    if (!plain) return std::unexpected(plain.error());
    crypto::X25519PublicKey rs{};
    std::copy_n(plain->begin(), 32, rs.begin());
    rs_ = rs;
    message = message.subspan(n);
    return {};
  };
  if (step_ == 0) {
    crypto::X25519PublicKey re{};
    if (!take_key(re)) return fail(ErrorKind::Protocol, "Noise handshake message too short");
    re_ = re;
    mix_hash(re);
  } else if (step_ == 1) {
    crypto::X25519PublicKey re{};
    if (!take_key(re)) return fail(ErrorKind::Protocol, "Noise handshake message too short");
    re_ = re;
    mix_hash(re);
    if (auto r = mix_dh(e_.secret.span(), *re_); !r) return std::unexpected(r.error());  // ee
    if (auto r = take_static(); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(e_.secret.span(), *rs_); !r) return std::unexpected(r.error());  // es
  } else {
    if (auto r = take_static(); !r) return std::unexpected(r.error());
    if (auto r = mix_dh(e_.secret.span(), *rs_); !r) return std::unexpected(r.error());  // se
  }
  auto payload = decrypt_and_hash(message);
  if (!payload) return std::unexpected(payload.error());
  ++step_;
  return payload;
}

Expected<XXHandshake::Split> XXHandshake::split() {
  if (!finished()) return fail(ErrorKind::Protocol, "Noise handshake is not finished");
  std::array<Key32, 2> out{};
  noise_hkdf(ck_, {}, 2, out);
  // The first key protects what the initiator sends.
  Split s{CipherState(out[initiator_ ? 0 : 1]), CipherState(out[initiator_ ? 1 : 0])};
  crypto::secure_zero(out[0]);
  crypto::secure_zero(out[1]);
  crypto::secure_zero(ck_);
  return s;
}

// ---- the identity payload ----

namespace {

std::vector<std::uint8_t> signed_static(const crypto::X25519PublicKey& static_key) {
  std::vector<std::uint8_t> msg(kNoiseStaticKeyPrefix.size() + static_key.size());
  std::memcpy(msg.data(), kNoiseStaticKeyPrefix.data(), kNoiseStaticKeyPrefix.size());
  std::memcpy(msg.data() + kNoiseStaticKeyPrefix.size(), static_key.data(), static_key.size());
  return msg;
}

}  // namespace

Expected<std::vector<std::uint8_t>> encode_handshake_payload(const IdentityKey& identity,
                                                             const crypto::X25519PublicKey& static_key,
                                                             std::span<const std::string> stream_muxers) {
  auto sig = identity.sign(signed_static(static_key));
  if (!sig) return std::unexpected(sig.error());
  pb::NoiseHandshakePayload msg;
  auto key = identity.public_key().to_protobuf();
  msg.set_identity_key(key.data(), key.size());
  msg.set_identity_sig(sig->data(), sig->size());
  if (!stream_muxers.empty()) {
    auto* ext = msg.mutable_extensions();
    for (const auto& m : stream_muxers) ext->add_stream_muxers(m);
  }
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) return fail(ErrorKind::Malformed, "cannot encode the handshake payload");
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Expected<HandshakePayload> verify_handshake_payload(std::span<const std::uint8_t> payload,
                                                    const crypto::X25519PublicKey& remote_static) {
  pb::NoiseHandshakePayload msg;
  if (!wire_lengths_fit(payload, kPayloadShape) || !msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return fail(ErrorKind::Malformed, "handshake payload does not decode");
  }
  if (!msg.has_identity_key() || !msg.has_identity_sig()) {
    return fail(ErrorKind::Protocol, "handshake payload lacks the identity key or its signature");
  }
  const auto& raw_key = msg.identity_key();
  auto key = PublicKey::from_protobuf(std::span(reinterpret_cast<const std::uint8_t*>(raw_key.data()), raw_key.size()));
  if (!key) return std::unexpected(key.error());
  const auto& sig = msg.identity_sig();
  auto checked = key->verify(signed_static(remote_static),
                             std::span(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size()));
  if (!checked) {
    return fail(checked.error().kind, "peer's identity does not vouch for its Noise key: " + checked.error().message);
  }
  HandshakePayload out{std::move(*key), std::vector<std::uint8_t>(sig.begin(), sig.end()), {}};
  if (msg.has_extensions()) {
    for (const auto& m : msg.extensions().stream_muxers()) out.stream_muxers.push_back(m);
  }
  return out;
}

}  // namespace tesmir::libp2p
