// No reader on the apply and submission paths turns the store's error into a default. The scan
// learns which functions read the store (they answer a Result and take the store, a sweep's
// handle or a verb's context, or are the store's own members), then reads the sources of the
// paths and names every place where such a function's answer, on its failure, becomes a value:
// `.value_or(` on it, `r ? *r : x`, `if (!r || …) return <not r's error>;` (or `continue`), and
// `if (auto r = read(); r && …)` or `if (r && …)` before anything handled the failure. A place
// that first asks whether this node's store failed (`if (!r && mark.moved()) return …;`) tells
// a malformed value, which keeps its fallback, from a failure of the store, and passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "state/engine/source_text.hpp"
#include "support/code_text.hpp"

namespace tesmir::engine::testing {
namespace local_fault_scan_cases {
namespace {

namespace fs = std::filesystem;
using test::code_of;
using test::past_close;
using test::skip_space;
using test::word_char;

const fs::path kRoot{TESMIR_SOURCE_DIR};

std::size_t line_of(std::string_view t, std::size_t at) {
  return 1 + static_cast<std::size_t>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// The index just past the `>` that closes the `<` just before `i`.
std::size_t past_angle(std::string_view t, std::size_t i) {
  int depth = 1;
  for (; i < t.size() && depth > 0; ++i) {
    if (t[i] == '<') ++depth;
    if (t[i] == '>') --depth;
    if (t[i] == ';' || t[i] == '{') return std::string_view::npos;
  }
  return i;
}

std::size_t word_end(std::string_view t, std::size_t i) {
  while (i < t.size() && (word_char(t[i]) || t[i] == ':')) ++i;
  return i;
}

// The functions of `code` that answer a Result and read the store: their parameters name the
// store, a sweep's handle or a verb's context; with `members`, every one declared (the store's
// own interface).
void collect_readers(std::string_view code, bool members, std::set<std::string>& out) {
  for (std::size_t at = code.find("Result<"); at != std::string_view::npos; at = code.find("Result<", at + 1)) {
    if (at > 0 && (word_char(code[at - 1]) || code[at - 1] == ':')) continue;
    const std::size_t close = past_angle(code, at + 7);
    if (close == std::string_view::npos) continue;
    const std::size_t name = skip_space(code, close);
    const std::size_t end = word_end(code, name);
    if (end == name || skip_space(code, end) >= code.size() || code[skip_space(code, end)] != '(') continue;
    const std::size_t open = skip_space(code, end);
    const std::size_t params_end = past_close(code, open + 1);
    const std::string_view params = code.substr(open, params_end - open);
    std::string n(code.substr(name, end - name));
    if (const auto colons = n.rfind("::"); colons != std::string::npos) n = n.substr(colons + 2);
    // Names the standard containers answer too are no reader's by themselves.
    if (n.empty() || n == "operator" || n == "contains" || n == "find" || n == "count" || n == "load") continue;
    if (members || params.find("StateDb") != std::string_view::npos ||
        params.find("SweepHandle") != std::string_view::npos || params.find("VerbCtx") != std::string_view::npos)
      out.insert(n);
  }
}

// The functions of `code` that take a Result as a parameter: what they make of its failure is
// their own, so a reader's answer handed to one straight from its call is a default unseen.
void collect_consumers(std::string_view code, std::set<std::string>& out) {
  static const std::regex decl(R"(\b([A-Za-z_]\w*)\s*\(\s*const\s+Result\s*<)");
  for (std::regex_iterator<std::string_view::const_iterator> m(code.begin(), code.end(), decl), e; m != e; ++m)
    out.insert((*m)[1].str());
}

// Whether `expr` (an initializer, up to its end) is one call of a reader and nothing more:
// `read(...)`, `db.read(...)`, `x->y.read(...)` or `c.view.read<&read>(...)`.
bool is_reader_call(std::string_view expr, const std::set<std::string>& readers) {
  static const std::regex call(R"(^\s*(?:[A-Za-z_][\w:]*(?:\s*\(\s*\))?\s*(?:\.|->)\s*)*(?:read\s*<\s*&\s*(?:[\w]+::)*([A-Za-z_]\w*)\s*>|(?:[\w]+::)*([A-Za-z_]\w*))\s*\()");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(expr.begin(), expr.end(), m, call)) return false;
  const std::string name = m[1].matched ? m[1].str() : m[2].str();
  if (!readers.contains(name)) return false;
  const std::size_t end = past_close(expr, static_cast<std::size_t>(m.length(0)));
  return skip_space(expr, end) >= expr.size();
}

// The index of the `;` (or, in an if's initializer, the `;` or `)`) ending the expression at `i`.
std::size_t expression_end(std::string_view t, std::size_t i) {
  for (int depth = 0; i < t.size(); ++i) {
    if (t[i] == '(' || t[i] == '[' || t[i] == '{') ++depth;
    else if (t[i] == ')' || t[i] == ']' || t[i] == '}') {
      if (depth == 0) return i;
      --depth;
    } else if (depth == 0 && t[i] == ';') {
      return i;
    }
  }
  return i;
}

// The end of the block holding `i`.
std::size_t block_end(std::string_view t, std::size_t i) {
  for (int depth = 0; i < t.size(); ++i) {
    if (t[i] == '{') ++depth;
    if (t[i] == '}' && depth-- == 0) return i;
  }
  return i;
}

// The statement that follows an if's condition ending at `i`: a block's text, or one statement.
std::string_view body_after(std::string_view t, std::size_t i) {
  i = skip_space(t, i);
  if (i < t.size() && t[i] == '{') return t.substr(i, past_close(t, i + 1) - i);
  return t.substr(i, expression_end(t, i) + 1 - i);
}

bool mentions(std::string_view text, std::string_view var) {
  for (std::size_t at = text.find(var); at != std::string_view::npos; at = text.find(var, at + 1)) {
    const bool before = at == 0 || !word_char(text[at - 1]);
    const bool after = at + var.size() >= text.size() || !word_char(text[at + var.size()]);
    if (before && after) return true;
  }
  return false;
}

// Whether a body leaves the place (returns, or goes on to the next row or out of a loop).
bool leaves(std::string_view body) {
  static const std::regex out(R"(\b(return|co_return|continue|break)\b)");
  return std::regex_search(body.begin(), body.end(), out);
}

// Whether a body hands `var`'s failure on: a return names it (its error, or it); or it is
// wrapped (the body reads its error and returns a failure); or it is kept for the caller in
// a cell (`bad = …var.error()…`, `bad.emplace(…var…)`); or it is the text-less store error
// some stores answer ("database error").
bool passes_on(std::string_view body, std::string_view var) {
  static const std::regex ret(R"(\b(?:co_)?return\b)");
  bool failure_returned = false;
  for (std::regex_iterator<std::string_view::const_iterator> r(body.begin(), body.end(), ret), e; r != e; ++r) {
    const std::size_t at = static_cast<std::size_t>(r->position(0));
    const std::string_view expr = body.substr(at, expression_end(body, at) - at);
    if (mentions(expr, var)) return true;
    if (expr.find("fail(") != std::string_view::npos || expr.find("unexpected(") != std::string_view::npos)
      failure_returned = true;
    if (expr.find("DatabaseError()") != std::string_view::npos) return true;
  }
  const std::regex cell("\\w+\\s*(?:=|\\.\\s*emplace\\s*\\()[^;]*\\b" + std::string(var) + "\\s*\\.\\s*error\\s*\\(");
  if (std::regex_search(body.begin(), body.end(), cell)) return true;
  return failure_returned && mentions(body, var);
}

// Whether a body keeps only `var`'s failure's text in a cell (`why = …var.error().message()…`):
// the error itself is gone, and what the code makes of the text is a skip or a log line.
bool keeps_only_text(std::string_view body, std::string_view var) {
  const std::regex text("\\w+\\s*=[^;=][^;]*\\b" + std::string(var) +
                        "\\s*\\.\\s*error\\s*\\(\\s*\\)\\s*\\.\\s*message\\s*\\(");
  return std::regex_search(body.begin(), body.end(), text);
}

const std::set<std::string>& tree_consumers();

// The lines of `source` where a reader's failure becomes a value.
std::vector<std::size_t> defaulted_failures(std::string_view source, const std::set<std::string>& readers) {
  const std::string code = code_of(source);
  const std::string_view t = code;
  std::vector<std::size_t> lines;
  const auto flag = [&](std::size_t at) {
    const std::size_t line = line_of(t, at);
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  };

  // `.value_or(` straight on a reader's call.
  static const std::regex value_or(R"(\)\s*\.\s*value_or\s*\()");
  for (std::regex_iterator<std::string_view::const_iterator> m(t.begin(), t.end(), value_or), e; m != e; ++m) {
    // Back from the `)` to its `(`, then to the start of the call.
    std::size_t close = static_cast<std::size_t>(m->position(0));
    int depth = 0;
    std::size_t open = close;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (t[i] == ')') ++depth;
      if (t[i] == '(' && --depth == 0) {
        open = i;
        break;
      }
    }
    std::size_t start = open;
    while (start > 0 && (word_char(t[start - 1]) || t[start - 1] == ':' || t[start - 1] == '.' ||
                         t[start - 1] == '>' || t[start - 1] == '-' || t[start - 1] == '<' || t[start - 1] == '&'))
      --start;
    if (is_reader_call(t.substr(start, close + 1 - start), readers)) flag(close);
  }

  // `consume(read(...))`: a reader's answer handed straight to a function that takes a Result.
  static const std::regex call(R"(\b([A-Za-z_]\w*)\s*\()");
  for (std::regex_iterator<std::string_view::const_iterator> m(t.begin(), t.end(), call), e; m != e; ++m) {
    if (!tree_consumers().contains((*m)[1].str())) continue;
    const std::size_t arg = static_cast<std::size_t>(m->position(0) + m->length(0));
    std::size_t end = arg;
    for (int depth = 0; end < t.size(); ++end) {
      if (t[end] == '(') ++depth;
      if (t[end] == ')' && depth-- == 0) break;
      if (t[end] == ',' && depth == 0) break;
    }
    if (is_reader_call(t.substr(arg, end - arg), readers)) flag(arg);
  }

  // `if (!read(...))`: its failure is lost with the branch.
  static const std::regex negated_call(R"(\bif\s*\(\s*!\s*)");
  for (std::regex_iterator<std::string_view::const_iterator> m(t.begin(), t.end(), negated_call), e; m != e; ++m) {
    const std::size_t at = static_cast<std::size_t>(m->position(0) + m->length(0));
    const std::size_t end = expression_end(t, at);
    std::string_view operand = t.substr(at, end - at);
    // Up to the first `&&` or `||` at depth 0: the negated operand.
    int depth = 0;
    for (std::size_t i = 0; i + 1 < operand.size(); ++i) {
      if (operand[i] == '(') ++depth;
      if (operand[i] == ')') --depth;
      if (depth == 0 && (operand.compare(i, 2, "&&") == 0 || operand.compare(i, 2, "||") == 0)) {
        operand = operand.substr(0, i);
        break;
      }
    }
    if (is_reader_call(operand, readers)) flag(at);
  }

  // A variable bound to a reader's answer, and what the code after it makes of a failure.
  static const std::regex binding(R"((\bif\s*\(\s*)?(?:const\s+)?\bauto\s*&{0,2}\s*([A-Za-z_]\w*)\s*=\s*)");
  for (std::regex_iterator<std::string_view::const_iterator> m(t.begin(), t.end(), binding), e; m != e; ++m) {
    const std::string var = (*m)[2].str();
    const std::size_t init = static_cast<std::size_t>(m->position(0) + m->length(0));
    const std::size_t init_end = expression_end(t, init);
    if (!is_reader_call(t.substr(init, init_end - init), readers)) continue;
    const bool in_if = (*m)[1].matched;
    std::size_t scope = init_end + 1;
    const std::size_t scope_end = block_end(t, scope);
    if (in_if && init_end < t.size() && t[init_end] == ')') {
      flag(init);  // `if (auto r = read())`: its failure is the branch not taken
      continue;
    }
    if (in_if && init_end < t.size() && t[init_end] == ';') {
      // `if (auto r = read(); r && …)`: the condition is the first use.
      const std::size_t cond = skip_space(t, init_end + 1);
      if (t.compare(cond, var.size(), var) == 0 && !word_char(t[cond + var.size()])) flag(init);
      continue;
    }
    bool handled = false;
    static const std::regex use(R"(\bif\s*\(|\?|\.\s*value_or\s*\(|!\s*[A-Za-z_]\w*\s*\|\||\b[A-Za-z_]\w*\s*&&)");
    const std::string_view rest = t.substr(scope, scope_end - scope);
    std::size_t in_condition_until = 0;  // the tokens inside an if's condition are the if's
    for (std::regex_iterator<std::string_view::const_iterator> u(rest.begin(), rest.end(), use), ue; u != ue && !handled;
         ++u) {
      const std::size_t at = scope + static_cast<std::size_t>(u->position(0));
      const std::string tok = u->str();
      if (at < in_condition_until) continue;
      if (tok.ends_with("||") || tok.ends_with("&&")) {
        // `!r || …` or `r && …` in an expression: its failure reads as the one answer.
        static const std::regex word(R"([A-Za-z_]\w*)");
        std::smatch w;
        if (std::regex_search(tok, w, word) && w.str() == var && (at == 0 || !word_char(t[at - 1]))) {
          flag(at);
          handled = true;
        }
        continue;
      }
      if (tok.find("value_or") != std::string::npos) {
        // `r.value_or(` with r this variable.
        std::size_t b = at;
        while (b > scope && std::isspace(static_cast<unsigned char>(t[b - 1]))) --b;
        if (b >= var.size() && t.compare(b - var.size(), var.size(), var) == 0 &&
            (b == var.size() || !word_char(t[b - var.size() - 1])))
          flag(at);
        continue;
      }
      if (tok == "?") {
        // `r ? *r : x`
        std::size_t b = at;
        while (b > scope && std::isspace(static_cast<unsigned char>(t[b - 1]))) --b;
        if (b >= var.size() && t.compare(b - var.size(), var.size(), var) == 0 && !word_char(t[b - var.size() - 1]))
          flag(at);
        continue;
      }
      const std::size_t open = at + tok.size() - 1;
      const std::size_t close = past_close(t, open + 1) - 1;
      in_condition_until = close;
      const std::string_view cond = t.substr(open + 1, close - open - 1);
      static const std::regex negated(R"(^\s*!\s*([A-Za-z_]\w*)\b)");
      static const std::regex asserted(R"(^\s*([A-Za-z_]\w*)\s*&&)");
      std::match_results<std::string_view::const_iterator> c;
      if (std::regex_search(cond.begin(), cond.end(), c, negated) && c[1].str() == var) {
        // Asking whether this node's store failed tells a malformed value from a failure.
        if (cond.find("moved()") != std::string_view::npos) {
          handled = true;
          continue;
        }
        const std::string_view body = body_after(t, close + 1);
        if (!leaves(body)) {
          // It noted the failure and goes on: what comes next decides, unless what it noted is
          // the failure's text (a reason to skip, a line to log) in place of the error.
          if (keeps_only_text(body, var)) {
            flag(at);
            handled = true;
          }
          continue;
        }
        if (passes_on(body, var)) {
          handled = true;
          continue;
        }
        flag(at);
        handled = true;
      } else if (std::regex_search(cond.begin(), cond.end(), c, asserted) && c[1].str() == var) {
        flag(at);
        handled = true;
      }
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The consumers of a Result in the whole source tree (with the table's own).
const std::set<std::string>& tree_consumers() {
  static const std::set<std::string> consumers = [] {
    std::set<std::string> out{"consume"};
    for (const auto& e : fs::recursive_directory_iterator(kRoot / "src")) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      collect_consumers(code_of(text_of(e.path())), out);
    }
    return out;
  }();
  return consumers;
}

// The reader names of the whole source tree.
const std::set<std::string>& tree_readers() {
  static const std::set<std::string> readers = [] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(kRoot / "src")) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      collect_readers(code_of(text_of(e.path())), false, out);
    }
    // The store's own interface: its class body in db.hpp.
    const std::string db = code_of(text_of(kRoot / "src/state/db.hpp"));
    const std::size_t from = db.find("class StateDb {");
    if (from != std::string::npos) collect_readers(std::string_view(db).substr(from, db.find("\n};", from) - from), true, out);
    return out;
  }();
  return readers;
}

// The sources of the apply path (the state engine, its families and stores, the store) and of
// the submission path (the RPC submission and its guards, the server builder, the node's apply
// and inbound loops).
std::vector<fs::path> path_sources() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src/state")) {
    if (e.is_regular_file() && e.path().extension() == ".cpp") out.push_back(e.path());
  }
  for (const char* f : {"src/rpc/submit.cpp", "src/rpc/submit_guards.cpp", "src/rpc/builder.cpp",
                        "src/rpc/parent_choice.cpp", "src/node/apply_loop.cpp", "src/node/inbound_loop.cpp",
                        "src/node/local_ingress.cpp", "src/node/stored_copy.cpp", "src/node/submit_lane.cpp"})
    out.push_back(kRoot / f);
  std::sort(out.begin(), out.end());
  return out;
}

// Places the scan names that are no default of a store error on these paths, each with why: a
// line's code (spaces squeezed) within its file.
struct Allowed {
  const char* file;
  const char* code;
  const char* why;
};
constexpr Allowed kAllowed[] = {
    {"src/node/inbound_loop.cpp", "if (!v) return std::nullopt;",
     "a peer's vertex request the store cannot answer is not answered (and not charged as a miss)"},
    {"src/node/inbound_loop.cpp", "if (!found) return std::nullopt;", "the same, for the request's admission"},
    {"src/node/inbound_loop.cpp", "if (!tips) return out;", "a tip announcement the store cannot make is not made"},
    {"src/node/inbound_loop.cpp", "if (auto tips = db_.get_dag_tips()) add(out, PublishMsg{p2p::SyncTips{*tips}});",
     "the same, at a sync timeout"},
    {"src/node/inbound_loop.cpp", "if (!tips) return;", "a RequestTips the store cannot answer is not answered"},
    {"src/state/engine/engine.cpp", "return root ? *root : Bytes32{};",
     "genesis_params_root_or_zero: the tests' and benches' signing helper, no reader of the node"},
    {"src/state/db_vertices.cpp", "return r && *r;", "has_vertex: the tests' presence check, no reader of the node"},
    {"src/node/inbound_loop.cpp", "if (const auto stored = db_.vertex_exists(tx->tx_id); stored && !*stored) {",
     "a back-fill vertex whose presence the store cannot read is not fresh, so the request times out and is asked "
     "again, and is not noted as named; the vertex itself goes on to the apply loop, which meets the failure as its own"},
    {"src/node/inbound_loop.cpp", "if (const auto held = db_.vertex_exists(t); held && *held) continue;",
     "an announced tip whose presence the store cannot read is noted as named, as one not stored: the note orders "
     "asks and answers nothing; the answer to the announcement meets the failure as its own just after"},
    {"src/node/apply_loop.cpp", "if (!stored) {",
     "parent_evidence: a want whose other parent the store cannot read stays a lone vertex's, the failure told to "
     "the store's health and counted there; the child's own apply meets it as its own"},
    {"src/node/apply_loop.cpp", "if (!found) {",
     "applied_in_place: a nonce whose applied transaction the store cannot read names none; the failure is "
     "told to the store's health (its signal red) and the refusal stands"},
    {"src/node/apply_loop.cpp", "if (const auto stored = db.vertex_exists(tx.tx_id); stored && *stored) {",
     "keep: a copy of a stored vertex is settled; a presence the store cannot read is the next branch's (a "
     "peer's vertex dropped with the store's health told, a wallet's kept)"},
    {"src/node/apply_loop.cpp", "if (!opened) {",
     "file: the kept file that cannot be opened is said as an error and left for the next start; this run "
     "keeps in memory"},
    {"src/node/stored_copy.cpp", "return copy && !*copy;",
     "relay_chargeable: a peer is charged only when the store says the relay is no copy"},
    {"src/state/engine/supply_tracker.cpp", "if (!ledger) {",
     "verify: the tracker's own cross-check of an answer against a walk (off under a read hook); a walk "
     "that fails is a difference it reports, no value"},
    {"src/state/families/governance/commons.cpp", "} else if (auto plan = admit_commons_effect(sweep.view(), p, at); plan) {",
     "the else hands a store or decode failure on (fails_the_pass)"},
};

std::string squeezed(std::string_view s) {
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

bool allowed(const std::string& file, std::string_view line) {
  const std::string code = squeezed(line);
  return std::any_of(std::begin(kAllowed), std::end(kAllowed), [&](const Allowed& a) {
    return file == a.file && code.find(a.code) != std::string::npos;
  });
}

TEST(LocalFaultScan, NoReaderOnTheApplyOrSubmissionPathTurnsTheStoresErrorIntoADefault) {
  const std::set<std::string>& readers = tree_readers();
  // The scan knows the readers it must: the store's own and the families'.
  for (const char* r : {"get_meta", "get_account", "get", "scan_prefix", "get_vertex", "get_dag_tips",
                        "read_halt_intervals", "get_group", "genesis_params_root", "list_identity_entries"})
    EXPECT_TRUE(readers.contains(r)) << r;
  std::size_t files = 0;
  std::string found;
  for (const fs::path& p : path_sources()) {
    ++files;
    const std::string text = text_of(p);
    const std::string file = fs::relative(p, kRoot).string();
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t nl = std::min(text.find('\n', at), text.size());
      lines.push_back(std::string_view(text).substr(at, nl - at));
      at = nl + 1;
    }
    for (std::size_t line : defaulted_failures(text, readers))
      if (!allowed(file, lines[line - 1])) found += "\n  " + file + ":" + std::to_string(line) + ": " + squeezed(lines[line - 1]);
  }
  EXPECT_GT(files, 200u);
  EXPECT_TRUE(found.empty()) << "a store's error read as a default:" << found;
  // Every allowed place is still in the tree: an entry the code no longer holds is dropped.
  for (const Allowed& a : kAllowed)
    EXPECT_NE(squeezed(code_of(text_of(kRoot / a.file))).find(a.code), std::string::npos) << a.file << ": " << a.code;
}

TEST(LocalFaultScan, TheScanTellsADefaultedFailureFromOneThatIsPassedOn) {
  const std::set<std::string> readers = {"get_meta", "get_account", "read_halt_intervals", "get_group"};
  struct Case {
    const char* code;
    bool flagged;
  };
  const Case cases[] = {
      // Defaulted.
      {"auto v = db.get_meta(k).value_or(std::nullopt);", true},
      {"x = c.view.read<&get_group>(id).value_or(std::nullopt);", true},
      {"{ auto raw = db.get_meta(k); if (!raw || !*raw) return kSealed; }", true},
      {"{ auto raw = db.get_meta(k); if (!raw) continue; }", true},
      {"{ auto a = db.get_account(id); if (!a) { log(a.error()); continue; } }", true},
      {"{ auto g = db.get_group(id); if (!g) return SignerCount{0, 1}; }", true},
      {"{ auto w = c.view.read<&get_meta>(k); if (!w) return fail(refuse<Other>()); }", true},
      {"{ const auto on = db.get_meta(k); const bool b = on ? true : false; }", true},
      {"{ auto list = read_halt_intervals(db); auto n = list.value_or(std::vector<int>{}); }", true},
      {"if (auto root = db.get_meta(k); root && *root && (*root)->size() == 32) copy();", true},
      {"if (auto raw = db.get_meta(k)) use(*raw);", true},
      {"if (!read_halt_intervals(db)) return false;", true},
      {"const bool on = consume(db.get_meta(k));", true},
      {"{ auto hit = read_halt_intervals(db); const bool halted = !hit || hit->empty(); }", true},
      {"{ auto raw = db.get_meta(k); return raw && *raw; }", true},
      {"{ auto hit = read_halt_intervals(db); if (!hit) return fail(hit.error()); const bool b = !hit || x; }", false},
      {"if (!read_halt_intervals(db) || late) { log(); return false; }", true},
      {"{ auto raw = db.get_meta(k); if (raw && *raw) use(**raw); }", true},
      // Passed on, or asked first whether the store failed.
      {"auto v = TESMIR_TRY(db.get_meta(k));", false},
      {"{ auto raw = db.get_meta(k); if (!raw) return fail(raw.error()); if (!*raw) return kSealed; }", false},
      {"{ auto raw = db.get_meta(k); if (!raw) return std::unexpected(read_internal(raw.error())); }", false},
      {"{ auto a = db.get_account(id); if (!a) return a; }", false},
      {"{ auto g = db.get_group(id); if (!g && mark.moved()) return fail(std::move(g.error())); if (!g) return d; }",
       false},
      {"{ auto raw = db.get_meta(k); if (!raw) return fail(raw.error()); if (raw && *raw) use(**raw); }", false},
      {"{ auto r = db.get_meta(k); if (!r) co_return std::unexpected(r.error().message()); }", false},
      {"{ auto a = db.get_account(id); if (!a) { bad = read_error(a.error()); return false; } }", false},
      {"{ auto a = db.get_account(id); if (!a) { const auto* t = a.error().field(\"0\"); return fail(wrap(t)); } }",
       false},
      {"{ auto m = c.view.read<&get_meta>(k); if (!m) return fail(TesmirError::DatabaseError()); }", false},
      {"{ auto a = db.get_account(id); if (!a) note(a.error()); else use(*a); }", false},
      {"{ auto c = engine.db().get_meta(k); if (!c || **c == p) return true; }", true},
      {"{ auto hit = read_halt_intervals(db); if (!hit) log(hit.error()); const bool halted = !hit || x; }", true},
      // Leaving with the error only logged, or wrapped into a refusal of another kind.
      {"{ auto a = db.get_account(id); if (!a) { log(a.error().message()); return false; } }", true},
      // Going on with the failure's text kept as a reason to skip the row, or with the error kept
      // for the return that follows.
      {"{ auto a = db.get_account(id); std::optional<std::string> why; if (!a) { why = fmt::format(\"lookup failed: "
       "{}\", a.error().message()); } else if (bad(*a)) { why = \"bad\"; } if (why) { log(*why); continue; } }",
       true},
      {"{ auto a = db.get_account(id); std::optional<TesmirError> bad; if (!a) { bad = a.error(); } if (bad) return "
       "fail(*bad); }",
       false},
      // Not a reader: a codec's answer keeps its fallback.
      {"{ auto d = decode_thing(bytes); if (!d) return fallback; }", false},
      {"auto v = parse(bytes).value_or(0);", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!defaulted_failures(c.code, readers).empty(), c.flagged) << c.code;
}

}  // namespace
}  // namespace local_fault_scan_cases
}  // namespace tesmir::engine::testing
