/*
 * Builds both debug forms by appending to one string, byte by byte.
 */
#include "state/records/debug_text.hpp"

#include <fmt/format.h>

namespace tesmir::records {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, such as UTF-8 parts, don't turn negative and pass the `c
  // < 0x20` test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string debug_byte_list(std::span<const std::uint8_t> b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

}  // namespace tesmir::records
