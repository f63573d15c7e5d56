#include "node/disk_watch.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "node/log.hpp"
#include "node/runtime_impl.hpp"
#include "node/startup.hpp"
#include "state/db.hpp"

namespace tesmir::node {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
constexpr std::uint64_t kMostDefaultFloor = 256 * kMiB;
constexpr std::uint64_t kLeastDefaultFloor = 8 * kMiB;
// The brackets and submissions read what the last look saw, so the look comes often; a test read
// of a failing store, which drops cached pages, once a second.
constexpr std::chrono::milliseconds kDiskLookEvery{100};
constexpr unsigned kTestReadEveryLooks = 10;

asio::awaitable<void> run_disk_watch(Runtime& rt, std::shared_ptr<state::StateDb> db) {
  const asio::io_context::executor_type blocking = rt.impl().blocking.get_executor();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (unsigned looks = 1;; ++looks) {
    timer.expires_after(kDiskLookEvery);
    co_await timer.async_wait(asio::use_awaitable);
    const bool test_read = looks % kTestReadEveryLooks == 0;
    // A named job (see run_periodic): a system call that a disk gone bad may hold. Only this
    // watch waits on it; what it sees is read by the others without waiting.
    auto look = [db, test_read]() -> asio::awaitable<void> {
      db->look_at_disk();
      if (test_read && db->store_health().failing()) (void)db->test_read();
      co_return;
    };
    co_await asio::co_spawn(blocking, look, asio::use_awaitable);
  }
}

}  // namespace

std::uint64_t default_disk_floor(std::uint64_t filesystem_bytes) {
  return std::max(kLeastDefaultFloor, std::min(kMostDefaultFloor, filesystem_bytes / 50));
}

std::expected<std::uint64_t, NodeError> disk_floor_bytes(const Args& args, const EnvLookup& env,
                                                         const std::filesystem::path& data_dir) {
  using log::Field;
  const auto set = operator_mib_setting(args, env, kDiskFloorMibEnv, kDiskFloorMibKey, 0, "disk floor");
  if (!set) return std::unexpected(set.error());
  if (*set) {
    const std::uint64_t bytes = (*set)->mib * kMiB;
    if ((*set)->path)
      log::event(log::Level::Info, log::kNode, "disk floor set",
                 {Field("mib", static_cast<unsigned long long>((*set)->mib)), Field("from", (*set)->from),
                  Field("path", *(*set)->path)});
    else
      log::event(log::Level::Info, log::kNode, "disk floor set",
                 {Field("mib", static_cast<unsigned long long>((*set)->mib)), Field("from", (*set)->from)});
    return bytes;
  }
  struct statvfs fs {};
  // A filesystem that does not say its size gets the least floor: what the node needs below it
  // does not depend on the size.
  const std::uint64_t size =
      ::statvfs(data_dir.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize : 0;
  const std::uint64_t bytes = default_disk_floor(size);
  log::event(log::Level::Info, log::kNode, "disk floor set",
             {Field("mib", static_cast<unsigned long long>(bytes / kMiB)), Field("from", "default"),
              Field("filesystem_mib", static_cast<unsigned long long>(size / kMiB))});
  return bytes;
}

std::optional<std::uint64_t> disk_below_floor_at_start(const std::filesystem::path& data_dir, std::uint64_t floor_bytes) {
  if (floor_bytes == 0) return std::nullopt;
  struct statvfs fs {};
  if (::statvfs(data_dir.c_str(), &fs) != 0) return std::nullopt;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (free_bytes >= floor_bytes) return std::nullopt;
  return free_bytes;
}

void hold_disk_reserve(const std::filesystem::path& data_dir, std::uint64_t floor_bytes) {
  const std::filesystem::path file = data_dir / kDiskReserveName;
  std::error_code ec;
  if (std::filesystem::file_size(file, ec) == kDiskReserveBytes && !ec) return;
  struct statvfs fs {};
  if (::statvfs(data_dir.c_str(), &fs) != 0) return;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (free_bytes < floor_bytes + kDiskReserveBytes) {
    log::event(log::Level::Warn, log::kNode, "no room on the disk for the reserve of the node's last writes",
               {log::Field("free_mib", static_cast<unsigned long long>(free_bytes / kMiB)),
                log::Field("floor_mib", static_cast<unsigned long long>(floor_bytes / kMiB))});
    return;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Blocks the filesystem holds for the file, not a hole: a write into a hole needs room.
  const int made = ::posix_fallocate(fd, 0, static_cast<off_t>(kDiskReserveBytes));
  const bool synced = made == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) std::filesystem::remove(file, ec);
}

bool release_disk_reserve(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::remove(data_dir / kDiskReserveName, ec);
}

void spawn_disk_watch(Runtime& rt, std::shared_ptr<state::StateDb> db) {
  asio::co_spawn(rt.impl().workers, run_disk_watch(rt, std::move(db)), asio::detached);
}

}  // namespace tesmir::node
