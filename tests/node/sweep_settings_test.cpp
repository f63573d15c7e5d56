// The sweep-interval settings: which file is read, which member values count, and the
// periods a timer can run on.
#include <gtest/gtest.h>

#include <fstream>

#include "node/log.hpp"
#include "node/sweep_settings.hpp"
#include "node/process.hpp"

namespace tesmir::node {
namespace {

namespace fs = std::filesystem;

// Returns the defaults with one member replaced, picked by pointer to member, so an expected value
// spells out just where it differs from the defaults.
SweepIntervals with(std::uint64_t SweepIntervals::*slot, std::uint64_t v) {
  SweepIntervals s;
  s.*slot = v;
  return s;
}

TEST(SweepSettings, MemberValuesTakenOrDefaulted) {
  const SweepIntervals defaults;
  struct Case {
    const char* doc;
    SweepIntervals want;
  };
  SweepIntervals guardian_only = with(&SweepIntervals::guardian, 120);
  // Positional initialisation follows the declaration order of the members: email, timelock,
  // executor, humanity, guardian, promise. The six values differ from one another, so a key stored
  // into the wrong member shows up as a mismatch.
  SweepIntervals all_set{1, 2, 3, 4, 5, 6};
  // A document that is not an object gives the defaults, and a bad member falls back alone: in the
  // guardian_only row the text "600" leaves promise at its default while guardian still takes 120.
  // Zero is kept here, since usable_period deals with it later. 18446744073709551615 is the
  // largest 64-bit value and is kept; one more gives the default instead of wrapping to 0.
  const Case cases[] = {
      {"", defaults},
      {"[]", defaults},
      {"[{\"sweep_guardian_transition_interval_seconds\":120}]", defaults},
      {"\"text\"", defaults},
      {"{", defaults},
      {"{}", defaults},
      {"{\"sweep_guardian_transition_interval_seconds\":120,\"sweep_promise_chain_interval_seconds\":\"600\"}",
       guardian_only},
      {"{\"sweep_email_lock_interval_seconds\":1,\"sweep_matured_timelock_interval_seconds\":2,"
       "\"sweep_executor_interval_seconds\":3,\"sweep_humanity_stake_interval_seconds\":4,"
       "\"sweep_guardian_transition_interval_seconds\":5,\"sweep_promise_chain_interval_seconds\":6,\"other\":[1]}",
       all_set},
      {"{\"sweep_email_lock_interval_seconds\":300.0}", defaults},
      {"{\"sweep_email_lock_interval_seconds\":3e2}", defaults},
      {"{\"sweep_email_lock_interval_seconds\":-1}", defaults},
      {"{\"sweep_email_lock_interval_seconds\":null}", defaults},
      {"{\"sweep_email_lock_interval_seconds\":{\"v\":1}}", defaults},
      {"{\"sweep_email_lock_interval_seconds\":true}", defaults},
      {"{\"sweep_email_lock_interval_seconds\":0}", with(&SweepIntervals::email, 0)},
      {"{\"sweep_email_lock_interval_seconds\":18446744073709551615}",
       with(&SweepIntervals::email, 18446744073709551615ull)},
      {"{\"sweep_email_lock_interval_seconds\":18446744073709551616}", defaults},
      {"{\"nested\":{\"sweep_guardian_transition_interval_seconds\":120}}", defaults},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_sweep_intervals(c.doc), c.want) << c.doc;
}

TEST(SweepSettings, SourceChosenOnTheOptionsAlone) {
  test::TempDir tmp("sweep-settings");
  // The temporary stream is destroyed at the end of its statement, so the file is flushed and
  // closed before its path is returned for reading.
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(tmp.path / name, std::ios::binary) << bytes;
    return tmp.path / name;
  };
  const fs::path genesis = write("genesis.json", "{\"sweep_guardian_transition_interval_seconds\":120}");
  const fs::path operational = write("operational.json", "{\"sweep_promise_chain_interval_seconds\":7}");
  // The byte 0xE9 followed by a quote is not valid UTF-8. The promise member before it is well
  // formed, so getting the default instead of 7 shows that the file is refused as a whole.
  const fs::path not_utf8 = write("latin1.json", "{\"sweep_promise_chain_interval_seconds\":7,\"x\":\"\xe9\"}");
  const fs::path missing = tmp.path / "absent.json";
  const SweepIntervals defaults;
  struct Case {
    std::optional<fs::path> operational, genesis;
    SweepIntervals want;
  };
  // The two sources are never merged: with both given, promise becomes 7 and guardian stays at its
  // default although the genesis file says 120.
  const Case cases[] = {
      {std::nullopt, std::nullopt, defaults},
      {std::nullopt, genesis, with(&SweepIntervals::guardian, 120)},
      {operational, genesis, with(&SweepIntervals::promise, 7)},
      {missing, genesis, defaults},      // the named file is not replaced by the manifest
      {tmp.path, genesis, defaults},     // a directory reads as nothing
      {not_utf8, genesis, defaults},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_sweep_intervals(c.operational, c.genesis), c.want)
        << (c.operational ? c.operational->string() : "-") << " " << (c.genesis ? c.genesis->string() : "-");
}

TEST(SweepSettings, LineShowsEveryValueAndUnusablePeriodsFallBack) {
  log::setup(*log::Filter::parse("info"), false);
  // Capture has to begin before the first logging call and end after the last usable_period call,
  // because the settings line and the warnings are all looked for in the same text.
  testing::internal::CaptureStdout();
  log_sweep_intervals(SweepIntervals{});
  EXPECT_EQ(usable_period("sweep_guardian_transition_interval_seconds", 120, 3600), 120u);
  // A period of zero, or one above kLongestPeriodSeconds, is replaced by the default given as
  // third argument. The limit itself is still usable, as the last of these four calls checks.
  EXPECT_EQ(usable_period("sweep_guardian_transition_interval_seconds", 0, 3600), 3600u);
  EXPECT_EQ(usable_period("sweep_promise_chain_interval_seconds", 18446744073709551615ull, 86400), 86400u);
  EXPECT_EQ(usable_period("sweep_promise_chain_interval_seconds", kLongestPeriodSeconds, 86400), kLongestPeriodSeconds);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" INFO tesmir_node: sweep intervals loaded from genesis-params email=300 timelock=60 executor=60 "
                     "humanity=86400 guardian=3600 promise=86400\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("WARN tesmir_node: sweep interval cannot drive a timer — using its default "
                     "key=sweep_guardian_transition_interval_seconds value=0 default=3600\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("key=sweep_promise_chain_interval_seconds value=18446744073709551615 default=86400\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tesmir::node
