// docs/verbs.md's list of RPC methods by group, so that a wallet author finds a method without
// reading the method table: every row of the table in exactly one line, under the body group
// that really registers it (or the last line, for the rows not served yet), with the
// parameters as the row lists them. The list is generated here from the table and the
// registry, and docs/verbs.md must hold it as generated.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rpc/method_table.hpp"

namespace tesmir::rpc::testing {
namespace family_layout_rpc_methods_cases {

namespace {

namespace fs = std::filesystem;

const fs::path kRoot{TESMIR_SOURCE_DIR};
constexpr std::string_view kHeading = "## RPC methods by group\n";

std::string readme_text() {
  std::ifstream in(kRoot / "docs" / "verbs.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How a wallet author calls the method: its name and the row's parameters, and a mark where
// the frame wants the node's token before the body runs.
std::string method_entry(const MethodRow& row) {
  std::string t = "`" + std::string(row.name);
  if (row.params == "-") t += "` (parameters not listed yet)";
  else t += "(" + std::string(row.params) + ")`";
  if (row.token != TokenFrom::None) t += " (token)";
  return t;
}

std::string group_line(std::string_view name, std::string_view covers, const std::vector<const MethodRow*>& rows) {
  std::string line = "- `" + std::string(name) + "` (" + std::string(covers) + "): ";
  if (rows.empty()) return line + "none";
  for (std::size_t i = 0; i < rows.size(); ++i) line += (i ? ", " : "") + method_entry(*rows[i]);
  return line;
}

// The list docs/verbs.md must hold: one line per body group in registration order, each naming
// the methods that group registered in the table's order, then the Pending rows.
std::string expected_list(const MethodRegistry& reg) {
  std::map<std::string_view, std::vector<const MethodRow*>> by_group;
  std::vector<const MethodRow*> pending;
  for (const MethodRow& row : method_rows()) {
    if (row.body == Body::Pending) pending.push_back(&row);
    else if (const RegisteredMethod* m = reg.find(row.name)) by_group[m->group].push_back(&row);
  }
  std::string out;
  for (const BodyGroup& g : body_groups()) out += group_line(g.name, g.covers, by_group[g.name]) + "\n";
  out += group_line("Pending", "in the table, not served yet", pending) + "\n";
  return out;
}

// docs/verbs.md's list: the run of "- " lines that first follows the heading.
std::optional<std::string> readme_list(const std::string& readme) {
  const std::size_t at = readme.find("\n" + std::string(kHeading));
  if (at == std::string::npos) return std::nullopt;
  std::istringstream in(readme.substr(at + 1 + kHeading.size()));
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) break;
    if (line.starts_with("- ")) out += line + "\n";
    else if (!out.empty()) break;
  }
  return out;
}

TEST(FamilyLayoutRpcMethods, EveryLiveRowIsServedByExactlyOneNamedGroup) {
  const MethodRegistry reg = build_registry();
  // A second body for a row, or a Live row without one, is a fault of the registry.
  ASSERT_TRUE(reg.verify()) << reg.verify().error().message;

  std::set<std::string_view> names;
  for (const BodyGroup& g : body_groups()) {
    EXPECT_TRUE(names.insert(g.name).second) << g.name << " is named twice";
    EXPECT_FALSE(g.covers.empty()) << g.name;
    // The name leads a developer to the source that holds the group's registrations.
    const std::string stem(g.name);
    bool found = false;
    for (const char* dir : {"src/rpc/bodies/", "src/rpc/"})
      for (const char* tail : {"_methods.cpp", ".cpp"}) found |= fs::exists(kRoot / (dir + stem + tail));
    EXPECT_TRUE(found) << g.name << " names no source under src/rpc/";
  }

  std::map<std::string_view, std::size_t> served;
  for (const MethodRow& row : method_rows()) {
    const RegisteredMethod* m = reg.find(row.name);
    if (row.body == Body::Pending) {
      EXPECT_EQ(m, nullptr) << row.name;
      continue;
    }
    ASSERT_NE(m, nullptr) << row.name;
    EXPECT_TRUE(names.contains(m->group)) << row.name << " was registered outside every group";
    ++served[m->group];
  }
  for (const BodyGroup& g : body_groups()) EXPECT_GT(served[g.name], 0u) << g.name << " registers nothing";
}

TEST(FamilyLayoutRpcMethods, TheReadmeListsEveryMethodByItsGroup) {
  const std::string expected = expected_list(build_registry());
  const auto listed = readme_list(readme_text());
  ASSERT_TRUE(listed.has_value()) << "docs/verbs.md has no \"" << kHeading.substr(0, kHeading.size() - 1)
                                  << "\" section; its list is:\n\n"
                                  << expected;
  if (*listed == expected) return;
  // The first line that differs says what changed; the whole list is what to paste.
  std::istringstream have(*listed), want(expected);
  std::string h, w;
  for (;;) {
    const bool more_w = static_cast<bool>(std::getline(want, w));
    const bool more_h = static_cast<bool>(std::getline(have, h));
    if (!more_w) w = "(the end of the list)";
    if (!more_h) h = "(the end of the list)";
    if (!more_w || !more_h || h != w) break;
  }
  ADD_FAILURE() << "docs/verbs.md's list of methods by group is out of date.\nlisted:   " << h << "\nexpected: " << w
                << "\n\nPaste this in its place:\n\n"
                << expected;
}

}  // namespace
}  // namespace family_layout_rpc_methods_cases
}  // namespace tesmir::rpc::testing
