#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tesmir {
namespace {

Result<int> number(bool ok) {
  if (!ok) return fail(TesmirError::InvalidNonce(3, 5));
  return 41;
}

Result<void> step(bool ok) {
  if (!ok) return fail(TesmirError::ZeroAmount());
  return {};
}

TEST(Try, YieldsTheValueAndPropagatesTheErrorUnchanged) {
  int reached = 0;
  auto run = [&](bool ok) -> Result<int> {
    int v = TESMIR_TRY(number(ok));
    ++reached;
    return v + 1;
  };
  EXPECT_EQ(run(true), 42);
  EXPECT_EQ(reached, 1);

  auto bad = run(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TesmirError::InvalidNonce(3, 5));
  EXPECT_EQ(reached, 1);  // nothing after the failed step ran
}

TEST(Try, StandsAsAStatementForResultVoid) {
  int reached = 0;
  auto run = [&](bool first, bool second) -> Result<void> {
    TESMIR_TRY(step(first));
    ++reached;
    TESMIR_TRY(step(second));
    ++reached;
    return {};
  };
  EXPECT_TRUE(run(true, true));
  EXPECT_EQ(reached, 2);
  auto bad = run(true, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TesmirError::ZeroAmount());
  EXPECT_EQ(reached, 3);
  // A value-carrying step whose value is not wanted, inside a function of another type.
  auto discard = []() -> Result<void> {
    TESMIR_TRY(number(false));
    return {};
  };
  EXPECT_EQ(discard().error(), TesmirError::InvalidNonce(3, 5));
}

TEST(Try, MovesOutOfTemporariesAndCopiesOutOfLvalues) {
  // A value known only at run time, as every Result the code takes apart: GCC 12 folds a wholly
  // constant initialiser through the statement expression at compile time, and with the
  // standard library's assertions on (the sanitizer tree) folds this one to an empty pointer.
  int seven = 7;
  auto owned = [&]() -> Result<int> {
    std::unique_ptr<int> p = TESMIR_TRY(Result<std::unique_ptr<int>>(std::make_unique<int>(seven)));
    return *p;
  };
  EXPECT_EQ(owned(), 7);

  Result<std::string> kept = std::string(40, 'x');
  auto copy = [&]() -> Result<std::size_t> {
    std::string s = TESMIR_TRY(kept);
    return s.size();
  };
  EXPECT_EQ(copy(), 40u);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::string(40, 'x'));  // the lvalue was not moved from
}

TEST(Try, ConvertsTheErrorToTheEnclosingResult) {
  auto other = [](bool ok) -> std::expected<int, std::string> {
    if (!ok) return std::unexpected(std::string("no"));
    return 1;
  };
  auto run = [&](bool ok) -> std::expected<long, std::string> { return TESMIR_TRY(other(ok)) + 1L; };
  EXPECT_EQ(run(true), 2L);
  EXPECT_EQ(run(false).error(), "no");
}

}  // namespace
}  // namespace tesmir
