// The floor of free space below which the node's disk is full: where the operator sets it, and
// the default for the data directory's filesystem.
#include <gtest/gtest.h>

#include <cstdio>

#include "node/disk_watch.hpp"
#include "node/process.hpp"

namespace tesmir::node {
namespace {

using test::TempDir;
constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

// Small enough for a small filesystem, a few percent of a middling one, bounded on a large one.
TEST(AcknowledgedKeptFullDiskFloor, TheDefaultIsTheSmallerOfAFewHundredMibAndAFewPercentOfTheFilesystem) {
  const struct {
    std::uint64_t size, floor;
  } rows[] = {
      {0, 8 * kMiB},                      // a filesystem that does not say its size
      {48 * kMiB, 8 * kMiB},              // 2% would leave the node no room for its own last writes
      {400 * kMiB, 8 * kMiB},             // 2% is 8 MiB
      {1024 * kMiB, 1024 * kMiB / 50},    // 2%
      {12'800 * kMiB, 256 * kMiB},        // 2% is the bound
      {std::uint64_t(4) << 40, 256 * kMiB},
  };
  for (const auto& r : rows) EXPECT_EQ(default_disk_floor(r.size), r.floor) << r.size / kMiB << " MiB";
}

// The variable, else the settings file's member, else the default; 0 watches no floor, and a
// value that is not a whole number of MiB ends start-up.
TEST(AcknowledgedKeptFullDiskFloor, TheOperatorSetsItInTheEnvironmentOrTheSettingsFile) {
  TempDir tmp("disk-floor");
  const auto write = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((tmp.path / name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return tmp.path / name;
  };
  Args none;
  EXPECT_EQ(disk_floor_bytes(none, env_of({{kDiskFloorMibEnv, "300"}}), tmp.path).value(), 300 * kMiB);
  EXPECT_EQ(disk_floor_bytes(none, env_of({{kDiskFloorMibEnv, "0"}}), tmp.path).value(), 0u);
  const std::uint64_t by_default = disk_floor_bytes(none, env_of({}), tmp.path).value();
  EXPECT_GE(by_default, 8 * kMiB);
  EXPECT_LE(by_default, 256 * kMiB);
  Args file;
  file.node_operational = write("ops.json", R"({"store_cache_mib": 64, "disk_floor_mib": 32})");
  EXPECT_EQ(disk_floor_bytes(file, env_of({}), tmp.path).value(), 32 * kMiB);
  EXPECT_EQ(disk_floor_bytes(file, env_of({{kDiskFloorMibEnv, "16"}}), tmp.path).value(), 16 * kMiB)
      << "the variable wins";
  for (const char* bad : {"", "-1", "8M", "1.5", "99999999999999999999999"}) {
    SCOPED_TRACE(std::string("value \"") + bad + "\"");
    const auto read = disk_floor_bytes(none, env_of({{kDiskFloorMibEnv, bad}}), tmp.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().joined(), std::string("reading TESMIR_DISK_FLOOR_MIB: expected a whole number of MiB from 0 "
                                                 "to 17592186044415, got \"") +
                                         bad + "\"");
  }
  Args wrong;
  wrong.node_operational = write("wrong.json", R"({"disk_floor_mib": "8"})");
  const auto read = disk_floor_bytes(wrong, env_of({}), tmp.path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().joined(), "reading disk_floor_mib from " + wrong.node_operational->string() +
                                       ": expected a whole number of MiB from 0 to 17592186044415, got \"8\"");
}

}  // namespace
}  // namespace tesmir::node
