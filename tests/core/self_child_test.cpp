// A test's child that is this binary started afresh runs its one test whatever the runner of
// the parent was told: a parent run as one shard of several must not hand the child a shard
// that leaves its test to another (the child would then run nothing and end well).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace tesmir::test {
namespace self_child_cases {
namespace {

constexpr const char* kMarkVariable = "TESMIR_SELF_CHILD_MARK";

// The parent's variables for the time of one test, put back as they were after it.
class ScopedVariables {
 public:
  explicit ScopedVariables(std::map<std::string, std::string> set) {
    for (const auto& [k, v] : set) {
      const char* was = std::getenv(k.c_str());
      saved_.emplace(k, was ? std::optional<std::string>(was) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedVariables() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SelfChildChild, DISABLED_WritesItsMark) {
  const char* mark = std::getenv(kMarkVariable);
  ASSERT_NE(mark, nullptr);
  std::ofstream(mark) << "ran";
}

TEST(SelfChild, TheChildRunsItsTestWhateverShardOrReportTheParentRunnerWasGiven) {
  TempDir dir;
  const std::string mark = (dir.path / "mark").string();
  const std::string report = (dir.path / "report.xml").string();
  ScopedVariables runner({{"GTEST_TOTAL_SHARDS", "2"}, {"GTEST_SHARD_INDEX", "1"}, {"GTEST_OUTPUT", "xml:" + report}});
  const pid_t pid = spawn_self_on("SelfChildChild.DISABLED_WritesItsMark", {{kMarkVariable, mark}});
  ASSERT_GT(pid, 0);
  const auto status = wait_self_child(pid, std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  std::ifstream in(mark);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ran");
  EXPECT_FALSE(std::filesystem::exists(report));
}

}  // namespace
}  // namespace self_child_cases
}  // namespace tesmir::test
