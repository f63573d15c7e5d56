#pragma once
// A fresh directory for one test, removed with everything in it when the test is done,
// whether the test passed, failed or returned early.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tesmir::test {

// A directory held in memory where the machine has one: a killed process loses nothing the
// kernel holds, and nothing waits on a disk.
inline constexpr std::string_view kMemoryBacked = "/dev/shm";

class TempDir {
 public:
  // The directory is made under `base` when that is a directory (kMemoryBacked, say, for
  // tests whose subject is not the disk), and under the system's temporary directory
  // otherwise; `prefix` names it after the tests that use it.
  explicit TempDir(const std::filesystem::path& base = {}, std::string_view prefix = "tesmir-test") {
    std::error_code ec;
    std::filesystem::path parent = base;
    if (parent.empty() || !std::filesystem::is_directory(parent, ec)) parent = std::filesystem::temp_directory_path(ec);
    if (ec) parent = "/tmp";
    std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary directory from " << tmpl;
      return;
    }
    path = tmpl;
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Where the directory is; empty when it could not be made (the test has failed then).
  std::filesystem::path path;
};

}  // namespace tesmir::test
