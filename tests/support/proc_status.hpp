#pragma once
// A process's memory and its threads' waits as the system counts them, from /proc/<pid>/status
// and its threads' (this process's by default).
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tesmir::test {

inline std::string proc_file(pid_t pid, const char* name) {
  return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + name;
}

// The number a status file (a process's or one thread's) gives for `field`; 0 when the field or
// the file is not there.
inline std::size_t status_number(const std::string& path, const char* field) {
  std::ifstream in(path);
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}
// A field of the status file in KiB ("VmRSS", "VmHWM"); 0 when the field or the process is not there.
inline std::size_t status_kib(const char* field, pid_t pid = 0) { return status_number(proc_file(pid, "status"), field); }
// The times the threads a process has now have waited: given up the processor of their own
// accord (to wait for work, a lock or a descriptor), summed over the threads.
inline std::size_t thread_waits(pid_t pid = 0) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc_file(pid, "task"), ec))
    n += status_number((task.path() / "status").string(), "voluntary_ctxt_switches");
  return n;
}
inline std::size_t rss_bytes() { return status_kib("VmRSS") * 1024; }
inline std::size_t peak_rss_bytes() { return status_kib("VmHWM") * 1024; }
// Starts the peak (VmHWM) over from the present resident size, so that a probe measures itself.
inline void reset_peak(pid_t pid = 0) { std::ofstream(proc_file(pid, "clear_refs")) << "5"; }

}  // namespace tesmir::test
