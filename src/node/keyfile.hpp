#pragma once
// Key files: JSON with hexadecimal `public_key` and `secret_key`, an ML-DSA-44 key pair: the
// operator key that is the node's on-chain identity, and the faucet key the faucet-signed RPC
// builders sign with. No secret is ever logged.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/signatures.hpp"
#include "core/types.hpp"
#include "node/error_report.hpp"

namespace tesmir::node {

struct KeyPair {
  Bytes public_key;
  Bytes secret_key;
  AccountId account;
  // The secret's bytes are overwritten when the pair is dropped.
  ~KeyPair();
  KeyPair() = default;
  KeyPair(Bytes pk, Bytes sk, AccountId id) : public_key(std::move(pk)), secret_key(std::move(sk)), account(id) {}
  KeyPair(const KeyPair&) = default;
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair& operator=(KeyPair&&) = delete;
};

// The pair in the signer's form (fixed-size keys, the secret wiped when it is dropped);
// nothing unless the keys have ML-DSA-44's lengths.
std::shared_ptr<const ::tesmir::KeyPair> signer_of(const KeyPair& key);

// No path: the warning and the banner, and no key pair. A path: the key pair, or one
// error line saying why it could not be loaded. Halves of ML-DSA-44's lengths must belong
// together (the secret signs for the public key); other lengths are left to the emitter and
// the builders, which refuse them where the key is used.
std::expected<std::shared_ptr<const KeyPair>, NodeError> load_operator_keypair(
    const std::optional<std::filesystem::path>& path);

// TESMIR_FAUCET_KEYFILE's value (nothing when unset or not UTF-8): no key pair and the
// disabled line; otherwise the key pair, or the error of the first step that failed. Besides
// reading and decoding, the keys must have ML-DSA-44's lengths and the secret must sign for
// the public key; a file that others may read is warned about.
std::expected<std::shared_ptr<const KeyPair>, NodeError> load_faucet_keypair(const char* env_value);

}  // namespace tesmir::node
