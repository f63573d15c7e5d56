/*
 * Builds the engine's Other errors from a row's text and its arguments, keeping TesmirError's
 * definition out of the header.
 */
#include "state/engine/refusals.hpp"

#include <string>

#include "core/error.hpp"

namespace tesmir::engine::detail {

TesmirError make_refusal_text(std::string_view text, std::initializer_list<std::string_view> args) {
  return TesmirError::Other(ErrorText(fill_text(text, args)));
}

}  // namespace tesmir::engine::detail
