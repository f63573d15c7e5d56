#include "crypto/encoding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace tesmir::crypto {

namespace {

// The fixed texts of the text-form errors, in the order of their kinds.
constexpr std::string_view kBase58Messages[] = {
    "buffer provided to decode base58 encoded string into was too small",
    "provided string contained invalid character {} at byte {}",
    "provided string contained non-ascii character starting at byte {}",
};
constexpr std::string_view kHexMessages[] = {
    "Odd number of digits",
    "Invalid character {} at position {}",
    "Invalid string length",
};

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kBase64Index = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Latin-1 code points a character literal shows as an escape because they do not print:
// the C0 controls, DEL and the C1 controls through the no-break space, and the soft hyphen.
bool prints(std::uint8_t c) { return !(c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad); }

// Alphabet position of every byte, 0xff for one outside the alphabet (a non-ASCII byte too).
constexpr std::array<std::uint8_t, 256> kBase58Digit = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xff);
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i)
    t[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

// Finds the first byte that is not a Base58 digit. Nearly every text is all digits: that is
// learnt without a branch per byte, and the bytes are looked at one by one only to name the
// first that is not.
std::expected<void, Base58Error> base58_scan(std::string_view text) {
  std::uint8_t outside = 0;
#pragma GCC unroll 8
  for (const char c : text) outside |= kBase58Digit[static_cast<unsigned char>(c)];
  if ((outside & 0x80) == 0) return {};
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return std::unexpected(Base58Error{Base58Error::Kind::NonAsciiCharacter, 0, i});
    if (kBase58Digit[c] == 0xff) return std::unexpected(Base58Error{Base58Error::Kind::InvalidCharacter, text[i], i});
  }
  return {};
}

// Decodes a text already known to hold only alphabet characters into `limbs`, 64 bits each,
// least significant first, and returns how many it took; nothing once the value needs more than
// `limit` bytes (the value only grows, so the whole would too). `limbs` has room for
// limit / 8 + 2 limbs or one per ten digits, whichever is fewer. Ten digits a step
// (58^10 < 2^59), so a step costs one multiplication per limb and adds one limb at most.
std::optional<std::size_t> base58_limbs(std::string_view digits, std::size_t limit, std::span<std::uint64_t> limbs) {
  constexpr std::size_t kStep = 10;
  constexpr auto kPowers = [] {
    std::array<std::uint64_t, kStep + 1> p{};
    p[0] = 1;
    for (std::size_t i = 1; i <= kStep; ++i) p[i] = p[i - 1] * 58;
    return p;
  }();
  const std::size_t most = limit / 8 + 1;
  const char* at = digits.data();
  const char* const end = at + digits.size();
  std::size_t used = 0;
  while (at < end) {
    const std::size_t n = std::min<std::size_t>(kStep, static_cast<std::size_t>(end - at));
    std::uint64_t chunk = 0;
    if (n == kStep) {
      // A whole step, unrolled: its ten digits are one chain of multiply-adds.
#pragma GCC unroll 10
      for (std::size_t i = 0; i < kStep; ++i) chunk = chunk * 58 + kBase58Digit[static_cast<unsigned char>(at[i])];
    } else {
      for (std::size_t i = 0; i < n; ++i) chunk = chunk * 58 + kBase58Digit[static_cast<unsigned char>(at[i])];
    }
    at += n;
    const std::uint64_t scale = kPowers[n];
    unsigned __int128 carry = chunk;
    for (std::size_t k = 0; k < used; ++k) {
      carry += static_cast<unsigned __int128>(limbs[k]) * scale;
      limbs[k] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    if (carry) limbs[used++] = static_cast<std::uint64_t>(carry);  // below 2^59: one limb
    if (used > most) return std::nullopt;
  }
  return used;
}

// The value's length in bytes, without its leading zero bytes.
std::size_t value_length(std::span<const std::uint64_t> limbs) {
  if (limbs.empty()) return 0;
  const std::uint64_t top = limbs.back();  // not zero: the caller drops zero limbs on top
  return (limbs.size() - 1) * 8 + (71 - static_cast<std::size_t>(std::countl_zero(top))) / 8;
}

std::size_t leading_ones(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == '1') ++n;
  return n;
}

// `zeros` zero bytes, then the value of `text` past them, big-endian, into the bytes `out(n)`
// gives for the n they take; false when the value is longer than `limit` bytes or when `out`
// gives other room than it takes. The limbs live on the stack for the sizes ids and keys take,
// and never take more room than the text or the bound can fill.
template <class Out>
bool base58_value_into(std::string_view text, std::size_t zeros, std::size_t limit, Out&& out) {
  std::array<std::uint64_t, 10> small;  // a value of up to 64 bytes, and a little more
  std::vector<std::uint64_t> large;
  const std::size_t room = std::min(limit / 8 + 2, (text.size() - zeros + 9) / 10);
  std::span<std::uint64_t> limbs(small);
  if (room > small.size()) {
    large.resize(room);
    limbs = large;
  }
  const auto used = base58_limbs(text.substr(zeros), limit, limbs);
  if (!used) return false;
  std::span<const std::uint64_t> value = limbs.first(*used);
  while (!value.empty() && value.back() == 0) value = value.first(value.size() - 1);
  const std::size_t length = value_length(value);
  if (length > limit) return false;
  std::span<std::uint8_t> bytes = out(zeros + length);
  if (bytes.size() != zeros + length) return false;
  std::fill_n(bytes.begin(), zeros, std::uint8_t{0});
  // The top limb's bytes that the value takes, then each whole limb below it, big-endian.
  if (value.empty()) return true;
  std::uint8_t* to = bytes.data() + zeros;
  const std::size_t top = length - (value.size() - 1) * 8;
  for (std::size_t i = top; i-- > 0;) *to++ = static_cast<std::uint8_t>(value.back() >> (8 * i));
  for (std::size_t k = value.size() - 1; k-- > 0;) {
    std::uint64_t word = value[k];
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    std::memcpy(to, &word, 8);
    to += 8;
  }
  return true;
}

// The value as a new byte string of exactly the length it takes.
std::optional<Bytes> base58_value(std::string_view text, std::size_t zeros, std::size_t limit) {
  Bytes out;
  if (!base58_value_into(text, zeros, limit, [&](std::size_t n) {
        out.resize(n);
        return std::span<std::uint8_t>(out);
      }))
    return std::nullopt;
  return out;
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<void, HexError> hex_digits(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto hi = static_cast<std::uint8_t>(text[2 * i]);
    auto lo = static_cast<std::uint8_t>(text[2 * i + 1]);
    int h = hex_value(hi);
    if (h < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, hi, 2 * i});
    int l = hex_value(lo);
    if (l < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, lo, 2 * i + 1});
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return {};
}

}  // namespace

std::string quoted_char_literal(std::uint8_t c) {
  std::string body;
  switch (c) {
    case '\0': body = "\\0"; break;
    case '\t': body = "\\t"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\'': body = "\\'"; break;
    case '\\': body = "\\\\"; break;
    default:
      if (!prints(c)) {
        body = fmt::format("\\u{{{:x}}}", c);
      } else if (c < 0x80) {
        body = std::string(1, static_cast<char>(c));
      } else {  // U+0080..U+00FF as two UTF-8 bytes
        body = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
      }
  }
  return "'" + body + "'";
}

std::string Base58Error::message() const {
  auto text = kBase58Messages[static_cast<std::size_t>(kind)];
  switch (kind) {
    case Kind::WrongLength: return std::string(text);
    case Kind::InvalidCharacter:
      return fmt::format(fmt::runtime(text), quoted_char_literal(static_cast<std::uint8_t>(character)), offset);
    case Kind::NonAsciiCharacter: return fmt::format(fmt::runtime(text), offset);
  }
  return std::string(text);
}

std::string HexError::message() const {
  auto text = kHexMessages[static_cast<std::size_t>(kind)];
  if (kind == Kind::InvalidCharacter) return fmt::format(fmt::runtime(text), quoted_char_literal(character), position);
  return std::string(text);
}

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The remaining big-endian number in limbs of five base-58 digits (58^5 < 2^30), least
  // significant first, taking up to four bytes a step: one division by a constant per limb.
  constexpr std::uint64_t kLimb = 58ull * 58 * 58 * 58 * 58;
  std::vector<std::uint32_t> limbs;
  limbs.reserve((bytes.size() - zeros) * 138 / 500 + 1);
  std::size_t at = zeros;
  // The first step takes what is left over from whole words, so the rest go four at a time.
  std::size_t step = (bytes.size() - zeros) % 4;
  if (step == 0) step = 4;
  while (at < bytes.size()) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < step; ++i) carry = carry << 8 | bytes[at + i];
    const unsigned shift = static_cast<unsigned>(8 * step);
    at += step;
    step = 4;
    for (auto& l : limbs) {
      carry += static_cast<std::uint64_t>(l) << shift;
      l = static_cast<std::uint32_t>(carry % kLimb);
      carry /= kLimb;
    }
    while (carry) {
      limbs.push_back(static_cast<std::uint32_t>(carry % kLimb));
      carry /= kLimb;
    }
  }
  // Each limb's five digits, most significant first; the top limb without its leading zeros.
  std::string out(zeros, '1');
  out.reserve(zeros + limbs.size() * 5);
  for (std::size_t i = limbs.size(); i-- > 0;) {
    char d[5];
    std::uint32_t l = limbs[i];
    for (int j = 4; j >= 0; --j) {
      d[j] = kBase58Alphabet[l % 58];
      l /= 58;
    }
    int first = 0;
    if (i + 1 == limbs.size())
      while (first < 4 && d[first] == kBase58Alphabet[0]) ++first;
    out.append(d + first, d + 5);
  }
  return out;
}

std::expected<Bytes, Base58Error> base58_decode(std::string_view text) {
  if (auto ok = base58_scan(text); !ok) return std::unexpected(ok.error());
  // The value of n digits takes fewer than n bytes, so this bound is never met.
  return *base58_value(text, leading_ones(text), text.size());
}

std::expected<Bytes, Base58Error> base58_decode_bounded(std::string_view text, std::size_t max_bytes) {
  const Base58Error wrong_length{Base58Error::Kind::WrongLength, 0, 0};
  if (auto ok = base58_scan(text); !ok) return std::unexpected(ok.error());
  // n bytes take at most ceil(n * log(256) / log(58)) characters, log(256)/log(58) < 1.3658.
  const std::size_t max_chars = max_bytes + (max_bytes * 3658 + 9999) / 10000;
  if (text.size() > max_chars) return std::unexpected(wrong_length);
  const std::size_t zeros = leading_ones(text);
  if (zeros > max_bytes) return std::unexpected(wrong_length);
  auto value = base58_value(text, zeros, max_bytes - zeros);
  if (!value) return std::unexpected(wrong_length);
  return std::move(*value);
}

namespace {
// A text decoded into exactly `size` bytes, which `out(size)` gives once the value is known to
// take them: nothing is asked for a value of another length.
template <class Out>
std::expected<void, Base58Error> base58_decode_sized(std::string_view text, std::size_t size, Out&& out) {
  const Base58Error wrong_length{Base58Error::Kind::WrongLength, 0, 0};
  if (text.empty()) return std::unexpected(wrong_length);
  if (auto ok = base58_scan(text); !ok) return std::unexpected(ok.error());
  const std::size_t zeros = leading_ones(text);
  if (zeros > size) return std::unexpected(wrong_length);
  const auto sized = [&](std::size_t n) { return n == size ? out(n) : std::span<std::uint8_t>(); };
  if (!base58_value_into(text, zeros, size - zeros, sized)) return std::unexpected(wrong_length);
  return {};
}
}  // namespace

std::expected<void, Base58Error> base58_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  return base58_decode_sized(text, out.size(), [&](std::size_t) { return out; });
}

std::expected<Bytes, Base58Error> base58_decode_exact(std::string_view text, std::size_t size) {
  Bytes out;
  if (auto r = base58_decode_sized(text, size, [&](std::size_t n) {
        out.resize(n);
        return std::span<std::uint8_t>(out);
      });
      !r)
    return std::unexpected(r.error());
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::expected<Bytes, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::unexpected(HexError{HexError::Kind::OddLength, 0, 0});
  Bytes out(text.size() / 2);
  if (auto r = hex_digits(text, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2) return std::unexpected(HexError{HexError::Kind::OddLength, 0, 0});
  if (text.size() / 2 != out.size()) return std::unexpected(HexError{HexError::Kind::InvalidStringLength, 0, 0});
  return hex_digits(text, out);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Alphabet[(v >> s) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Expected<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4) return fail(fmt::format("invalid base64 length {}", text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t digits = text.size() - pad;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    int v = kBase64Index[c];
    if (v < 0) {
      if (c == '=') return fail(fmt::format("invalid base64 padding at offset {}", i));
      return fail(fmt::format("invalid base64 character {} at offset {}", quoted_char_literal(c), i));
    }
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Padding leaves 2 (one '=') or 4 (two '=') unused bits that must be zero.
  if (acc != 0) return fail(fmt::format("invalid base64: non-zero trailing bits at offset {}", digits - 1));
  return out;
}

}  // namespace tesmir::crypto
