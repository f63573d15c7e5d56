#pragma once
// What the governance family's sources share, written once for the folder: the storage error
// of a record the family reads back. Only this folder's sources include it.
#include <string>
#include <utility>

#include "core/error.hpp"

namespace tesmir::engine::governance_detail {

inline TesmirError storage(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

}  // namespace tesmir::engine::governance_detail
