/*
 * Runs the atomic file helpers against a real temporary directory and then inspects that directory
 * through the filesystem. Each test works in its own directory, so counting entries or probing
 * names shows exactly what a call left behind. Replacing, creating without replacing, and clearing
 * leftovers are tested apart because they treat an existing target differently.
 */
#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_dir.hpp"

namespace tesmir::core {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AtomicFile, ReplacesContentWithTheAskedModeAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto path = dir.path / "f.json";
  // The first content is longer than the second, so overwriting in place without truncation would
  // leave a tail after "new". The two modes differ to show that the later call's mode wins.
  ASSERT_TRUE(write_file_atomic(path, std::string_view("old content, longer"), 0644));
  ASSERT_TRUE(write_file_atomic(path, std::string_view("new"), 0600));
  EXPECT_EQ(slurp(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  // A temporary left beside the target would make this count 2.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, AMissingDirectoryIsAnErrorAndNothingIsWritten) {
  test::TempDir dir;
  auto r = write_file_atomic(dir.path / "no" / "such" / "f", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("creating"), std::string::npos);
}

TEST(AtomicFile, CreatingNeverReplacesAnExistingFile) {
  test::TempDir dir;
  const auto path = dir.path / "key";
  const std::string first = "first", second = "second";
  // The span only borrows the string's bytes, so both strings are named locals that outlive the
  // calls.
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  ASSERT_TRUE(create_file_atomic(path, bytes(first), 0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = create_file_atomic(path, bytes(second), 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(slurp(path), first);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, StaleTemporariesOfOneFileAreRemovedAndNothingElse) {
  test::TempDir dir;
  const auto path = dir.path / "peers.jsonl";
  ASSERT_TRUE(write_file_atomic(path, std::string_view("kept\n")));
  // The removable names are a dot, the target's file name, ".tmp-" and then nothing but digits, at
  // least one of them.
  const std::vector<std::string> stale = {".peers.jsonl.tmp-1", ".peers.jsonl.tmp-4294967295"};
  // Another file's temporaries, names that only look alike, and the target itself stay.
  const std::vector<std::string> others = {".other.json.tmp-12", ".peers.jsonl.tmp-", ".peers.jsonl.tmp-12x",
                                           "peers.jsonl.tmp-12", ".peers.jsonl.tmp-12.bak"};
  for (const auto& n : stale) std::ofstream(dir.path / n) << "{\"multiaddr\":";
  for (const auto& n : others) std::ofstream(dir.path / n) << "x";
  remove_stale_temporaries(path);
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(dir.path / n)) << n;
  for (const auto& n : others) EXPECT_TRUE(std::filesystem::exists(dir.path / n)) << n;
  EXPECT_EQ(slurp(path), "kept\n");
}

}  // namespace
}  // namespace tesmir::core
