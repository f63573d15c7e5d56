// Where TESMIR_TRY may stand (core/result.hpp says why): only where it is the first thing its
// full-expression evaluates, so that its early return leaves nothing of that expression built.
// The scan reads the sources of the programs and libraries and names every other use by file and
// line; a use it refuses takes its value into a local on the line before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "support/code_text.hpp"

namespace tesmir {
namespace try_position_cases {

namespace {

namespace fs = std::filesystem;
using test::char_prefix;
using test::code_of;
using test::is_close;
using test::is_open;
using test::past_close;
using test::skip_space;
using test::word_char;

// The index of the comma, semicolon or closing bracket that ends the operand running from `i`.
std::size_t operand_end(std::string_view t, std::size_t i) {
  for (int depth = 0; i < t.size(); ++i) {
    if (is_open(t[i])) {
      ++depth;
    } else if (is_close(t[i])) {
      if (depth == 0) return i;
      --depth;
    } else if (depth == 0 && (t[i] == ',' || t[i] == ';')) {
      return i;
    }
  }
  return i;
}


std::string squeeze(std::string_view s) {  // one space for every run of white space, none at the ends
  std::string out;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Past the member accesses, calls and subscripts applied to the value that ends at `i`: they
// are evaluated after it.
std::size_t past_postfix(std::string_view t, std::size_t i) {
  static const std::regex member(R"((\.|->)\s*(template\s+)?[A-Za-z_]\w*)");
  for (;;) {
    i = skip_space(t, i);
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(), m, member,
                          std::regex_constants::match_continuous)) {
      i += static_cast<std::size_t>(m.length(0));
      // Template arguments of a member called at once: .get<0>().
      if (i < t.size() && t[i] == '<') {
        const std::size_t gt = t.find_first_of(">;(){}", i);
        if (gt != std::string_view::npos && t[gt] == '>' && skip_space(t, gt + 1) < t.size() &&
            t[skip_space(t, gt + 1)] == '(')
          i = gt + 1;
      }
      continue;
    }
    if (i < t.size() && (t[i] == '(' || t[i] == '[')) {
      i = past_close(t, i + 1);
      continue;
    }
    return i;
  }
}

// What is written before a use, back to the bracket or statement end that opens its place.
struct Place {
  char opener = 0;        // '(' '[' '{' ';' '}' or 0 at the start of the text
  std::size_t at = 0;     // the opener's index
  std::string before;     // the text between, white space squeezed
};

Place place_of(std::string_view t, std::size_t start) {
  int depth = 0;
  std::size_t i = start;
  while (i > 0) {
    const char c = t[--i];
    if (is_close(c)) {
      if (c == '}' && depth == 0) return {c, i, squeeze(t.substr(i + 1, start - i - 1))};
      ++depth;
    } else if (is_open(c)) {
      if (depth == 0) return {c, i, squeeze(t.substr(i + 1, start - i - 1))};
      --depth;
    } else if (c == ';' && depth == 0) {
      return {c, i, squeeze(t.substr(i + 1, start - i - 1))};
    }
  }
  return {0, 0, squeeze(t.substr(0, start))};
}

// Drops the unary operators written straight before the use: they apply to its value after it.
std::string without_unary(std::string b) {
  for (;;) {
    if (b.ends_with("(void)")) {
      b = squeeze(b.substr(0, b.size() - 6));
      continue;
    }
    if (b.empty()) return b;
    const char c = b.back();
    if (c == '!' || c == '~') {
      b = squeeze(b.substr(0, b.size() - 1));
      continue;
    }
    if ((c == '-' || c == '*' || c == '+') && (b.size() < 2 || b[b.size() - 2] != c)) {
      const std::string rest = squeeze(b.substr(0, b.size() - 1));
      // Unary only after an operator, an opening bracket or `return`; after a name it is binary.
      if (rest.empty() || std::string_view("=(,!?:&|<>").find(rest.back()) != std::string_view::npos ||
          rest.ends_with("return")) {
        b = rest;
        continue;
      }
    }
    return b;
  }
}

// Drops the statement heads in front of a statement: if (...), for (...), while (...),
// switch (...), else, do, case and default labels, and a macro's #define.
std::string without_heads(std::string b) {
  static const std::regex define(R"(^#\s*define\s+\w+(\([^)]*\))?\s*)");
  static const std::regex head(R"(^(if(\s+constexpr)?|for|while|switch)\s*\()");
  static const std::regex word(R"(^(else|do|try)\b\s*)");
  static const std::regex label(R"(^(case\b([^:]|::)*?|default\s*|[A-Za-z_]\w*\s*):(?!:)\s*)");
  for (;;) {
    std::smatch m;
    if (std::regex_search(b, m, head)) {
      b = squeeze(std::string_view(b).substr(past_close(b, static_cast<std::size_t>(m.length(0)))));
    } else if (std::regex_search(b, m, define) || std::regex_search(b, m, word) || std::regex_search(b, m, label)) {
      b = b.substr(static_cast<std::size_t>(m.length(0)));
    } else {
      return b;
    }
  }
}

// `v =`, `T v =`, `a.b = c =`, `v +=`: the right side of an assignment is evaluated before its
// left side, so nothing of the left side is built when the use returns.
bool assigns(const std::string& b) {
  static const std::regex simple(R"(^([^=]*[^=!<>]=\s*)+$)");
  static const std::regex compound(R"(^[^=]*(\+|-|\*|/|%|&|\||\^|<<|>>)=$)");
  return std::regex_match(b, simple) || std::regex_match(b, compound);
}

bool keyword_before(std::string_view t, std::size_t at, std::string_view* which) {
  std::size_t e = at;
  while (e > 0 && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
  std::size_t s = e;
  while (s > 0 && word_char(t[s - 1])) --s;
  const std::string_view w = t.substr(s, e - s);
  if (w == "constexpr") return keyword_before(t, s, which) && *which == "if";
  if (w == "if" || w == "while" || w == "switch" || w == "for") {
    *which = w;
    return true;
  }
  return false;
}

// Whether the expression spanning [start, end) is the first thing its full-expression evaluates.
bool first_evaluated(std::string_view t, std::size_t start, std::size_t end) {
  const std::size_t k = skip_space(t, past_postfix(t, end));
  const std::string_view rest = t.substr(k, 2);
  // What follows is evaluated after it: the end of its place, or && || ?:
  const bool then = rest.starts_with("&&") || rest.starts_with("||") || rest.starts_with("?");
  const Place p = place_of(t, start);
  const std::string b = without_unary(p.before);
  if (p.opener == '(') {
    std::string_view kw;
    if (keyword_before(t, p.at, &kw)) {
      const bool ends = rest.starts_with(")") || then;
      static const std::regex range(R"(^([^;:]|::)*[^:]:$)");
      if (kw == "for" && ends && std::regex_match(b, range)) return true;
      if (ends) return b.empty() || (kw != "for" && assigns(b) && b.find('=') == b.size() - 1);
      // The init-statement of if (T v = ...; cond) or for (T v = ...; ...).
      return (kw == "if" || kw == "for") && rest.starts_with(";") && assigns(b);
    }
    // A parenthesised expression, (v = TESMIR_TRY(e)), stands where the brackets stand.
    std::size_t e = p.at;
    while (e > 0 && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
    const bool call = e > 0 && (word_char(t[e - 1]) || t[e - 1] == ')' || t[e - 1] == ']' || t[e - 1] == '>');
    if (!call && rest.starts_with(")") && (b.empty() || assigns(b))) return first_evaluated(t, p.at, past_close(t, p.at + 1));
    return false;  // an argument of a call, a subscript
  }
  if (p.opener == '[') return false;
  // The first element of a braced list, followed by && || ?: that run after it, is first in the
  // list; the list itself must then be the first thing its own expression evaluates, or an
  // argument before it (or the object a member is called on) may already be built.
  if (p.opener == '{' && then) {
    const std::size_t e = operand_end(t, k);
    if (e < t.size() && t[e] != ';') return b.empty() && first_evaluated(t, p.at, past_close(t, p.at + 1));
  }
  // A statement: a block's or an earlier statement's end is before it. In a braced list the use
  // is followed by a comma or the closing brace, never by a semicolon.
  if (!(rest.starts_with(";") || then || (p.opener != '{' && rest.starts_with(",")))) return false;
  const std::string s = without_heads(b);
  return s.empty() || s == "return" || assigns(s);
}

// The lines of `source` with a TESMIR_TRY that is not the first thing its full-expression evaluates.
std::vector<std::size_t> misplaced_tries(std::string_view source) {
  const std::string t = code_of(source);
  std::vector<std::size_t> lines;
  static const std::regex use(R"(\bTESMIR_TRY\s*\()");
  for (std::sregex_iterator m(t.begin(), t.end(), use), e; m != e; ++m) {
    const std::size_t start = static_cast<std::size_t>(m->position(0));
    const std::size_t end = past_close(t, start + static_cast<std::size_t>(m->length(0)));
    if (first_evaluated(t, start, end)) continue;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SanitizedTry, StandsOnlyWhereNothingOfItsExpressionWasEvaluatedBefore) {
  const fs::path root{TESMIR_SOURCE_DIR};
  std::size_t uses = 0;
  std::vector<std::string> misplaced;
  for (const char* dir : {"src", "fuzz", "bench", "tools"}) {
    if (!fs::exists(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".inc")) continue;
      if (e.path() == root / "src/core/result.hpp") continue;  // the definition
      const std::string text = text_of(e.path());
      for (std::size_t at = text.find("TESMIR_TRY"); at != std::string::npos; at = text.find("TESMIR_TRY", at + 1)) ++uses;
      for (std::size_t line : misplaced_tries(text))
        misplaced.push_back(fs::relative(e.path(), root).string() + ":" + std::to_string(line));
    }
  }
  EXPECT_GT(uses, 1000u);  // the scan read the tree
  std::string listed;
  for (const std::string& m : misplaced) listed += "\n  " + m;
  EXPECT_TRUE(misplaced.empty()) << misplaced.size() << " uses inside a larger expression:" << listed;
}

TEST(SanitizedTry, TheScanTellsTheFirstEvaluatedPlacesFromTheOthers) {
  struct Case {
    const char* code;
    bool refused;
  };
  const Case cases[] = {
      // Its whole full-expression, or the first thing evaluated in it.
      {"TESMIR_TRY(db.flush());", false},
      {"auto v = TESMIR_TRY(f(a, b));", false},
      {"const std::map<K, V> m = TESMIR_TRY(load(db));", false},
      {"out.total = TESMIR_TRY(sum(db));", false},
      {"r.a = r.b = TESMIR_TRY(sum(db));", false},
      {"m[key_of(x)] = TESMIR_TRY(f());", false},
      {"n += TESMIR_TRY(f());", false},
      {"return TESMIR_TRY(f());", false},
      {"return *TESMIR_TRY(f());", false},
      {"(void)TESMIR_TRY(f());", false},
      {"const bool b = !TESMIR_TRY(f()).has_value();", false},
      {"auto n = TESMIR_TRY(f()).template get<0>().size();", false},
      {"return TESMIR_TRY(f()) && g();", false},
      {"if (TESMIR_TRY(f())) x();", false},
      {"if (!TESMIR_TRY(f(a)) || g()) return x;", false},
      {"if (auto v = TESMIR_TRY(f())) use(*v);", false},
      {"if (const auto v = TESMIR_TRY(f()); v > 2) use(v);", false},
      {"} else if ((v = TESMIR_TRY(f()))) {", false},
      {"while (TESMIR_TRY(more(it))) step();", false},
      {"switch (TESMIR_TRY(kind())) {", false},
      {"for (const auto& [k, v] : TESMIR_TRY(rows(db))) use(k);", false},
      {"for (const ns::Row& r : TESMIR_TRY(rows(db))) use(r);", false},
      {"if (a) for (const auto& x : xs) TESMIR_TRY(put(x));", false},
      {"case Kind::A: TESMIR_TRY(put(x)); break;", false},
      {"auto f = [&]() -> Result<void> { TESMIR_TRY(put(x)); return {}; };", false},
      {"x = 1; // TESMIR_TRY(f(a), b) in a comment\n", false},
      {"s = \"TESMIR_TRY({k, TESMIR_TRY(f())})\";", false},
      {"#define PUT(x) \\\n  if (ok) TESMIR_TRY(put(x));", false},
      {"return {TESMIR_TRY(f()) || g(), key()};", false},
      {"v = {!TESMIR_TRY(f()) && g()};", false},
      // Inside a larger expression: something of it may be built, or evaluated, before.
      {"out.push_back({key_of(e), TESMIR_TRY(encode(e))});", true},
      {"W w{TESMIR_TRY(a()), TESMIR_TRY(b())};", true},
      {"return Plan{TESMIR_TRY(prepare(db))};", true},
      {"use(key, TESMIR_TRY(f()));", true},
      {"use(TESMIR_TRY(f()), key);", true},
      {"out.push_back(TESMIR_TRY(f()));", true},
      {"auto v = TESMIR_TRY(decode(TESMIR_TRY(db.get(k))));", true},
      {"return TESMIR_TRY(f()) + 1;", true},
      {"return TESMIR_TRY(f()) >= 3;", true},
      {"if (TESMIR_TRY(f()) != expected) return x;", true},
      {"if (ready && TESMIR_TRY(f())) go();", true},
      {"const bool b = a || !TESMIR_TRY(f());", true},
      {"const auto x = c ? TESMIR_TRY(a()) : TESMIR_TRY(b());", true},
      {"return v[TESMIR_TRY(index())];", true},
      {"const i128 d = TESMIR_TRY(a()) - TESMIR_TRY(b());", true},
      {"use(key_of(e), {TESMIR_TRY(f()) || g()});", true},
      {"make_list().push_back({TESMIR_TRY(f()) && g()});", true},
      {"c = L'\"'; use(key, TESMIR_TRY(f())); // \"", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!misplaced_tries(c.code).empty(), c.refused) << c.code;
  // The line is the one the use starts on.
  EXPECT_EQ(misplaced_tries("int a;\nout.push_back({k,\n    TESMIR_TRY(f())});\n"), std::vector<std::size_t>{3});
}

// The reasons the permitted places are sound, shown on the error path: the right side of an
// assignment runs before its left side, what follows && runs after it, and a member taken from
// the value is taken after the value is made; each leaves nothing built when the macro returns.
TEST(SanitizedTry, ThePermittedPlacesBuildNothingBeforeAnEarlyReturn) {
  struct Counted {
    int* live;
    int value = 0;
    explicit Counted(int* l, int v = 0) : live(l), value(v) { ++*live; }
    Counted(const Counted& o) : live(o.live), value(o.value) { ++*live; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --*live; }
    bool operator<(const Counted& o) const { return value < o.value; }
  };
  struct Pair {
    Counted key;
    Counted value;
  };
  int live = 0;
  int lhs_built = 0;
  int after_ran = 0;
  auto counted = [&](bool ok) -> Result<Counted> {
    if (!ok) return fail(TesmirError::ZeroAmount());
    return Counted(&live, 5);
  };
  std::vector<std::pair<Counted, int>> table;
  table.emplace_back(Counted(&live), 0);
  auto assign = [&](bool ok) -> Result<void> {
    table[static_cast<std::size_t>(++lhs_built - 1)].first = TESMIR_TRY(counted(ok));
    return {};
  };
  auto member = [&](bool ok) -> Result<int> { return TESMIR_TRY(counted(ok)).value; };
  auto then = [&](bool ok) -> Result<bool> { return TESMIR_TRY(counted(ok)).value && ++after_ran > 0; };
  auto local_first = [&](bool ok) -> Result<std::vector<Pair>> {
    std::vector<Pair> out;
    Counted v = TESMIR_TRY(counted(ok));
    out.push_back({Counted(&live, 1), v});
    return out;
  };

  ASSERT_FALSE(assign(false));
  EXPECT_EQ(lhs_built, 0);  // the subscript never ran
  ASSERT_FALSE(member(false));
  ASSERT_FALSE(then(false));
  EXPECT_EQ(after_ran, 0);
  ASSERT_FALSE(local_first(false));
  EXPECT_EQ(live, 1);  // only the table's own entry

  ASSERT_TRUE(assign(true));
  EXPECT_EQ(table[0].first.value, 5);
  EXPECT_EQ(member(true), 5);
  EXPECT_EQ(then(true), true);
  EXPECT_EQ(after_ran, 1);
  const auto built = local_first(true);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 1u);
  EXPECT_EQ((*built)[0].value.value, 5);
}

}  // namespace
}  // namespace try_position_cases
}  // namespace tesmir
