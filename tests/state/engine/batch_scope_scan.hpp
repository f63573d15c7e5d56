#pragma once
// Reads what a source leaves in the scope it shares with the other sources of its batch: the
// names it defines for itself alone (in an anonymous namespace, or `static` at namespace scope),
// the using-directives it puts at namespace scope, and the functions it offers every source (a
// header's declarations). A batch is one translation unit, so a
// second source's helper of the same name joins the first one's overload set, and a directive
// reaches every source after it: the call a source makes alone is not the call it makes there.
//
// A light reader, not a parser: comments, literals and preprocessor lines are blanked, braces
// are counted, and a statement at namespace scope is read for the one name it introduces.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tesmir::engine::testing::batch_scope {

struct FileLocal {
  std::string name;
  int line = 0;
  // For a using-declaration (`using a::b;`), what it names: two sources that bring the same
  // entity in agree, but one that brings a name in beside another's helper of that name
  // mixes the two in one overload set.
  std::string brings;
  bool function = false;
  // A function's parameter types as written, one token apart, each parameter's name and
  // default left out ("const Bytes32 & , u128"): what tells two overloads of one name apart.
  std::string params;
  // How an offered function is written: a declaration alone (no body), and `inline` or a
  // template: the forms a compiler's check for a previous declaration lets pass.
  bool declaration_alone = false;
  bool inline_or_template = false;
  // A variable that can be called (a closure, a function pointer or reference, a std::function,
  // any variable whose type is deduced, or an object of a type this text or one handed to the
  // scan gives a call operator): an unqualified call of a later source finds it as it would a
  // function, and stops there, yet the build's check for a previous declaration looks at
  // functions alone.
  bool callable_variable = false;
  // The named namespace an offered function or variable stands in ("tesmir::records"): a
  // header's declaration of the same name and parameters in another namespace declares another
  // function.
  std::string ns{};
};

struct Scan {
  // Each name once, at its first definition or declaration: those of an anonymous namespace
  // (an unscoped enumeration's enumerators too), `static` ones, and the names using-
  // declarations at namespace scope bring in.
  std::vector<FileLocal> names;
  std::vector<int> using_directives;   // the lines of `using namespace` at namespace scope
  // The functions declared or defined at namespace scope that every source of a batch can reach
  // (outside an anonymous namespace, not `static`), each name once: what a header offers, and
  // what a source defines for others to call.
  std::vector<FileLocal> functions;
  // Every overload among them, in order: each declaration or definition of a function at
  // namespace scope outside an anonymous namespace and not `static`; and each callable
  // variable there (`callable_variable`), which a later source's call reaches as it would one.
  std::vector<FileLocal> offered;
  // The classes this text gives a call operator, and the aliases it names for a callable type:
  // an object of one, in another source of the batch, is a callable variable there too.
  std::vector<std::string> callable_types;
};

namespace detail {

struct Token {
  std::string text;
  int line = 0;
};

inline bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The tokens of a source: identifiers and numbers whole, `::` and `->` as one, every other
// character alone; comments, literals (a literal becomes one `""` token) and directives dropped.
inline std::vector<Token> tokens_of(std::string_view t) {
  std::vector<Token> out;
  int line = 1;
  bool line_start = true;
  std::size_t i = 0;
  const auto skip_to = [&](std::size_t end) {
    for (; i < end && i < t.size(); ++i) line += t[i] == '\n';
  };
  while (i < t.size()) {
    const char ch = t[i];
    if (ch == '\n') {
      ++line;
      ++i;
      line_start = true;
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      ++i;
      continue;
    }
    if (line_start && ch == '#') {  // a directive, with its continuation lines
      while (i < t.size() && !(t[i] == '\n' && t[i - 1] != '\\')) skip_to(i + 1);
      continue;
    }
    line_start = false;
    if (t.substr(i, 2) == "//") {
      while (i < t.size() && t[i] != '\n') ++i;
    } else if (t.substr(i, 2) == "/*") {
      const std::size_t end = t.find("*/", i + 2);
      skip_to(end == std::string_view::npos ? t.size() : end + 2);
    } else if (ch == 'R' && i + 1 < t.size() && t[i + 1] == '"' && !(i > 0 && ident_char(t[i - 1]))) {
      const std::size_t open = t.find('(', i);
      const std::string close = ")" + std::string(t.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t end = t.find(close, open);
      out.push_back({"\"\"", line});
      skip_to(end == std::string_view::npos ? t.size() : end + close.size());
    } else if (ch == '"' || (ch == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(t[i - 1]))))) {
      // A digit separator (1'000) follows a digit; a literal does not.
      out.push_back({"\"\"", line});
      ++i;
      while (i < t.size() && t[i] != ch) i += t[i] == '\\' ? 2 : 1;
      ++i;
      while (i < t.size() && ident_char(t[i])) ++i;  // a literal's suffix (""sv)
    } else if (ident_char(ch)) {
      const std::size_t b = i;
      while (i < t.size() && (ident_char(t[i]) || (t[i] == '\'' && std::isdigit(static_cast<unsigned char>(t[b])))))
        ++i;
      out.push_back({std::string(t.substr(b, i - b)), line});
    } else if (t.substr(i, 2) == "::" || t.substr(i, 2) == "->") {
      out.push_back({std::string(t.substr(i, 2)), line});
      i += 2;
    } else {
      out.push_back({std::string(1, ch), line});
      ++i;
    }
  }
  return out;
}

inline bool is_ident(const std::string& s) {
  return !s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_');
}

inline bool is_keyword(const std::string& s) {
  for (std::string_view k : {"const", "constexpr", "consteval", "constinit", "static", "inline", "extern", "volatile",
                             "auto", "void", "bool", "char", "int", "long", "short", "unsigned", "signed", "float",
                             "double", "decltype", "alignas", "noexcept", "requires", "typename", "template",
                             "struct", "class", "enum", "union", "operator", "return", "sizeof", "mutable",
                             "thread_local", "final", "override", "explicit", "virtual", "using", "typedef",
                             "namespace", "static_assert", "__attribute__"})
    if (s == k) return true;
  return false;
}

// A macro's name, as a statement that only invokes one would show it.
inline bool is_macro_like(const std::string& s) {
  bool lower = false;
  for (char c : s) lower |= std::islower(static_cast<unsigned char>(c)) != 0;
  return !lower;
}

// One statement at namespace scope: its tokens up to the `;` or `{` that ends it.
using Stmt = std::vector<const Token*>;

// The statement without its template head, attributes and alignment specifiers.
inline Stmt plain(const Stmt& s) {
  Stmt out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string& x = s[i]->text;
    if (x == "template" && i + 1 < s.size() && s[i + 1]->text == "<") {
      int depth = 0;
      for (++i; i < s.size(); ++i) {
        const std::string& y = s[i]->text;
        depth += y == "<" || y == "(" ? 1 : y == ">" || y == ")" ? -1 : 0;
        if (depth == 0) break;
      }
      continue;
    }
    if (x == "[" && i + 1 < s.size() && s[i + 1]->text == "[") {
      int depth = 0;
      for (; i < s.size(); ++i) {
        depth += s[i]->text == "[" ? 1 : s[i]->text == "]" ? -1 : 0;
        if (depth == 0) break;
      }
      continue;
    }
    if ((x == "alignas" || x == "__attribute__") && i + 1 < s.size() && s[i + 1]->text == "(") {
      int depth = 0;
      for (++i; i < s.size(); ++i) {
        depth += s[i]->text == "(" ? 1 : s[i]->text == ")" ? -1 : 0;
        if (depth == 0) break;
      }
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The name a namespace-scope statement introduces, and whether it says `static`; empty for a
// definition of something declared elsewhere (a qualified name), an explicit instantiation, a
// using-declaration or directive, an assertion, a macro's invocation.
struct Introduced {
  std::string name;
  const Token* at = nullptr;
  bool is_static = false;
  std::string brings;       // a using-declaration's entity
  bool enumeration = false;  // an unscoped enumeration, whose enumerators follow
  bool function = false;     // the name's declarator takes parameters
  std::string params{};      // a function's parameter types (FileLocal::params)
  bool inline_or_template = false;
  // A variable's: callable by the form of its type or initialiser alone (a closure, `+[]`, a
  // function pointer or reference, a std::function, a deduced type), and the name its type is
  // spelled with (the last one before the declarator's).
  bool closure = false;
  std::string type{};
  bool c_linkage = false;  // declared `extern "C"`
};

// The parameter types of the list that opens at `s[open]` (a `(`).
inline std::string parameter_types(const Stmt& s, std::size_t open) {
  std::vector<std::vector<std::string>> params(1);
  int depth = 0;
  bool in_default = false;
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    const std::string& x = s[i]->text;
    if (depth == 0 && x == ")") break;
    depth += x == "(" || x == "<" || x == "[" || x == "{" ? 1 : x == ")" || x == ">" || x == "]" || x == "}" ? -1 : 0;
    if (depth == 0 && x == ",") {
      params.emplace_back();
      in_default = false;
      continue;
    }
    if (depth == 0 && x == "=") in_default = true;
    if (!in_default) params.back().push_back(x);
  }
  if (params.size() == 1 && (params[0].empty() || (params[0].size() == 1 && params[0][0] == "void"))) return {};
  std::string out;
  for (std::size_t n = 0; n < params.size(); ++n) {
    std::vector<std::string>& p = params[n];
    // A parameter's name: a last identifier after a type (not a keyword, nor a name's tail).
    if (p.size() >= 2 && is_ident(p.back()) && !is_keyword(p.back()) && p[p.size() - 2] != "::") p.pop_back();
    if (n > 0) out += " , ";
    // Qualifiers left out (`state::StateDb` and `StateDb` are one type to a source of the
    // namespace), so that a header and its source agree however each spells the name.
    std::string type;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == "::" || (i + 1 < p.size() && p[i + 1] == "::")) continue;
      type += (type.empty() ? "" : " ") + p[i];
    }
    out += type;
  }
  return out;
}

inline Introduced introduced(const Stmt& raw) {
  Stmt s = plain(raw);
  // `extern` (and `extern "C"`) before a declaration leaves what it declares as it is: a
  // function of external linkage, offered to every source; an explicit instantiation's
  // declaration introduces nothing.
  bool c_linkage = false;
  if (!s.empty() && s[0]->text == "extern") {
    if (s.size() > 1 && s[1]->text == "template") return {};
    c_linkage = s.size() > 1 && s[1]->text == "\"\"";
    s.erase(s.begin(), s.begin() + (c_linkage ? 2 : 1));
  }
  if (s.empty()) return {};
  const std::string& first = s[0]->text;
  if (first == "template" || first == "static_assert" || first == "friend" || first == "extern") return {};
  if (first == "using") {  // `using X = ...;` names X, `using a::b;` brings b in; directives are apart
    if (s.size() >= 3 && is_ident(s[1]->text) && s[2]->text == "=") return {s[1]->text, s[1], false, {}, false};
    if (s.size() >= 2 && (s[1]->text == "namespace" || s[1]->text == "enum")) return {};
    std::string brings;
    for (std::size_t i = 1; i < s.size(); ++i)
      if (s[i]->text != "typename") brings += s[i]->text;
    if (s.size() >= 3 && s[s.size() - 2]->text == "::" && is_ident(s.back()->text))
      return {s.back()->text, s.back(), false, brings.starts_with("::") ? brings.substr(2) : brings, false};
    return {};
  }
  if (first == "namespace") {  // an alias: `namespace x = a::b;`
    if (s.size() >= 3 && s[2]->text == "=") return {s[1]->text, s[1], false, {}, false};
    return {};
  }
  bool is_static = false;
  // A type: `struct X`, `enum class X : T`, `class [[nodiscard]] X final : Base`.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string& x = s[i]->text;
    if (x == "static") is_static = true;
    if (x == "struct" || x == "class" || x == "union" || x == "enum") {
      std::size_t j = i + 1;
      const bool scoped = x == "enum" && j < s.size() && (s[j]->text == "class" || s[j]->text == "struct");
      if (scoped) ++j;
      Introduced in;
      in.is_static = is_static;
      in.enumeration = x == "enum" && !scoped;
      if (j < s.size() && is_ident(s[j]->text) && !is_keyword(s[j]->text) &&
          (j + 1 == s.size() || s[j + 1]->text != "::")) {
        in.name = s[j]->text;
        in.at = s[j];
      }
      return in;
    }
    if (x != "static" && x != "inline" && x != "constexpr" && x != "const" && x != "typedef") break;
  }
  // A function or a variable: the declarator's name is the last identifier before the first
  // `(` or `=` or the end, outside template arguments.
  std::size_t end = s.size();
  int angle = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string& x = s[i]->text;
    if (x == "static") is_static = true;
    if (x == "operator") {  // `operator<(`, `operator()(`: the name runs to the parameters
      std::size_t j = i + 1;
      if (j + 1 < s.size() && s[j]->text == "(" && s[j + 1]->text == ")") j += 2;
      while (j < s.size() && s[j]->text != "(") ++j;
      end = j;
      break;
    }
    if (x == "<") ++angle;
    if (x == ">" && angle > 0) --angle;
    if (angle == 0 && (x == "(" || x == "=" || x == ":" || x == ",")) {
      end = i;
      break;
    }
  }
  // A pointer or reference to a function, `R (*name)(params)` or `R (*const name)(params)`: a
  // variable, callable.
  if (end + 3 < s.size() && s[end]->text == "(" && (s[end + 1]->text == "*" || s[end + 1]->text == "&")) {
    const std::size_t at = end + 2 + (s[end + 2]->text == "const" ? 1 : 0);
    if (at + 1 < s.size() && is_ident(s[at]->text) && !is_keyword(s[at]->text) && s[at + 1]->text == ")") {
      Introduced in{s[at]->text, s[at], is_static, {}, false, false};
      in.closure = true;
      return in;
    }
  }
  std::size_t k = end;
  while (k > 0 && s[k - 1]->text == "]") {  // an array's bounds
    while (k > 0 && s[k - 1]->text != "[") --k;
    if (k > 0) --k;
  }
  if (k > 0 && s[k - 1]->text == ">") {  // a specialisation's arguments
    int depth = 0;
    while (k > 0) {
      const std::string& x = s[--k]->text;
      depth += x == ">" ? 1 : x == "<" ? -1 : 0;
      if (depth == 0) break;
    }
  }
  if (k == 0) return {};
  const Token* name = s[k - 1];
  // `operator==` and its kind.
  for (std::size_t i = 0; i + 1 < k; ++i)
    if (s[i]->text == "operator") {
      std::string op = "operator";
      for (std::size_t j = i + 1; j < k; ++j) op += s[j]->text;
      if (i > 0 && s[i - 1]->text == "::") return {};
      bool inline_or_template = false;
      for (const Token* t : raw) inline_or_template |= t->text == "inline" || t->text == "template";
      return {op,   s[i], is_static, {}, false, true, end < s.size() ? parameter_types(s, end) : std::string(),
              inline_or_template};
    }
  if (!is_ident(name->text) || is_keyword(name->text) || is_macro_like(name->text)) return {};
  if (k >= 2 && (s[k - 2]->text == "::" || s[k - 2]->text == "~")) return {};
  const bool function = end < s.size() && s[end]->text == "(";
  bool inline_or_template = false;
  for (const Token* t : raw) inline_or_template |= t->text == "inline" || t->text == "template";
  for (std::size_t i = 0; i < end; ++i) inline_or_template |= s[i]->text == "inline";
  Introduced in{name->text, name, is_static, {}, false, function, function ? parameter_types(s, end) : std::string(),
                inline_or_template};
  in.c_linkage = c_linkage;
  if (!function) {
    const bool by_closure = end + 1 < s.size() && s[end]->text == "=" &&
                            (s[end + 1]->text == "[" || (s[end + 1]->text == "+" && end + 2 < s.size() &&
                                                         s[end + 2]->text == "["));
    bool by_type = false;  // deduced, or a function wrapper, or a function pointer spelled in its type
    for (std::size_t i = 0; i + 1 < k; ++i) {
      const std::string& x = s[i]->text;
      by_type |= x == "auto" || x == "function" || x == "move_only_function" || x == "copyable_function" ||
                 x == "function_ref" || (x == "(" && (s[i + 1]->text == "*" || s[i + 1]->text == "&"));
    }
    in.closure = by_closure || by_type;
    if (k >= 2 && is_ident(s[k - 2]->text)) in.type = s[k - 2]->text;
  }
  return in;
}

}  // namespace detail

// What `text` (one source or header) defines for itself and directs at namespace scope;
// `callable_types` names classes (and aliases) other texts give a call operator.
inline Scan scan(std::string_view text, const std::vector<std::string>& callable_types_elsewhere = {}) {
  using detail::Stmt;
  using detail::Token;
  const std::vector<Token> toks = detail::tokens_of(text);
  enum class Frame { named, anonymous, linkage, body };
  std::vector<Frame> stack;
  Scan out;
  std::vector<std::string> seen;
  std::vector<std::string> seen_functions;
  std::vector<std::string>& callable_types = out.callable_types;
  std::vector<std::string> names_of_frames;  // a named namespace's name, beside its frame
  const auto callable = [&](const detail::Introduced& in) {
    if (in.function) return false;
    if (in.closure) return true;
    for (const std::string& t : callable_types)
      if (t == in.type) return true;
    for (const std::string& t : callable_types_elsewhere)
      if (t == in.type) return true;
    return false;
  };
  const auto namespace_now = [&] {
    std::string ns;
    for (std::size_t i = 0; i < stack.size(); ++i)
      if (stack[i] == Frame::named) ns += (ns.empty() ? "" : "::") + names_of_frames[i];
    return ns;
  };
  const auto push = [&](Frame f, std::string name = {}) {
    stack.push_back(f);
    names_of_frames.push_back(std::move(name));
  };
  const auto pop = [&] {
    stack.pop_back();
    names_of_frames.pop_back();
  };
  const auto anonymous = [&] {
    for (Frame f : stack)
      if (f == Frame::anonymous) return true;
    return false;
  };
  const auto note = [&](const detail::Introduced& in, bool declaration_alone = false) {
    if (in.name.empty()) return;
    const bool local = in.is_static || !in.brings.empty() || anonymous();
    std::vector<std::string>& names = local ? seen : seen_functions;
    if (!local && !in.function) {
      if (callable(in)) out.offered.push_back({in.name, in.at->line, {}, false, {}, false, false, true, namespace_now()});
      return;
    }
    // A declaration alone of C linkage names a library's function, the one of that name in the
    // program whatever namespace declares it: no source's call reaches another through it.
    const bool libraries = declaration_alone && (in.c_linkage || (!stack.empty() && stack.back() == Frame::linkage));
    if (!local && !libraries)
      out.offered.push_back({in.name, in.at->line, in.brings, in.function, in.params, declaration_alone,
                             in.inline_or_template, false, namespace_now()});
    for (const std::string& s : names)
      if (s == in.name) return;
    names.push_back(in.name);
    (local ? out.names : out.functions).push_back({in.name, in.at->line, in.brings, in.function, in.params});
  };
  Stmt stmt;
  int nest = 0;  // parentheses, brackets and braces open inside the statement
  bool ctor_inits = false;  // the statement is past the `:` of a constructor's initialisers
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const Token& tok = toks[i];
    const std::string& x = tok.text;
    if (!stack.empty() && stack.back() == Frame::body) {  // inside a body or a type: braces only
      if (x == "{") push(Frame::body);
      if (x == "}") pop();
      continue;
    }
    if (nest > 0) {
      nest += x == "(" || x == "[" || x == "{" ? 1 : x == ")" || x == "]" || x == "}" ? -1 : 0;
      stmt.push_back(&tok);
      continue;
    }
    if (x == "(" || x == "[") {
      ++nest;
      stmt.push_back(&tok);
      continue;
    }
    if (x == ":" && !stmt.empty() && stmt.back()->text == ")") ctor_inits = true;
    if (x == "{" && ctor_inits && !stmt.empty() && stmt.back()->text != ")" && stmt.back()->text != "}" &&
        stmt.back()->text != ":") {
      // `: member_{value}`: an initialiser's braces, not the body
      ++nest;
      stmt.push_back(&tok);
      continue;
    }
    if (x == ";") {
      const Stmt p = detail::plain(stmt);
      if (p.size() >= 2 && p[0]->text == "using" && p[1]->text == "namespace") {
        out.using_directives.push_back(p[0]->line);
      } else {
        // An alias of a callable type: an object of it is a callable variable.
        if (p.size() >= 4 && p[0]->text == "using" && detail::is_ident(p[1]->text) && p[2]->text == "=") {
          bool alias_callable = false;
          for (std::size_t j = 3; j < p.size(); ++j) {
            const std::string& y = p[j]->text;
            alias_callable |= y == "function" || y == "move_only_function" || y == "copyable_function" ||
                              y == "function_ref" ||
                              (y == "(" && j + 1 < p.size() && (p[j + 1]->text == "*" || p[j + 1]->text == "&"));
            for (const std::string& t : callable_types_elsewhere) alias_callable |= y == t;
          }
          for (std::size_t j = 3; j < p.size() && !alias_callable; ++j)
            for (const std::string& t : callable_types) alias_callable |= p[j]->text == t;
          if (alias_callable) callable_types.push_back(p[1]->text);
        }
        note(detail::introduced(stmt), true);
      }
      stmt.clear();
      ctor_inits = false;
      continue;
    }
    if (x == "}") {
      if (!stack.empty()) pop();
      stmt.clear();
      ctor_inits = false;
      continue;
    }
    if (x == "{") {
      const Stmt p = detail::plain(stmt);
      Frame f = Frame::body;
      std::string frame_name;
      if (!p.empty() && (p[0]->text == "namespace" || (p[0]->text == "inline" && p.size() > 1 &&
                                                        p[1]->text == "namespace"))) {
        f = p.back()->text == "namespace" ? Frame::anonymous : Frame::named;
        for (std::size_t j = p[0]->text == "inline" ? 2 : 1; j < p.size(); ++j)
          frame_name += p[j]->text == "inline" ? "" : p[j]->text;  // `a::inline b`
      }
      else if (p.size() == 2 && p[0]->text == "extern" && p[1]->text == "\"\"")
        f = Frame::linkage;
      else if (const detail::Introduced in = detail::introduced(stmt); in.enumeration) {
        note(in);
        // The enumerators, each the first name of the list or after a comma, are names of the
        // enclosing namespace.
        int depth = 1;
        bool expect = true;
        for (++i; i < toks.size() && depth > 0; ++i) {
          const std::string& y = toks[i].text;
          if (depth == 1 && expect && detail::is_ident(y)) note({y, &toks[i], false, {}, false});
          expect = depth == 1 && y == ",";
          depth += y == "{" || y == "(" ? 1 : y == "}" || y == ")" ? -1 : 0;
        }
        --i;  // the enumeration's closing brace has been read
        stmt.clear();
        ctor_inits = false;
        continue;
      } else {
        note(in);
        // A class's body: whether it declares a call operator, at its own depth.
        if (in.at != nullptr && !in.function && in.type.empty() && !in.closure) {
          int depth = 0;
          for (std::size_t j = i; j < toks.size(); ++j) {
            const std::string& y = toks[j].text;
            depth += y == "{" ? 1 : y == "}" ? -1 : 0;
            if (depth == 0) break;
            if (depth == 1 && y == "operator" && j + 2 < toks.size() && toks[j + 1].text == "(" &&
                toks[j + 2].text == ")")
              callable_types.push_back(in.name);
          }
        }
      }
      push(f, std::move(frame_name));
      stmt.clear();
      ctor_inits = false;
      continue;
    }
    stmt.push_back(&tok);
  }
  return out;
}

}  // namespace tesmir::engine::testing::batch_scope
