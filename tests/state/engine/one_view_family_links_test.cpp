// The links between verb families run one way: a family calls another only through what that
// family declares and defines itself, so that no family holds a hook another fills, and no
// chain of includes leads from a family back to itself. The child-chain record kinds a family
// handles reach it through the route rows of its own table, and the stores it writes are filed
// under its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/action.hpp"
#include "core/actions/child_chains.hpp"
#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "state/engine/child_chain_routes.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/family_table.hpp"
#include "state/engine/verb.hpp"
#include "state/records/account.hpp"
#include "state/engine/source_text.hpp"

namespace tesmir::engine::testing {
namespace one_view_family_links_cases {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot{TESMIR_SOURCE_DIR};

// The code of a source with its comments, literals and preprocessor lines blanked (newlines
// kept), so that only declarations, definitions and braces are left to read.
std::string code_of(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  bool line_start = true;
  while (i < t.size()) {
    const char ch = t[i];
    if (line_start && ch == '#') {  // a directive, with its continuation lines
      while (i < t.size() && !(t[i] == '\n' && t[i - 1] != '\\')) ++i;
      continue;
    }
    if (ch == '\n') {
      out += '\n';
      line_start = true;
      ++i;
      continue;
    }
    if (ch != ' ' && ch != '\t') line_start = false;
    if (t.compare(i, 2, "//") == 0) {
      while (i < t.size() && t[i] != '\n') ++i;
    } else if (t.compare(i, 2, "/*") == 0) {
      const std::size_t end = t.find("*/", i + 2);
      i = end == std::string::npos ? t.size() : end + 2;
      out += ' ';
    } else if (ch == 'R' && i + 1 < t.size() && t[i + 1] == '"') {
      const std::size_t open = t.find('(', i);
      const std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = t.find(close, open);
      i = end == std::string::npos ? t.size() : end + close.size();
      out += "\"\"";
    } else if (ch == '"' || (ch == '\'' && !(i > 0 && std::isalnum(static_cast<unsigned char>(t[i - 1]))))) {
      // A digit separator (1'000) follows a digit; a literal does not.
      ++i;
      while (i < t.size() && t[i] != ch) i += t[i] == '\\' ? 2 : 1;
      ++i;
      out += "\"\"";
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

bool starts_with_word(const std::string& s, std::string_view word) {
  return s.starts_with(word) && (s.size() == word.size() || !(std::isalnum(static_cast<unsigned char>(s[word.size()])) ||
                                                              s[word.size()] == '_'));
}

// The (possibly qualified) name a namespace-scope statement declares or defines as a function:
// the name before its first parenthesis outside template brackets, or empty when it is no
// function (a type, a variable, a using, a macro).
std::string function_name(std::string stmt) {
  stmt = trimmed(stmt);
  if (starts_with_word(stmt, "template")) {  // the template head
    std::size_t i = stmt.find('<');
    int depth = 0;
    for (; i < stmt.size(); ++i) {
      depth += stmt[i] == '<' ? 1 : stmt[i] == '>' ? -1 : 0;
      if (depth == 0) break;
    }
    stmt = trimmed(i < stmt.size() ? stmt.substr(i + 1) : std::string{});
  }
  for (std::string_view skip : {"struct", "class", "enum", "union", "using", "typedef", "static_assert", "friend",
                                "namespace", "extern", "concept", "template"})
    if (starts_with_word(stmt, skip)) return {};
  int angle = 0;
  std::size_t paren = std::string::npos;
  for (std::size_t i = 0; i < stmt.size() && paren == std::string::npos; ++i) {
    if (stmt[i] == '=') return {};  // a variable and its initialiser
    angle += stmt[i] == '<' ? 1 : stmt[i] == '>' ? -1 : 0;
    if (stmt[i] == '(' && angle == 0) paren = i;
  }
  if (paren == std::string::npos) return {};
  std::string head = trimmed(stmt.substr(0, paren));
  if (!head.empty() && head.back() == '>') {  // an explicit instantiation's arguments
    int depth = 0;
    std::size_t i = head.size();
    while (i-- > 0) {
      depth += head[i] == '>' ? 1 : head[i] == '<' ? -1 : 0;
      if (depth == 0) break;
    }
    head = trimmed(head.substr(0, i));
  }
  std::size_t b = head.size();
  while (b > 0 && (std::isalnum(static_cast<unsigned char>(head[b - 1])) || head[b - 1] == '_' || head[b - 1] == ':' ||
                   head[b - 1] == '~'))
    --b;
  std::string name = head.substr(b);
  const std::string last = name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1);
  if (last.empty() || std::isdigit(static_cast<unsigned char>(last[0])) || last.starts_with("operator") ||
      last.starts_with("__") || last == "decltype" || last == "alignas" || last == "noexcept")
    return {};
  bool upper = true;  // a macro
  for (char c : last) upper &= !std::islower(static_cast<unsigned char>(c));
  if (upper) return {};
  return name;
}

struct Names {
  std::set<std::string> declared;  // qualified: a function declared at namespace scope
  std::set<std::string> defined;   // qualified: a function defined at namespace scope
};

// Reads the namespace-scope declarations and definitions of one source. An anonymous
// namespace is the source's own (`file` names it), so its names meet no other source's.
void scan(const std::string& text, const std::string& file, Names& names) {
  const std::string code = code_of(text);
  struct Frame {
    bool ns;
    std::string name;
  };
  std::vector<Frame> stack{{true, ""}};
  std::string stmt;
  int paren = 0;
  const auto qualified = [&](const std::string& name) {
    if (name.starts_with("::")) return name.substr(2);
    return stack.back().name.empty() ? name : stack.back().name + "::" + name;
  };
  for (const char ch : code) {
    if (!stack.back().ns) {  // inside a body or a type: only its braces count
      if (ch == '{') stack.push_back({false, ""});
      if (ch == '}') stack.pop_back();
      continue;
    }
    if (ch == '(') ++paren;
    if (ch == ')') --paren;
    if (paren > 0 || (ch != '{' && ch != '}' && ch != ';')) {
      stmt += ch;
      continue;
    }
    const std::string s = trimmed(stmt);
    stmt.clear();
    if (ch == ';') {
      if (const std::string name = function_name(s); !name.empty()) names.declared.insert(qualified(name));
    } else if (ch == '{') {
      if (starts_with_word(s, "namespace")) {
        std::string inner = trimmed(s.substr(9));
        if (inner.empty()) inner = "(anonymous " + file + ")";
        const std::string& outer = stack.back().name;
        stack.push_back({true, outer.empty() ? inner : outer + "::" + inner});
      } else if (starts_with_word(s, "extern")) {
        stack.push_back({true, stack.back().name});
      } else {
        if (const std::string name = function_name(s); !name.empty()) names.defined.insert(qualified(name));
        stack.push_back({false, ""});
      }
    } else if (stack.size() > 1) {
      stack.pop_back();
    }
  }
}

using FamilySources = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;  // family -> (file, text)

// Every name a family defines that another family declares, as "G defines N, declared by F".
std::vector<std::string> foreign_definitions(const FamilySources& families) {
  std::map<std::string, Names> names;
  for (const auto& [family, files] : families)
    for (const auto& [file, text] : files) scan(text, file, names[family]);
  std::vector<std::string> out;
  for (const auto& [declarer, d] : names)
    for (const auto& [definer, n] : names)
      if (declarer != definer)
        for (const std::string& name : n.defined)
          if (d.declared.contains(name)) out.push_back(definer + " defines " + name + ", declared by " + declarer);
  return out;
}

FamilySources family_sources() {
  FamilySources out;
  for (const FamilyEntry& f : verb_families()) {
    auto& files = out[std::string(f.name)];
    for (const auto& e : fs::directory_iterator(kRoot / "src/state/families" / std::string(f.name))) {
      const std::string ext = e.path().extension().string();
      if (ext == ".cpp" || ext == ".hpp") files.emplace_back(fs::relative(e.path(), kRoot).generic_string(), text_of(e.path()));
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// The reading itself, over small sources: a hook one family declares and another fills is
// found however the definition spells its namespace; a public function another family calls,
// a family's own hook, same-named helpers in anonymous namespaces, members and types are not.
TEST(OneViewFamilyLinks, TheScanFindsAHookDeclaredInOneFamilyAndDefinedInAnother) {
  const std::string hook_header =
      "#pragma once\n// A hook(\"x\");\nnamespace tesmir::engine {\nstruct R;\n"
      "VerbResult route_kind(const VerbCtx& c, const R& a);\ntemplate <class T> void typed(T t);\n"
      "std::uint64_t price(std::uint64_t bytes, std::string_view label = {});\n}  // namespace tesmir::engine\n";
  const struct {
    const char* what;
    FamilySources sources;
    std::vector<std::string> want;
  } cases[] = {
      {"a hook filled by another family",
       {{"a", {{"a/routes.hpp", hook_header}}},
        {"b", {{"b/kinds.cpp", "namespace tesmir::engine {\nVerbResult route_kind(const VerbCtx& c, const R& a) {\n"
                               "  if (c.x) { return {}; }\n  return {};\n}\n}  // namespace tesmir::engine\n"}}}},
       {"b defines tesmir::engine::route_kind, declared by a"}},
      {"a definition qualified from an outer namespace, a template and a defaulted argument",
       {{"a", {{"a/routes.hpp", hook_header}}},
        {"b", {{"b/kinds.cpp", "namespace tesmir {\nVerbResult engine::route_kind(const VerbCtx&, const R&) { return {}; }\n"
                               "template <class T>\nvoid engine::typed(T) {}\n"
                               "std::uint64_t engine::price(std::uint64_t b, std::string_view) { return b; }\n}\n"}}}},
       {"b defines tesmir::engine::price, declared by a", "b defines tesmir::engine::route_kind, declared by a",
        "b defines tesmir::engine::typed, declared by a"}},
      {"a public function called, a family's own hook, anonymous helpers, members and types",
       {{"a", {{"a/routes.hpp", hook_header},
               {"a/routes.cpp", "namespace tesmir::engine {\nnamespace {\nint helper(int v) { return v; }\n}\n"
                                "VerbResult route_kind(const VerbCtx& c, const R& a) { return {}; }\n}\n"}}},
        {"b", {{"b/kinds.cpp", "namespace tesmir::engine {\nnamespace {\nint helper(int v) { return v + 1; }\n"
                               "struct price { int typed(int v) { return v; } };\n}  // namespace\n"
                               "VerbResult use(const VerbCtx& c) { return route_kind(c, R{'{'}); }\n"
                               "constexpr std::uint64_t kFloor{1'000};\n}\n"}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(foreign_definitions(c.sources), c.want);
  }
}

TEST(OneViewFamilyLinks, NoFamilyDefinesWhatAnotherDeclares) {
  const FamilySources sources = family_sources();
  std::size_t defined = 0;
  for (const auto& [family, files] : sources) {
    Names n;
    for (const auto& [file, text] : files) scan(text, file, n);
    EXPECT_FALSE(n.defined.empty()) << family;
    defined += n.defined.size();
  }
  EXPECT_GT(defined, 500u);  // the scan reads the families, not nothing
  const std::vector<std::string> faults = foreign_definitions(sources);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// A store a family writes is filed under that family: the journaled writes declared under
// stores/<G>/ are named through a staging handle by family G, or by several families one of
// which is G; a store no family names, or one at the top of stores/, is nobody's alone.
TEST(OneViewFamilyLinks, EachStoreIsFiledUnderAFamilyThatWritesIt) {
  const std::regex declared(R"(TESMIR_JOURNALED_WRITE\(&tesmir::state::(\w+)\);)");
  std::map<std::string, std::string> folder;  // store write -> its folder under stores/
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src/state/stores")) {
    if (!e.is_regular_file() || e.path().extension() != ".hpp") continue;
    const fs::path rel = fs::relative(e.path(), kRoot / "src/state/stores");
    if (rel.begin() == rel.end() || std::next(rel.begin()) == rel.end()) continue;  // top of stores/
    const std::string t = text_of(e.path());
    for (std::sregex_iterator m(t.begin(), t.end(), declared), end; m != end; ++m)
      folder[(*m)[1].str()] = rel.begin()->string();
  }
  ASSERT_GT(folder.size(), 100u);
  const std::regex named(R"(write(?:_now)?<&(?:state::)?(\w+)>)");
  std::map<std::string, std::set<std::string>> writers;  // store write -> families naming it
  for (const auto& [family, files] : family_sources())
    for (const auto& [file, text] : files)
      for (std::sregex_iterator m(text.begin(), text.end(), named), end; m != end; ++m)
        if (folder.contains((*m)[1].str())) writers[(*m)[1].str()].insert(family);
  EXPECT_GT(writers.size(), 60u);
  std::vector<std::string> faults;
  for (const auto& [write, families] : writers)
    if (!families.contains(folder.at(write))) {
      std::string by;
      for (const std::string& f : families) by += " " + f;
      faults.push_back(write + " is filed under " + folder.at(write) + ", written by" + by);
    }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// The families' includes of one another, as edges family -> family.
std::map<std::string, std::set<std::string>> include_graph() {
  const std::regex include(R"re(#include "state/families/([a-z0-9_]+)/)re");
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [family, files] : family_sources()) {
    out[family];
    for (const auto& [file, text] : files)
      for (std::sregex_iterator m(text.begin(), text.end(), include), end; m != end; ++m)
        if ((*m)[1].str() != family) out[family].insert((*m)[1].str());
  }
  return out;
}

// One loop of the graph as "a -> b -> a", or empty when it has none.
std::string a_loop(const std::map<std::string, std::set<std::string>>& graph) {
  std::map<std::string, int> state;  // 1: on the path, 2: done
  std::vector<std::string> path;
  std::string found;
  const std::function<void(const std::string&)> visit = [&](const std::string& f) {
    state[f] = 1;
    path.push_back(f);
    if (const auto it = graph.find(f); it != graph.end())
      for (const std::string& g : it->second) {
        if (!found.empty()) break;
        if (state[g] == 1) {
          for (auto p = std::find(path.begin(), path.end(), g); p != path.end(); ++p) found += *p + " -> ";
          found += g;
        } else if (state[g] == 0) {
          visit(g);
        }
      }
    path.pop_back();
    state[f] = 2;
  };
  for (const auto& [f, edges] : graph)
    if (found.empty() && state[f] == 0) visit(f);
  return found;
}

TEST(OneViewFamilyLinks, NoChainOfIncludesLeadsAFamilyBackToItself) {
  EXPECT_EQ(a_loop({{"a", {"b"}}, {"b", {"c"}}, {"c", {}}, {"d", {"b"}}}), "");
  EXPECT_EQ(a_loop({{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}), "a -> b -> c -> a");
  const auto graph = include_graph();
  std::size_t edges = 0;
  for (const auto& [f, to] : graph) edges += to.size();
  EXPECT_GT(edges, 5u);
  EXPECT_EQ(a_loop(graph), "");
}

// Each protocol-owned record kind reaches the handler its family's row names: a namespace whose
// rows name operations picks by the payload's "operation" (the rest, an unreadable payload
// included, to its other row); a row with a gate takes nothing until the gate opens; every other
// namespace goes the generic path.
struct OneViewFamilyLinksRoutes : DispatchDb {
  Result<ChildChainRecordHandler> route(std::string_view ns, std::string_view payload, Timestamp now = 1'800'000'000) {
    records::Account sender = account(1, 0);
    Staging staging(*db);
    Transaction tx;
    tx.from = sender.account_id;
    const TxId id{};
    const VerbSite site{id, 0, now, now};
    ChildChainRecord record;
    record.namespace_ = std::string(ns);
    record.payload = std::string(payload);
    const Action action(record);
    return child_chain_route(VerbCtx{*db, sender, staging, site, nullptr, nullptr, tx, action}, record);
  }
  ChildChainRecordHandler handler(std::string_view ns, std::string_view payload) {
    auto r = route(ns, payload);
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }
};

TEST_F(OneViewFamilyLinksRoutes, EachKindReachesTheHandlerItsFamilyNames) {
  const ChildChainRecordHandler open = handler("storage_commitment", R"({"subject_id":"00"})");
  const ChildChainRecordHandler top_up = handler("storage_commitment", R"({"operation":"top_up"})");
  const ChildChainRecordHandler close = handler("storage_commitment", R"({"operation":"close"})");
  const ChildChainRecordHandler supersede = handler("storage_commitment", R"({"operation":"supersede"})");
  const ChildChainRecordHandler accept = handler("reward_accept", "{}");
  const ChildChainRecordHandler profile = handler("operator_profile", "{}");
  const std::set<ChildChainRecordHandler> distinct{open, top_up, close, supersede, accept, profile};
  EXPECT_EQ(distinct.size(), 6u);
  EXPECT_FALSE(distinct.contains(nullptr));
  const struct {
    const char* ns;
    const char* payload;
    ChildChainRecordHandler want;
  } cases[] = {
      {"storage_commitment", "not json", open},
      {"storage_commitment", R"(["top_up"])", open},
      {"storage_commitment", R"({"operation":7})", open},
      {"storage_commitment", R"({"operation":"Top_up"})", open},
      {"storage_commitment", R"({"operation":""})", open},
      {"reward_accept", R"({"operation":"close"})", accept},
      {"operator_profile", "", profile},
      {"signal", "{}", nullptr},  // the registry's slot has not fired
      {"heartbeat", "{}", nullptr},
      {"tenant.app", R"({"operation":"close"})", nullptr},
      {"storage_commitments", R"({"operation":"close"})", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ns) + " " + c.payload);
    EXPECT_EQ(handler(c.ns, c.payload), c.want);
  }
}

TEST_F(OneViewFamilyLinksRoutes, TheSignalRowTakesRecordsOnceTheRegistrySlotFires) {
  const auto& s = reserved::signal_registry_activation;
  slot(s.slot, s.purpose, 1'800'000'000);
  const struct {
    Timestamp now;
    bool routed;
  } cases[] = {{1'799'999'999, false}, {1'800'000'000, true}, {1'900'000'000, true}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto r = route("signal", "{}", c.now);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r != nullptr, c.routed);
  }
  // An unreadable slot value is the record's error, not the generic path.
  meta(s.slot, "not a number");
  EXPECT_FALSE(route("signal", "{}").has_value());
}

}  // namespace
}  // namespace one_view_family_links_cases
}  // namespace tesmir::engine::testing
