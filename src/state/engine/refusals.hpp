#pragma once
// The refusal texts as one table of named rows: the engine's own (other_texts.inc) and each verb
// family's (its folder's texts.inc, gathered by family_texts.inc). Every TesmirError::Other
// the engine returns is made here from its row, and an error of another kind takes its text
// from a row too, so each text is written once and the number of arguments a call passes is
// checked against the row's "{}" when it compiles.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tesmir {
class TesmirError;
}

namespace tesmir::engine {

enum class Refusal : std::uint16_t {
#define TESMIR_OTHER_TEXT(name, text) name,
#include "state/engine/other_texts.inc"
#include "state/engine/family_texts.inc"
#undef TESMIR_OTHER_TEXT
};

inline constexpr std::string_view kRefusalTexts[] = {
#define TESMIR_OTHER_TEXT(name, text) text,
#include "state/engine/other_texts.inc"
#include "state/engine/family_texts.inc"
#undef TESMIR_OTHER_TEXT
};

constexpr std::size_t placeholder_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '{' && text[i + 1] == '}') ++n;
  return n;
}

constexpr std::string_view refusal_text(Refusal r) { return kRefusalTexts[static_cast<std::size_t>(r)]; }

namespace detail {
TesmirError make_refusal(Refusal r, std::initializer_list<std::string_view> args);
std::string fill_refusal(Refusal r, std::initializer_list<std::string_view> args);
}

// TesmirError::Other with the row's text, its "{}" filled in order by `args`.
// (`E` names the error type so that this header needs only its declaration.)
template <Refusal R, class E = TesmirError, class... Args>
E refuse(const Args&... args) {
  static_assert(placeholder_count(refusal_text(R)) == sizeof...(Args), "the row's text takes another number of arguments");
  return detail::make_refusal(R, {std::string_view(args)...});
}

// The row's text with its "{}" filled in order by `args`, for an error of another kind
// (`TesmirError::Storage(refusal_message<Refusal::X>(...))`).
template <Refusal R, class... Args>
std::string refusal_message(const Args&... args) {
  static_assert(placeholder_count(refusal_text(R)) == sizeof...(Args),
                "the row's text takes another number of arguments");
  return detail::fill_refusal(R, {std::string_view(args)...});
}

}  // namespace tesmir::engine
