#pragma once
// The outside references of the investment tests: the npm BLAKE3 and ML-DSA-44 of
// tests/interop, each run once per batch of jobs. A missing node or package fails the test
// that needs it (CI installs both).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "crypto/encoding.hpp"

namespace tesmir::investment::testing {

inline std::filesystem::path interop_dir() { return std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop"; }

inline std::optional<std::vector<std::string>> run_lines(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string text;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (::pclose(p) != 0) {
    ADD_FAILURE() << command << " failed: " << text;
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

inline bool interop_ready(const char* package) {
  if (!std::filesystem::exists(interop_dir() / "node_modules" / "@noble" / package)) {
    ADD_FAILURE() << "the npm test packages are missing; run `npm ci` in " << interop_dir().string();
    return false;
  }
  return true;
}

// BLAKE3 of tag, zero byte and input, by the npm implementation; one hex digest per job.
inline std::vector<std::string> noble_tagged_blake3(const std::vector<std::pair<std::string, Bytes>>& jobs) {
  if (!interop_ready("hashes")) return {};
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("investment_hashes_" + std::to_string(::getpid()) + ".json");
  std::string json = "[";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Bytes in(jobs[i].first.begin(), jobs[i].first.end());
    in.push_back(0);
    in.insert(in.end(), jobs[i].second.begin(), jobs[i].second.end());
    json += (i ? ",{\"alg\":\"blake3\",\"in\":\"" : "{\"alg\":\"blake3\",\"in\":\"") + crypto::hex_encode(in) + "\"}";
  }
  json += "]";
  { std::ofstream(file) << json; }
  auto lines = run_lines("node '" + (interop_dir() / "hashes.mjs").string() + "' \"$(cat '" + file.string() + "')\" 2>&1");
  std::filesystem::remove(file);
  if (!lines) return {};
  EXPECT_EQ(lines->size(), jobs.size());
  return *lines;
}

// Requests of tests/interop/mldsa44.mjs ("keygen <seed>", "sign <sk> <msg> -"), one answer each.
inline std::vector<std::string> noble_mldsa(const std::vector<std::string>& requests) {
  if (!interop_ready("post-quantum")) return {};
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("investment_mldsa_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(file);
    for (const std::string& r : requests) out << r << "\n";
  }
  auto lines = run_lines("node '" + (interop_dir() / "mldsa44.mjs").string() + "' '" + file.string() + "' 2>&1");
  std::filesystem::remove(file);
  if (!lines) return {};
  EXPECT_EQ(lines->size(), requests.size());
  return *lines;
}

}  // namespace tesmir::investment::testing
