#include "core/utf8.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string_view>

namespace tesmir::utf8 {

namespace {
bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }
}  // namespace

Sequence sequence_at(Bytes s, std::size_t i) {
  const std::uint8_t b = s[i];
  if (b < 0x80) return {1, 1};
  std::size_t width = 0;
  if (b >= 0xC2 && b <= 0xDF) width = 2;
  else if (b >= 0xE0 && b <= 0xEF) width = 3;
  else if (b >= 0xF0 && b <= 0xF4) width = 4;
  if (!width) return {0, 0};
  std::size_t good = 1;
  if (i + 1 < s.size()) {
    // The second byte carries the range limits that exclude overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    const std::uint8_t b1 = s[i + 1];
    bool ok1;
    if (b == 0xE0) ok1 = b1 >= 0xA0 && b1 <= 0xBF;
    else if (b == 0xED) ok1 = b1 >= 0x80 && b1 <= 0x9F;
    else if (b == 0xF0) ok1 = b1 >= 0x90 && b1 <= 0xBF;
    else if (b == 0xF4) ok1 = b1 >= 0x80 && b1 <= 0x8F;
    else ok1 = is_cont(b1);
    if (ok1) {
      good = 2;
      while (good < width && i + good < s.size() && is_cont(s[i + good])) ++good;
    }
  }
  return {width, good};
}

std::size_t valid_prefix(Bytes s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Text is mostly ASCII: skip it sixteen or eight bytes at a time.
#if defined(__SSE2__)
    if (n - i >= 16 &&
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))) == 0) {
      i += 16;
      continue;
    }
#endif
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence q = sequence_at(s, i);
    if (!q.width || q.valid != q.width) return i;
    i += q.width;
  }
  return n;
}

std::optional<Fault> first_fault(Bytes s) {
  const std::size_t i = valid_prefix(s);
  if (i == s.size()) return std::nullopt;
  const Sequence q = sequence_at(s, i);
  if (!q.width) return Fault{i, 1, false};
  return Fault{i, q.valid, i + q.valid == s.size()};
}

std::string lossy(Bytes s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Sequence q = sequence_at(s, i);
    if (q.width && q.valid == q.width) {
      out.append(reinterpret_cast<const char*>(s.data() + i), q.width);
      i += q.width;
    } else {
      // One replacement for the maximal invalid subpart; reading resumes after it.
      out.append(kReplacement);
      i += q.valid ? q.valid : 1;
    }
  }
  return out;
}

}  // namespace tesmir::utf8
