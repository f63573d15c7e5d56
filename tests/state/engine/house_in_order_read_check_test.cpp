// The read check (what the view may call as a read, judged by type) is a header of its own: the
// sources that only name the context or the view, the RPC bodies and the node's among them,
// reach verb.hpp but never the check's templates, so an edit of the check rebuilds what reads
// and nothing else. Followed through the quoted includes of the source tree, rooted at src/ as
// the build roots them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "state/engine/source_text.hpp"

namespace tesmir::engine::testing {
namespace house_in_order_read_check_cases {
namespace {

namespace fs = std::filesystem;
const fs::path kSrc = fs::path(TESMIR_SOURCE_DIR) / "src";

// The text that defines the check's judgement, which no header but the check's own may hold.
constexpr std::string_view kDefinesTheCheck = "consteval bool changes_through() {";

// Every file of the source tree `source` reaches through quoted includes (itself among them),
// each include looked for under src/ and then beside the file that names it.
std::set<fs::path> reached_from(const fs::path& source, std::map<fs::path, std::vector<fs::path>>& includes_of) {
  static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::set<fs::path> seen;
  std::vector<fs::path> todo = {fs::weakly_canonical(source)};
  while (!todo.empty()) {
    const fs::path f = todo.back();
    todo.pop_back();
    if (!seen.insert(f).second) continue;
    auto [at, fresh] = includes_of.try_emplace(f);
    if (fresh) {
      std::istringstream text(text_of(f));
      std::smatch m;
      for (std::string line; std::getline(text, line);) {
        if (!std::regex_search(line, m, include)) continue;
        for (const fs::path& base : {kSrc, f.parent_path()}) {
          if (fs::exists(base / m[1].str())) {
            at->second.push_back(fs::weakly_canonical(base / m[1].str()));
            break;
          }
        }
      }
    }
    for (const fs::path& next : at->second) todo.push_back(next);
  }
  return seen;
}

TEST(HouseInOrderReadCheck, WhatOnlyNamesTheViewNeverParsesTheCheck) {
  std::map<fs::path, std::vector<fs::path>> includes_of;
  std::map<fs::path, bool> defines;
  const auto holds_the_check = [&](const fs::path& f) {
    auto [at, fresh] = defines.try_emplace(f, false);
    if (fresh) at->second = text_of(f).find(kDefinesTheCheck) != std::string::npos;
    return at->second;
  };
  const fs::path verb = fs::weakly_canonical(kSrc / "state/engine/verb.hpp");
  std::size_t naming_the_view = 0;
  for (const char* folder : {"rpc", "node"}) {
    for (const auto& e : fs::recursive_directory_iterator(kSrc / folder)) {
      if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
      const std::set<fs::path> reached = reached_from(e.path(), includes_of);
      naming_the_view += reached.contains(verb);
      for (const fs::path& f : reached)
        EXPECT_FALSE(holds_the_check(f)) << fs::relative(e.path(), kSrc) << " reaches the read check in "
                                         << fs::relative(f, kSrc);
    }
  }
  // The premise: the walk follows what the RPC bodies and the node include as far as the view,
  // and a verb that reads reaches the check.
  EXPECT_GT(naming_the_view, 5u);
  bool reads = false;
  for (const fs::path& f : reached_from(kSrc / "state/families/instruments/conditionals.cpp", includes_of))
    reads = reads || holds_the_check(f);
  EXPECT_TRUE(reads);
}

}  // namespace
}  // namespace house_in_order_read_check_cases
}  // namespace tesmir::engine::testing
