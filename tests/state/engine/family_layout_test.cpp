// The shape every verb family keeps, so that a reader finds a family's code by its name: one
// name for the folder under state/families/, the row of families.inc (and so its verb and sweep
// rows), and its tests' folder; the rows a family's sources define are wired by that family's
// own table; and code outside a family includes nothing of it but its exported header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "state/engine/engine.hpp"
#include "state/engine/family_table.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"
#include "state/engine/source_text.hpp"

namespace tesmir::engine::testing {
namespace family_layout_cases {

namespace {

namespace fs = std::filesystem;

const fs::path kRoot{TESMIR_SOURCE_DIR};

std::set<std::string> folders_under(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_directory()) out.insert(e.path().filename().string());
  return out;
}

TEST(FamilyLayout, FolderRowAndTestsFolderAreOneName) {
  std::set<std::string> rows;
  for (const FamilyEntry& f : verb_families()) EXPECT_TRUE(rows.insert(std::string(f.name)).second) << f.name;
  EXPECT_EQ(folders_under(kRoot / "src/state/families"), rows);
  EXPECT_EQ(folders_under(kRoot / "tests/state/families"), rows);
  for (const std::string& f : rows) {
    EXPECT_TRUE(fs::exists(kRoot / "src/state/families" / f / (f + ".hpp"))) << f << " has no exported header";
    EXPECT_TRUE(fs::exists(kRoot / "src/state/families" / f / "family.cpp")) << f << " has no table";
  }
  // Every ordinal's family is one of the rows, so the verb table and the README name families
  // by their folders.
  for (const VerbRow& row : verb_table()) EXPECT_TRUE(rows.contains(std::string(row.family))) << row.name;
}

// A verb, sweep, child-chain route, admission check or signature rule row list defined in a
// family's source is named by that family's table, and by no other: so a row always answers to
// the family whose folder holds it.
TEST(FamilyLayout, EachFamilysRowsAreWiredByItsOwnTable) {
  const std::regex defined(
      R"((VerbRows|SweepRows|ChildChainRoutes|AdmissionChecks|SignatureRules) ([a-z0-9_]+)\(\) \{)");
  std::map<std::string, std::string> owner;  // row function -> family folder
  for (const FamilyEntry& f : verb_families()) {
    const fs::path dir = kRoot / "src/state/families" / std::string(f.name);
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".cpp" || e.path().filename() == "family.cpp") continue;
      const std::string t = text_of(e.path());
      for (std::sregex_iterator m(t.begin(), t.end(), defined), end; m != end; ++m)
        owner[(*m)[2].str()] = std::string(f.name);
    }
  }
  ASSERT_FALSE(owner.empty());
  for (const FamilyEntry& f : verb_families()) {
    const std::string table = text_of(kRoot / "src/state/families" / std::string(f.name) / "family.cpp");
    for (const auto& [fn, fam] : owner) {
      const bool named = table.find(fn + "()") != std::string::npos;
      EXPECT_EQ(named, fam == f.name) << fn << " (defined in " << fam << ") in the table of " << f.name;
    }
  }
}

// Outside a family (its folder and its tests' folder), only `state/families/F/F.hpp` of it is
// included. A family's own test support headers serve the suites above the state library too
// (the RPC and node tests of that family); which of them other state tests may take is
// OneViewSharedFixtures' rule.
TEST(FamilyLayout, OutsideAFamilyOnlyItsExportedHeaderIsIncluded) {
  const std::regex include(R"re(#include "state/families/([a-z0-9_]+)/([^"]+)")re");
  std::vector<std::string> faults;
  std::size_t files = 0;
  for (const char* top : {"src", "tests", "bench", "fuzz", "tools"}) {
    for (const auto& e : fs::recursive_directory_iterator(kRoot / top)) {
      const fs::path& p = e.path();
      if (!e.is_regular_file()) continue;
      const std::string ext = p.extension().string();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".inc") continue;
      const std::string rel = fs::relative(p, kRoot).generic_string();
      if (rel.find("node_modules") != std::string::npos) continue;
      ++files;
      const std::string t = text_of(p);
      for (std::sregex_iterator m(t.begin(), t.end(), include), end; m != end; ++m) {
        const std::string fam = (*m)[1].str(), header = (*m)[2].str();
        if (rel.starts_with("src/state/families/" + fam + "/") || rel.starts_with("tests/state/families/" + fam + "/"))
          continue;
        if (fs::exists(kRoot / "tests/state/families" / fam / header)) continue;
        if (header != fam + ".hpp") faults.push_back(rel + " includes state/families/" + fam + "/" + header);
      }
    }
  }
  EXPECT_GT(files, 500u);
  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

// The README's Layout section names each family folder with one line of what it holds.
TEST(FamilyLayout, TheReadmeNamesEveryFamilyOnce) {
  const std::string readme = text_of(kRoot / "README.md");
  const std::regex row(R"(\n\| `([a-z0-9_]+)` \| [^\n]+ \|)");
  std::vector<std::string> listed;
  for (std::sregex_iterator m(readme.begin(), readme.end(), row), end; m != end; ++m) listed.push_back((*m)[1].str());
  std::vector<std::string> rows;
  for (const FamilyEntry& f : verb_families()) rows.emplace_back(f.name);
  EXPECT_EQ(listed, rows);
}

// A verb's handler holds the store read-only: its context reads through the view alone, a
// const engine hands out only the read-only store, and its staging handle makes only the writes
// named journaled beside their stores' declarations.
Result<void> not_a_journaled_write(state::StateDb&) { return {}; }
template <class E>
constexpr bool lends_a_store_handle = requires(const E& e) { e.db_handle(); };
template <auto Fn, class... Args>
constexpr bool staging_writes = requires(Staging& s, Args... a) {
  s.template write_now<Fn>(a...);
};

TEST(FamilyLayout, NoHandlerReachesTheMutableStore) {
  static_assert(std::is_same_v<decltype(std::declval<const VerbCtx&>().view), View>);
  static_assert(std::is_same_v<decltype(std::declval<const StateEngine&>().db()), const state::StateDb&>);
  static_assert(state::kJournaledWrite<&state::put_deposit>);
  static_assert(staging_writes<&state::put_deposit, records::DepositRecord>);
  static_assert(!staging_writes<&not_a_journaled_write>);
  static_assert(!lends_a_store_handle<StateEngine>);
  // The handler of every bound ordinal is reached only through the frame, with that context.
  std::size_t bound = 0;
  for (const VerbRow& row : verb_table()) bound += row.handler != nullptr;
  EXPECT_GT(bound, 200u);
}

// The writes a handler may ask its staging handle for are the stores' own, named beside their
// declarations, and these compound writes of the engine and the families, each of which writes
// only through journaled store writes. A new one outside the stores is a choice made here, in
// review, not a line anyone can add beside a helper to hand a handler the store.
TEST(FamilyLayout, OutsideTheStoresOnlyTheseCompoundWritesAreNamedJournaled) {
  const std::set<std::string> allowed = {
      "&tesmir::engine::commit_registry_writes",
      "&tesmir::engine::check_tx_rate_limit_window",
      "&tesmir::engine::admit_authority_schedule",
      "&tesmir::engine::cancel_authority_schedule",
  };
  const std::regex named(R"(^\s*TESMIR_JOURNALED_WRITE\(([^)]*)\);)");
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src")) {
    const fs::path& p = e.path();
    if (!e.is_regular_file() || (p.extension() != ".hpp" && p.extension() != ".cpp")) continue;
    const std::string rel = fs::relative(p, kRoot).generic_string();
    if (rel.starts_with("src/state/stores/")) continue;
    std::istringstream lines(text_of(p));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, named)) found.insert(m[1].str());
    }
  }
  EXPECT_EQ(found, allowed);
}

// ---- texts and reserved slots, each written once beside its family

// Every .cpp, .hpp and .inc under src/, with its path relative to the tree.
std::vector<std::pair<std::string, std::string>> sources() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
    out.emplace_back(fs::relative(e.path(), kRoot).generic_string(), text_of(e.path()));
  }
  return out;
}

std::size_t line_of(const std::string& text, std::size_t at) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

bool is_texts_list(const std::string& rel) {
  return rel == "src/state/engine/other_texts.inc" || rel == "src/state/store_texts.inc" ||
         (rel.starts_with("src/state/families/") && rel.ends_with("/texts.inc"));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// An error's text is a row of a texts list, never a literal at the site that raises it. The
// strategy host is the one exception: it sits below the state library and cannot see the enum.
TEST(FamilyLayoutTexts, NoSourceOutsideTheTextsListsWritesALiteralErrorText) {
  std::vector<std::string> faults;
  for (const auto& [rel, text] : sources()) {
    if (is_texts_list(rel) || rel.starts_with("src/native_strategy/")) continue;
    for (std::size_t at = text.find("ErrorText(\""); at != std::string::npos; at = text.find("ErrorText(\"", at + 1))
      faults.push_back(rel + ":" + std::to_string(line_of(text, at)));
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// The enum a family's texts make: the folder's name in Pascal case and "Text".
std::string texts_enum_of(std::string_view family) {
  std::string out;
  bool up = true;
  for (const char ch : family) {
    if (ch == '_') {
      up = true;
      continue;
    }
    out.push_back(up ? static_cast<char>(ch - 'a' + 'A') : ch);
    up = false;
  }
  return out + "Text";
}

// Each family's list is its folder's texts.inc, and its folder's texts.hpp makes it an enum of
// the family's own; no other file includes the list, so no enum gathers two families' rows.
TEST(FamilyLayoutTexts, EveryFamilysTextsListIsAnEnumOfItsOwn) {
  std::map<std::string, std::string> list_of;  // "state/families/F/texts.inc" -> F
  for (const FamilyEntry& f : verb_families()) {
    const std::string name(f.name);
    if (!fs::exists(kRoot / "src/state/families" / name / "texts.inc")) continue;
    list_of.emplace("state/families/" + name + "/texts.inc", name);
    const std::string header = text_of(kRoot / "src/state/families" / name / "texts.hpp");
    EXPECT_NE(header.find("enum class " + texts_enum_of(name) + " : std::uint16_t {"), std::string::npos) << name;
    EXPECT_NE(header.find("#include \"state/families/" + name + "/texts.inc\""), std::string::npos) << name;
  }
  ASSERT_GT(list_of.size(), 10u);
  const std::regex include(R"re(#include "([^"]+)")re");
  std::vector<std::string> faults;
  for (const auto& [rel, text] : sources()) {
    for (std::sregex_iterator m(text.begin(), text.end(), include), end; m != end; ++m) {
      const auto it = list_of.find((*m)[1].str());
      if (it != list_of.end() && rel != "src/state/families/" + it->second + "/texts.hpp")
        faults.push_back(rel + " includes " + it->first);
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// A row of a family's list is raised by that family alone (its folder and its tests); what
// several families or the engine raise is the engine's row, and what a store raises the stores'.
TEST(FamilyLayoutTexts, AFamilysTextsAreRaisedOnlyByThatFamily) {
  const std::regex row(R"(TESMIR_OTHER_TEXT\((\w+),)");
  std::map<std::string, std::string> owner;  // enum -> family
  std::set<std::string> rows;
  for (const FamilyEntry& f : verb_families()) {
    const fs::path list = kRoot / "src/state/families" / std::string(f.name) / "texts.inc";
    if (!fs::exists(list)) continue;
    owner.emplace(texts_enum_of(f.name), std::string(f.name));
    const std::string t = text_of(list);
    for (std::sregex_iterator m(t.begin(), t.end(), row), end; m != end; ++m)
      EXPECT_TRUE(rows.insert(texts_enum_of(f.name) + "::" + (*m)[1].str()).second) << (*m)[1].str();
  }
  ASSERT_GT(rows.size(), 100u);
  const std::regex use(R"(\b([A-Z][A-Za-z]*Text)::(\w+))");
  std::vector<std::string> faults;
  std::set<std::string> raised;
  for (const auto& [rel, text] : sources()) {
    for (std::sregex_iterator m(text.begin(), text.end(), use), end; m != end; ++m) {
      const auto it = owner.find((*m)[1].str());
      if (it == owner.end()) continue;
      raised.insert(m->str());
      const std::string& fam = it->second;
      if (!rel.starts_with("src/state/families/" + fam + "/"))
        faults.push_back(rel + " raises " + m->str() + " of " + fam);
    }
  }
  EXPECT_GT(raised.size(), rows.size() / 2);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// A reserved slot's key is spelled once, in the table of claimed slots; every reader names its
// row. The slot machinery beside the table writes the key forms, and a text may quote the slot
// it refuses about.
TEST(FamilyLayoutSlots, AReservedSlotIsNamedOnlyInTheSlotTable) {
  const std::regex slot(R"(reserved_(activation_ts|u64|bps|commit)_[0-9]{2})");
  std::vector<std::string> faults;
  bool table_seen = false;
  for (const auto& [rel, text] : sources()) {
    if (rel.starts_with("src/core/reserved_slots.")) {
      table_seen |= rel == "src/core/reserved_slots.inc" && std::regex_search(text, slot);
      continue;
    }
    if (is_texts_list(rel)) continue;
    for (std::sregex_iterator m(text.begin(), text.end(), slot), end; m != end; ++m)
      faults.push_back(rel + ":" + std::to_string(line_of(text, static_cast<std::size_t>(m->position()))) + " " +
                       m->str());
  }
  EXPECT_TRUE(table_seen);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

}  // namespace
}  // namespace family_layout_cases
}  // namespace tesmir::engine::testing
