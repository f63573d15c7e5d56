#pragma once
// Result<T>: the return type of every fallible operation of the ledger, std::expected with
// TesmirError. Both live in core/error.hpp; this header is the short name to include.
#include <utility>

#include "core/error.hpp"

// TESMIR_TRY(expr): evaluates expr, a std::expected; on an error returns that error from the
// enclosing function (which must return a std::expected whose error type it converts to),
// otherwise yields the value, moved out of a temporary and copied out of an lvalue. For an
// expected<void> it yields nothing and stands as a statement:
//
//   auto account = TESMIR_TRY(db.get_account(id));
//   TESMIR_TRY(db.flush());
//
// A GNU statement expression (g++ and clang); it cannot be used in a coroutine, whose
// `return` is spelled co_return.
#define TESMIR_TRY(...)                                                           \
  ({                                                                              \
    auto&& tesmir_try_result_ = (__VA_ARGS__);                                    \
    if (!tesmir_try_result_)                                                      \
      return std::unexpected(                                                     \
          std::forward<decltype(tesmir_try_result_)>(tesmir_try_result_).error()); \
    *std::forward<decltype(tesmir_try_result_)>(tesmir_try_result_);              \
  })
