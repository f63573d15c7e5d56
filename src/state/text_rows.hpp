#pragma once
// A list of texts as named rows: an enum of the row names and, beside it, a `row_text` overload
// (found by argument-dependent lookup) that gives the exact text of a row. Each list makes an
// enum of its own (the engine's, each verb family's, the stores'), so an edit of one list
// rebuilds only the sources that raise its rows. A text's "{}" are filled in order by the
// caller's arguments, and their number is checked against the row when the call compiles.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace tesmir {

constexpr std::size_t placeholder_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '{' && text[i + 1] == '}') ++n;
  return n;
}

// An enum whose rows have texts: `row_text(r)` names the row's text.
template <class E>
concept TextRow = std::is_enum_v<E> && requires(E r) {
  { row_text(r) } -> std::convertible_to<std::string_view>;
};

// `text` with its "{}" filled in order by `args` (a "{}" past the last argument stays as it is).
std::string fill_text(std::string_view text, std::initializer_list<std::string_view> args);

// The row's text with its "{}" filled in order by `args`.
template <auto R, class... Args>
  requires TextRow<decltype(R)>
std::string row_message(const Args&... args) {
  static_assert(placeholder_count(row_text(R)) == sizeof...(Args), "the row's text takes another number of arguments");
  return fill_text(row_text(R), {std::string_view(args)...});
}

}  // namespace tesmir
