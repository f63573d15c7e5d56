#pragma once
// The texts of this family: its texts.inc as the enum `ChildChainsText`, with `row_text` beside it, so
// that `refuse<ChildChainsText::X>(...)` makes the refusal. Only this family's sources and its tests
// include this header: an edit of the list rebuilds them and nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/engine/refusals.hpp"

namespace tesmir::engine {

enum class ChildChainsText : std::uint16_t {
#define TESMIR_OTHER_TEXT(name, text) name,
#include "state/families/child_chains/texts.inc"
#undef TESMIR_OTHER_TEXT
};

inline constexpr std::string_view kChildChainsTexts[] = {
#define TESMIR_OTHER_TEXT(name, text) text,
#include "state/families/child_chains/texts.inc"
#undef TESMIR_OTHER_TEXT
};

constexpr std::string_view row_text(ChildChainsText r) { return kChildChainsTexts[static_cast<std::size_t>(r)]; }

}  // namespace tesmir::engine
