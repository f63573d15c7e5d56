#pragma once
// The Storage error carrying a text, as the database's own sources and the supply audit raise
// it. One definition, so that the database core's sources compiled together in one batch never
// carry two.
#include <string>
#include <utility>

#include "core/error.hpp"

namespace tesmir::state {

inline TesmirError storage(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

}  // namespace tesmir::state
