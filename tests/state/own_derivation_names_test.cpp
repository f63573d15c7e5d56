// The accounts tree is written only through StateDb::Impl::write_account_row, the one write
// that tells the balance cache (and marks the row for the saved account tree): the balance
// cache hands out a balance only while no write of its row has passed, so a write beside it
// would leave a stale balance served as exact. The scan reads every source under src/ (its
// comments and literals blanked) and names each place that could write an account row any
// other way:
//  - a call of the store library's writes (a put, removal, merge, range removal, batch write,
//    table ingest or table writer) outside the two store sources that write;
//  - the accounts tree's handle (`cf(Tree::accounts)`, or the handle array indexed by it)
//    used outside write_account_row for anything but a comparison or a read;
//  - a call of the store's raw writes (raw_put, raw_del) outside put_cf and del_cf, or one of
//    those that reaches its raw write before it has sent the accounts tree to
//    write_account_row.
// The same scan over the tree with a direct write planted names each planted write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "state/engine/source_text.hpp"
#include "support/code_text.hpp"

namespace tesmir::state {
namespace own_derivation_names_cases {
namespace {

namespace fs = std::filesystem;
using ::tesmir::test::code_of;
using ::tesmir::test::past_close;
using ::tesmir::test::skip_space;
using ::tesmir::test::word_char;

// Each source under src/, by its path from the source root, as code.
using Sources = std::map<std::string, std::string>;

Sources sources_of_src() {
  Sources out;
  const fs::path root{TESMIR_SOURCE_DIR};
  for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
    out[fs::relative(e.path(), root).generic_string()] = code_of(engine::testing::text_of(e.path()));
  }
  return out;
}

// The store sources that call the store library's writes: the store's own writes, and the
// account row write with the saved account tree beside it.
const std::set<std::string> kStoreWriters = {"src/state/db.cpp", "src/state/db_account_saved.cpp"};

std::size_t line_of(std::string_view t, std::size_t at) {
  return 1 + static_cast<std::size_t>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// Where the word `w` starts in `t` at or after `from`, standing as a whole name.
std::size_t find_word(std::string_view t, std::string_view w, std::size_t from) {
  for (std::size_t at = t.find(w, from); at != std::string_view::npos; at = t.find(w, at + 1)) {
    const bool before = at > 0 && word_char(t[at - 1]);
    const bool after = at + w.size() < t.size() && word_char(t[at + w.size()]);
    if (!before && !after) return at;
  }
  return std::string_view::npos;
}

struct Span {
  std::size_t begin = std::string_view::npos, end = std::string_view::npos;
  bool holds(std::size_t at) const { return begin != std::string_view::npos && at >= begin && at < end; }
};

// The body of the definition of `qualified` (as written before its parameters), or none.
Span body_of(std::string_view code, std::string_view qualified) {
  for (std::size_t at = code.find(qualified); at != std::string_view::npos; at = code.find(qualified, at + 1)) {
    const std::size_t open = skip_space(code, at + qualified.size());
    if (open >= code.size() || code[open] != '(') continue;
    std::size_t i = skip_space(code, past_close(code, open + 1));
    while (i < code.size() && code[i] != '{' && code[i] != ';') ++i;  // past const, noexcept
    if (i >= code.size() || code[i] == ';') continue;
    return Span{i, past_close(code, i + 1)};
  }
  return {};
}

// The name called at `open` (the index of its `(`), with what it is called on: "->Put".
std::string callee_at(std::string_view code, std::size_t open) {
  std::size_t e = open;
  while (e > 0 && code[e - 1] == ' ') --e;
  std::size_t s = e;
  while (s > 0 && word_char(code[s - 1])) --s;
  std::string name(code.substr(s, e - s));
  std::size_t b = s;
  while (b > 0 && code[b - 1] == ' ') --b;
  if (b >= 2 && code.substr(b - 2, 2) == "->") return "->" + name;
  if (b >= 1 && code[b - 1] == '.') return "." + name;
  return name;
}

// The index of the `(` of the call whose arguments hold `at`, or npos.
std::size_t enclosing_call(std::string_view code, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i-- > 0;) {
    const char c = code[i];
    if (c == ')' || c == ']' || c == '}') ++depth;
    if (c == '(' || c == '[' || c == '{') {
      if (depth == 0) return c == '(' ? i : std::string_view::npos;
      --depth;
    }
    if (c == ';' && depth == 0) return std::string_view::npos;
  }
  return std::string_view::npos;
}

const std::vector<std::string_view> kLibraryWrites = {"Put",   "Delete",  "SingleDelete",       "Merge",
                                                      "DeleteRange", "Write", "IngestExternalFile", "PutEntity"};
// The store library's reads and look-ups a handle may be handed.
const std::set<std::string> kHandleReads = {"get_pinned",  "Get",         "MultiGet",           "NewIterator",
                                            "GetProperty", "GetIntProperty", "GetApproximateSizes"};

std::string bare(std::string callee) {
  if (callee.starts_with("->")) return callee.substr(2);
  if (callee.starts_with(".")) return callee.substr(1);
  return callee;
}

std::vector<std::string> direct_account_writes(const Sources& sources) {
  std::vector<std::string> found;
  auto say = [&](const std::string& path, std::string_view code, std::size_t at, const std::string& what) {
    found.push_back(path + ":" + std::to_string(line_of(code, at)) + ": " + what);
  };
  const auto saved = sources.find("src/state/db_account_saved.cpp");
  const Span row_write = saved == sources.end() ? Span{} : body_of(saved->second, "StateDb::Impl::write_account_row");
  if (!row_write.holds(row_write.begin)) found.push_back("src/state/db_account_saved.cpp: no definition of write_account_row");
  else {
    const std::string_view body = std::string_view(saved->second).substr(row_write.begin, row_write.end - row_write.begin);
    if (body.find("balance_cache.writing(") == std::string_view::npos || body.find(".written(") == std::string_view::npos)
      found.push_back("src/state/db_account_saved.cpp: write_account_row does not tell the balance cache around its write");
  }

  for (const auto& [path, code] : sources) {
    const Span mine = path == "src/state/db_account_saved.cpp" ? row_write : Span{};
    // The store library's writes, in a source that reaches the library.
    if (!kStoreWriters.contains(path) && code.find("rocksdb") != std::string::npos) {
      for (std::string_view w : kLibraryWrites)
        for (std::size_t at = find_word(code, w, 0); at != std::string::npos; at = find_word(code, w, at + 1)) {
          const std::size_t open = skip_space(code, at + w.size());
          if (open >= code.size() || code[open] != '(') continue;
          const std::string callee = callee_at(code, open);
          if (callee[0] == '-' || callee[0] == '.') say(path, code, at, "the store library's " + callee + " outside the store's writers");
        }
      for (std::string_view t : {"WriteBatch", "SstFileWriter"})
        for (std::size_t at = find_word(code, t, 0); at != std::string::npos; at = find_word(code, t, at + 1))
          say(path, code, at, std::string(t) + " outside the store's writers");
    }
    // The accounts tree's handle.
    for (std::string_view form : {"cf(Tree::accounts)", "cf(state::Tree::accounts)"})
      for (std::size_t at = code.find(form); at != std::string::npos; at = code.find(form, at + 1)) {
        if (at > 0 && word_char(code[at - 1])) continue;
        if (mine.holds(at)) continue;
        std::size_t b = at;
        while (b > 0 && code[b - 1] == ' ') --b;
        if (b >= 2 && (code.substr(b - 2, 2) == "==" || code.substr(b - 2, 2) == "!=")) continue;
        const std::size_t e = skip_space(code, at + form.size());
        if (e + 1 < code.size() && (code.substr(e, 2) == "==" || code.substr(e, 2) == "!=")) continue;
        const std::size_t call = enclosing_call(code, at);
        if (call != std::string::npos && kHandleReads.contains(bare(callee_at(code, call)))) continue;
        say(path, code, at, "the accounts tree's handle used for more than a comparison or a read");
      }
    for (std::size_t at = find_word(code, "trees", 0); at != std::string::npos; at = find_word(code, "trees", at + 1)) {
      const std::size_t open = skip_space(code, at + 5);
      if (open >= code.size() || code[open] != '[') continue;
      const std::string_view index = std::string_view(code).substr(open, past_close(code, open + 1) - open);
      if (index.find("Tree::accounts") != std::string_view::npos && !mine.holds(at))
        say(path, code, at, "the accounts tree's handle taken from the handle array");
    }
    // The raw writes: only in put_cf and del_cf, after the accounts tree went to write_account_row.
    const Span put = body_of(code, "StateDb::Impl::put_cf"), del = body_of(code, "StateDb::Impl::del_cf");
    for (std::string_view raw : {"raw_put", "raw_del"})
      for (std::size_t at = find_word(code, raw, 0); at != std::string::npos; at = find_word(code, raw, at + 1)) {
        const std::size_t open = skip_space(code, at + raw.size());
        if (open >= code.size() || code[open] != '(') continue;
        if (at >= 15 && code.compare(at - 15, 15, "StateDb::Impl::") == 0) continue;  // its definition
        std::size_t b = at;
        while (b > 0 && code[b - 1] == ' ') --b;
        const bool after_a_type = b > 0 && (code[b - 1] == '>' || word_char(code[b - 1])) && callee_at(code, open) == raw;
        const std::size_t d = skip_space(code, past_close(code, open + 1));
        if (after_a_type && d < code.size() && code[d] == ';') continue;  // its declaration
        const Span& in = put.holds(at) ? put : del;
        if (!in.holds(at)) {
          say(path, code, at, std::string(raw) + " called outside put_cf and del_cf");
          continue;
        }
        const std::string_view before = std::string_view(code).substr(in.begin, at - in.begin);
        const std::size_t branch = before.find("h == cf(Tree::accounts)");
        if (branch == std::string_view::npos || before.find("write_account_row(", branch) == std::string_view::npos)
          say(path, code, at, std::string(raw) + " reached before the accounts tree goes to write_account_row");
      }
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(OwnDerivationNames, TheAccountsTreeIsWrittenOnlyThroughTheRowWriteThatTellsTheBalanceCache) {
  const Sources sources = sources_of_src();
  ASSERT_TRUE(sources.contains("src/state/db.cpp"));
  ASSERT_TRUE(sources.contains("src/state/db_account_saved.cpp"));
  const auto found = direct_account_writes(sources);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(OwnDerivationNames, EachDirectWriteOfTheAccountsTreePlantedInTheTreeIsNamed) {
  const Sources real = sources_of_src();
  struct Plant {
    const char* name;
    const char* file;
    const char* after;  // planted after the first of this text, or at the end when empty
    const char* text;
    const char* cut = "";  // taken out of the source instead
  };
  const std::vector<Plant> plants = {
      {"a put of an account row from another store source", "src/state/db_meta.cpp", "",
       "\nvoid plant(StateDb::Impl& m, ByteView k, ByteView v) {\n"
       "  (void)m.db->Put(rocksdb::WriteOptions(), m.cf(Tree::accounts), slice(k), slice(v));\n}\n"},
      {"a batch put beside the row write in its own source", "src/state/db_account_saved.cpp", "",
       "\nvoid plant(StateDb::Impl& m, ByteView k) {\n  rocksdb::WriteBatch b;\n"
       "  b.Delete(m.cf(Tree::accounts), slice(k));\n  (void)m.db->Write(rocksdb::WriteOptions(), &b);\n}\n"},
      {"the raw removal handed the accounts tree", "src/state/db.cpp", "",
       "\nStoreResult<void> plant(StateDb::Impl& m, ByteView k) { return m.raw_del(m.cf(Tree::accounts), k); }\n"},
      {"the accounts tree's handle held under another name", "src/state/db.cpp", "",
       "\nvoid plant(StateDb::Impl& m, ByteView k) {\n  auto* accounts = m.cf(Tree::accounts);\n"
       "  (void)m.db->Delete(rocksdb::WriteOptions(), accounts, slice(k));\n}\n"},
      {"the handle taken from the handle array", "src/state/db.cpp", "",
       "\nvoid plant(StateDb::Impl& m, ByteView k) {\n"
       "  (void)m.db->Delete(rocksdb::WriteOptions(), m.trees[static_cast<std::size_t>(Tree::accounts)], slice(k));\n}\n"},
      {"put_cf's raw write before its accounts branch",
       "src/state/db.cpp", "} written{*this, h};\n", "  TESMIR_TRY(raw_put(h, key, value));\n"},
      {"a store write from outside the store", "src/state/engine/driver.cpp", "",
       "\nvoid plant(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* h) {\n"
       "  (void)db->Put(rocksdb::WriteOptions(), h, \"k\", \"v\");\n}\n"},
      {"the row write no longer telling the balance cache", "src/state/db_account_saved.cpp", "", "",
       "balance_cache.writing(key.data(), key.size());"},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.name);
    Sources planted = real;
    ASSERT_TRUE(planted.contains(p.file));
    std::string& code = planted[p.file];
    const std::string text = code_of(p.text);
    if (*p.cut != 0) {
      const std::size_t at = code.find(p.cut);
      ASSERT_NE(at, std::string::npos);
      code.erase(at, std::string_view(p.cut).size());
    } else if (*p.after == 0) {
      code += text;
    } else {
      const std::size_t at = code.find(p.after);
      ASSERT_NE(at, std::string::npos);
      code.insert(at + std::string_view(p.after).size(), text);
    }
    const auto found = direct_account_writes(planted);
    bool names_the_file = false;
    for (const auto& f : found) names_the_file |= f.starts_with(std::string(p.file) + ":");
    EXPECT_TRUE(names_the_file) << joined(found);
  }
}

}  // namespace
}  // namespace own_derivation_names_cases
}  // namespace tesmir::state
