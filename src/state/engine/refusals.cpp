#include "state/engine/refusals.hpp"

#include <string>

#include "core/error.hpp"

namespace tesmir::engine::detail {

std::string fill_refusal(Refusal r, std::initializer_list<std::string_view> args) {
  const std::string_view text = refusal_text(r);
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

TesmirError make_refusal(Refusal r, std::initializer_list<std::string_view> args) {
  return TesmirError::Other(ErrorText(fill_refusal(r, args)));
}

}  // namespace tesmir::engine::detail
