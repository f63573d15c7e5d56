#pragma once
// Operator key files: JSON with hexadecimal `public_key` and `secret_key`, the ML-DSA-44 key
// pair that is the node's on-chain identity.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/types.hpp"
#include "node/error_report.hpp"

namespace tesmir::node {

struct KeyPair {
  Bytes public_key;
  Bytes secret_key;
  AccountId account;
};

// No path: the warning and the banner, and no key pair. A path: the key pair, or one
// error line saying why it could not be loaded.
std::expected<std::shared_ptr<const KeyPair>, NodeError> load_operator_keypair(
    const std::optional<std::filesystem::path>& path);

}  // namespace tesmir::node
