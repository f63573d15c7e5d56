#pragma once
// The seed corpus of a fuzz target (fuzz/corpus/<target>/), made by a suite with the project's
// own encoders, so that every seed is an input the target reads through, not one it refuses at
// the first byte. With TESMIR_WRITE_FUZZ_SEEDS=1 in the environment the suite writes the corpus
// anew (after a format changes; then commit it); otherwise it checks that the committed corpus
// is exactly these seeds, byte for byte, so a seed cannot go stale while its format moves on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace tesmir::test {

struct FuzzSeed {
  std::string name;
  Bytes bytes;
};

inline Bytes seed_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void hold_fuzz_seeds(std::string_view target, const std::vector<FuzzSeed>& seeds) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TESMIR_SOURCE_DIR) / "fuzz" / "corpus" / std::string(target);
  const char* write = std::getenv("TESMIR_WRITE_FUZZ_SEEDS");
  if (write && std::string_view(write) == "1") {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& s : seeds) {
      std::ofstream out(dir / s.name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
      ASSERT_TRUE(out.good()) << s.name;
    }
  }
  std::set<std::string> made;
  for (const auto& s : seeds) {
    SCOPED_TRACE(s.name);
    made.insert(s.name);
    std::ifstream in(dir / s.name, std::ios::binary);
    ASSERT_TRUE(in.is_open()) << "missing from " << dir << " (TESMIR_WRITE_FUZZ_SEEDS=1 writes the corpus)";
    const Bytes kept{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(kept, s.bytes) << "stale in " << dir << " (TESMIR_WRITE_FUZZ_SEEDS=1 writes the corpus)";
  }
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_TRUE(made.count(e.path().filename().string())) << e.path() << " is no seed this suite makes";
}

}  // namespace tesmir::test
