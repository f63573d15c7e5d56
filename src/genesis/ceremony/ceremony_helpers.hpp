#pragma once
// The small helpers the ceremony steps share: a manifest the ceremony refuses, with its
// reason, and a whole QV amount in velkins. Only the ceremony sources include this; each takes
// the names it uses into its own scope with a using-declaration.
#include <cstdint>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/int128.hpp"
#include "genesis/ceremony/model_a.hpp"

namespace tesmir::genesis::ceremony_helpers {

inline TesmirError refuse(std::string text) { return TesmirError::GenesisManifestInvalid(ErrorText(std::move(text))); }

constexpr u128 qv(std::uint64_t whole) { return u128{whole} * VELKINS_PER_QV_128; }

}  // namespace tesmir::genesis::ceremony_helpers
