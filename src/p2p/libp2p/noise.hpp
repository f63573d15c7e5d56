#pragma once
// The Noise XX handshake with X25519, ChaCha20-Poly1305 and SHA-256
// ("Noise_XX_25519_ChaChaPoly_SHA256"), with no I/O: messages go in and out as byte strings.
//
//   -> e
//   <- e, ee, s, es
//   -> s, se
//
// The peer-to-peer channel (noise_io.hpp) runs it over a stream with an empty prologue, carries
// the signed identity payload in the second and third messages, and then uses the two cipher
// states from split() for its transport messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/sha.hpp"
#include "crypto/x25519.hpp"
#include "p2p/libp2p/error.hpp"
#include "p2p/libp2p/keys.hpp"
#include "p2p/libp2p/peer_id.hpp"

struct evp_cipher_ctx_st;

namespace tesmir::libp2p {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagSize;

// A key and a nonce counter. Nonces are never reused: the counter refuses to wrap.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const std::array<std::uint8_t, 32>& key) : key_(key), has_key_(true) {}
  ~CipherState();
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;

  bool has_key() const noexcept { return has_key_; }
  std::uint64_t nonce() const noexcept { return nonce_; }

  // Appends the ciphertext and tag of `plaintext` to `out` (the plaintext itself without a key).
  Expected<void> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                 std::vector<std::uint8_t>& out);
  // Writes exactly plaintext.size() + 16 bytes to `out`; the spans must not overlap.
  // These two carry the transport messages and run on a cipher context kept for the key (the
  // same ChaCha20-Poly1305 as the *_with_ad pair, whose bytes tests compare with these).
  Expected<void> encrypt_to(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  // Writes the plaintext (ciphertext.size() - 16 bytes) to `out`, which must not overlap. A
  // failed tag leaves the nonce unchanged and `out` zeroed.
  Expected<std::size_t> decrypt_to(std::span<const std::uint8_t> ciphertext, std::uint8_t* out);
  // Appends the plaintext to `out`; a failed tag leaves `out` and the nonce unchanged.
  Expected<void> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                 std::vector<std::uint8_t>& out);

 private:
  evp_cipher_ctx_st* context(bool encrypt);
  void free_contexts() noexcept;

  std::array<std::uint8_t, 32> key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
  evp_cipher_ctx_st* enc_ = nullptr;  // keyed on first use
  evp_cipher_ctx_st* dec_ = nullptr;
};

class XXHandshake {
 public:
  // `static_key` is this side's Noise static key pair; `ephemeral` is for known-answer tests
  // only (a fresh key pair is drawn when it is absent).
  static Expected<XXHandshake> create(bool initiator, const crypto::X25519KeyPair& static_key,
                                      std::span<const std::uint8_t> prologue = {},
                                      const crypto::X25519KeyPair* ephemeral = nullptr);

  XXHandshake(XXHandshake&&) noexcept = default;
  XXHandshake& operator=(XXHandshake&&) noexcept = default;

  bool initiator() const noexcept { return initiator_; }
  // Whether it is this side's turn to write (false: to read, or the handshake is over).
  bool is_my_turn() const noexcept;
  bool finished() const noexcept { return step_ == 3; }

  // The next handshake message, carrying `payload`.
  Expected<std::vector<std::uint8_t>> write_message(std::span<const std::uint8_t> payload);
  // Reads the peer's next handshake message and returns its payload.
  Expected<std::vector<std::uint8_t>> read_message(std::span<const std::uint8_t> message);

  // The peer's static public key, known after the second message (initiator) or third (responder).
  const std::optional<crypto::X25519PublicKey>& remote_static() const noexcept { return rs_; }
  const crypto::Hash32& handshake_hash() const noexcept { return h_; }

  // Once finished: this side's sending and receiving cipher states.
  struct Split {
    CipherState send;
    CipherState recv;
  };
  Expected<Split> split();

 private:
  XXHandshake() = default;
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  Expected<void> mix_dh(std::span<const std::uint8_t> secret, const crypto::X25519PublicKey& peer);
  Expected<void> encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  Expected<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);

  bool initiator_ = false;
  int step_ = 0;  // messages exchanged so far
  crypto::X25519KeyPair s_;
  crypto::X25519KeyPair e_;
  std::optional<crypto::X25519PublicKey> re_;
  std::optional<crypto::X25519PublicKey> rs_;
  crypto::Hash32 ck_{};
  crypto::Hash32 h_{};
  CipherState cipher_;
};

// HKDF of the Noise framework with HMAC-SHA256: two or three 32-byte outputs.
void noise_hkdf(std::span<const std::uint8_t> chaining_key, std::span<const std::uint8_t> ikm, std::size_t outputs,
                std::span<std::array<std::uint8_t, 32>> out);

// ---- the identity payload ----

inline constexpr std::string_view kNoiseStaticKeyPrefix = "noise-libp2p-static-key:";

struct HandshakePayload {
  PublicKey identity_key;
  std::vector<std::uint8_t> identity_sig;
  std::vector<std::string> stream_muxers;  // from the extensions, when the peer sent them
};

// Our payload: the identity key and its signature over the prefix and our static key.
Expected<std::vector<std::uint8_t>> encode_handshake_payload(const IdentityKey& identity,
                                                             const crypto::X25519PublicKey& static_key,
                                                             std::span<const std::string> stream_muxers = {});

// Decodes the peer's payload and checks its signature against the peer's static key.
Expected<HandshakePayload> verify_handshake_payload(std::span<const std::uint8_t> payload,
                                                    const crypto::X25519PublicKey& remote_static);

}  // namespace tesmir::libp2p
