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
//
// Where it may stand. Its early return leaves the full-expression around it half evaluated, and
// what that expression had already built is not reliably undone: GCC runs the destructors of
// plain temporaries on the way out, but not of the members or elements a braced list had
// already initialised (`out.push_back({key_of(e), TESMIR_TRY(encode(e))})` leaks the key's
// string), and it promises neither. So it stands only where it is the first thing its
// full-expression evaluates, and nothing else of that expression exists when it returns:
//
//   TESMIR_TRY(e);                      the whole statement
//   T v = TESMIR_TRY(e);                the whole initialiser of a variable
//   v = TESMIR_TRY(e);  v += ...        an assignment's right side, evaluated before its left
//   return TESMIR_TRY(e);               the operand of return
//   if (TESMIR_TRY(e)), if (auto v = TESMIR_TRY(e)), if (auto v = TESMIR_TRY(e); cond),
//   while (TESMIR_TRY(e)), switch (TESMIR_TRY(e)), for (auto& x : TESMIR_TRY(e))
//                                       a condition, its declaration, or a loop's range
//
// with unary operators before it (`!TESMIR_TRY(e)`, `*TESMIR_TRY(e)`) and member accesses,
// calls or subscripts after it (`TESMIR_TRY(e).size()`): they apply to its value once it is
// made. What follows it may be `&&`, `||` or `?:`, whose other operands run after it. Everywhere
// else (an argument of a call, even the only one, whose defaulted arguments are evaluated with
// it; an element of a braced list; either side of any other operator; after `&&`, `||` or `?`)
// some other operand may be evaluated first, so the value is taken into a local on the line
// before. A test (SanitizedTry, in tests/core) scans the sources for any other place.
#define TESMIR_TRY(...)                                                           \
  ({                                                                              \
    auto&& tesmir_try_result_ = (__VA_ARGS__);                                    \
    if (!tesmir_try_result_)                                                      \
      return std::unexpected(                                                     \
          std::forward<decltype(tesmir_try_result_)>(tesmir_try_result_).error()); \
    *std::forward<decltype(tesmir_try_result_)>(tesmir_try_result_);              \
  })
