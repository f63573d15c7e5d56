#pragma once
// Strict UTF-8, the one definition every reader of text uses: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no sequence cut short. Callers differ
// only in what they report; the acceptance rule is this file's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tesmir::utf8 {

using Bytes = std::span<const std::uint8_t>;

// The sequence starting at s[i]: `width` is the length its first byte announces (1 for ASCII,
// 0 for a byte that cannot start a sequence) and `valid` the length of its well-formed prefix
// (the maximal subpart), equal to `width` exactly when the sequence is complete and valid.
struct Sequence {
  std::size_t width;
  std::size_t valid;
};
Sequence sequence_at(Bytes s, std::size_t i);

// The length of the longest well-formed prefix of s (s.size() when all of s is valid).
std::size_t valid_prefix(Bytes s);
inline bool is_valid(Bytes s) { return valid_prefix(s) == s.size(); }

// The first bad sequence: where it starts and how many bytes of it are invalid (the length of
// its well-formed prefix, at least 1), or `incomplete` when the input ends inside it.
struct Fault {
  std::size_t index;
  std::size_t length;
  bool incomplete;
};
std::optional<Fault> first_fault(Bytes s);

// s with each maximal invalid subpart replaced by one U+FFFD.
std::string lossy(Bytes s);

}  // namespace tesmir::utf8
