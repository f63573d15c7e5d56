#pragma once
// This process's memory as the system counts it, from /proc/self/status.
#include <cstddef>
#include <fstream>
#include <string>

namespace tesmir::test {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when the field is not there.
inline std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}
inline std::size_t rss_bytes() { return status_kib("VmRSS") * 1024; }
inline std::size_t peak_rss_bytes() { return status_kib("VmHWM") * 1024; }

}  // namespace tesmir::test
