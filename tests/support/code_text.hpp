#pragma once
// A source file's code for the tests that read the tree: its comments and the insides of its
// string and character literals blanked (newlines kept, so that lines still count) and a
// macro's line continuations made blank, so that what is left is brackets, names and
// operators; and the bracket helpers the scans walk it with.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace tesmir::test {

inline bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether the quote at `i` follows a character literal's prefix standing as a word of its own.
inline bool char_prefix(std::string_view t, std::size_t i) {
  std::size_t s = i;
  while (s > 0 && word_char(t[s - 1])) --s;
  const std::string_view w = t.substr(s, i - s);
  return w == "L" || w == "u" || w == "U" || w == "u8";
}

// The code of a source with its comments and the insides of its string and character literals
// blanked (newlines kept, so that lines still count) and a macro's line continuations made blank:
// what is left is brackets, names and operators.
inline std::string code_of(std::string_view t) {
  std::string out(t);
  const std::size_t n = t.size();
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < n; ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  std::size_t i = 0;
  while (i < n) {
    if (t.compare(i, 2, "//") == 0) {
      const std::size_t e = t.find('\n', i);
      const std::size_t end = e == std::string_view::npos ? n : e;
      blank(i, end);
      i = end;
    } else if (t.compare(i, 2, "/*") == 0) {
      const std::size_t e = t.find("*/", i + 2);
      const std::size_t end = e == std::string_view::npos ? n : e + 2;
      blank(i, end);
      i = end;
    } else if (t.compare(i, 2, "R\"") == 0 && (i == 0 || !word_char(t[i - 1]) || t[i - 1] == '8' ||
                                               t[i - 1] == 'L' || t[i - 1] == 'u' || t[i - 1] == 'U')) {
      const std::size_t open = t.find('(', i);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(t.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t e = t.find(close, open);
      const std::size_t end = e == std::string_view::npos ? n : e + close.size();
      blank(i + 2, end - 1);
      i = end;
    } else if (t[i] == '"' || (t[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(t[i - 1])) ||
                                                  char_prefix(t, i)))) {
      // A quote after a digit or letter is a digit separator (1'000), not a literal, unless the
      // letters are a character literal's whole prefix (L'x', u8'x').
      const char q = t[i];
      std::size_t j = i + 1;
      while (j < n && t[j] != q && t[j] != '\n') j += t[j] == '\\' ? 2 : 1;
      blank(i + 1, j);
      i = j + 1;
    } else if (t[i] == '\\' && i + 1 < n && t[i + 1] == '\n') {
      out[i] = ' ';
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

inline bool is_open(char c) { return c == '(' || c == '[' || c == '{'; }
inline bool is_close(char c) { return c == ')' || c == ']' || c == '}'; }

// The index just past the bracket that closes the one opened just before `i`.
inline std::size_t past_close(std::string_view t, std::size_t i) {
  int depth = 1;
  for (; i < t.size() && depth > 0; ++i) {
    if (is_open(t[i])) ++depth;
    if (is_close(t[i])) --depth;
  }
  return i;
}


inline std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

}  // namespace tesmir::test
