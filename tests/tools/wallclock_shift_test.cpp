// The wall-clock shift: the clocks it moves and the ones it leaves, and every kind of timed
// wait coming back at its deadline, on either side of the real time.
#include <gtest/gtest.h>

#include "node/process.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

const std::string kProbe = std::string(TESMIR_BINARY_DIR) + "/tests/tools/wallclock_probe";

struct Case {
  const char* value;  // TESMIR_WALLCLOCK_SHIFT, or nullptr for unset
  long long expected;
  bool refused;
};

TEST(WallclockShift, MovesTheWallClockAndItsDeadlinesOnly) {
  const Case cases[] = {
      {"-8467200", -8467200, false},  // back to a chain's era: an unshifted wall deadline would come at once
      {"2592000", 2592000, false},    // ahead: a wrongly shifted monotonic deadline would come at once
      {"0", 0, false},
      {nullptr, 0, false},
      {"", 0, false},
      {"-12x", 0, true},
      {"1.5", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("shift '") + c.value + "'" : "shift unset");
    std::map<std::string, std::string> extra{{"LD_PRELOAD", wallclock_shift_library()}};
    if (c.value) extra.emplace("TESMIR_WALLCLOCK_SHIFT", c.value);
    const auto r = run({kProbe, std::to_string(c.expected)}, clean_env(extra), 120s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ok timerfd-absolute-monotonic"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("is not a whole number of seconds; no shift") != std::string::npos, c.refused) << r.err;
  }
}

}  // namespace
}  // namespace tesmir::node::test
