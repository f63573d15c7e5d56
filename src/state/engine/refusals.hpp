#pragma once
// Refusals: every TesmirError::Other the engine and its verb families return is made here from
// a row of a texts list, and an error of another kind takes its text from a row too, so each text
// is written once and the number of arguments a call passes is checked against the row's "{}"
// when it compiles. This header holds the engine's own list (other_texts.inc, the enum
// `Refusal`); each verb family's list is its folder's texts.inc, made into the family's own enum
// by its texts.hpp, and the stores' list is state/store_texts.hpp.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "state/text_rows.hpp"

namespace tesmir {
class TesmirError;
}

namespace tesmir::engine {

enum class Refusal : std::uint16_t {
#define TESMIR_OTHER_TEXT(name, text) name,
#include "state/engine/other_texts.inc"
#undef TESMIR_OTHER_TEXT
};

inline constexpr std::string_view kRefusalTexts[] = {
#define TESMIR_OTHER_TEXT(name, text) text,
#include "state/engine/other_texts.inc"
#undef TESMIR_OTHER_TEXT
};

constexpr std::string_view row_text(Refusal r) { return kRefusalTexts[static_cast<std::size_t>(r)]; }

namespace detail {
TesmirError make_refusal_text(std::string_view text, std::initializer_list<std::string_view> args);

// A refusal whose row is known only when the code runs (a helper handed its caller's row).
template <TextRow R, class E = TesmirError>
E make_refusal(R r, std::initializer_list<std::string_view> args) {
  return make_refusal_text(row_text(r), args);
}
}  // namespace detail

// TesmirError::Other with the row's text, its "{}" filled in order by `args`.
// (`E` names the error type so that this header needs only its declaration.)
template <auto R, class E = TesmirError, class... Args>
  requires TextRow<decltype(R)>
E refuse(const Args&... args) {
  static_assert(placeholder_count(row_text(R)) == sizeof...(Args), "the row's text takes another number of arguments");
  return detail::make_refusal_text(row_text(R), {std::string_view(args)...});
}

// The row's text with its "{}" filled in order by `args`, for an error of another kind
// (`TesmirError::Storage(refusal_message<Refusal::X>(...))`).
template <auto R, class... Args>
  requires TextRow<decltype(R)>
std::string refusal_message(const Args&... args) {
  return row_message<R>(args...);
}

}  // namespace tesmir::engine
