// Families that stand alone, for their texts: a family's list reaches only that family's sources
// and tests, and the store layer (the stores, the records and the state database beside them)
// reaches no list of the engine's or a family's, only the stores' own. Both are read from the
// include lines, followed through every header, so an include that brings a list in by the way
// is caught as surely as a direct one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tesmir::testing {
namespace one_view_family_texts {

namespace {

namespace fs = std::filesystem;

const fs::path kTextsRoot{TESMIR_SOURCE_DIR};

// Every source and header of the tree, by its path from the root, with what it includes by the
// paths the include lines resolve to (from src/, tests/ or the including file's folder).
class IncludeGraph {
 public:
  IncludeGraph() {
    for (const char* top : {"src", "tests", "bench"})
      for (const auto& e : fs::recursive_directory_iterator(kTextsRoot / top)) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
        const std::string rel = fs::relative(e.path(), kTextsRoot).generic_string();
        if (rel.find("node_modules") != std::string::npos) continue;
        files_.push_back(rel);
      }
    const std::set<std::string> known(files_.begin(), files_.end());
    const std::regex include(R"re(#include "([^"]+)")re");
    for (const std::string& rel : files_) {
      std::ifstream in(kTextsRoot / rel);
      std::stringstream s;
      s << in.rdbuf();
      const std::string text = s.str();
      const std::string folder = fs::path(rel).parent_path().generic_string();
      for (std::sregex_iterator m(text.begin(), text.end(), include), end; m != end; ++m) {
        const std::string name = (*m)[1].str();
        for (const std::string& at : {"src/" + name, "tests/" + name, folder + "/" + name})
          if (known.contains(at)) {
            edges_[rel].push_back(at);
            break;
          }
      }
    }
  }

  const std::vector<std::string>& files() const { return files_; }

  // Every file `rel` reaches (itself included), each with the file that includes it on the way.
  std::map<std::string, std::string> reach(const std::string& rel) const {
    std::map<std::string, std::string> from{{rel, ""}};
    std::vector<std::string> queue{rel};
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const auto it = edges_.find(queue[i]);
      if (it == edges_.end()) continue;
      for (const std::string& next : it->second)
        if (from.emplace(next, queue[i]).second) queue.push_back(next);
    }
    return from;
  }

 private:
  std::vector<std::string> files_;
  std::map<std::string, std::vector<std::string>> edges_;
};

const IncludeGraph& include_graph() {
  static const IncludeGraph graph;
  return graph;
}

// The chain of includes by which the walk of `reach` came to `to`.
std::string chain_to(const std::map<std::string, std::string>& from, const std::string& to) {
  std::string out = to;
  for (auto it = from.find(to); it != from.end() && !it->second.empty(); it = from.find(it->second))
    out = it->second + " -> " + out;
  return out;
}

// "src/state/families/F/texts.inc" -> "F"; empty for any other file.
std::string family_of_list(const std::string& rel) {
  static const std::regex list(R"(src/state/families/([a-z0-9_]+)/texts\.inc)");
  std::smatch m;
  return std::regex_match(rel, m, list) ? m[1].str() : std::string();
}

bool in_store_layer(const std::string& rel) {
  if (rel.starts_with("src/state/stores/") || rel.starts_with("src/state/records/")) return true;
  // The state database's own sources sit at the top of src/state/.
  return rel.starts_with("src/state/") && rel.find('/', std::string("src/state/").size()) == std::string::npos;
}

TEST(OneViewFamilyTexts, TheStoreLayerReachesNoListOfTheEngineOrAFamily) {
  const IncludeGraph& g = include_graph();
  std::size_t layer = 0, with_texts = 0;
  std::vector<std::string> faults;
  for (const std::string& rel : g.files()) {
    if (!in_store_layer(rel)) continue;
    ++layer;
    const auto from = g.reach(rel);
    with_texts += from.contains("src/state/store_texts.inc");
    for (const auto& [p, by] : from)
      if (p == "src/state/engine/refusals.hpp" || p == "src/state/engine/other_texts.inc" ||
          p.starts_with("src/state/families/"))
        faults.push_back(chain_to(from, p));
  }
  EXPECT_GT(layer, 100u);
  EXPECT_GT(with_texts, 10u);  // the stores raise their texts through their own list
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

TEST(OneViewFamilyTexts, AFamilysListReachesOnlyThatFamilyAndItsTests) {
  const IncludeGraph& g = include_graph();
  std::set<std::string> families;
  for (const std::string& rel : g.files())
    if (const std::string f = family_of_list(rel); !f.empty()) families.insert(f);
  ASSERT_GT(families.size(), 10u);
  std::map<std::string, std::size_t> reached;  // family -> the files its list reaches
  std::vector<std::string> faults;
  for (const std::string& rel : g.files()) {
    const auto from = g.reach(rel);
    for (const auto& [p, by] : from) {
      const std::string fam = family_of_list(p);
      if (fam.empty()) continue;
      ++reached[fam];
      if (!rel.starts_with("src/state/families/" + fam + "/") && !rel.starts_with("tests/state/families/" + fam + "/"))
        faults.push_back(chain_to(from, p));
    }
  }
  // Each list is raised by its family's sources, not only made an enum by its header.
  for (const std::string& f : families) EXPECT_GT(reached[f], 2u) << f;
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

}  // namespace
}  // namespace one_view_family_texts
}  // namespace tesmir::testing
