/*
 * Fills a row's "{}" marks in one pass from left to right, so a "{}" inside an argument is copied
 * out and not filled again.
 */
#include "state/text_rows.hpp"

namespace tesmir {

std::string fill_text(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(text.size() + 64);
  auto next = args.begin();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && next != args.end()) {
      out.append(*next++);
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace tesmir
