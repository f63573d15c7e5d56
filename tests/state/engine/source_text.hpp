#pragma once
// The text of one of the project's own files, for the tests that read the source tree to pin
// its layout; empty when the file cannot be read.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tesmir::engine::testing {

inline std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tesmir::engine::testing
