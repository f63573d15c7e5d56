#include "state/stores/typed_store.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"

namespace tesmir::state::stores {

TesmirError not_found(std::string_view what, const Bytes32& id) {
  return TesmirError::Other(ErrorText(fmt::format("{} not found: {}", what, crypto::hex_encode(id))));
}

namespace {
bool is_cont(std::uint8_t b) { return (b & 0xC0) == 0x80; }
}  // namespace

namespace {
// The length of the well-formed prefix of the sequence starting at s[i] (`width` when the
// sequence is complete), or 0 for a byte that cannot start one.
std::size_t sequence_prefix(ByteView s, std::size_t i, std::size_t& width) {
  const std::uint8_t b = s[i];
  width = 0;
  if (b >= 0xC2 && b <= 0xDF) width = 2;
  else if (b >= 0xE0 && b <= 0xEF) width = 3;
  else if (b >= 0xF0 && b <= 0xF4) width = 4;
  if (!width) return 0;
  std::size_t good = 1;
  if (i + 1 < s.size()) {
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
  return good;
}
}  // namespace

std::string utf8_lossy(ByteView s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i]));
      ++i;
      continue;
    }
    std::size_t width = 0;
    const std::size_t good = sequence_prefix(s, i, width);
    if (width && good == width) {
      out.append(reinterpret_cast<const char*>(s.data() + i), width);
      i += width;
    } else {
      // One replacement for the maximal invalid subpart; reading resumes after it.
      out.append(kReplacement);
      i += good ? good : 1;
    }
  }
  return out;
}

std::size_t utf8_valid_prefix(ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (sequence_prefix(s, i, width) != width || !width) return i;
    i += width;
  }
  return i;
}

std::array<std::uint8_t, 8> be64_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

std::uint64_t read_be64(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace tesmir::state::stores
