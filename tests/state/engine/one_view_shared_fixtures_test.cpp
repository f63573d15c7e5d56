// The state tests' shared fixtures sit beside the verb rig (tests/state/engine/): a family's
// tests include their own family's support headers and the shared ones, never another
// family's, so an edit of one family's fixtures rebuilds that family's tests alone and a
// family's tests can be read without opening another family's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tesmir::engine::testing {
namespace one_view_shared_fixtures_cases {

namespace {

namespace fs = std::filesystem;

std::string whole_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every include, in a test or support file under tests/state/, of a test header of a family
// (a file that exists under tests/state/families/<family>/) made from outside that family's
// tests folder.
std::vector<std::string> cross_family_includes(const fs::path& root) {
  const std::regex include(R"re(#include "state/families/([a-z0-9_]+)/([^"]+)")re");
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root / "tests/state")) {
    const fs::path& p = e.path();
    if (!e.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
    const std::string rel = fs::relative(p, root).generic_string();
    const std::string t = whole_text(p);
    for (std::sregex_iterator m(t.begin(), t.end(), include), end; m != end; ++m) {
      const std::string fam = (*m)[1].str(), header = (*m)[2].str();
      if (!fs::exists(root / "tests/state/families" / fam / header)) continue;  // the family's sources
      if (rel.starts_with("tests/state/families/" + fam + "/")) continue;
      out.push_back(rel + " includes the " + fam + " tests' " + header);
    }
  }
  return out;
}

TEST(OneViewSharedFixtures, NoStateTestIncludesAnotherFamilysTestHeader) {
  const fs::path root{TESMIR_SOURCE_DIR};
  ASSERT_TRUE(fs::exists(root / "tests/state/engine/verb_rig.hpp"));
  std::string all;
  for (const auto& f : cross_family_includes(root)) all += f + "\n";
  EXPECT_TRUE(all.empty()) << all;
}

// The check itself: a family test that takes another family's world is found, its own
// family's world and the shared fixtures are not.
TEST(OneViewSharedFixtures, TheCheckFindsAForeignFamilysWorld) {
  const test::TempDir dir;
  const fs::path& tmp = dir.path;
  fs::create_directories(tmp / "tests/state/families/loans");
  fs::create_directories(tmp / "tests/state/families/relics");
  fs::create_directories(tmp / "tests/state/engine");
  const auto write = [&](const fs::path& rel, const std::string& text) { std::ofstream(tmp / rel) << text; };
  write("tests/state/families/loans/loan_world.hpp", "#pragma once\n");
  write("tests/state/families/relics/relic_world.hpp", "#pragma once\n");
  write("tests/state/engine/child_chain_world.hpp", "#pragma once\n");
  write("tests/state/families/loans/own_test.cpp",
        "#include \"state/families/loans/loan_world.hpp\"\n#include \"state/engine/child_chain_world.hpp\"\n"
        "#include \"state/families/loans/loans.hpp\"\n");
  write("tests/state/families/relics/foreign_test.cpp", "#include \"state/families/loans/loan_world.hpp\"\n");
  const std::vector<std::string> found = cross_family_includes(tmp);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "tests/state/families/relics/foreign_test.cpp includes the loans tests' loan_world.hpp");
}

}  // namespace
}  // namespace one_view_shared_fixtures_cases
}  // namespace tesmir::engine::testing
