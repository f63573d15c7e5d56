#pragma once
// The value of a call a fixture expects to succeed, for helpers that return a value and so
// cannot stop the test with a fatal assertion. A refusal is recorded as a failure of the test
// and the value reads as its default, so that nothing reads the bytes of an error as a value.
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace tesmir::test {

namespace detail {

// The error's text in whatever form its type has.
template <class E>
std::string error_text(const E& e) {
  if constexpr (requires(std::ostream& os) { os << e; }) {
    std::ostringstream out;
    out << e;
    return out.str();
  } else if constexpr (requires { e.debug(); }) {
    return std::string(e.debug());
  } else if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else if constexpr (requires { e.message; }) {
    return std::string(e.message);
  } else if constexpr (requires { e.detail; }) {
    return std::string(e.detail);
  } else {
    return "an error";
  }
}

}  // namespace detail

template <class T, class E>
T checked(std::expected<T, E> r, std::string_view what) {
  if (!r) {
    ADD_FAILURE() << what << ": " << detail::error_text(r.error());
    return T{};
  }
  return std::move(*r);
}

template <class T>
T checked(std::optional<T> r, std::string_view what) {
  if (!r) {
    ADD_FAILURE() << what << ": none";
    return T{};
  }
  return std::move(*r);
}

}  // namespace tesmir::test
