// A batch is one translation unit: a source's call reaches the same function whether its folder
// is compiled in batches or one source at a time. Within every set of sources the build may put
// in one batch (unity_scopes.txt, which CMake writes for every library it batches, in every tree)
// no file-local name is defined by two files, no file brings in a name that another defines for
// itself, and no using-directive stands at namespace scope, where it would reach every later
// source of the batch; and across the library no file-local name is one a header under src/
// declares for a function. A folder dealt into batches deals an added source to one of them and
// moves no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "state/engine/batch_scope_scan.hpp"
#include "state/engine/source_text.hpp"

namespace tesmir::engine::testing {
namespace one_door_batches_cases {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot{TESMIR_SOURCE_DIR};
const fs::path kBuild{TESMIR_BINARY_DIR};

// One set of sources that may share a batch: a library cut into plain batches, or a folder
// dealt into `groups` batches (`dealt`: each source's).
struct Scope {
  std::string name;
  int groups = 0;
  std::vector<std::string> sources;  // relative to the root
  std::vector<int> dealt;
};

struct Scopes {
  std::string cmake;
  std::vector<Scope> scopes;
};

Scopes scopes_of_this_tree() {
  Scopes out;
  std::istringstream in(text_of(kBuild / "unity_scopes.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string head;
    words >> head;
    if (head == "cmake") {
      out.cmake = line.substr(6);
    } else if (head == "scope") {
      Scope s;
      std::string how;
      words >> s.name >> how;
      if (how == "groups") words >> s.groups;
      out.scopes.push_back(std::move(s));
    } else if (!out.scopes.empty() && !head.empty()) {
      std::string path;
      words >> path;
      out.scopes.back().sources.push_back(path);
      if (head != "-") out.scopes.back().dealt.push_back(std::stoi(head));
    }
  }
  return out;
}

// The fuzz targets' library of codec sources is batched too, but only a tree configured for
// them reads fuzz/CMakeLists.txt: its list and the sources it keeps whole are read from there.
Scope fuzz_codecs_scope() {
  Scope s{"fuzz_codecs", 0, {}, {}};
  const std::string cm = text_of(kRoot / "fuzz" / "CMakeLists.txt");
  const auto strip_comments = [](std::string text) {
    return std::regex_replace(text, std::regex("#[^\n]*"), "");
  };
  std::smatch m;
  const std::string code = strip_comments(cm);
  if (!std::regex_search(code, m, std::regex(R"(set\(fuzz_codec_sources([^)]*)\))"))) return s;
  std::vector<std::regex> whole;
  std::smatch call;
  if (std::regex_search(code, call, std::regex(R"(tesmir_unity_library\(fuzz_codecs([^)]*)\))"))) {
    const std::string args = call[1];
    const std::regex quoted_arg(R"re("([^"]*)")re");
    for (std::sregex_iterator it(args.begin(), args.end(), quoted_arg), end; it != end; ++it)
      whole.emplace_back(std::regex_replace((*it)[1].str(), std::regex(R"(\\\\)"), "\\"));
  }
  std::istringstream items(m[1].str());
  std::string item;
  while (items >> item) {
    const std::string path = "src/" + item;
    if (std::none_of(whole.begin(), whole.end(), [&](const std::regex& r) { return std::regex_search(path, r); }))
      s.sources.push_back(path);
  }
  return s;
}

struct File {
  std::string path;
  std::string text;
};

// The files of a scope the scan reads: its sources, and the headers beside them (a header of
// the folder is read once, whichever of its sources include it).
std::vector<File> files_of(const Scope& s) {
  std::vector<File> out;
  std::set<fs::path> folders;
  for (const std::string& src : s.sources) {
    out.push_back({src, text_of(kRoot / src)});
    folders.insert((kRoot / src).parent_path());
  }
  for (const fs::path& folder : folders) {
    std::vector<fs::path> headers;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".hpp" || e.path().extension() == ".h") headers.push_back(e.path());
    std::sort(headers.begin(), headers.end());
    for (const fs::path& h : headers) out.push_back({fs::relative(h, kRoot).string(), text_of(h)});
  }
  return out;
}

// Each name two files of one scope both define for themselves, as "name: a.cpp:3, b.cpp:9".
// Files that bring in the same entity by a using-declaration agree; one that brings a name in
// beside another's definition of it does not (the batch would hold both in one overload set).
std::vector<std::string> clashes(const std::vector<File>& files) {
  struct Where {
    std::string file;
    int line;
    std::string brings;
  };
  std::map<std::string, std::vector<Where>> by_name;
  for (const File& f : files)
    for (const batch_scope::FileLocal& n : batch_scope::scan(f.text).names)
      by_name[n.name].push_back({f.path, n.line, n.brings});
  std::vector<std::string> out;
  for (const auto& [name, where] : by_name) {
    if (where.size() < 2) continue;
    const bool one_entity = std::all_of(where.begin(), where.end(), [&](const Where& w) {
      return !w.brings.empty() && w.brings == where.front().brings;
    });
    if (one_entity) continue;
    std::string text = name + ":";
    for (const Where& w : where)
      text += " " + w.file + ":" + std::to_string(w.line) + (w.brings.empty() ? "" : " (using " + w.brings + ")");
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> directives(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files)
    for (int line : batch_scope::scan(f.text).using_directives) out.push_back(f.path + ":" + std::to_string(line));
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "\n  " + s;
  return out;
}

std::vector<Scope> every_scope() {
  std::vector<Scope> out = scopes_of_this_tree().scopes;
  out.push_back(fuzz_codecs_scope());
  return out;
}

TEST(OneDoorBatches, TheScopesNameEveryBatchedLibraryAndOnlySourcesThatExist) {
  const std::vector<Scope> scopes = every_scope();
  std::set<std::string> names;
  std::size_t sources = 0;
  for (const Scope& s : scopes) {
    names.insert(s.name);
    sources += s.sources.size();
    EXPECT_FALSE(s.sources.empty()) << s.name << " batches no source";
    if (s.groups > 0) {
      EXPECT_EQ(s.dealt.size(), s.sources.size()) << s.name;
    }
    for (const std::string& src : s.sources)
      EXPECT_TRUE(fs::is_regular_file(kRoot / src)) << s.name << " lists " << src << ", which is gone: configure again";
  }
  // The folders where names have met before are among them, and the fuzz list was found.
  for (const char* expected : {"tesmir_state:records", "tesmir_state:stores", "tesmir_state:engine",
                               "tesmir_state:families_loans", "tesmir_rpc:bodies", "tesmir_core", "fuzz_codecs"})
    EXPECT_TRUE(names.contains(expected)) << expected << " is missing from " << (kBuild / "unity_scopes.txt");
  EXPECT_GT(sources, 300u);
}

TEST(OneDoorBatches, NoFileLocalNameIsDefinedByTwoFilesOfABatchedFolder) {
  for (const Scope& s : every_scope()) {
    const std::vector<std::string> found = clashes(files_of(s));
    EXPECT_TRUE(found.empty()) << s.name << ": a name two of its files define for themselves (rename one to say what it "
                               << "does, or let both use one copy in a header of the folder):" << joined(found);
  }
}

TEST(OneDoorBatches, NoUsingDirectiveStandsAtNamespaceScopeInABatchedFolder) {
  for (const Scope& s : every_scope()) {
    const std::vector<std::string> found = directives(files_of(s));
    EXPECT_TRUE(found.empty()) << s.name << ": a using-directive outside any function reaches every later source of "
                               << "the batch (move it into the functions, or name what it brings in):"
                               << joined(found);
  }
}

struct Form {
  const char* what;
  const char* code;
  std::vector<std::string> names;  // the file-local names, in order
  int directives = 0;
};

TEST(OneDoorBatches, TheScanReadsEachFormOfAFileLocalName) {
  const std::vector<Form> forms = {
      {"functions of an anonymous namespace, an overload once", R"(namespace tesmir::records {
namespace {
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
[[maybe_unused]] std::string quoted(std::string_view s);
template <class T, class F>
std::string option_debug(const std::optional<T>& v, F&& show) { return v ? show(*v) : "None"; }
bool operator<(const Row& a, const Row& b) { return a.k < b.k; }
}  // namespace
}  // namespace tesmir::records)",
       {"quoted", "option_debug", "operator<"}},
      {"static functions and variables at namespace scope, not a function's statics", R"(namespace tesmir {
static int counter = 0;
static const char* name_of(int k) { static const char* table[] = {"a"}; return table[k]; }
int visible(int k) { static int calls = 0; return ++calls + k; }
})",
       {"counter", "name_of"}},
      {"types, aliases, constants, a lambda and an unscoped enumeration's enumerators", R"(namespace {
struct FiledSend { std::optional<Record> record; bool unreadable = false; };
enum class Kind : std::uint8_t { Path, Text };
enum : std::uint8_t { OP_IF = 0x63, OP_ELSE = 0x67 };
using Kind2 = Error::Kind;
constexpr std::size_t kHead = 1 + 32;  // tag, sender
const std::array<int, 3> kRows{1, 2, 3};
constexpr auto kAll = [](ByteView, const auto&) { return true; };
namespace fs = std::filesystem;
})",
       {"FiledSend", "Kind", "OP_IF", "OP_ELSE", "Kind2", "kHead", "kRows", "kAll", "fs"}},
      {"using-declarations at namespace scope, anonymous or not", R"(namespace tesmir::state {
using stores::view;
namespace {
using stores::get_be;
}
})",
       {"view", "get_be"}},
      {"what is no file-local name: definitions elsewhere declared, members, externals", R"(namespace tesmir::node {
Result<void> Sweep::run(int k) { return step(k); }
Sweep::Sweep(int k) : key_{k}, count_(0) { start(); }
int shared_helper(int k);
int shared_helper(int k) { return k; }
class Holder { static int member() { return 1; } int plain_ = 0; };
extern "C" { int c_entry(void); }
namespace { struct Local; }
// namespace { int commented(); }
const char* kText = "namespace { int quoted_away(); }";
TESMIR_FIELDS(Holder, plain_)
})",
       {"Local"}},
      {"using-directives at namespace scope, anonymous or named; not in a function", R"(namespace tesmir::state {
namespace {
using namespace stores;
}
using namespace std::literals;
Result<void> f() { using namespace relic_status; return {}; }
namespace own { struct S { void g() { using namespace std; } }; }
})",
       {}, 2},
  };
  for (const Form& f : forms) {
    const batch_scope::Scan scan = batch_scope::scan(f.code);
    std::vector<std::string> names;
    for (const batch_scope::FileLocal& n : scan.names) names.push_back(n.name);
    EXPECT_EQ(names, f.names) << f.what;
    EXPECT_EQ(static_cast<int>(scan.using_directives.size()), f.directives) << f.what;
  }
}

struct Pair {
  const char* what;
  File a;
  File b;
  bool clash;
};

TEST(OneDoorBatches, TwoFilesClashWhereABatchWouldPutTheirNamesInOneScope) {
  // The two quoting helpers of the records folder as they were: in one batch the time-lock
  // status texts' string case reached the relic's unescaped version, the better match.
  const File relic{"records/relics/relic.cpp", R"(namespace tesmir::records {
namespace {
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
}  // namespace
})"};
  const File timelock{"records/timelocks/timelock_status_text.cpp", R"(namespace tesmir::records {
namespace {
[[maybe_unused]] std::string quoted(std::string_view s) { return escape(s); }
}  // namespace
})"};
  const File brings_view{"stores/governance/commons.cpp", "namespace tesmir::state {\nnamespace {\nusing stores::view;\n}\n}"};
  const File brings_view_too{"stores/verifiers/accreditation.cpp", "namespace tesmir::state {\nusing stores::view;\n}"};
  const File own_view{"stores/verifiers/scoped_attestation_index.cpp",
                      "namespace tesmir::state {\nnamespace {\nByteView view(const Bytes& b) { return b; }\n}\n}"};
  const File shared_a{"engine/a.cpp", "namespace tesmir::engine {\nint shared_helper(int k) { return k; }\n}"};
  const File shared_b{"engine/b.cpp", "namespace tesmir::engine {\nint shared_helper(int k);\n}"};
  const std::vector<Pair> pairs = {
      {"two anonymous-namespace overloads of one name", relic, timelock, true},
      {"a name brought in beside a file's own of that name", brings_view, own_view, true},
      {"one entity brought in by two files", brings_view, brings_view_too, false},
      {"a function of external linkage defined once and declared again", shared_a, shared_b, false},
  };
  for (const Pair& p : pairs) {
    const std::vector<std::string> found = clashes({p.a, p.b});
    EXPECT_EQ(found.size(), p.clash ? 1u : 0u) << p.what << joined(found);
  }
  EXPECT_EQ(clashes({relic, timelock}),
            std::vector<std::string>{"quoted: records/relics/relic.cpp:3 records/timelocks/timelock_status_text.cpp:3"});
}

// ---- a file-local name that hides a function a header declares

// Every function declared at namespace scope in a header under `root`/src, by name: the first
// header that declares it, as "path:line" relative to `root`.
std::map<std::string, std::string> header_functions(const fs::path& root) {
  std::vector<fs::path> headers;
  for (const auto& e : fs::recursive_directory_iterator(root / "src"))
    if (e.is_regular_file() && (e.path().extension() == ".hpp" || e.path().extension() == ".h"))
      headers.push_back(e.path());
  std::sort(headers.begin(), headers.end());
  std::map<std::string, std::string> out;
  for (const fs::path& h : headers)
    for (const batch_scope::FileLocal& f : batch_scope::scan(text_of(h)).functions)
      out.emplace(f.name, fs::relative(h, root).string() + ":" + std::to_string(f.line));
  return out;
}

// Each name a source defines for itself that some header declares as a function, as
// "name: source:line (header:line)". In a batch the source's helper stands in the scope of every
// later source, where an unqualified call finds it first (or beside the header's overloads) and
// so reaches it instead of the function the later source meant. A using-declaration names the
// header's function itself.
std::vector<std::string> header_names_taken(const std::vector<File>& sources,
                                            const std::map<std::string, std::string>& declared) {
  std::vector<std::string> out;
  for (const File& f : sources)
    for (const batch_scope::FileLocal& n : batch_scope::scan(f.text).names) {
      if (!n.brings.empty()) continue;
      if (const auto it = declared.find(n.name); it != declared.end())
        out.push_back(n.name + ": " + f.path + ":" + std::to_string(n.line) + " (" + it->second + ")");
    }
  return out;
}

TEST(TypedDoorBatches, TheScanReadsTheFunctionsAHeaderDeclares) {
  const std::vector<Form> forms = {
      {"declarations and definitions, a template, an operator, a C entry", R"(namespace tesmir {
std::string to_decimal(u128 v);
inline std::string to_decimal(i128 v) { return {}; }
template <class T>
[[nodiscard]] Result<T> read_row(const StateDb& db, const Bytes32& id);
bool operator==(const Row& a, const Row& b);
extern "C" { int c_entry(void); }
})",
       {"to_decimal", "read_row", "operator==", "c_entry"}},
      {"what no source reaches by name: members, friends, qualified definitions, file-local ones", R"(namespace tesmir {
struct Row { int size() const; friend bool same(const Row&, const Row&); static Row make(); };
Result<void> Sweep::run(int k) { return step(k); }
static int counter(int k) { return k; }
namespace { int local_helper(); }
})",
       {}},
      {"what is no function: variables, a function pointer, a type, an alias, a macro's row", R"(namespace tesmir {
inline constexpr std::size_t kRows = 3;
extern const char* kName;
inline void (*hook)(int) = nullptr;
struct Holder;
using Reader = Result<Bytes> (*)(ByteView);
TESMIR_FIELDS(Holder, plain_)
})",
       {}},
  };
  for (const Form& f : forms) {
    std::vector<std::string> functions;
    for (const batch_scope::FileLocal& n : batch_scope::scan(f.code).functions) functions.push_back(n.name);
    EXPECT_EQ(functions, f.names) << f.what;
  }
}

// Every library source, batched or compiled alone: a source the build compiles alone today
// (a library not batched, a source on a SKIP list) joins a batch the day its library is batched,
// and its helper then hides the header's function from every later source.
TEST(TypedDoorBatches, NoFileLocalNameOfALibrarySourceIsAFunctionAHeaderDeclares) {
  const std::map<std::string, std::string> declared = header_functions(kRoot);
  // The headers' functions are read: the 128-bit decimal text among them.
  ASSERT_TRUE(declared.contains("to_decimal"));
  EXPECT_EQ(declared.at("to_decimal").rfind("src/core/int128.hpp:", 0), 0u) << declared.at("to_decimal");
  std::vector<File> sources;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src"))
    if (e.is_regular_file() && e.path().extension() == ".cpp") {
      const std::string src = fs::relative(e.path(), kRoot).string();
      sources.push_back({src, text_of(e.path())});
    }
  std::sort(sources.begin(), sources.end(), [](const File& a, const File& b) { return a.path < b.path; });
  // The batched sources are among them, and so are those compiled alone.
  std::set<std::string> read;
  for (const File& f : sources) read.insert(f.path);
  std::set<std::string> batched;
  for (const Scope& s : every_scope())
    for (const std::string& src : s.sources)
      if (read.contains(src)) batched.insert(src);
  ASSERT_GT(batched.size(), 300u);
  ASSERT_GT(read.size(), batched.size());
  const std::vector<std::string> found = header_names_taken(sources, declared);
  EXPECT_TRUE(found.empty()) << "a library source's own name that a header declares as a function, which every later "
                             << "source of its batch would reach (use the header's function, or give the helper a "
                             << "name no header uses):" << joined(found);
}

// A scratch batch of two sources under one header, as a build would compile them: the relic
// and, after it, a lock's text. Each row is one way the relic can take a name from the later
// source; `scan` is what the scan above reports of it, `refused` the function the build refuses
// to compile (a function of the library that no header declares).
struct Capture {
  const char* what;
  std::string header;  // declarations beside the decimal texts
  std::string relic;
  std::string lock;
  std::vector<std::string> scan;
  std::string refused;
  // What the scan of the batch's offered functions reports: each one no header declares.
  std::vector<std::string> undeclared;
};

const std::string kScratchHeader = R"(#pragma once
#include <string>
namespace tesmir {
using u128 = unsigned __int128;
using i128 = __int128;
std::string to_decimal(u128 v);
std::string to_decimal(i128 v);
}  // namespace tesmir
namespace tesmir::records {
std::string relic_text(u128 paid);
std::string lock_text(i128 delta);
)";

// Alone, the lock calls tesmir::to_decimal(i128); after the relic in its batch, an unqualified
// call in tesmir::records finds the relic's u128 helper first and never sees the header's.
const std::string kLockText = R"(#include "../core/amounts.hpp"
namespace tesmir::records {
std::string lock_text(i128 delta) { return "delta " + to_decimal(delta); }
}  // namespace tesmir::records
)";

std::vector<Capture> captures() {
  const auto relic = [](const std::string& helper, const std::string& call) {
    return "#include \"../core/amounts.hpp\"\nnamespace tesmir::records {\n" + helper +
           "std::string relic_text(u128 paid) { return \"paid \" + " + call + "(paid); }\n"
           "}  // namespace tesmir::records\n";
  };
  const std::string digits = "(u128 v) { return std::string(1, static_cast<char>('0' + static_cast<int>(v % 10))); }\n";
  // Alone, the header's amount_text(i128); after the relic, the relic's better match for a u128.
  const std::string lock_amount = R"(#include "../core/amounts.hpp"
namespace tesmir::records {
std::string lock_amount_text(u128 amount) { return amount_text(amount); }
}  // namespace tesmir::records
)";
  const std::string amount_header = "std::string amount_text(i128 v);\nstd::string lock_amount_text(u128 amount);\n";
  // The same text one namespace out, where a variable of tesmir::records stands before it.
  const std::string outer_amount_header = "}  // namespace tesmir::records\nnamespace tesmir {\nstd::string amount_text(i128 v);\n"
                                          "}  // namespace tesmir\nnamespace tesmir::records {\n"
                                          "std::string lock_amount_text(u128 amount);\n";
  return {
      {"the relic's helper named as the header's function (u128_text renamed to_decimal)", "",
       relic("namespace {\nstd::string to_decimal" + digits + "}  // namespace\n", "to_decimal"), kLockText,
       {"to_decimal: src/records/relic.cpp:4 (src/core/amounts.hpp:6)"}, "", {}},
      {"the same helper under a name no header uses", "",
       relic("namespace {\nstd::string u128_text" + digits + "}  // namespace\n", "u128_text"), kLockText, {}, "", {}},
      {"the relic bringing the header's function in", "",
       relic("namespace {\nusing tesmir::to_decimal;\n}  // namespace\n", "to_decimal"), kLockText, {}, "", {}},
      {"a helper of external linkage that no header declares, which the lock's call reaches in the batch",
       amount_header, relic("std::string amount_text" + digits, "amount_text"), lock_amount, {}, "amount_text", {}},
      {"the same helper declared again in its own source, which the build lets pass", amount_header,
       relic("std::string amount_text(u128 v);\nstd::string amount_text" + digits, "amount_text"), lock_amount, {}, "",
       {"tesmir::records::amount_text(u128): src/records/relic.cpp:3"}},
      {"the same helper inline, which the build lets pass", amount_header,
       relic("inline std::string amount_text" + digits, "amount_text"), lock_amount, {}, "",
       {"tesmir::records::amount_text(u128): src/records/relic.cpp:3"}},
      {"the same helper declared in the header", "std::string amount_text(u128 v);\n",
       relic("std::string amount_text" + digits, "amount_text"), kLockText, {}, "", {}},
      {"a closure at namespace scope, which the lock's call reaches in the batch and the build lets pass",
       outer_amount_header, relic("constexpr auto amount_text = []" + digits.substr(0, digits.size() - 1) + ";\n", "amount_text"),
       lock_amount, {}, "", {"tesmir::records::amount_text: src/records/relic.cpp:3"}},
      {"a function object at namespace scope, the same", outer_amount_header,
       relic("struct AmountText {\n  std::string operator()(u128) const { return std::string(1, '0'); }\n};\n"
             "inline constexpr AmountText amount_text{};\n",
             "amount_text"),
       lock_amount, {}, "", {"tesmir::records::amount_text: src/records/relic.cpp:6"}},
      {"a closure the header defines", "inline constexpr auto amount_text = [](u128 v) { return std::string(1, '0'); };\n"
       "std::string lock_amount_text(u128 amount);\n",
       relic("", "amount_text"), lock_amount, {}, "", {}},
      {"the same helper declared `extern` in its own source before its definition, which the build lets pass",
       amount_header, relic("extern std::string amount_text(u128 v);\nstd::string amount_text" + digits, "amount_text"),
       lock_amount, {}, "", {"tesmir::records::amount_text(u128): src/records/relic.cpp:3"}},
      {"the same helper declared again in its own source, of the name and parameters a header declares one "
       "namespace out, which the lock's call reaches in the batch in place of the header's",
       "}  // namespace tesmir::records\nnamespace tesmir {\nstd::string amount_text(u128 v);\n"
       "}  // namespace tesmir\nnamespace tesmir::records {\nstd::string lock_amount_text(u128 amount);\n",
       relic("std::string amount_text(u128 v);\nstd::string amount_text" + digits, "amount_text"), lock_amount, {}, "",
       {"tesmir::records::amount_text(u128): src/records/relic.cpp:3"}},
      {"a pointer to a function at namespace scope, its type deduced", outer_amount_header,
       relic("namespace {\nstd::string own_text" + digits + "}  // namespace\ninline constexpr auto amount_text = &own_text;\n",
             "amount_text"),
       lock_amount, {}, "", {"tesmir::records::amount_text: src/records/relic.cpp:6"}},
      {"a pointer to a function at namespace scope, its type spelled", outer_amount_header,
       relic("namespace {\nstd::string own_text" + digits + "}  // namespace\nstd::string (*const amount_text)(u128) = &own_text;\n",
             "amount_text"),
       lock_amount, {}, "", {"tesmir::records::amount_text: src/records/relic.cpp:6"}},
      {"a closure turned into a function pointer at namespace scope", outer_amount_header,
       relic("constexpr auto amount_text = +[]" + digits.substr(0, digits.size() - 1) + ";\n", "amount_text"), lock_amount,
       {}, "", {"tesmir::records::amount_text: src/records/relic.cpp:3"}},
      {"a std::function at namespace scope", outer_amount_header + "}  // namespace tesmir::records\n#include <functional>\n"
       "namespace tesmir::records {\n",
       relic("namespace {\nstd::string own_text" + digits +
                 "}  // namespace\ninline const std::function<std::string(u128)> amount_text = own_text;\n",
             "amount_text"),
       lock_amount, {}, "", {"tesmir::records::amount_text: src/records/relic.cpp:6"}},
      {"an object of a type a header gives a call operator", outer_amount_header +
       "struct AmountTexter {\n  std::string operator()(u128) const { return std::string(1, '0'); }\n};\n",
       relic("inline constexpr AmountTexter amount_text{};\n", "amount_text"), lock_amount, {}, "",
       {"tesmir::records::amount_text: src/records/relic.cpp:3"}},
      {"a library's function of C linkage declared in a source, the one of its name in the program", "",
       relic("extern \"C\" int c_library_call(int);\n", "to_decimal"), kLockText, {}, "", {}},
      {"the same helper in an anonymous namespace, whose name the header's takes", amount_header,
       relic("namespace {\nstd::string amount_text" + digits + "}  // namespace\n", "amount_text"), lock_amount,
       {"amount_text: src/records/relic.cpp:4 (src/core/amounts.hpp:12)"}, "", {}},
  };
}

// ---- every function of a batched source is its own or a header's

// What an offer is named by, in its namespace: an overload as "ns::name(params)", a callable
// variable as "ns::name".
std::string offer_of(const batch_scope::FileLocal& f) {
  const std::string name = (f.ns.empty() ? "" : f.ns + "::") + f.name;
  return f.callable_variable ? name : name + "(" + f.params + ")";
}

bool is_header(const fs::path& p) { return p.extension() == ".hpp" || p.extension() == ".h"; }

// The classes (and aliases) a header under `root`/src or one of `sources` gives a call operator:
// an object of one at namespace scope is a callable variable wherever it is defined.
std::vector<std::string> callable_types(const fs::path& root, const std::vector<File>& sources) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root / "src"))
    if (e.is_regular_file() && is_header(e.path()))
      for (const std::string& t : batch_scope::scan(text_of(e.path())).callable_types) out.insert(t);
  for (const File& f : sources)
    for (const std::string& t : batch_scope::scan(f.text).callable_types) out.insert(t);
  return {out.begin(), out.end()};
}

// Every overload a header under `root`/src declares at namespace scope, and every callable
// variable it defines there, each in its namespace.
std::set<std::string> header_overloads(const fs::path& root, const std::vector<std::string>& callable = {}) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root / "src"))
    if (e.is_regular_file() && is_header(e.path()))
      for (const batch_scope::FileLocal& f : batch_scope::scan(text_of(e.path()), callable).offered)
        out.insert(offer_of(f));
  return out;
}

// Each function a source offers every later source of its batch in a form the build's check
// lets pass (declared in the source itself, `inline`, or a template) that no header declares
// with its parameters, as "name(params): source:line", and each callable variable no header
// defines, as "name: source:line". In the batch a later source's unqualified call reaches it,
// the better match beside a header's overload (or, for a variable, the only thing the call
// finds), where alone the call reached the header's. A plain definition of a function with no
// declaration before it is the build's to refuse
// (TheBuildRefusesAFunctionNoHeaderDeclaresInAScratchBatch); the build's check sees no variable.
std::vector<std::string> undeclared_offers(const std::vector<File>& sources, const std::set<std::string>& declared,
                                           const std::vector<std::string>& callable) {
  std::vector<std::string> out;
  for (const File& f : sources) {
    std::set<std::string> told;
    for (const batch_scope::FileLocal& n : batch_scope::scan(f.text, callable).offered) {
      if (!n.callable_variable && !n.declaration_alone && !n.inline_or_template) continue;
      const std::string overload = offer_of(n);
      if (declared.contains(overload) || !told.insert(overload).second) continue;
      out.push_back(overload + ": " + f.path + ":" + std::to_string(n.line));
    }
  }
  return out;
}

// The rows' batches written under a scratch folder: `<root>/src/core/amounts.hpp` and the two
// sources in `<root>/src/records/`, each row's in a folder of its own.
struct ScratchBatch {
  fs::path root;
  std::vector<File> sources;  // paths relative to root
};

ScratchBatch write_scratch(const fs::path& root, const Capture& c) {
  fs::create_directories(root / "src" / "core");
  fs::create_directories(root / "src" / "records");
  std::ofstream(root / "src" / "core" / "amounts.hpp") << kScratchHeader << c.header << "}  // namespace tesmir::records\n";
  std::ofstream(root / "src" / "records" / "relic.cpp") << c.relic;
  std::ofstream(root / "src" / "records" / "lock_text.cpp") << c.lock;
  return {root, {{"src/records/relic.cpp", c.relic}, {"src/records/lock_text.cpp", c.lock}}};
}

fs::path scratch_folder(const std::string& what) {
  return fs::temp_directory_path() / ("typed_door_batches_" + std::to_string(::getpid())) / what;
}

TEST(TypedDoorBatches, TheScanReportsAHelperThatTakesAHeadersNameInAScratchBatch) {
  const std::vector<Capture> rows = captures();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ScratchBatch b = write_scratch(scratch_folder(std::to_string(i)), rows[i]);
    EXPECT_EQ(header_names_taken(b.sources, header_functions(b.root)), rows[i].scan) << rows[i].what;
  }
  fs::remove_all(scratch_folder(""));
}

TEST(OwnDerivationBatches, TheScanReportsAFunctionNoHeaderDeclaresInAScratchBatch) {
  const std::vector<Capture> rows = captures();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ScratchBatch b = write_scratch(scratch_folder("offers_" + std::to_string(i)), rows[i]);
    const std::vector<std::string> callable = callable_types(b.root, b.sources);
    EXPECT_EQ(undeclared_offers(b.sources, header_overloads(b.root, callable), callable), rows[i].undeclared)
        << rows[i].what;
  }
  fs::remove_all(scratch_folder(""));
}

TEST(OwnDerivationBatches, TheScanReadsTheParametersOfEachOverload) {
  const std::string code = R"(namespace tesmir {
std::string amount_text(u128 v);
std::string amount_text(const Bytes32& id, std::span<const std::uint8_t> bytes = {}, int n = 3);
inline Result<void> check(void) { return {}; }
template <class T>
T pick(const std::vector<T>& v, std::size_t at);
bool operator==(const Row& a, const Row& b);
unsigned long count(unsigned int, long long);
static int own(int k) { return k; }
})";
  std::vector<std::string> overloads;
  for (const batch_scope::FileLocal& f : batch_scope::scan(code).offered) overloads.push_back(f.name + "(" + f.params + ")");
  EXPECT_EQ(overloads, (std::vector<std::string>{"amount_text(u128)", "amount_text(const Bytes32 & , span < const uint8_t > , int)",
                                                 "check()", "pick(const vector < T > & , size_t)",
                                                 "operator==(const Row & , const Row &)",
                                                 "count(unsigned int , long long)"}));
}

// Every source of every batched library: a function it offers the later sources of its batch
// is either its own (static, or in an anonymous namespace) or one a header declares.
TEST(OwnDerivationBatches, EveryFunctionOfABatchedSourceIsFileLocalOrDeclaredInAHeader) {
  std::vector<File> sources;
  std::set<std::string> read;
  for (const Scope& s : every_scope())
    for (const std::string& src : s.sources)
      if (read.insert(src).second) sources.push_back({src, text_of(kRoot / src)});
  ASSERT_GT(sources.size(), 300u);
  const std::vector<std::string> callable = callable_types(kRoot, sources);
  const std::set<std::string> declared = header_overloads(kRoot, callable);
  ASSERT_TRUE(declared.contains("tesmir::to_decimal(u128)"));
  const std::vector<std::string> found = undeclared_offers(sources, declared, callable);
  EXPECT_TRUE(found.empty()) << "a function of a batched source that no header declares, which a later source of its "
                             << "batch would reach in place of the one it means (make it static or put it in an "
                             << "anonymous namespace, or declare it in a header):" << joined(found);
}

// ---- a function of external linkage that no header declares

// One compile of the build tree (compile_commands.json): its folder, command and source, and
// the object it writes.
struct Compile {
  std::string directory;
  std::string command;
  std::string file;
  std::string output;
};

std::vector<Compile> compiles_of_this_tree() {
  std::vector<Compile> out;
  const auto doc = json::parse(text_of(kBuild / "compile_commands.json"));
  if (!doc || !doc->is_array()) return out;
  const std::regex object(R"( -o (\S+))");
  for (const json::Value& e : doc->as_array()) {
    const json::Value* dir = e.find("directory");
    const json::Value* cmd = e.find("command");
    const json::Value* file = e.find("file");
    if (!dir || !cmd || !file || !dir->is_string() || !cmd->is_string() || !file->is_string()) continue;
    std::smatch m;
    const std::string& command = cmd->as_string();
    out.push_back({dir->as_string(), command, file->as_string(),
                   std::regex_search(command, m, object) ? m[1].str() : std::string()});
  }
  return out;
}

// A library's source (or batch of sources), or a suite's: what shares a batch.
bool compiles_a_library(const Compile& c) {
  return c.file.starts_with((kRoot / "src").string() + "/") || c.file.starts_with((kBuild / "src").string() + "/");
}
bool compiles_a_suite(const Compile& c) {
  static const std::regex suite(R"(^tests/[a-z0-9_]+/CMakeFiles/[a-z0-9_]+_tests\.dir/)");
  return std::regex_search(c.output, suite);
}

// `c`'s command turned into a syntax-only compile of `source` from `c`'s folder, its output
// and status.
std::pair<int, std::string> compile_syntax_only(const Compile& c, const fs::path& source) {
  std::string cmd = c.command;
  for (const char* drop : {R"(^\S*ccache\s+)", R"(\s-o\s+\S+)", R"(\s-c\s+\S+)", R"(\s-M[MD]?D\b)",
                           R"(\s-M[TF]\s+\S+)"})
    cmd = std::regex_replace(cmd, std::regex(drop), "");
  cmd = "cd \"" + c.directory + "\" && " + cmd + " -fsyntax-only \"" + source.string() + "\" 2>&1";
  std::string said;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "could not run " + cmd};
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) said += buf;
  return {::pclose(p), said};
}

TEST(TypedDoorBatches, EveryLibraryAndSuiteSourceCompilesRefusingAnUndeclaredFunction) {
#if defined(__GNUC__) && !defined(__clang__)
  std::size_t libraries = 0, suites = 0;
  for (const Compile& c : compiles_of_this_tree()) {
    const bool library = compiles_a_library(c), suite = compiles_a_suite(c);
    if (!library && !suite) continue;
    (library ? libraries : suites) += 1;
    EXPECT_NE(c.command.find("-Werror=missing-declarations"), std::string::npos)
        << c.file << " compiles with no refusal of a function no header declares";
  }
  EXPECT_GT(libraries, 50u);
  EXPECT_GT(suites, 15u);
#else
  GTEST_SKIP() << "the refusal is GCC's check; this tree's compiler names it otherwise";
#endif
}

TEST(TypedDoorBatches, TheBuildRefusesAFunctionNoHeaderDeclaresInAScratchBatch) {
#if defined(__GNUC__) && !defined(__clang__)
  const std::vector<Compile> all = compiles_of_this_tree();
  const auto lib = std::find_if(all.begin(), all.end(), [](const Compile& c) {
    return compiles_a_library(c) && c.output.find("tesmir_state.dir") != std::string::npos;
  });
  ASSERT_NE(lib, all.end()) << "no compile of the state library in " << (kBuild / "compile_commands.json");
  const std::vector<Capture> rows = captures();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The batch as the build writes one: each source included in turn, in one translation unit.
    const ScratchBatch b = write_scratch(scratch_folder(std::to_string(i)), rows[i]);
    const fs::path unity = b.root / "unity_0_cxx.cxx";
    {
      std::ofstream out(unity);
      for (const File& f : b.sources) out << "#include \"" << (b.root / f.path).string() << "\"\n";
    }
    const auto [status, said] = compile_syntax_only(*lib, unity);
    if (rows[i].refused.empty()) {
      EXPECT_EQ(status, 0) << rows[i].what << ":\n" << said;
    } else {
      EXPECT_NE(status, 0) << rows[i].what;
      EXPECT_NE(said.find("no previous declaration for"), std::string::npos) << rows[i].what << ":\n" << said;
      EXPECT_NE(said.find("tesmir::records::" + rows[i].refused + "("), std::string::npos) << rows[i].what << ":\n" << said;
    }
  }
  fs::remove_all(scratch_folder(""));
#else
  GTEST_SKIP() << "the refusal is GCC's check; this tree's compiler names it otherwise";
#endif
}

struct Deal {
  std::vector<std::string> sources;
  int groups;
};

// Each list's sources as cmake/unity_groups.cmake deals them, by source.
std::vector<std::map<std::string, int>> dealt(const std::string& cmake, const std::vector<Deal>& lists) {
  const fs::path input =
      fs::temp_directory_path() / ("one_door_batches_" + std::to_string(::getpid()) + "_lists.txt");
  {
    std::ofstream out(input);
    for (const Deal& d : lists) {
      out << "groups " << d.groups << "\n";
      for (const std::string& s : d.sources) out << s << "\n";
    }
  }
  const std::string command = "\"" + cmake + "\" -DSOURCES_FILE=\"" + input.string() + "\" -P \"" +
                              (kRoot / "cmake" / "unity_groups.cmake").string() + "\"";
  std::vector<std::map<std::string, int>> out(lists.size());
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      std::istringstream words(line);
      std::size_t list = 0;
      int group = -1;
      std::string src;
      if (words >> list >> group >> src && list < out.size()) out[list][src] = group;
    }
    ::pclose(p);
  }
  fs::remove(input);
  return out;
}

TEST(OneDoorBatches, ASourceAddedToAFolderOrTakenAwayMovesNoOtherSource) {
  const Scopes tree = scopes_of_this_tree();
  ASSERT_FALSE(tree.cmake.empty());
  // For each dealt folder: its sources as they are, with a source that sorts first, with one
  // that sorts last, and without its first source.
  std::vector<const Scope*> folders;
  std::vector<Deal> lists;
  for (const Scope& s : tree.scopes) {
    if (s.groups == 0) continue;
    ASSERT_EQ(s.dealt.size(), s.sources.size()) << s.name;
    folders.push_back(&s);
    const std::string folder = fs::path(s.sources.front()).parent_path().string();
    Deal first{{folder + "/aaa_added_first.cpp"}, s.groups};
    first.sources.insert(first.sources.end(), s.sources.begin(), s.sources.end());
    Deal last{s.sources, s.groups};
    last.sources.push_back(folder + "/zzz_added_last.cpp");
    Deal fewer{{s.sources.begin() + 1, s.sources.end()}, s.groups};
    lists.insert(lists.end(), {{s.sources, s.groups}, first, last, fewer});
  }
  ASSERT_GT(folders.size(), 20u);
  const std::vector<std::map<std::string, int>> out = dealt(tree.cmake, lists);
  for (std::size_t f = 0; f < folders.size(); ++f) {
    const Scope& s = *folders[f];
    const std::map<std::string, int>& now = out[4 * f];
    ASSERT_EQ(now.size(), s.sources.size()) << s.name;
    for (std::size_t i = 0; i < s.sources.size(); ++i)
      EXPECT_EQ(now.at(s.sources[i]), s.dealt[i]) << s.name << ": the build dealt " << s.sources[i] << " otherwise";
    for (std::size_t v = 1; v < 4; ++v) {
      const std::map<std::string, int>& then = out[4 * f + v];
      EXPECT_EQ(then.size(), lists[4 * f + v].sources.size()) << s.name;
      for (const auto& [src, group] : now) {
        if (then.contains(src)) {
          EXPECT_EQ(then.at(src), group) << s.name << ": " << src << " moved";
        }
      }
    }
  }
}

}  // namespace
}  // namespace one_door_batches_cases
}  // namespace tesmir::engine::testing
