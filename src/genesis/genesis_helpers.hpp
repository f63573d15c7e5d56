#pragma once
// The refusal the manifest checks share: a manifest the node will not take, with its reason.
// Only the genesis sources include this; each takes the name into its own scope with a
// using-declaration.
#include <expected>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace tesmir::genesis::genesis_helpers {

inline std::unexpected<TesmirError> refuse(std::string text) {
  return std::unexpected(TesmirError::GenesisManifestInvalid(std::move(text)));
}

}  // namespace tesmir::genesis::genesis_helpers
