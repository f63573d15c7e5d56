#pragma once
// The two signature schemes of a TaggedSignature (ML-DSA-44 alone; Ed25519 AND ML-DSA-44)
// at the byte level, the framing of in-action signature messages, the governance-seat group
// test, the binding of a carried sender key to its account, and the node's own key pair.
//
// Every ML-DSA signature made or checked here uses the empty context string.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/actions/authority.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"

namespace tesmir {

struct Transaction;
struct TaggedSignature;

inline constexpr std::uint16_t SIG_SCHEME_ML_DSA_44 = 1;
inline constexpr std::uint16_t SIG_SCHEME_ED25519_ML_DSA_44 = 2;

inline constexpr std::size_t ML_DSA_44_PUBLIC_KEY_LEN = crypto::mldsa44::kPublicKeyBytes;  // 1312
inline constexpr std::size_t ML_DSA_44_SIGNATURE_LEN = crypto::mldsa44::kSignatureBytes;   // 2420
inline constexpr std::size_t ED25519_PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t ED25519_SIGNATURE_LEN = 64;
// Scheme 2 layouts: a u32 little-endian length of the Ed25519 part, that part, the ML-DSA part.
inline constexpr std::size_t COMPOSITE_MLDSA_KEY_OFFSET = 4 + ED25519_PUBLIC_KEY_LEN;  // 36
inline constexpr std::size_t COMPOSITE_MLDSA_SIG_OFFSET = 4 + ED25519_SIGNATURE_LEN;   // 68

// The low-level verdict of a signature check. It leaves this module only as its diagnostic
// text; callers see InvalidSignature.
struct CryptoError {
  enum class Kind : std::uint8_t { InvalidSignature, InvalidPublicKeyLength, NonCanonicalSignature };
  Kind kind = Kind::InvalidSignature;
  std::uint64_t expected = 0;  // InvalidPublicKeyLength only
  std::uint64_t got = 0;       // InvalidPublicKeyLength only

  static CryptoError invalid_signature() { return {Kind::InvalidSignature, 0, 0}; }
  static CryptoError invalid_public_key_length(std::uint64_t expected, std::uint64_t got) {
    return {Kind::InvalidPublicKeyLength, expected, got};
  }
  static CryptoError non_canonical_signature() { return {Kind::NonCanonicalSignature, 0, 0}; }

  // "InvalidSignature", "InvalidPublicKeyLength { expected: 1312, got: 7 }", "NonCanonicalSignature".
  std::string debug() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

// ML-DSA-44 over `message`: a 2420-byte signature, then a 1312-byte key, then the equation.
std::expected<void, CryptoError> verify_ml_dsa_44(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature);

// The scheme-2 public key: 32 as u32 little-endian, the Ed25519 key, the ML-DSA-44 key.
Bytes composite_public_key(std::span<const std::uint8_t, 32> ed25519_key, std::span<const std::uint8_t> ml_dsa_key);

// Both legs of a scheme-2 signature over the same message: Ed25519 under the ledger's rules
// (RFC 8032 point decoding, canonical S, cofactorless equation), then ML-DSA-44.
std::expected<void, CryptoError> verify_composite(std::span<const std::uint8_t> public_key,
                                                  std::span<const std::uint8_t> signature,
                                                  std::span<const std::uint8_t> message);

// What the signatures of one transaction say over its own keys, worked out ahead of admission
// (on other threads) so that admission need not verify again. Whether a signature verifies
// under the key it carries, over the signing message of a given chain domain, depends on
// nothing else; which keys the sender's policy accepts is read from the state at admission and
// is never part of this. Entries are in signature order: 1 verifies, 0 fails, -1 not worked
// out (admission verifies that one itself).
struct SignatureVerdicts {
  TxId tx_id{};
  Bytes32 domain{};
  std::vector<std::int8_t> by_signature;

  // The verdict of signature `index`, when one was worked out for this transaction and domain.
  std::optional<bool> at(const Transaction& tx, const Bytes32& chain_domain, std::size_t index) const;
};

// The entries admission can consult: the first one for a single-signature scheme, at most
// SIGNATURE_VERDICT_MAX for a multi-signature one, none for a suite. Each verdict comes from
// the same verification admission runs.
inline constexpr std::size_t SIGNATURE_VERDICT_MAX = 16;
SignatureVerdicts precompute_signature_verdicts(const Transaction& tx, const Bytes32& chain_domain);

// One signature entry against the ML-DSA-44 key `expected_key` the caller's policy names.
// Scheme 1: the entry's key must equal `expected_key` byte for byte, then ML-DSA-44. Scheme 2:
// both legs of the composite must verify and its ML-DSA-44 leg must equal `expected_key`; the
// Ed25519 leg is not compared with anything the account holds. Every failure of either is
// InvalidSignature; any other scheme number is AuthPolicyViolation.
//
// The key comparison runs before any verification, scheme 2 included: a verification whose
// key is not the expected one could only end in InvalidSignature too, so skipping it changes
// no result and keeps a transaction from buying one costly verification per policy key.
//
// `known`, when given, is the signature's verdict under its own key over `message`
// (SignatureVerdicts); it stands in for the verification once the keys compare equal.
Result<void> verify_tagged_sig(const TaggedSignature& sig, std::span<const std::uint8_t> expected_key,
                               std::span<const std::uint8_t> message, std::optional<bool> known = std::nullopt);

// How many distinct keys of `keys` the signatures prove over `message`. A signature proves at
// most one key, a key counts once however often it is proved or listed, and a signature that
// proves nothing is ignored. Each signature costs at most one verification: only a key equal to
// the signature's own ML-DSA-44 key can be proved by it, so that key is looked up first.
// `known(i)` gives signature i's verdict when one was worked out ahead.
using KnownVerdict = std::function<std::optional<bool>(std::size_t index)>;
std::uint32_t count_verified_signers(std::span<const Bytes> keys, std::span<const std::uint8_t> message,
                                     std::span<const TaggedSignature> signatures, const KnownVerdict& known = {});

// What a group policy delegates to: the group record's member keys (record order), its
// thresholds and whether it is dissolved.
struct GroupAuthority {
  std::vector<Bytes> member_keys;
  std::uint32_t spend_threshold = 0;
  std::uint32_t admin_threshold = 0;
  bool dissolved = false;
};

// Reads a group for a policy check: an error (passed through unchanged), nothing for a group
// that does not exist, or the group.
using GroupResolver = std::function<Result<std::optional<GroupAuthority>>(const Bytes32& group_id)>;

// The signatures of `tx` against `policy` over `message`. A Suite scheme is refused before
// the policy is consulted; the thresholds enforced are the stored policy's (the k and n a
// MultiSig scheme declares are never read). A HybridSig policy is refused here: admission
// verifies those accounts itself once their gate is active.
Result<void> check_auth_policy(const Transaction& tx, const AuthPolicy& policy, std::span<const std::uint8_t> message,
                               const GroupResolver& groups, const KnownVerdict& known = {});

// check_auth_policy over the transaction's signing message (the chain domain followed by its
// body bytes). `verdicts`, when given and made for this transaction and domain, spare the
// verifications they cover; the outcome is the same with or without them.
Result<void> validate_signatures(const Transaction& tx, const AuthPolicy& policy, const Bytes32& chain_domain,
                                 const GroupResolver& groups, const SignatureVerdicts* verdicts = nullptr);

// The framed body of an in-action signature message: the tag and then each part, each as a
// u64 little-endian length followed by its bytes. Neither hashed nor domain-prefixed here.
Bytes field_sig_body(std::span<const std::uint8_t> tag, std::span<const std::span<const std::uint8_t>> parts);
Bytes field_sig_body(std::string_view tag, std::initializer_list<std::span<const std::uint8_t>> parts);

// The hash-lock test of claim secrets: SHA-256 of the preimage equals the lock in all 32 bytes.
using crypto::sha256;
using crypto::sha256_matches;

// True exactly for the group id BLAKE3("tesmir:group:governance_seat:v1"), without a
// terminator.
bool is_governance_seat_group(const Bytes32& group_id);

// `sender_public_key` travels outside the signed body, so anyone relaying the transaction
// can replace it; it speaks for the sender only when it hashes to `from`. Every use of the
// key must pass through this test first.
bool sender_public_key_binds(std::span<const std::uint8_t> sender_public_key, const AccountId& from);

// The node's own ML-DSA-44 key pair (operator, faucet, heartbeat). Loaders accept only a
// 2560-byte secret key, which the array type enforces.
struct KeyPair {
  crypto::mldsa44::KeyPair keys;

  DilithiumPublicKey public_key() const { return {keys.public_key.begin(), keys.public_key.end()}; }
  // BLAKE3 of the public key.
  AccountId account_id() const;
  // The 2420-byte signature of `message` with the empty context. A secret key whose
  // coefficients are out of range (a corrupt key file) yields an error, never a signature.
  std::expected<DilithiumSignature, crypto::mldsa44::Error> sign(std::span<const std::uint8_t> message) const;
};

}  // namespace tesmir
