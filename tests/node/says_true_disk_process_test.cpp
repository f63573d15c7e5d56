// Whole-process tests of a node started on a disk that is already full: the start stops before
// the store library meets the full disk, says so in the node's own words and exits non-zero.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "node/process.hpp"

namespace tesmir::node::test {
namespace says_true_disk_cases {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kGenesis = 1789040036;
const std::string kToken = "says-true-disk-token";

// A memory filesystem of 48 MiB of the test's own, so that its free space is the test's alone.
class SaysTrueSmallDisk {
 public:
  explicit SaysTrueSmallDisk(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tesmir-says-true-disk", at_.c_str(), "tmpfs", 0, "size=48m,mode=0700") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SaysTrueSmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SaysTrueSmallDisk(const SaysTrueSmallDisk&) = delete;
  SaysTrueSmallDisk& operator=(const SaysTrueSmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return at_; }
  std::uint64_t free_bytes() const {
    struct statvfs v {};
    return ::statvfs(at_.c_str(), &v) == 0 ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize : 0;
  }
  // Another process's file takes every byte left.
  void fill() {
    std::FILE* f = std::fopen((at_ / "filler").c_str(), "ab");
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    for (std::size_t chunk : {std::size_t(1) << 20, std::size_t(4096), std::size_t(512)}) {
      const std::string bytes(chunk, 'x');
      while (std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size()) {
      }
      std::clearerr(f);
    }
    std::fclose(f);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

std::unique_ptr<Child> start_on(const fs::path& data) {
  return std::make_unique<Child>(on_loopback({node_binary(), "--data-dir", data.string(), "--genesis-params",
                                              kDevManifest, "--offline"}),
                                 era_env_at(kGenesis + 60, {{"TESMIR_RPC_AUTH_TOKEN", kToken}}));
}

// Both a store the node wrote before and a data directory it has never used: on a disk filled to
// its last byte by another process the start exits non-zero with "the node's disk is full: 0 MiB
// free", never with the store library's text for the full disk, and leaves no abort behind.
TEST(SaysTrueFullDiskStart, AStartOnADiskAlreadyFullSaysSoAndExitsNonZero) {
  TempDir tmp("says-true-full-disk");
  SaysTrueSmallDisk disk(tmp.path / "small-disk");
  if (!disk.mounted()) GTEST_SKIP() << "no filesystem of its own can be mounted here: " << disk.why();
  const fs::path used = disk.path() / "used";
  {
    auto first = start_on(used);
    ASSERT_TRUE(first->wait_for_output("RPC server started", kNodeStartLimit)) << first->out << first->err;
    first->signal_when_handled(SIGTERM);
    ASSERT_EQ(first->wait(60s), 0) << first->end_text() << first->err;
  }
  disk.fill();
  ASSERT_LT(disk.free_bytes(), std::uint64_t(1) << 20);
  for (const fs::path& data : {used, disk.path() / "never-used"}) {
    SCOPED_TRACE(data.filename().string());
    auto node = start_on(data);
    const int status = node->wait(kNodeStartLimit);
    const std::string said = node->out + node->err;
    EXPECT_TRUE(node->exited()) << said;
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(said.find("the node's disk is full: 0 MiB free"), std::string::npos) << said;
    EXPECT_EQ(said.find("No space left on device"), std::string::npos) << said;
    EXPECT_EQ(said.find("RPC server started"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace says_true_disk_cases
}  // namespace tesmir::node::test
