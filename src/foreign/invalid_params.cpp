#include "foreign/invalid_params.hpp"

#include <cstdint>

namespace tesmir::foreign {

namespace {

bool white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at p (len 1 to 3 suffices:
// every White_Space character is below U+10000).
std::uint32_t code_point(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  if (len == 2) return (std::uint32_t{p[0]} & 0x1F) << 6 | (p[1] & 0x3F);
  return (std::uint32_t{p[0]} & 0x0F) << 12 | (std::uint32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
}

std::size_t lead_width(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  return 0;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A complete, shortest-form sequence of `w` bytes at p that encodes white space.
bool space_at(const unsigned char* p, std::size_t w) {
  for (std::size_t k = 1; k < w; ++k)
    if (!continuation(p[k])) return false;
  const std::uint32_t c = code_point(p, w);
  const std::uint32_t shortest[] = {0, 0, 0x80, 0x800};
  return c >= shortest[w] && white_space(c);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    const std::size_t w = lead_width(p[begin]);
    if (w == 0 || begin + w > end || !space_at(p + begin, w)) break;
    begin += w;
  }
  while (end > begin) {
    // The start of the last sequence: at most two continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 3 && continuation(p[start])) --start;
    const std::size_t w = lead_width(p[start]);
    if (w == 0 || start + w != end || !space_at(p + start, w)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::expected<crypto::Bytes, InvalidParams> decode_hex_param(std::string_view text, std::string_view prefix) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return std::unexpected(InvalidParams{std::string(prefix) + bytes.error().message()});
  return std::move(*bytes);
}

}  // namespace tesmir::foreign
