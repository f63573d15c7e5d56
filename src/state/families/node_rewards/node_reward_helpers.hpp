#pragma once
// What the node-reward family's sources share, written once for the folder. Only this folder's
// sources include it.
#include <string>
#include <utility>

#include "core/error.hpp"

namespace tesmir::engine::node_rewards_detail {

inline TesmirError other(std::string text) { return TesmirError::Other(ErrorText(std::move(text))); }

}  // namespace tesmir::engine::node_rewards_detail
