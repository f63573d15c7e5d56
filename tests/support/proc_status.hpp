#pragma once
// A process's memory as the system counts it, from /proc/<pid>/status (this process's by default).
#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace tesmir::test {

inline std::string proc_file(pid_t pid, const char* name) {
  return (pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/") + name;
}

// A field of the status file in KiB ("VmRSS", "VmHWM"); 0 when the field or the process is not there.
inline std::size_t status_kib(const char* field, pid_t pid = 0) {
  std::ifstream in(proc_file(pid, "status"));
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}
inline std::size_t rss_bytes() { return status_kib("VmRSS") * 1024; }
inline std::size_t peak_rss_bytes() { return status_kib("VmHWM") * 1024; }
// Starts the peak (VmHWM) over from the present resident size, so that a probe measures itself.
inline void reset_peak(pid_t pid = 0) { std::ofstream(proc_file(pid, "clear_refs")) << "5"; }

}  // namespace tesmir::test
