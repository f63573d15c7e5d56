#pragma once
// What the child-chain family's sources share, written once for the folder. Only this folder's
// sources include it.
#include <cstddef>

namespace tesmir::engine::child_chains_detail {

// The bytes of a tenant owner's public key, as its namespace entry carries it in hex.
inline constexpr std::size_t kOwnerKeyBytes = 1312;

}  // namespace tesmir::engine::child_chains_detail
