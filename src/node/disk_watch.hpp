#pragma once
// The free space of the data directory's disk, against the operator's floor. Below the floor
// the node takes no writes of its own: the store refuses its brackets and its saves before
// they write (the apply loop keeps what comes, to apply once the disk has room), submissions
// are refused with the disk's text, and the store's health says so, with one line when it
// begins and one when it ends. The node's watcher looks ten times a second on the blocking pool,
// and the brackets and submissions read what it last saw without waiting on it: a disk whose look
// hangs stalls the watcher alone. While the store fails, the watcher also makes a test read of its
// table files once a second, which alone (short of a transaction applied or a whole-state walk)
// ends the fault: a read the store's cache answered says nothing of the disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "node/cli.hpp"
#include "node/error_report.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::node {

class Runtime;

// The floor in MiB: the environment variable, else the member of the node-operational
// settings document (read as the store cache's size is), else the default for the data
// directory's filesystem. 0 watches no floor.
inline constexpr const char* kDiskFloorMibEnv = "TESMIR_DISK_FLOOR_MIB";
inline constexpr std::string_view kDiskFloorMibKey = "disk_floor_mib";

// The default floor of a filesystem of `filesystem_bytes`: the smaller of 256 MiB and 2% of
// it, and never below 8 MiB. Below the floor the node still writes a little of its own: the
// kept transactions, each appended to the kept file as it is kept (a few MiB at the queue's
// bound of 1,024), and an open of its store in place after a failed write (a new log and
// manifest, the memtables it recovers: a few hundred KiB on a young chain). 8 MiB holds these
// with room to spare and leaves most of a small disk (48 MiB) to use.
std::uint64_t default_disk_floor(std::uint64_t filesystem_bytes);

// The floor chosen for the store in `data_dir`, in bytes, logged once with where it came from.
std::expected<std::uint64_t, NodeError> disk_floor_bytes(const Args& args, const EnvLookup& env,
                                                         const std::filesystem::path& data_dir);

// The free bytes of the data directory's disk when they are below the floor (a disk that cannot
// be asked is not taken for full).
std::optional<std::uint64_t> disk_below_floor_at_start(const std::filesystem::path& data_dir, std::uint64_t floor_bytes);

// A few MiB the node holds on its disk for the one write it must make at a stop whatever the
// disk does: the kept transactions' file. A disk another process fills to its last byte faster
// than the floor holds it off leaves the node this room: the reserve is let go, and the file
// written in its place. Made at a start where the disk has room for it beside the floor (one
// made before stays), let go only for that write.
inline constexpr std::uint64_t kDiskReserveBytes = std::uint64_t(4) << 20;
inline constexpr std::string_view kDiskReserveName = "disk-reserve.bin";
void hold_disk_reserve(const std::filesystem::path& data_dir, std::uint64_t floor_bytes);
// Whether there was a reserve to let go.
bool release_disk_reserve(const std::filesystem::path& data_dir);

// The looks, on the blocking pool, for as long as the runtime runs.
void spawn_disk_watch(Runtime& rt, std::shared_ptr<state::StateDb> db);

}  // namespace tesmir::node
