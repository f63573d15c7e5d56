// The tree list stays out of the headers the rest of the node includes: a header that pulled it
// in would make every file including that header compile again whenever a tree is added.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tesmir::state {
namespace {

// The headers under src/ whose include lines name the tree list, relative to src/.
std::vector<std::string> headers_including_the_tree_list() {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(TESMIR_SOURCE_DIR) / "src";
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".h" && ext != ".inc")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("#include")) continue;
      if (line.find("\"state/db_trees.hpp\"") != std::string::npos ||
          line.find("\"state/db_trees.inc\"") != std::string::npos) {
        out.push_back(fs::relative(entry.path(), src).string());
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StateDbTreeList, OnlyTheDatabaseHeadersIncludeTheList) {
  // db_trees.hpp lays the list out as the enumeration; db_impl.hpp is private to the
  // database's own sources. Every other file that names a tree includes db_trees.hpp itself.
  EXPECT_EQ(headers_including_the_tree_list(), (std::vector<std::string>{"state/db_impl.hpp", "state/db_trees.hpp"}));
}

}  // namespace
}  // namespace tesmir::state
