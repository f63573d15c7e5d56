#pragma once
// The pieces of the debug text forms that records of several families print alike: a string as
// a double-quoted literal with its escapes, and bytes as a bracketed list of decimal values.
// One definition each (debug_text.cpp), so that the records compiled together in one batch
// never hold two that a call could choose between.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tesmir::records {

// `"a\"b\n"`: quote, backslash, newline, return, tab and NUL escaped, any other control
// character or DEL as `\u{..}`, every other byte as it is.
std::string debug_quoted(std::string_view s);
// `[1, 2, 255]`.
std::string debug_byte_list(std::span<const std::uint8_t> b);

}  // namespace tesmir::records
