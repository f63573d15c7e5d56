#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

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
  ASSERT_TRUE(write_file_atomic(path, std::string_view("old content, longer"), 0644));
  ASSERT_TRUE(write_file_atomic(path, std::string_view("new"), 0600));
  EXPECT_EQ(slurp(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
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

}  // namespace
}  // namespace tesmir::core
