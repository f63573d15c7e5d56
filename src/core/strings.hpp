#pragma once
// Small text and variant helpers used across folders.
#include <string_view>

namespace tesmir {

// Without ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab)
// at either end.
constexpr std::string_view trim_ascii_space(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One visitor from several lambdas, for std::visit.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace tesmir
