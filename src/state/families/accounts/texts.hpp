#pragma once
// The texts of this family: its texts.inc as the enum `AccountsText`, with `row_text` beside it, so
// that `refuse<AccountsText::X>(...)` makes the refusal. Only this family's sources and its tests
// include this header: an edit of the list rebuilds them and nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/engine/refusals.hpp"

namespace tesmir::engine {

enum class AccountsText : std::uint16_t {
#define TESMIR_OTHER_TEXT(name, text) name,
#include "state/families/accounts/texts.inc"
#undef TESMIR_OTHER_TEXT
};

inline constexpr std::string_view kAccountsTexts[] = {
#define TESMIR_OTHER_TEXT(name, text) text,
#include "state/families/accounts/texts.inc"
#undef TESMIR_OTHER_TEXT
};

constexpr std::string_view row_text(AccountsText r) { return kAccountsTexts[static_cast<std::size_t>(r)]; }

}  // namespace tesmir::engine
