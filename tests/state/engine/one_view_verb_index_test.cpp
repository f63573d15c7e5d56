// docs/verbs.md's index of the verbs is what scripts/verb-index.py writes from the sources, and the
// script reads the rows as the verb table assembles them: each ordinal's verb and family, a
// source and function for every verb with a handler, and none for a verb without.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/action.hpp"
#include "state/engine/verb_table.hpp"

namespace tesmir::engine {
namespace one_view_index_cases {
namespace {

const std::string kIndexRoot = TESMIR_SOURCE_DIR;

std::string index_script_output() {
  FILE* p = popen(("python3 " + kIndexRoot + "/scripts/verb-index.py").c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0) << out;
  return out;
}

std::vector<std::string> index_cells(const std::string& row) {
  std::vector<std::string> out;
  std::stringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) {
    const auto b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
    out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
  }
  return out;
}

TEST(OneViewVerbIndex, TheReadmeHoldsTheIndexTheScriptWrites) {
  const std::string index = index_script_output();
  ASSERT_FALSE(index.empty());
  std::ifstream in(kIndexRoot + "/docs/verbs.md");
  ASSERT_TRUE(in);
  std::stringstream readme;
  readme << in.rdbuf();
  EXPECT_NE(readme.str().find(index), std::string::npos)
      << "docs/verbs.md's verb index differs from what scripts/verb-index.py writes; run it with --write. It writes:\n"
      << index;
}

TEST(OneViewVerbIndex, TheScriptReadsTheRowsAsTheVerbTableHasThem) {
  std::stringstream in(index_script_output());
  std::vector<bool> seen(ACTION_COUNT, false);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| ") || line.starts_with("| ordinal")) continue;
    const std::vector<std::string> c = index_cells(line);
    ASSERT_EQ(c.size(), 5u) << line;
    const unsigned long o = std::stoul(c[0]);
    ASSERT_LT(o, ACTION_COUNT) << line;
    EXPECT_FALSE(seen[o]) << line;
    seen[o] = true;
    const VerbRow& row = verb_table()[o];
    EXPECT_EQ(c[1], "`" + std::string(row.name) + "`") << line;
    EXPECT_EQ(c[2], row.family) << line;
    if (row.handler) {
      EXPECT_TRUE(c[3].starts_with("`" + std::string(row.family) + "/") && c[3].ends_with(".cpp`")) << line;
      EXPECT_TRUE(c[4].starts_with("`") && c[4] != "``") << line;
    } else {
      EXPECT_EQ(c[3], "") << line;
      EXPECT_EQ(c[4], "not available yet") << line;
    }
  }
  for (std::size_t o = 0; o < ACTION_COUNT; ++o) EXPECT_TRUE(seen[o]) << "ordinal " << o << " is not in the index";
}

}  // namespace
}  // namespace one_view_index_cases
}  // namespace tesmir::engine
