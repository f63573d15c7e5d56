// The deed engine goes by one name: its sources live under the deeds folders (the family, its
// records, its stores and the RPC's deed_* bodies), and its namespaces are all called deeds.
// The M4, native QV, native strategy and reference names stay only where they are the names of
// verbs, records, functions, keys and messages, never the name of a file or a namespace. The
// value libraries below the state library (the cash planner, the strategy host, the portfolio
// books) are folders of their own and name none of their files that way either. The suites,
// their worlds and fixtures, the reference scripts and the benchmarks are named as deeds too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "state/engine/source_text.hpp"

namespace tesmir::engine::testing {
namespace one_view_deed_layout_cases {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot{TESMIR_SOURCE_DIR};

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

bool is_source(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".inc";
}

bool is_test_or_bench_file(const fs::path& p) { return is_source(p) || p.extension() == ".py"; }

bool under_a_deeds_folder(const std::string& rel) {
  return rel.starts_with("src/state/families/deeds/") || rel.starts_with("src/state/records/deeds/") ||
         rel.starts_with("src/state/stores/deeds/") || rel.starts_with("src/rpc/bodies/deed_");
}

// A file name that says it is the deed engine's under another of its names.
bool named_by_another_name(const std::string& name) {
  static const std::regex other(R"(^(m4_|native_(reference|qv|strategy|deeds|verbs)|reference_deed|reference_math|investment))");
  return std::regex_search(name, other);
}

TEST(OneViewDeedLayout, TheDeedEnginesSourcesLiveUnderTheDeedsFoldersUnderOneName) {
  const std::vector<std::string> names = {"m4_records.hpp", "native_reference_state.cpp", "native_qv_deed.hpp",
                                          "native_strategy_record.cpp", "reference_deed.cpp",
                                          "native_deeds_read_test.cpp", "m4_arithmetic_reference.py",
                                          "investment_book.hpp"};
  for (const auto& n : names) EXPECT_TRUE(named_by_another_name(n)) << n;
  EXPECT_FALSE(named_by_another_name("deed_state.hpp"));
  EXPECT_FALSE(named_by_another_name("host.cpp"));
  EXPECT_FALSE(named_by_another_name("deeds_world.hpp"));

  std::vector<std::string> faults;
  std::size_t in_deeds = 0;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src")) {
    if (!e.is_regular_file() || !is_source(e.path())) continue;
    const std::string rel = fs::relative(e.path(), kRoot).generic_string();
    in_deeds += under_a_deeds_folder(rel);
    if (named_by_another_name(e.path().filename().string())) faults.push_back(rel);
    // An RPC body of the deeds is one of the deed_* bodies.
    if (rel.starts_with("src/rpc/bodies/") && rel.find("deed") != std::string::npos && !under_a_deeds_folder(rel))
      faults.push_back(rel);
  }
  EXPECT_GT(in_deeds, 50u) << "the deeds folders hold the engine";

  // The suites and benchmarks of the engine, their worlds, fixtures and reference scripts.
  std::size_t deed_suites = 0;
  for (const char* top : {"tests", "bench"}) {
    for (auto it = fs::recursive_directory_iterator(kRoot / top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "node_modules") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || !is_test_or_bench_file(it->path())) continue;
      const std::string rel = fs::relative(it->path(), kRoot).generic_string();
      const std::string name = it->path().filename().string();
      deed_suites += rel.starts_with("tests/state/families/deeds/");
      if (named_by_another_name(name)) faults.push_back(rel);
    }
  }
  EXPECT_GT(deed_suites, 15u) << "the deed family's suites live under their deeds folder";
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(OneViewDeedLayout, TheDeedEnginesNamespacesAreCalledDeeds) {
  const std::regex other(R"(\bnamespace\s+(\w+::)*(m4|native_reference|native_qv)\b)");
  for (const char* opened : {"namespace tesmir::engine::m4 {", "namespace native_reference {",
                             "namespace tesmir::state::native_qv {"})
    EXPECT_TRUE(std::regex_search(std::string(opened), other)) << opened;
  EXPECT_FALSE(std::regex_search(std::string("namespace tesmir::native_qv_cash {"), other))
      << "the cash planner is a value library of its own";
  const std::regex deeds(R"(\bnamespace tesmir::(engine|state|records)::deeds\b|\bnamespace deeds \{)");
  std::vector<std::string> faults;
  std::size_t opened = 0;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src")) {
    if (!e.is_regular_file() || !is_source(e.path())) continue;
    const std::string rel = fs::relative(e.path(), kRoot).generic_string();
    const std::string text = text_of(e.path());
    if (std::regex_search(text, other)) faults.push_back(rel);
    if (under_a_deeds_folder(rel) && std::regex_search(text, deeds)) ++opened;
  }
  EXPECT_GT(opened, 20u);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

}  // namespace
}  // namespace one_view_deed_layout_cases
}  // namespace tesmir::engine::testing
