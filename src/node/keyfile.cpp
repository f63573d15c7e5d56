/*
 * Turns JSON key files into ML-DSA-44 key pairs for two uses, with different strictness. Both
 * paths read the file, check that it is UTF-8, parse it, decode two hex members, and derive the
 * account from the public key; the first step that fails ends the load with its error. The faucet
 * path also insists on exact key lengths, while the operator path accepts other lengths and runs
 * the sign-and-verify check only on halves of the right size. A successful result may hold a null
 * pointer, which means that no key was configured, so callers must test both the result and the
 * pointer.
 */
#include "node/keyfile.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/secret.hpp"
#include "node/log.hpp"
#include "node/text.hpp"

namespace tesmir::node {

namespace {

constexpr const char* kBanner[] = {
    "",
    "  ┌──────────────────────────────────────────────────────────────┐",
    "  │  RUNNING WITHOUT AN OPERATOR KEYPAIR                         │",
    "  ├──────────────────────────────────────────────────────────────┤",
    "  │  No --operator-keyfile and no TESMIR_OPERATOR_KEYFILE.       │",
    "  │                                                              │",
    "  │  Consequences, in order:                                     │",
    "  │    - NO on-chain heartbeat emitter will start.                │",
    "  │    - This node's frontier will therefore NOT advance.         │",
    "  │    - Once the frontier falls behind wall-clock by more than   │",
    "  │      the future-skew band, transactions dated now are         │",
    "  │      REFUSED as 'timestamp too far in future'.                │",
    "  │                                                              │",
    "  │  This is correct ONLY if you meant to run a non-operator      │",
    "  │  node. If you meant to operate, set --operator-keyfile.       │",
    "  └──────────────────────────────────────────────────────────────┘",
    "",
};

// A decoded secret that goes nowhere is wiped before its buffer is freed.
struct WipeOnExit {
  // A reference, so the caller's own buffer is wiped and not a copy. The guard must be declared
  // after that buffer, since locals are destroyed in reverse order. On success the bytes have
  // already been moved into the KeyPair, whose destructor then takes over the wiping.
  Bytes& b;
  ~WipeOnExit() { crypto::secure_zero(b); }
};

// Signed by the secret and verified under the public key once at start-up, so that a pair
// whose halves do not belong together is refused before any builder signs with it (a lane
// would otherwise spend its proofs of work on transactions no account accepts, for ever).
bool secret_signs_for(const Bytes& public_key, const Bytes& secret_key) {
  // The text has no meaning beyond this check, but signing and verifying must see the same bytes.
  // A failure to sign at all also gives false, so callers report it as a mismatch.
  static constexpr std::string_view kPairCheckMessage = "tesmir keyfile: the secret signs for the public key";
  const auto check = std::span(reinterpret_cast<const std::uint8_t*>(kPairCheckMessage.data()), kPairCheckMessage.size());
  auto sig = crypto::mldsa44::sign(secret_key, check);
  return sig && crypto::mldsa44::verify(public_key, check, *sig);
}

// Public_key is decoded before secret_key is looked up, so a file with bad public hex and no
// secret reports the hex error. The faucet loader reports the missing member in that case.
std::expected<KeyPair, NodeError> load(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(NodeError::caused("reading operator keyfile", text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(NodeError::caused("reading operator keyfile", "stream did not contain valid UTF-8"));
  auto v = json::parse(*text);
  if (!v) return std::unexpected(NodeError::caused("parsing operator keyfile JSON", v.error().to_string()));
  const json::Value* pk = v->find("public_key");
  if (pk == nullptr || !pk->is_string()) return std::unexpected(NodeError::plain("operator keyfile missing public_key"));
  auto pkb = crypto::hex_decode(pk->as_string());
  if (!pkb) return std::unexpected(NodeError::caused("decoding public_key hex", pkb.error().message()));
  const json::Value* sk = v->find("secret_key");
  if (sk == nullptr || !sk->is_string()) return std::unexpected(NodeError::plain("operator keyfile missing secret_key"));
  auto skb = crypto::hex_decode(sk->as_string());
  if (!skb) return std::unexpected(NodeError::caused("decoding secret_key hex", skb.error().message()));
  // Set up as soon as the secret is decoded, so that the mismatch return below wipes it too.
  WipeOnExit wipe_secret{*skb};
  // Halves of other lengths are judged where the key is put to use (the emitter refuses
  // them, a builder cannot sign with them); a pair of the right shape must belong together.
  if (pkb->size() == crypto::mldsa44::kPublicKeyBytes && skb->size() == crypto::mldsa44::kSecretKeyBytes &&
      !secret_signs_for(*pkb, *skb))
    return std::unexpected(NodeError::plain("operator keyfile secret_key does not match its public_key"));
  // The account is the BLAKE3 hash of the raw public key bytes, and must be computed before the
  // next line moves them away.
  const AccountId id = AccountId::from_bytes(crypto::blake3(*pkb));
  return KeyPair(std::move(*pkb), std::move(*skb), id);
}

}  // namespace

// Runs for every copy of a pair, each wiping the bytes it holds itself.
KeyPair::~KeyPair() { crypto::secure_zero(secret_key); }

std::shared_ptr<const ::tesmir::KeyPair> signer_of(const KeyPair& key) {
  auto out = std::make_shared<::tesmir::KeyPair>();
  // The destination arrays have a fixed size, so this comparison is what keeps the copies below
  // within bounds. It can fail for an operator pair, because load() lets other lengths through.
  if (key.public_key.size() != out->keys.public_key.size() || key.secret_key.size() != out->keys.secret_key.size())
    return nullptr;
  std::copy(key.public_key.begin(), key.public_key.end(), out->keys.public_key.begin());
  std::copy(key.secret_key.begin(), key.secret_key.end(), out->keys.secret_key.begin());
  return out;
}

// Three outcomes: a null pointer when the faucet is disabled, a pair, or an error for a value that
// is set but does not load.
std::expected<std::shared_ptr<const KeyPair>, NodeError> load_faucet_keypair(const char* env_value) {
  if (env_value == nullptr || !is_valid_utf8(env_value)) {
    log::event(log::Level::Info, log::kNode, "TESMIR_FAUCET_KEYFILE not set — faucet RPC disabled");
    return std::shared_ptr<const KeyPair>();
  }
  // The path is used as given: an empty one is a path that cannot be read.
  const std::filesystem::path path(env_value);
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(NodeError::caused("reading faucet keyfile " + std::string(env_value), text.error()));
  // The file's text holds the secret in hex, so it is overwritten on every return from here on,
  // including the parse and decode errors.
  struct WipeText {
    std::string& t;
    ~WipeText() { crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(t.data()), t.size())); }
  } wipe_text{*text};
  if (!is_valid_utf8(*text))
    return std::unexpected(
        NodeError::caused("reading faucet keyfile " + std::string(env_value), "stream did not contain valid UTF-8"));
  auto v = json::parse(*text);
  if (!v) return std::unexpected(NodeError::caused("parsing faucet keyfile JSON", v.error().to_string()));
  // Both members are looked up before either is decoded.
  const json::Value* pk = v->find("public_key");
  if (pk == nullptr || !pk->is_string()) return std::unexpected(NodeError::plain("faucet keyfile has no string `public_key`"));
  const json::Value* sk = v->find("secret_key");
  if (sk == nullptr || !sk->is_string()) return std::unexpected(NodeError::plain("faucet keyfile has no string `secret_key`"));
  auto pkb = crypto::hex_decode(pk->as_string());
  if (!pkb) return std::unexpected(NodeError::caused("decoding faucet public_key hex", pkb.error().message()));
  auto skb = crypto::hex_decode(sk->as_string());
  if (!skb) return std::unexpected(NodeError::caused("decoding faucet secret_key hex", skb.error().message()));
  WipeOnExit wipe_secret{*skb};
  // Both lengths are settled before the signature check, so a wrong size gets an error with the
  // expected and actual byte counts instead of a mismatch.
  if (pkb->size() != crypto::mldsa44::kPublicKeyBytes)
    return std::unexpected(
        NodeError::plain(fmt::format("faucet keyfile public_key must be {} bytes, got {}", crypto::mldsa44::kPublicKeyBytes, pkb->size())));
  if (skb->size() != crypto::mldsa44::kSecretKeyBytes)
    return std::unexpected(
        NodeError::plain(fmt::format("faucet keyfile secret_key must be {} bytes, got {}", crypto::mldsa44::kSecretKeyBytes, skb->size())));
  if (!secret_signs_for(*pkb, *skb))
    return std::unexpected(NodeError::plain("faucet keyfile secret_key does not match its public_key"));
  // The mask 0077 picks the group and other permission bits: mode 0640 leaves 0040 and warns,
  // while 0600 leaves 0 and stays quiet. Loading continues either way, and a failed stat only
  // skips the warning.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0)
    log::event(log::Level::Warn, log::kNode,
               "faucet keyfile is readable by other users; restrict it to its owner (chmod 600)",
               {log::Field("path", path.string()), log::Field("mode", fmt::format("{:04o}", st.st_mode & 07777))});
  const AccountId id = AccountId::from_bytes(crypto::blake3(*pkb));
  auto pair = std::make_shared<const KeyPair>(std::move(*pkb), std::move(*skb), id);
  log::event(log::Level::Info, log::kNode, "faucet keypair loaded", {log::Field("faucet_account", id.to_b58())});
  return pair;
}

std::expected<std::shared_ptr<const KeyPair>, NodeError> load_operator_keypair(
    const std::optional<std::filesystem::path>& path) {
  // Running without an operator key is a permitted mode, so this returns success with a null
  // pointer. The banner goes straight to stderr, in addition to the log event.
  if (!path) {
    log::event(log::Level::Warn, log::kNode,
               "no operator keypair: no --operator-keyfile / TESMIR_OPERATOR_KEYFILE. No heartbeat emitter will start "
               "and this node's frontier will not advance.");
    for (const char* line : kBanner) std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    return std::shared_ptr<const KeyPair>();
  }
  auto kp = load(*path);
  // A path that was given but does not load is an error and never falls back to running without a
  // key. The nested causes are joined into a single message.
  if (!kp)
    return std::unexpected(
        NodeError::plain("an operator keyfile was supplied but could not be loaded: " + kp.error().joined()));
  log::event(log::Level::Info, log::kNode, "operator keyfile loaded (Node 10.1 identity)");
  // The pair is moved into shared ownership and handed out as const, so holders share one secret
  // and cannot change it.
  return std::shared_ptr<const KeyPair>(std::make_shared<KeyPair>(std::move(*kp)));
}

}  // namespace tesmir::node
